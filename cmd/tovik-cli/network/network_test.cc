#include "cmd/tovik-cli/network/network.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "internal/base/json.h"
#include "internal/base/test_files.h"
#include "internal/clashcompat/apps.h"
#include "internal/clashcompat/backup.h"
#include "internal/clashcompat/editor.h"
#include "test/controlfake/fake_control_server.h"
#include "test/standins/clash_controller.h"

namespace tovik::cli {
namespace {

namespace fs = std::filesystem;
using standins::ClashController;

constexpr char kSecret[] = "s3cr3t-token";
constexpr char kRealLsof[] = "/usr/bin/lsof";
// Where nothing listens: the proxy port when no core runs.
constexpr int kIdlePort = 1;

// kUnreadable makes the tool itself fail, while kSilent lets it succeed with no text; the check
// must treat both as a proxy that needs confirming.
enum class SystemProxy { kUnreadable, kSilent, kOff, kManual, kPac, kManualAndPac };
// What the scanner reports running.
enum class Scanned { kNothing, kClashVergeRev, kClashX, kClashXAndFlClash };
// The process listening on the proxy port, by the name lsof shows.
enum class Core { kNone, kVergeMihomo, kMihomo, kClash };
// How the supported application's files tell its port.
enum class Claim { kNone, kSavedPreference, kTcpController, kUnixController };
// kInstalled records exactly the text now in verge.yaml; kChangedSince records a different text,
// which is what makes the check report a conflict.
enum class ClashBackup { kNone, kInstalled, kChangedSince };

// The defaults describe a manual system proxy with no application, no core, no settings files and
// no answering service, so a row names only what differs. Left out, title and action would be null
// pointers, which is why cases whose test never compares them still pass empty strings.
struct Case {
  const char* name;
  SystemProxy proxy = SystemProxy::kManual;
  std::vector<std::string> exceptions;  // the system proxy's bypass list
  Scanned scanned = Scanned::kNothing;
  Core core = Core::kNone;
  // Files for a claim are written only when clash_bypass is given. kTcpController also needs a
  // core, because the file has to name that core's controller port.
  Claim claim = Claim::kNone;
  // The bypass lines of verge.yaml; nothing: no settings directory at all.
  std::optional<std::string> clash_bypass;
  // Takes effect only together with clash_bypass, since the backup is written beside verge.yaml.
  ClashBackup backup = ClashBackup::kNone;
  std::vector<std::string> backup_domains = {"a.example"};
  // The selected domains; nothing: the service does not answer.
  std::optional<std::vector<std::string>> selected;
  // The service's bypass selections by network service.
  std::map<std::string, std::vector<std::string>> recorded;

