/*
 * A request becomes a Job, which Start turns into a ToolRun specification and launches; jobs that
 * may change state first pass through a queue that releases them one at a time. When a run ends,
 * Finished is posted to the event loop, where it builds the result, destroys the run, calls the
 * completion and lets the next queued job go. A launch that fails takes a shorter path through
 * Complete, which is posted as well. Request adds status decoding and a fallback message on top of
 * RunTool.
 */
#include "cmd/TovikProxyMenu/runner/tool_runner.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>
#include <array>

#include "cmd/TovikProxyMenu/l10n/localize.h"
#include "cmd/TovikProxyMenu/runner/tool_run.h"
#include "internal/base/format.h"
#include "internal/base/utf8.h"

namespace tovik::menu {
namespace {

// A command that is not listed here goes through the serial queue, so a new one is serialised
// until it is added.
constexpr std::array<std::string_view, 5> kReadOnlyCommands = {"status", "routes", "acceleration",
                                                               "site-info", "network-check"};
// Once the child's group is gone its pipes end at once; only a process that left the group can
// hold them, and it is not waited for longer than this.
constexpr std::chrono::milliseconds kDrainBound{2'000};

// These texts pass through L before they reach a caller, which gives them in the selected
// language.
constexpr std::string_view kFailed = "操作未完成，请稍后重试";
constexpr std::string_view kUnreachable = "加速器暂时无法访问，请重新打开程序或重新安装";
constexpr std::string_view kStatusUnavailable = "加速状态暂时无法更新，请稍后重试";

std::vector<std::string> ChildEnvironment() {
  // The "=" is part of the prefix so that a variable whose longer name merely begins the same way
  // is kept.
  const std::string removed = std::string(kControlSocketVariable) + "=";
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (!text.starts_with(removed)) environment.emplace_back(text);
  }
  return environment;
}

// A failed run's message: the tool's own sentence on standard error, or the fallback.
std::string FailureMessage(const std::string& error_output) {
  std::optional<std::string> text;
  // Output that is not valid UTF-8 leaves `text` empty and so ends in the fallback, just as blank
  // output does.
  if (base::ValidUtf8(error_output)) text = error_output;
  return SafeUserMessage(text, L(kFailed)).value_or(L(kFailed));
}

}  // namespace

const std::vector<std::string_view>& AllowedSentences() {
  // Built at the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<std::string_view> kSentences = {
      "手机入口暂不可用，请联系管理员或稍后重试",
      "手机链接已达到上限，请先吊销不用的链接",
      "手机连接操作未完成，请检查网络后重试",
      "代理绕过设置未能完成，请重新检测后重试",
      "代理设置已发生变化，请重新检测后重试",
      "当前使用自动代理脚本，请查看解决方法",
      "代理软件重新应用了设置，请重新检测或查看解决方法",
      "无法确认当前网络服务，请检查 Wi-Fi 或网线连接后重试",
      "请先从 Clash 菜单完全退出，再重试",
      "未找到当前用户的 Clash Verge Rev 配置",
      "Clash 配置文件权限或格式不受支持，请使用官方教程配置",
      "当前 Clash 使用 PAC 模式，请按照官方教程配置",
      "没有已选中的域名加速地址，请先检查加速地址列表",
      "Clash 绕过配置已被修改，已保留现有设置，请使用官方教程配置",
      "没有可恢复的 Tovik 绕过配置备份",
      "请以当前桌面用户操作，不要使用 sudo",
      "无法确认 Clash 是否已退出，请稍后重试",
      "后台尚未启动，请重新打开加速器后重试",
      "Clash 兼容配置未能完成，请查看官方教程",
      "操作未完成，请稍后重试",
      "加速器暂时无法访问，请重新打开程序或重新安装",
      "订阅状态更新失败",
      "订阅已停用或流量已用尽",
      "在线设备已达到上限，请先断开其他设备",
      "请选择可用线路",
      "线路暂时不可用，正在自动重连",
      "线路获取失败，请稍后重试",
      "加速地址清单尚未配置",
      "加速地址选择尚未配置",
      "加速地址获取失败，请稍后重试",
      "加速地址保存失败，请稍后重试",
      "加速地址更新失败，正在保留原有规则保护",
      "规则保护未能启动，请重新点击开始加速；若仍失败，请重新安装",
      "网络变化后正在恢复规则保护",
      "官网信息暂时无法读取，请稍后重试",
      "后台尚未启动，请重新打开程序；若仍失败，请重新安装",
      "后台身份未能验证，请重新安装或稍后重试",
      "加速器暂时无法访问，请重新安装后重试",
      "加速状态暂时无法更新，请稍后重试",
      "操作未完成，请检查网络后重试；规则保护会保留",
      "正在完成网络清理，请稍后重试",
  };
  return kSentences;
}

bool IsAllowedSentence(std::string_view text) {
  return std::ranges::find(AllowedSentences(), text) != AllowedSentences().end();
}

std::optional<std::string> SafeUserMessage(const std::optional<std::string>& text,
                                           std::string_view fallback) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = base::TrimSpace(*text);
  if (trimmed.empty()) return std::nullopt;
  // A match is returned in the tool's own wording, without translation; it must be exact, so one
  // extra full stop already selects the fallback.
  return std::string(IsAllowedSentence(trimmed) ? trimmed : fallback);
}

bool IsReadOnlyCommand(const std::vector<std::string>& arguments) {
  return !arguments.empty() &&
         std::ranges::find(kReadOnlyCommands, arguments.front()) != kReadOnlyCommands.end();
}

