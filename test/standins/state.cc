/*
 * Converts the tools' state and call records to JSON text and back, and guards the state on disk.
 * Reading goes from file to text to Decode, which turns malformed JSON and mismatched types into
 * an empty optional instead of an exception. Writing fills a temporary file and renames it over
 * the old one. The reads and writes take no lock themselves, so a caller that reads, changes and
 * writes back must hold a StateLock throughout, or a concurrent change can be lost.
 */
#include "test/standins/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace tovik::standins {

// These names are what the state file stores for a fault kind; the library reads an unknown name
// as the first entry, kFail. In the structure lists below, a key absent from the JSON keeps its
// default, so "{}" decodes to an empty State. A new field must be added to its list, or it is
// neither saved nor loaded.
NLOHMANN_JSON_SERIALIZE_ENUM(FaultKind, {
                                            {FaultKind::kFail, "fail"},
                                            {FaultKind::kHang, "hang"},
                                            {FaultKind::kHangWithChild, "hang_with_child"},
                                            {FaultKind::kKillCallerBefore, "kill_caller_before"},
                                            {FaultKind::kKillCallerAfter, "kill_caller_after"},
                                        })
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Fault, tool, args_prefix, kind, exit_status,
                                                stderr_text, times, skip)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(LaunchdJob, name, plist, pid)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ProxySetting, enabled, server, port)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(NetService, name, id, device, disabled, web,
                                                secure_web, socks, bypass, auto_proxy_url,
                                                auto_proxy_enabled, discovery, reapply_after_reads,
                                                reapply_list, change_at_read, change_list, reads,
                                                reads_since_write)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(NetServices, services, primary)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(State, anchor_rules, tables, tokens, mirror,
                                                lingering_domains, host_cache, faults, launchd_jobs,
                                                network)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(InheritedFd, fd, target)

namespace {

// Written by hand for the optional exit status, which is null while a call hangs.
nlohmann::json CallJson(const CallRecord& r) {
  // The keys must agree with those DecodeCall asks for, since it requires each of them.
  return {{"tool", r.tool},
          {"args", r.args},
          {"input", r.input},
          {"exit_status", r.exit_status ? nlohmann::json(*r.exit_status) : nlohmann::json()},
          {"fds", r.fds},
          {"pid", r.pid},
          {"ppid", r.ppid},
          {"fault", r.fault},
          {"child_pid", r.child_pid},
          {"unsupported", r.unsupported}};
}

// Syntax errors show up as a discarded value, while a missing key or wrong type throws inside
// `read`; both end as nullopt.
template <class T, class Read>
std::optional<T> Decode(const std::string& text, Read read) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  try {
    return read(j);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string EncodeState(const State& state) { return nlohmann::json(state).dump(2) + "\n"; }

std::optional<State> DecodeState(const std::string& text) {
  return Decode<State>(text, [](const nlohmann::json& j) { return j.get<State>(); });
}

// Without an indent, dump writes no line breaks and escapes those inside strings, so even
// multi-line input stays one log line.
std::string EncodeCall(const CallRecord& record) { return CallJson(record).dump(); }

std::optional<CallRecord> DecodeCall(const std::string& line) {
  return Decode<CallRecord>(line, [](const nlohmann::json& j) {
    CallRecord r;
    j.at("tool").get_to(r.tool);
    j.at("args").get_to(r.args);
    j.at("input").get_to(r.input);
    if (!j.at("exit_status").is_null()) r.exit_status = j.at("exit_status").get<int>();
    j.at("fds").get_to(r.fds);
    j.at("pid").get_to(r.pid);
    j.at("ppid").get_to(r.ppid);
    j.at("fault").get_to(r.fault);
    j.at("child_pid").get_to(r.child_pid);
    j.at("unsupported").get_to(r.unsupported);
    return r;
  });
}

std::string FaultName(FaultKind kind) { return nlohmann::json(kind).get<std::string>(); }

std::optional<State> ReadStateFile(const std::string& path) {
  std::ifstream file(path);
  // A missing file is a fresh start, but one that exists and cannot be opened is an error. An
  // empty file is an error too, as empty text is not JSON.
  if (!file) return access(path.c_str(), F_OK) == 0 ? std::nullopt : std::optional<State>(State{});
  std::stringstream text;
  text << file.rdbuf();
  return DecodeState(text.str());
}

bool WriteStateFile(const std::string& path, const State& state) {
  std::string temporary = path + ".tmp";
  {
    // The inner block closes the stream before the rename. Flushing first brings out a write error
    // while the old state file is still in place.
    std::ofstream file(temporary, std::ios::trunc);
    file << EncodeState(state);
    if (!file.flush()) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// Blocks until another holder lets go. A flock lasts while any copy of its descriptor is open, so
// O_CLOEXEC keeps programs started meanwhile from prolonging it. If opening or locking fails,
// Held() is false and the caller must check it.
StateLock::StateLock(const std::string& path)
    : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
  if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) Release();
}

// Closing the descriptor drops the lock; setting -1 lets the destructor run after an explicit
// release without closing twice.
void StateLock::Release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace tovik::standins