  const char* title;
  const char* action;
  // Compared in every row of the table, so the default means that no application may be named.
  const char* software = "";
  const char* description = nullptr;  // checked when given
};

std::string ScutilProxy(SystemProxy kind, int port, const std::vector<std::string>& exceptions) {
  // An empty text is still a successful answer. For kUnreadable, Check passes no text at all and
  // the tool fails instead.
  if (kind == SystemProxy::kSilent) return "";
  std::string text = "<dictionary> {\n";
  if (!exceptions.empty()) {
    text += "  ExceptionsList : <array> {\n";
    for (std::size_t i = 0; i < exceptions.size(); ++i) {
      text += fmt::format("    {} : {}\n", i, exceptions[i]);
    }
    text += "  }\n";
  }
  if (kind == SystemProxy::kManual || kind == SystemProxy::kManualAndPac) {
    text += fmt::format(
        "  HTTPEnable : 1\n  HTTPPort : {0}\n  HTTPProxy : 127.0.0.1\n"
        "  HTTPSEnable : 1\n  HTTPSPort : {0}\n  HTTPSProxy : 127.0.0.1\n",
        port);
  } else {
    // Also taken for kPac, so a script alone comes with the manual proxy explicitly off; only
    // kManualAndPac has both on.
    text += "  HTTPEnable : 0\n";
  }
  if (kind == SystemProxy::kPac || kind == SystemProxy::kManualAndPac) {
    text += fmt::format(
        "  ProxyAutoConfigEnable : 1\n"
        "  ProxyAutoConfigURLString : http://127.0.0.1:{}/pac\n",
        port);
  }
  return text + "}\n";
}

// The scanner's rows, each for this test's own process, which the ownership test accepts.
std::string ScannerRows(Scanned scanned) {
  // The doubled braces are fmt's escape for the literal braces of a JSON object.
  const auto row = [](const char* bundle, const char* executable, const char* app) {
    return fmt::format(
        R"({{"pid":{},"bundle":"{}","executable":"{}","path":"/Applications/{}.app",)"
        R"("version":"2.2.3"}})",
        ::getpid(), bundle, executable, app);
  };
  const std::string verge =
      row("io.github.clash-verge-rev.clash-verge-rev", "clash-verge", "Clash Verge");
  const std::string clashx = row("com.west2online.ClashX", "ClashX", "ClashX");
  switch (scanned) {
    case Scanned::kNothing:
      return "[]";
    case Scanned::kClashVergeRev:
      return "[" + verge + "]";
    case Scanned::kClashX:
      return "[" + clashx + "]";
    case Scanned::kClashXAndFlClash:
      // FlClash is given an empty bundle, so it can be recognised only by its executable or path.
      return "[" + clashx + "," + row("", "FlClash", "FlClash") + "]";
  }
  // Not reached for any enumerator, as each one returns inside the switch.
  return "";
}

// Each text is written as a JSON string literal, so quotes in a name cannot break the reply.
// {"a.example", "b.example"} becomes ["a.example","b.example"], and an empty list becomes [].
std::string JsonList(const std::vector<std::string>& texts) {
  std::vector<std::string> literals;
  for (const std::string& text : texts) literals.push_back(base::json::StringLiteral(text));
  return fmt::format("[{}]", fmt::join(literals, ","));
}

// One reply for both of the check's requests: the status and the acceleration list.
std::string CoreReply(const Case& c) {
  // Each recorded service becomes one member of the selections object: {"Wi-Fi", {"old.example"}}
  // turns into "Wi-Fi":["old.example"].
  std::vector<std::string> selections, items;
  for (const auto& [service, domains] : c.recorded) {
    selections.push_back(base::json::StringLiteral(service) + ":" + JsonList(domains));
  }
  // c.selected must hold a value here; Check builds a reply only for a case whose service answers.
  for (const std::string& domain : *c.selected) {
    items.push_back(fmt::format(
        R"({{"id":"{0}","name":"{0}","type":"DOMAIN","value":"{0}","enabled":true,"selected":true}})",
        domain));
  }
  // Always one item, so that an empty selection still is a catalogue.
  items.push_back(
      R"({"id":"off","name":"off","type":"DOMAIN","value":"off.example","enabled":true,)"
      R"("selected":false})");
  // The selections are already joined as members, so the format adds only the braces around them.
  // The bypass counts as managed exactly when something is recorded, and the newline ends the
  // reply.
  return fmt::format(
      R"({{"status":{{"state":"connected","proxy_bypass_managed":{},"proxy_bypass_selections":{{{}}}}},)"
      R"("acceleration":[{}]}})"
      "\n",
      !c.recorded.empty(), fmt::join(selections, ","), fmt::join(items, ","));
}

// The system tools as this machine can give them: scripted answers for the system proxy, the
// service order with its one service "Wi-Fi" carrying the system proxy, and the scanner; the real
// lsof; no process list and no property lists.
class Tools {
 public:
  Tools(std::optional<std::string> scutil, std::string scanner, int port)
      : scutil_(std::move(scutil)), scanner_(std::move(scanner)), port_(port) {}

  // The runner keeps a pointer to this object, so the Tools must outlive every call made through
  // it; Check holds it until NetworkReport has returned.
  macnetwork::ToolRunner Runner() const {
    return [this](const base::Context& ctx, const macnetwork::ToolRun& run) {
      return Answer(ctx, run);
    };
  }

