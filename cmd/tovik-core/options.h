// The one configuration record of the service, the command line that fills it, and the start-up
// checks that hold for every mode.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tovik::accelchoice {
class Choices;
}
namespace tovik::controlrecords {
struct Route;
}

namespace tovik::core {

struct ProxyStats;
class SessionState;
class RuntimePolicy;

// Passed by value: every mode and every run has its own copy. The hooks and shared objects are
// filled only by the controller; a foreground run leaves them empty.
struct Options {
  std::string relay;
  std::string server_name;
  std::string ca;
  std::string device_id;
  std::string node_id;
  std::string control_api;
  std::string route_id;
  std::string rules;
  std::string ledger;
  std::string dns_listen;
  std::string dns_upstream;
  std::string token_file;
  std::string control_socket;
  std::string route_selection_file;
  std::string device_credential_file;
  std::string choice_file;
  std::shared_ptr<accelchoice::Choices> choices;
  std::function<void(RuntimePolicy*)> policy_ready;  // nullptr when the run ends
  std::int64_t control_uid = 0;
  std::vector<std::uint16_t> tcp_ports;
  std::vector<std::uint16_t> udp_ports;
  bool manage_system = false;
  bool recover_system = false;
  std::string system_state;
  std::function<void(std::string_view event, std::string_view detail)> observe;
  std::function<void(const controlrecords::Route&)> observe_route;
  std::shared_ptr<ProxyStats> stats;
  std::shared_ptr<SessionState> sessions;
};

base::Result<std::vector<std::uint16_t>> ParsePorts(std::string_view value);

// What reading the command line decided: options to run with, or an exit with a status after the
// parser or a start-up check has said why on standard error.
struct StartUp {
  Options opts;
  int exit_status = -1;  // -1: run a mode
};

// Parses the arguments after the program name and applies the start-up checks in their order.
StartUp ParseCommandLine(const std::vector<std::string>& args);

}  // namespace tovik::core