ToolRunner::ToolRunner(std::string tool_directory) : tool_directory_(std::move(tool_directory)) {}

// Defined here because the header only declares ToolRun, and destroying the elements of `runs_`
// needs the complete type.
ToolRunner::~ToolRunner() = default;

std::string ToolRunner::ApplicationDirectory() {
  return QCoreApplication::applicationDirPath().toStdString();
}

void ToolRunner::RunTool(std::vector<std::string> arguments, std::optional<std::string> input,
                         std::chrono::milliseconds time_limit, Completion completion) {
  Job job{.program = std::string(kToolName),
          .arguments = std::move(arguments),
          .input = std::move(input),
          .time_limit = time_limit,
          .completion = std::move(completion)};
  if (IsReadOnlyCommand(job.arguments)) {
    Start(std::move(job));
    return;
  }
  // The flag tells the end of this job, whether finished or failed to launch, to move the queue
  // on.
  job.serial = true;
  serial_queue_.push_back(std::move(job));
  if (!serial_running_) StartNextSerial();
}

void ToolRunner::RunScanner(std::chrono::milliseconds time_limit, Completion completion) {
  Start({.program = std::string(kScannerName),
         .time_limit = time_limit,
         .completion = std::move(completion)});
}

// `serial_running_` stays true from one queued job to the next and turns false when the queue is
// found empty, after which RunTool has to start the queue again.
void ToolRunner::StartNextSerial() {
  serial_running_ = !serial_queue_.empty();
  if (!serial_running_) return;
  Job job = std::move(serial_queue_.front());
  serial_queue_.pop_front();
  Start(std::move(job));
}

void ToolRunner::Start(Job job) {
  const bool tool = job.program == kToolName;
  ToolRun::Spec spec{.program = tool_directory_ + "/" + job.program,
                     .arguments = {},
                     .environment = ChildEnvironment(),
                     .input = job.input,
                     .time_limit = job.time_limit,
                     .terminate_grace = kTerminateGrace,
                     .drain_bound = kDrainBound,
                     .stdout_limit = kStdoutLimit,
                     .stderr_limit = kStderrLimit};
  // The flag goes ahead of the command, and the scanner does not get it.
  if (tool) spec.arguments.emplace_back(kUserViewFlag);
  spec.arguments.insert(spec.arguments.end(), job.arguments.begin(), job.arguments.end());
  // Shared because std::function needs a copyable callable, and because the failure path below
  // still needs the job after the callback was made.
  auto shared_job = std::make_shared<Job>(std::move(job));
  auto run = ToolRun::Launch(spec, [this, shared_job](ToolRun& finished) {
    // Posted, so that the run is destroyed outside the handler of its own descriptors.
    QMetaObject::invokeMethod(
        &context_, [this, shared_job, run = &finished] { Finished(run, *shared_job); },
        Qt::QueuedConnection);
  });
  if (!run) {
    // The completion is only posted, so the next queued job may start before this failure is
    // delivered.
    Complete(std::move(shared_job->completion), {std::nullopt, L(kUnreachable)});
    if (shared_job->serial) StartNextSerial();
    return;
  }
  // Done arrives from the event loop, so the run is stored here before Finished can look it up; it
  // stays stored until then, which keeps the pointer in the posted call valid.
  runs_.push_back(std::move(run));
}

void ToolRunner::Finished(ToolRun* run, const Job& job) {
  const bool failed = run->Output().failed || run->ErrorOutput().failed;
  ToolResult result;
  if (!failed) result.data = run->Output().data;
  // An exit with status 0 still gets a message when a stream failed or went over its limit. A
  // failing exit, in turn, does not discard the output.
  if (!run->Succeeded() || failed) result.message = FailureMessage(run->ErrorOutput().data);
  // The result has been copied out by now, since erasing the entry destroys the run.
  std::erase_if(runs_, [run](const std::unique_ptr<ToolRun>& r) { return r.get() == run; });
  // The completion runs while `serial_running_` is still true, so a change it asks for joins the
  // end of the queue instead of overtaking waiting jobs.
  job.completion(std::move(result));
  if (job.serial) StartNextSerial();
}

void ToolRunner::Complete(Completion completion, ToolResult result) {
  // With `context_` as the receiver, a call still pending when the runner is destroyed is dropped.
  QMetaObject::invokeMethod(
      &context_,
      [completion = std::move(completion), result = std::move(result)]() mutable {
        completion(std::move(result));
      },
      Qt::QueuedConnection);
}

void ToolRunner::Request(const std::string& command, const std::optional<std::string>& argument,
                         std::optional<std::string> input, StatusCompletion completion) {
  // Counted when the request is made, not when it finishes, so a status answer already under way
  // can be recognised as older.
  if (command != "status") ++mutation_generation_;
  std::vector<std::string> arguments = {command};
  if (argument) arguments.push_back(*argument);
  RunTool(std::move(arguments), std::move(input), kToolTimeLimit,
          [command, completion = std::move(completion)](ToolResult result) {
            std::optional<CoreStatus> status;
            // The output is decoded even when the run failed, so a caller can receive a status and
            // a message together.
            if (result.data) {
              if (auto decoded = DecodeCoreStatus(*result.data)) status = std::move(*decoded);
            }
            std::optional<std::string> message = std::move(result.message);
            // Reached when the run succeeded but its output was not a status record; without this
            // the caller would get neither value.
            if (!message && !status) {
              message = L(command == "status" ? kStatusUnavailable : kFailed);
            }
            completion(std::move(status), std::move(message));
          });
}

}  // namespace tovik::menu