 private:
  base::Result<std::string> Answer(const base::Context& ctx, const macnetwork::ToolRun& run) const {
    // Given for any tool or argument list not scripted below, so an unexpected call fails like a
    // missing command and never runs on the real machine.
    const auto unavailable = std::unexpected(macnetwork::kErrCommandUnavailable);
    // Only the path of the program is replaced; the arguments are the check's own.
    if (run.tool == clashcompat::kLsof) return macnetwork::Run(ctx, kRealLsof, run.args);
    // Matched by file name, so the directory in which the check looks for the scanner does not
    // matter.
    if (run.tool.ends_with("/tovik-appscan")) return scanner_;
    if (run.tool == macnetwork::kScutil) {
      if (run.args == std::vector<std::string>{"--proxy"}) {
        if (!scutil_) return unavailable;
        return *scutil_;
      }
      // Two lookups lead from the system proxy to a service name: the global state gives the id
      // 5F2A, and the setup entry for that id gives "Wi-Fi". The name must equal the one in the
      // service order below, and the id in the first answer must match the second request, or the
      // chain ends in an unavailable command.
      if (run.input.starts_with("show State:/Network/Global/IPv4\n")) {
        return "<dictionary> {\n  PrimaryService : 5F2A\n}\n";
      }
      if (run.input.starts_with("show Setup:/Network/Service/5F2A\n")) {
        return "<dictionary> {\n  UserDefinedName : Wi-Fi\n}\n";
      }
      return unavailable;
    }
    if (run.tool == macnetwork::kNetworksetup) return Networksetup(run.args);
    return unavailable;
  }

  // Argument lists are compared whole, so a call with another order, an extra argument or a
  // service other than Wi-Fi gets the unavailable answer.
  base::Result<std::string> Networksetup(const std::vector<std::string>& args) const {
    if (args == std::vector<std::string>{"-listnetworkserviceorder"}) {
      return "(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n";
    }
    // Follows only the port, not the case's SystemProxy: Wi-Fi reports its web proxies as enabled
    // even in the rows where scutil says the proxy is off.
    const std::string on = fmt::format("Enabled: Yes\nServer: 127.0.0.1\nPort: {}\n", port_);
    if (args == std::vector<std::string>{"-getwebproxy", "Wi-Fi"}) return on;
    if (args == std::vector<std::string>{"-getsecurewebproxy", "Wi-Fi"}) return on;
    if (args == std::vector<std::string>{"-getsocksfirewallproxy", "Wi-Fi"}) {
      return "Enabled: No\nServer: \nPort: 0\n";
    }
    return std::unexpected(macnetwork::kErrCommandUnavailable);
  }

