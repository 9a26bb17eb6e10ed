// The whole proxy path in a network namespace of its own: servers on the namespace's loopback, the
// test relay that dials them, and a foreground run of the service whose utun carries the virtual
// subnet, so that the kernel's own TCP and UDP are the applications.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tovik-core/options.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "test/netns/netns.h"
#include "test/relay/harness.h"
#include "test/relay/relay.h"

namespace tovik::e2e {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint64_t kPatternSeed = 7;

// A TCP server speaking a one-line command protocol, and a UDP echo server, both on the
// namespace's 127.0.0.1. Commands (one line, then the exchange):
//   "download N"    N pattern bytes, then a clean close
//   "upload"        reads to the end, answers the SHA-256 hex of what came and closes
//   "reset N"       N pattern bytes, then a reset
//   "finish-first"  "bye" and end of stream, then reads to the end and keeps what came (late())
//   "hold"          reads to the end, then closes
//   "source"        bytes until the connection fails (for throughput)
//   "discard"       reads to the end, answers the count in decimal and closes
class Origin {
 public:
  // In the network namespace of `ns`: a netns::Namespace, or anything else that runs a function
  // inside with InNamespace.
  template <class Namespace>
  static base::Result<std::unique_ptr<Origin>> Start(Namespace& ns) {
    return ns.InNamespace([] { return StartHere(); });
  }
  // In the network namespace of the calling thread.
  static base::Result<std::unique_ptr<Origin>> StartHere();
  ~Origin();

  std::uint16_t TcpPort() const { return tcpPort_; }
  std::uint16_t UdpPort() const { return udpPort_; }
  // What the last "finish-first" connection received after its end of stream, waiting for it.
  std::string Late(std::chrono::seconds timeout);

 private:
  Origin() = default;
  void AcceptLoop();
  void Serve(int fd);
  void EchoLoop();

  base::UniqueFd listener_, echo_;
  std::uint16_t tcpPort_ = 0, udpPort_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<int> open_;
  std::thread acceptor_, echoer_;
  std::vector<std::thread> connections_;  // grown by the acceptor only
  std::optional<std::string> late_;
};

// The files a run of the service reads, in a fresh private directory: rules (bulk.test and
// echo.test by name, 203.0.113.0/24 by address), an empty ledger, the test relay's CA and its
// token.
struct ServiceFiles {
  std::string dir, rules, ledger, ca, token;
  static base::Result<ServiceFiles> Write();
  void Remove() const;
};

// A fresh namespace without the harness's own TUN device.
base::Result<std::unique_ptr<netns::Namespace>> NamespaceWithoutDevice();
// `relay_options` with the hosts that send bulk.test, echo.test and 203.0.113.7 to `origin`.
testrelay::Options DiallingOrigin(const Origin& origin, testrelay::Options relay_options);
// The test relay in `ns` (as for Origin::Start) with `relay_options`, dialling `origin`.
template <class Namespace>
base::Result<std::unique_ptr<testrelay::Relay>> StartRelay(
    Namespace& ns, const Origin& origin,
    testrelay::Options relay_options = testrelay::RelayOptions()) {
  testrelay::Options options = DiallingOrigin(origin, std::move(relay_options));
  return ns.InNamespace([&] { return testrelay::Relay::Start(std::move(options)); });
}
// Brings the service's interface up with the utun addresses and routes the virtual subnet and
// 203.0.113.0/24 into it.
base::Status RouteInterface(netns::Namespace& ns, const std::string& interface);

class ProxyPath;

struct PathOptions {
  std::vector<std::uint16_t> tcp_ports{80, 443};
  std::vector<std::uint16_t> udp_ports{53, 443};
  std::string relay_token{testrelay::kToken};
  // Called once the namespace, the origin, the relay and the files exist, before the run starts:
  // what else the run needs is started here and the run's options changed to match. The run's
  // `observe`, when set here, hears every event too.
  std::function<base::Status(ProxyPath&, core::Options&)> prepare;
};

// The path: namespace, origin, relay and a running service, with the utun routed.
class ProxyPath {
 public:
  static base::Result<std::unique_ptr<ProxyPath>> Start(PathOptions options = {});
  // Ends the run (as a signal would) and checks that it ended without error.
  ~ProxyPath();

  netns::Namespace& Ns() { return *ns_; }
  Origin& OriginServer() { return *origin_; }
  testrelay::Relay& Relay() { return *relay_; }
  const std::string& Interface() const { return interface_; }
  const ServiceFiles& Files() const { return files_; }

  // The virtual address the service's DNS stub answers for `name`, as dotted decimal.
  base::Result<std::string> Resolve(const std::string& name);
  // A connected kernel TCP socket of the namespace, with 30 s send and receive time-outs.
  base::Result<base::UniqueFd> Connect(const std::string& address, std::uint16_t port);
  // A kernel UDP socket of the namespace connected to the address.
  base::Result<base::UniqueFd> ConnectUDP(const std::string& address, std::uint16_t port);
  // The service's log lines so far.
  std::string Log() const;
  // Waits until the log holds `text`.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const;
  // Ends the run now; its result.
  base::Status Stop();

 private:
  ProxyPath() = default;

  std::unique_ptr<netns::Namespace> ns_;
  std::unique_ptr<Origin> origin_;
  std::unique_ptr<testrelay::Relay> relay_;
  ServiceFiles files_;
  std::string logPath_;
  int previousLogFd_ = -1;
  base::CancelFn cancel_;
  std::thread run_;
  std::optional<base::Status> result_;
  std::string interface_;
};

// Kernel-socket helpers: all of `bytes`; everything up to the end of stream (or the error).
base::Status SendAll(int fd, std::span<const std::uint8_t> bytes);
struct Received {
  std::uint64_t size = 0;
  std::string sha256;
  int error = 0;  // errno of the read that ended it, 0 at a clean end of stream
};
// `hashed` false leaves `sha256` empty.
Received ReceiveAll(int fd, bool hashed = true);
// The SHA-256 hex of `size` pattern bytes.
std::string PatternSha256(std::uint64_t size);
// Sends `size` pattern bytes in chunks.
base::Status SendPattern(int fd, std::uint64_t size);

}  // namespace tovik::e2e
