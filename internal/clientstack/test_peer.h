// Test support: the stack server behind a TUN device in a namespace of its own, a small HTTP
// service on the stack side, and blocking kernel-side clients.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/clientstack/server.h"
#include "internal/darwinutun/device.h"
#include "test/netns/netns.h"

namespace tovik::clientstack::testing {

inline constexpr IPv4 kVirtualPeer{10, 254, 79, 5};
inline constexpr IPv4 kPublicPeer{203, 0, 113, 7};
inline constexpr std::uint16_t kHTTPPort = 8080;
inline constexpr std::uint16_t kUDPPort = 5353;
inline constexpr std::uint64_t kPatternSeed = 0x7ab5;

using Handler = std::function<asio::awaitable<void>(std::shared_ptr<TCPConn>)>;
// Accepts connections and serves each with `handler`, concurrently, until the server closes.
asio::awaitable<void> ServeEach(Server& server, Handler handler);

// Stack-side HTTP: "GET /<n>" answers n pattern bytes; "PUT" or "POST" with a Content-Length
// answers the SHA-256 of the body (after "100 Continue" when asked). Connection: close.
asio::awaitable<void> ServeHttp(std::shared_ptr<TCPConn> conn);
// serve_each with serve_http.
asio::awaitable<void> AcceptHttp(Server& server);
// Stack side: writes n pattern bytes; false when a write failed.
asio::awaitable<bool> WritePattern(TCPConn& conn, std::uint64_t n);
// Stack side: reads until end of stream, hashing everything; the byte count or the read's error.
asio::awaitable<base::Result<std::uint64_t>> ReadToEnd(TCPConn& conn, netns::Sha256& hash);
// Sends every datagram back to its sender from the socket that received it.
asio::awaitable<void> EchoUdp(Server& server);

// The stack, the device and the pump, on an io_context that `run` drives on the calling thread.
struct WithSegmentOffload {};
class Harness {
 public:
  explicit Harness(netns::Namespace& ns, netns::Impairment inbound = {},
                   netns::Impairment outbound = {});
  // The stack behind the service's own device, with segmentation offload, in place of the
  // namespace's TUN device (with its addresses and routes).
  Harness(netns::Namespace& ns, WithSegmentOffload);
  ~Harness();
  Server& StackServer() { return *server_; }
  asio::io_context& Io() { return io_; }
  netns::TunPump& Pump() { return *pump_; }
  // Runs the event loop until `client` (on a thread of its own) returns, then closes the server.
  void Run(const std::function<void()>& client);

 private:
  asio::io_context io_;
  const loop::CancelWatch never_canceled_{base::Context::Background(), io_.get_executor()};
  // Either the pump over the namespace's device or the service's device.
  std::unique_ptr<Server> server_;
  std::unique_ptr<netns::TunPump> pump_;
  base::CancelFn stop_device_;
  std::unique_ptr<darwinutun::Device> device_;
};

std::string AddressText(IPv4 peer);
// A kernel TCP socket of `ns` connected to (peer, port), whose sends and receives give up after
// 30 s without progress; -1 on failure.
int ConnectTcp(netns::Namespace& ns, IPv4 peer, std::uint16_t port);
bool SendAll(int fd, std::span<const std::uint8_t> bytes);
// Sends n pattern bytes.
bool SendPattern(int fd, std::uint64_t n);
// Reads until end of stream, hashing everything; returns the byte count or -1.
std::int64_t ReadAll(int fd, netns::Sha256& hash);
// The hash of n pattern bytes.
std::string PatternHash(std::uint64_t n);

// Downloads n bytes with the small HTTP client; returns the body's hash, or "" on failure.
std::string HttpDownload(netns::Namespace& ns, IPv4 peer, std::uint64_t n);
// Uploads n pattern bytes; returns the hash the server computed, or "" on failure.
std::string HttpUpload(netns::Namespace& ns, IPv4 peer, std::uint64_t n);

}  // namespace tovik::clientstack::testing