  // Nothing here means that `scutil --proxy` fails; the other scutil lookups still answer.
  std::optional<std::string> scutil_;
  std::string scanner_;
  int port_;
};

class NetworkCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without lsof the process behind the proxy port could not be found and the verdicts would
    // differ, so such a machine skips the test.
    if (::access("/usr/bin/python3", X_OK) != 0 || ::access(kRealLsof, X_OK) != 0) {
      GTEST_SKIP() << "needs python3 and lsof";
    }
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
  }
  void TearDown() override {
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  // One check in a home of its own, with the case's system tools, processes and files.
  networkcheck::Report Check(const Case& c) {
    // Declared before the core, which may listen on a socket inside this directory, so that the
    // directory is destroyed after it.
    base::testfs::TempDir home("network-check");
    ::setenv("HOME", home.Path().c_str(), 1);
    const std::string socket = home.Path() + "/mihomo.sock";
    std::unique_ptr<ClashController> core;
    if (c.core != Core::kNone) {
      // Indexed by the value of Core, so the order must follow the enumerators: Core::kMihomo is 2
      // and picks "mihomo". A new enumerator needs its name at the same position.
      const char* names[] = {"", "verge-mihomo", "mihomo", "clash"};
      core = std::make_unique<ClashController>(
          ClashController::Options{.secret = kSecret,
                                   .unix_socket = c.claim == Claim::kUnixController ? socket : "",
                                   .core_name = names[static_cast<int>(c.core)]});
      // An EXPECT, because a fatal assertion returns without a value and cannot be used in a
      // function that returns a Report.
      EXPECT_TRUE(core->Ready());
    }
    // Read once the core is ready, then passed to the settings file and to the scripted tools, so
    // that all of them agree.
    const int port = core ? core->MixedPort() : kIdlePort;
    if (c.clash_bypass) WriteClashFiles(c, home.Path(), port, core.get(), socket);

    std::optional<controlfake::FakeControlServer> service;
    // An empty selection still starts the server; only a missing one leaves the service silent.
    // That is the difference between "nothing selected" and "cannot be checked".
    if (c.selected) service.emplace(CoreReply(c));
    // Nothing creates a socket at the second path, so connecting there fails.
    const std::string control = service ? service->SocketPath() : home.Path() + "/no.sock";

    std::optional<std::string> scutil;
    if (c.proxy != SystemProxy::kUnreadable) scutil = ScutilProxy(c.proxy, port, c.exceptions);
    const Tools tools(scutil, ScannerRows(c.scanned), port);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    networkcheck::Report report = NetworkReport(ctx, control, tools.Runner());

    // When the port is known only through the controller, the controller must really have been
    // asked. Each request has to be for /configs and carry the secret from the file, so no other
    // path and no request without the token passes.
    if (core && (c.claim == Claim::kTcpController || c.claim == Claim::kUnixController)) {
      EXPECT_FALSE(core->Requests().empty()) << c.name;
      for (const std::string& request : core->Requests()) {
        EXPECT_EQ(request, fmt::format("/configs Bearer {}", kSecret)) << c.name;
      }
    }
    return report;
  }

  std::optional<std::string> saved_home_;

 private:
  // Needs c.clash_bypass to hold a value, and a non-null core when the claim is kTcpController.
  void WriteClashFiles(const Case& c, const std::string& home, int port,
                       const ClashController* core, const std::string& socket) {
    const std::string dir =
        home + "/Library/Application Support/io.github.clash-verge-rev.clash-verge-rev";
    fs::create_directories(dir);
    // The same text serves as the file and, for kInstalled, as the backup's record of what was
    // installed, so the two match byte for byte. With kSavedPreference and port 7890 it begins
    // "enable_system_proxy: true" and "verge_mixed_port: 7890"; any other claim writes false
    // there, and the bypass lines follow.
    const std::string settings = fmt::format("enable_system_proxy: {}\nverge_mixed_port: {}\n",
                                             c.claim == Claim::kSavedPreference, port) +
                                 *c.clash_bypass;
    base::testfs::WriteFile(dir + "/verge.yaml", settings, 0600);
    if (c.claim == Claim::kTcpController) {
      base::testfs::WriteFile(dir + "/clash-verge.yaml",
                              fmt::format("external-controller: 127.0.0.1:{}\nsecret: {}\n",
                                          core->ControllerPort(), kSecret),
                              0600);
    } else if (c.claim == Claim::kUnixController) {
      base::testfs::WriteFile(
          dir + "/clash-verge.yaml",
          fmt::format("external-controller-unix: {}\nsecret: {}\n", socket, kSecret), 0600);
    }
    if (c.backup == ClashBackup::kNone) return;
    // The domains are recorded both as the selection and as added, as if none had been in the
    // application's list before.
    const clashcompat::Backup backup{
        .original = "use_default_bypass: true\n",
        .installed = c.backup == ClashBackup::kInstalled
                         ? settings
                         : "system_proxy_bypass: z.example\nuse_default_bypass: false\n",
        .domains = c.backup_domains,
        .added = c.backup_domains,
        .created_at = clashcompat::NowUtc()};
    base::testfs::WriteFile(dir + "/verge.yaml" + std::string(clashcompat::kBackupSuffix),
                            backup.Json(), 0600);
  }
};

const std::vector<std::string> kA{"a.example"};
const std::vector<std::string> kAB{"a.example", "b.example"};
// An answering service with nothing selected, which is not the same as a Case without a selection.
const std::vector<std::string> kNone{};
constexpr char kCompatible[] = "系统代理已兼容 Tovik";

// Every row of the decision table, reached from the system's, the applications' and the service's
// own answers.
TEST_F(NetworkCheckTest, EveryVerdictFromTheFacts) {
  // The number in a name is the row of the decision table, and an earlier row wins: row 1 holds
  // although the application is running. Row 10 selects a.example and b.example, both saved in
  // verge.yaml, but the system list has only a.example, so the settings must still be applied; in
  // row 11 the list has both, and the extra localhost does no harm. The last row differs from row
  // 13 only in the record: the system list covers a.example, but the service's bypass for Wi-Fi
  // was made for old.example, so it has to be set again.
  const Case cases[] = {
      {.name = "1 an unreadable proxy wins",
       .proxy = SystemProxy::kUnreadable,
       .scanned = Scanned::kClashVergeRev,
       .core = Core::kVergeMihomo,
       .selected = kA,
       .title = "系统代理需要确认",
       .action = "settings",
       .software = "Clash Verge Rev"},
      {.name = "1 a proxy tool that prints nothing",
       .proxy = SystemProxy::kSilent,
       .title = "系统代理需要确认",
       .action = "settings"},
      {.name = "2 proxy off while the application runs",
       .proxy = SystemProxy::kOff,
       .scanned = Scanned::kClashVergeRev,
       .core = Core::kVergeMihomo,
       .claim = Claim::kSavedPreference,
       .clash_bypass = "",
       .selected = kA,
       .title = "系统代理未开启",
       .action = "none",
       .software = "Clash Verge Rev"},
      {.name = "3 a proxy script, no application",
       .proxy = SystemProxy::kPac,
       .selected = kA,
       .title = "当前使用自动代理脚本",
       .action = "settings"},
      {.name = "3 a proxy script beside the application's saved proxy",
       .proxy = SystemProxy::kManualAndPac,
       .scanned = Scanned::kClashVergeRev,
       .claim = Claim::kSavedPreference,
       .clash_bypass = "",
       .selected = kA,
       .title = "当前使用自动代理脚本",
       .action = "guide",
       .software = "Clash Verge Rev"},
      {.name = "3 the application publishes a script",
       .scanned = Scanned::kClashVergeRev,
       .core = Core::kVergeMihomo,
       .clash_bypass = "system_proxy_bypass: a.example\nproxy_auto_config: true\n",
       .selected = kA,
       .title = "当前使用自动代理脚本",
       .action = "guide",
       .software = "Clash Verge Rev"},
      {.name = "4 the service does not answer",
       .scanned = Scanned::kClashVergeRev,
       .core = Core::kVergeMihomo,
       .clash_bypass = "",
       .title = "暂时无法检查代理兼容",
       .action = "recheck",
       .software = "Clash Verge Rev"},
      {.name = "5 the application's bypass changed elsewhere (controller on loopback)",
       .scanned = Scanned::kClashVergeRev,
       .core = Core::kMihomo,
       .claim = Claim::kTcpController,
       .clash_bypass = "system_proxy_bypass: a.example\nuse_default_bypass: false\n",
       .backup = ClashBackup::kChangedSince,
       .selected = kA,
       .title = "Clash 配置存在修改冲突",
       .action = "guide",
       .software = "Clash Verge Rev"},
      {.name = "6 an old bypass in the application, nothing selected (controller socket)",
       .scanned = Scanned::kClashVergeRev,
       .core = Core::kMihomo,
       .claim = Claim::kUnixController,
       .clash_bypass = "system_proxy_bypass: old.example\nuse_default_bypass: false\n",
       .backup = ClashBackup::kInstalled,
       .backup_domains = {"old.example"},
       .selected = kNone,
       .title = "需要清理之前的 Clash 绕过",
       .action = "clash-restore",
       .software = "Clash Verge Rev"},
      {.name = "7 an old system bypass, nothing selected",
       .exceptions = {"old.example"},
       .selected = kNone,
       .recorded = {{"Wi-Fi", {"old.example"}}},
       .title = "需要清理之前的系统绕过",
       .action = "proxy-restore"},
      {.name = "8 nothing selected",
       .selected = kNone,
       .title = "尚未选择加速网站",
       .action = "choices"},
      {.name = "9 the application's settings are missing",
       .scanned = Scanned::kClashVergeRev,
       .core = Core::kVergeMihomo,
       .selected = kA,
       .title = "当前 Clash 配置暂不支持自动修改",
       .action = "guide",
       .software = "Clash Verge Rev"},
      {.name = "10 saved in the application, the system list behind",
       .exceptions = {"a.example"},
       .scanned = Scanned::kClashVergeRev,
       .claim = Claim::kSavedPreference,
       .clash_bypass = "system_proxy_bypass: a.example,b.example\nuse_default_bypass: false\n",
       .selected = kAB,
       .title = "Clash 绕过配置尚未生效",
       .action = "clash-apply",
       .software = "Clash Verge Rev"},
      {.name = "11 saved in the application and in effect",
       .exceptions = {"a.example", "b.example", "localhost"},
       .scanned = Scanned::kClashVergeRev,
       .claim = Claim::kSavedPreference,
       .clash_bypass = "system_proxy_bypass: a.example,b.example\nuse_default_bypass: false\n",
       .backup = ClashBackup::kInstalled,
       .backup_domains = kAB,
       .selected = kAB,
       .title = kCompatible,
       .action = "none",
       .software = "Clash Verge Rev",
       .description = "Clash 配置已保存，系统绕过已生效，可以开始加速。"},
      {.name = "12 the application's default list",
       .exceptions = {"a.example"},
       .scanned = Scanned::kClashVergeRev,
       .core = Core::kVergeMihomo,
       .clash_bypass = "system_proxy_bypass: ''\nuse_default_bypass: true\n",
       .selected = kA,
       .title = "Clash Verge Rev 系统代理需要兼容设置",
       .action = "clash",
       .software = "Clash Verge Rev"},
      {.name = "13 the system list covers the selection",
       .exceptions = {"a.example"},
       .selected = kA,
       .recorded = {{"Wi-Fi", {"a.example"}}},
       .title = kCompatible,
       .action = "none",
       .description = "已选加速网站的绕过设置已生效，可以开始加速。"},
      {.name = "14 an unsupported application owns the proxy",
       .scanned = Scanned::kClashX,
       .core = Core::kClash,
       .selected = kA,
       .title = "ClashX 系统代理需要添加绕过",
       .action = "proxy",
       .software = "ClashX"},
      {.name = "14 two applications, no owner",
       .scanned = Scanned::kClashXAndFlClash,
       .selected = kA,
       .title = "系统代理需要添加绕过",
       .action = "proxy"},
      {.name = "14 the system bypass was made for another selection",
       .exceptions = {"a.example"},
       .selected = kA,
       .recorded = {{"Wi-Fi", {"old.example"}}},
       .title = "系统代理需要添加绕过",
       .action = "proxy"},
  };
  // Check builds a new home, core and service for each row, so rows do not depend on their order.
  // The row's name is added to every failure, since all rows share these lines.
  for (const Case& c : cases) {
    const networkcheck::Report report = Check(c);
    EXPECT_EQ(report.title, c.title) << c.name;
    EXPECT_EQ(report.action, c.action) << c.name;
    EXPECT_EQ(report.software, c.software) << c.name;
    // Only rows that reach the same title by different routes give a description: rows 11 and 13
    // are both compatible, and the text tells which of the two was found.
    if (c.description != nullptr) {
      EXPECT_EQ(report.description, c.description) << c.name;
    }
  }
}

TEST_F(NetworkCheckTest, CountsAndBackupsReported) {
  const networkcheck::Report behind =
      Check({.exceptions = {"a.example"},
             .scanned = Scanned::kClashVergeRev,
             .claim = Claim::kSavedPreference,
             .clash_bypass = "system_proxy_bypass: a.example,"
                             "b.example\nuse_default_bypass: false\n",
             .backup = ClashBackup::kInstalled,
             .backup_domains = kAB,
             .selected = kAB,
             .recorded = {{"Ethernet", {"x.example"}}},
             .title = "",
             .action = ""});
  // Two domains are selected, and the system list holds only a.example, so one of two is covered.
  EXPECT_EQ(behind.bypass_total, 2);
  EXPECT_EQ(behind.bypass_covered, 1);
  // Saved means that verge.yaml lists both domains, whether or not the system list has caught up.
  EXPECT_TRUE(behind.clash_saved);
  EXPECT_TRUE(behind.clash_backup);
  // True although the record is for "Ethernet" while the proxy is on Wi-Fi, and although its
  // domain is not selected: a bypass left on any service counts.
  EXPECT_TRUE(behind.system_backup);
  EXPECT_TRUE(behind.proxy_enabled);
}

// The request to the controller carries the secret, so it must go straight to loopback even when
// the environment names a proxy.
TEST_F(NetworkCheckTest, ProxiesFromTheEnvironmentNeverSeeTheSecret) {
  ClashController proxy({.mode = "proxy"});
  ASSERT_TRUE(proxy.Ready());
  const std::string url = fmt::format("http://127.0.0.1:{}", proxy.ControllerPort());
  // Both spellings are set, because HTTP clients differ in which of them they read.
  const char* variables[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : variables) ::setenv(name, url.c_str(), 1);
  const networkcheck::Report report = Check({.scanned = Scanned::kClashVergeRev,
                                             .core = Core::kMihomo,
                                             .claim = Claim::kTcpController,
                                             .clash_bypass = "",
                                             .selected = kA,
                                             .title = "",
                                             .action = ""});
  for (const char* name : variables) ::unsetenv(name);
  EXPECT_EQ(report.software, "Clash Verge Rev");
  EXPECT_EQ(report.action, "clash");
  // Check has already required that the controller was asked, so an empty record here means that
  // the request went directly and was not merely left out.
  EXPECT_TRUE(proxy.Requests().empty());
}

TEST(ReadNetworkCore, OnlyAStatusWithAStateAndNoError) {
  // 1 << 20 is 1,048,576 characters, so with the JSON around it the value can only close beyond
  // the first MiB.
  const std::string padding(1 << 20, 'x');
  struct Case {
    const char* name;
    std::string reply;
    // Nothing means that the reply must be refused as a whole.
    std::optional<NetworkCoreStatus> want;
  };
  // A null list reads as an empty one, as "USB LAN" shows, while a string in its place fails the
  // whole reply. Fields left out keep their defaults, so a bare state gives an unmanaged bypass
  // with no selections.
  const Case cases[] = {
      {"a managed bypass",
       R"({"status":{"state":"protected","proxy_bypass_managed":true,)"
       R"("proxy_bypass_selections":{"Wi-Fi":["a.example","b.example"],"USB LAN":null}}})",
       NetworkCoreStatus{
           .state = "protected",
           .proxy_bypass_managed = true,
           .proxy_bypass_selections = {{"Wi-Fi", {"a.example", "b.example"}}, {"USB LAN", {}}}}},
      {"nothing managed", R"({"status":{"state":"disconnected"}})",
       NetworkCoreStatus{.state = "disconnected"}},
      {"an error beside the status", R"({"status":{"state":"connected"},"error":"unknown action"})",
       std::nullopt},
      {"no state", R"({"status":{}})", std::nullopt},
      {"a selection that is no list",
       R"({"status":{"state":"connected",)"
       R"("proxy_bypass_selections":{"Wi-Fi":"a.example"}}})",
       std::nullopt},
      {"a value that ends after the first MiB",
       R"({"status":{"state":"connected","pad":")" + padding + R"("}})", std::nullopt},
  };
  for (const Case& c : cases) {
    controlfake::FakeControlServer service(c.reply + "\n");
    auto got = ReadNetworkCore(base::Context::Background(), service.SocketPath(), "status");
    // Exactly one request with only the action in it, also for replies that are refused: an error
    // must not lead to a second try.
    EXPECT_EQ(service.Requests(), std::vector<std::string>{R"({"action":"status"})"}) << c.name;
    // Fatal, so that below a value in got also means one in c.want, which is then dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->state, c.want->state) << c.name;
      EXPECT_EQ(got->proxy_bypass_managed, c.want->proxy_bypass_managed) << c.name;
      EXPECT_EQ(got->proxy_bypass_selections, c.want->proxy_bypass_selections) << c.name;
    }
  }
  // A socket that does not exist must give an error, not an empty status.
  auto down = ReadNetworkCore(base::Context::Background(), "/nonexistent/control.sock", "status");
  EXPECT_FALSE(down);
}

}  // namespace
}  // namespace tovik::cli
