#include "cmd/tovik-cli/commands.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>

#include "cmd/tovik-cli/clash/clash.h"
#include "cmd/tovik-cli/network/network.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"

namespace tovik::cli {
namespace {

base::Status RunNetworkCheck(const Invocation& invocation) {
  return ExecuteNetwork(invocation.socket_path);
}

base::Status RunClash(const Invocation& invocation) {
  return ExecuteClash(invocation.socket_path, invocation.command->word);
}

// Every command, in the order of the usage line.
constexpr Command kCommands[] = {
    {.word = "status", .synopsis = "status"},
    {.word = "mobile-list", .synopsis = "mobile-list", .printed = ReplyKey::kMobile},
    {.word = "mobile-create",
     .synopsis = "mobile-create",
     .arguments = Arguments::kNoneOrOne,
     .argument_key = ArgumentKey::kItemId,
     .printed = ReplyKey::kMobile},
    {.word = "mobile-revoke",
     .synopsis = "mobile-revoke <id>",
     .arguments = Arguments::kOne,
     .argument_key = ArgumentKey::kItemId,
     .printed = ReplyKey::kMobile},
    {.word = "site-info",
     .synopsis = "site-info <current-version>",
     .arguments = Arguments::kOne,
     .argument_key = ArgumentKey::kCurrentVersion,
     .printed = ReplyKey::kSiteInfo},
    {.word = "routes", .synopsis = "routes", .printed = ReplyKey::kRoutes},
    {.word = "select-route",
     .synopsis = "select-route <route-id>",
     .arguments = Arguments::kOne,
     .argument_key = ArgumentKey::kRouteId},
    {.word = "acceleration", .synopsis = "acceleration", .printed = ReplyKey::kAcceleration},
    {.word = "set-acceleration",
     .synopsis = "set-acceleration <item-id> on|off",
     .arguments = Arguments::kItemsAndChoice,
     .argument_key = ArgumentKey::kItemId,
     .printed = ReplyKey::kAcceleration},
    {.word = "set-accelerations",
     .arguments = Arguments::kItemsAndChoice,
     .argument_key = ArgumentKey::kItemIds,
     .printed = ReplyKey::kAcceleration},
    {.word = "connect", .synopsis = "connect"},
    {.word = "disconnect", .synopsis = "disconnect"},
    {.word = "disable-protection", .synopsis = "disable-protection"},
    {.word = "refresh-subscription"},
    {.word = "network-check", .synopsis = "network-check", .local = RunNetworkCheck},
    {.word = "proxy-bypass", .synopsis = "proxy-bypass"},
    {.word = "proxy-bypass-restore", .synopsis = "proxy-bypass-restore"},
    {.word = "clash-bypass", .synopsis = "clash-bypass", .local = RunClash},
    {.word = "clash-bypass-check", .synopsis = "clash-bypass-check", .local = RunClash},
    {.word = "clash-bypass-restore", .synopsis = "clash-bypass-restore", .local = RunClash},
};

void PrintLine(std::string_view text) {
  (void)base::WriteAll(STDERR_FILENO, fmt::format("{}\n", text));
}

CommandLine Refuse(std::string_view text) {
  PrintLine(text);
  return CommandLine{.exit_status = 2};
}

const Command* Find(std::string_view word) {
  const auto found = std::ranges::find(kCommands, word, &Command::word);
  return found == std::end(kCommands) ? nullptr : &*found;
}

bool CountFits(Arguments arguments, std::size_t count) {
  switch (arguments) {
    case Arguments::kNone:
      return count == 0;
    case Arguments::kOne:
      return count == 1;
    case Arguments::kNoneOrOne:
      return count <= 1;
    case Arguments::kItemsAndChoice:
      return count == 2;
  }
  return false;
}

std::vector<std::string> SplitAtCommas(std::string_view text) {
  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    pieces.emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) return pieces;
    start = comma + 1;
  }
}

}  // namespace

std::string UsageLine() {
  std::vector<std::string_view> synopses;
  for (const Command& command : kCommands) {
    if (!command.synopsis.empty()) synopses.push_back(command.synopsis);
  }
  return fmt::format("usage: tovik-cli [-socket path] {}", fmt::join(synopses, "|"));
}

ControlRequest BuildRequest(const Invocation& invocation) {
  const Command& command = *invocation.command;
  ControlRequest request{.action = std::string(command.word)};
  const std::string first = invocation.args.empty() ? std::string() : invocation.args.front();
  switch (command.argument_key) {
    case ArgumentKey::kNone:
      break;
    case ArgumentKey::kRouteId:
      request.route_id = first;
      break;
    case ArgumentKey::kCurrentVersion:
      request.current_version = first;
      break;
    case ArgumentKey::kItemId:
      request.item_id = first;
      break;
    case ArgumentKey::kItemIds:
      request.item_ids = SplitAtCommas(first);
      break;
  }
  request.enabled = command.arguments == Arguments::kItemsAndChoice && invocation.args[1] == "on";
  return request;
}

CommandLine ParseCommandLine(const std::vector<std::string>& args,
                             std::string_view socket_from_environment) {
  CommandLine line;
  Invocation& invocation = line.invocation;
  base::FlagSet flags("tovik-cli");
  const std::string default_socket(socket_from_environment.empty() ? kDefaultSocket
                                                                   : socket_from_environment);
  flags.StringFlag("socket", &invocation.socket_path, default_socket,
                   "background Client control socket");
  flags.BoolFlag("user-view", &invocation.user_view, false,
                 "return only user-facing data and messages");
  auto rest = flags.parse(args);
  if (!rest) return CommandLine{.exit_status = rest.error().status};
  if (rest->empty()) return Refuse(UsageLine());
  invocation.command = Find(rest->front());
  if (invocation.command == nullptr) return Refuse("unknown action: " + rest->front());
  invocation.args.assign(rest->begin() + 1, rest->end());
  if (!CountFits(invocation.command->arguments, invocation.args.size())) {
    return Refuse("invalid action arguments");
  }
  if (invocation.command->arguments == Arguments::kItemsAndChoice && invocation.args[1] != "on" &&
      invocation.args[1] != "off") {
    return Refuse("choice must be on or off");
  }
  return line;
}

}  // namespace tovik::cli
