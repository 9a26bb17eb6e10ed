// The command table of the tool and the command line that selects one command of it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/tovik-cli/control/records.h"
#include "internal/base/error.h"

namespace tovik::cli {

inline constexpr std::string_view kDefaultSocket = "/var/run/tovik-proxy/control.sock";
inline constexpr std::string_view kSocketVariable = "TOVIK_PROXY_CONTROL_SOCKET";

enum class Arguments {
  kNone,
  kOne,
  kNoneOrOne,
  kItemsAndChoice,  // the item or items, then "on" or "off"
};

// The request key that the first argument fills.
enum class ArgumentKey { kNone, kRouteId, kCurrentVersion, kItemId, kItemIds };

// The value of the reply that is printed; each but the status gives way to the status when the
// reply leaves it out.
enum class ReplyKey { kStatus, kRoutes, kAcceleration, kMobile, kSiteInfo };

struct Invocation;
using LocalRun = base::Status (*)(const Invocation& invocation);

struct Command {
  std::string_view word;
  std::string_view synopsis;  // as the usage line shows it; empty for the commands it leaves out
  Arguments arguments = Arguments::kNone;
  ArgumentKey argument_key = ArgumentKey::kNone;
  ReplyKey printed = ReplyKey::kStatus;
  LocalRun local = nullptr;  // set for the commands carried out here rather than by the service
};

// "usage: tovik-cli [-socket path] " and the synopses joined by "|".
std::string UsageLine();

struct Invocation {
  std::string socket_path;
  bool user_view = false;
  const Command* command = nullptr;
  std::vector<std::string> args;  // after the command word, already checked against the command
};

// The request record of a command that the service carries out.
ControlRequest BuildRequest(const Invocation& invocation);

// What the command line decided: one command to run, or an exit status once the flag parser or an
// argument check has said why on standard error.
struct CommandLine {
  Invocation invocation;
  int exit_status = -1;  // -1: run the command
};

// Reads the arguments after the program name; `socket_from_environment` is the value of
// kSocketVariable, empty when it is not set.
CommandLine ParseCommandLine(const std::vector<std::string>& args,
                             std::string_view socket_from_environment);

}  // namespace tovik::cli
