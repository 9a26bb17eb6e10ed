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
namespace tovik::controlclient {
struct Route;
}

namespace tovik::core {

struct proxyStats;
class sessionState;
class runtimePolicy;

// Passed by value: every mode and every run has its own copy. The hooks and shared objects are
// filled only by the controller; a foreground run leaves them empty.
struct options {
  std::string relay;
  std::string serverName;
  std::string ca;
  std::string deviceID;
  std::string nodeID;
  std::string controlAPI;
  std::string routeID;
  std::string rules;
  std::string ledger;
  std::string dnsListen;
  std::string dnsUpstream;
  std::string tokenFile;
  std::string controlSocket;
  std::string routeSelectionFile;
  std::string deviceCredentialFile;
  std::string choiceFile;
  std::shared_ptr<accelchoice::Choices> choices;
  std::function<void(runtimePolicy*)> policyReady;  // nullptr when the run ends
  std::int64_t controlUID = 0;
  std::vector<std::uint16_t> tcpPorts;
  std::vector<std::uint16_t> udpPorts;
  bool manageSystem = false;
  bool recoverSystem = false;
  std::string systemState;
  std::function<void(std::string_view event, std::string_view detail)> observe;
  std::function<void(const controlclient::Route&)> observeRoute;
  std::shared_ptr<proxyStats> stats;
  std::shared_ptr<sessionState> sessions;
};

base::Result<std::vector<std::uint16_t>> parsePorts(std::string_view value);

// What reading the command line decided: options to run with, or an exit with a status after the
// parser or a start-up check has said why on standard error.
struct StartUp {
  options opts;
  int exit_status = -1;  // -1: run a mode
};

// Parses the arguments after the program name and applies the start-up checks in their order.
StartUp parseCommandLine(const std::vector<std::string>& args);

}  // namespace tovik::core
