/*
 * Exercises the client stack from both ends: coroutines on the stack side answer HTTP and echo
 * UDP, while blocking socket calls in a network namespace upload and download. Both ends make
 * their bytes from one seed and the stream offset, so a transfer is checked by comparing its
 * SHA-256 with PatternHash. A Harness carries IPv4 packets between the server and a TUN device,
 * through a TunPump or two coroutines over a device of its own. Its event loop runs on the thread
 * that calls Run and the client on a second one, since a blocking call on the loop's thread would
 * hold up the very packets it waits for.
 */
#include "internal/clientstack/test_peer.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <thread>

namespace tovik::clientstack::testing {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr int kSocketTimeoutSeconds = 30;

// `name` must be in lower case, as it is searched for in a lowered copy of the head. Lowering
// keeps every position, so an index found in the copy also fits `head`, whose original case is
// returned. The leading line break in the key keeps a match from starting inside a value or the
// request line.
std::string HeaderValue(std::string_view head, std::string_view name) {
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string key = fmt::format("\r\n{}:", name);
  auto at = lower.find(key);
  if (at == std::string::npos) return {};
  auto begin = head.find_first_not_of(' ', at + key.size());
  auto end = head.find("\r\n", begin);
  return std::string(head.substr(begin, end - begin));
}

// Parsing stops at the first character that is no digit: "1000 HTTP/1.1" gives 1000. Text without
// leading digits, or a number too large for 64 bits, leaves 0.
std::uint64_t ToNumber(std::string_view text) {
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

asio::awaitable<bool> WriteText(TCPConn& conn, const std::string& text) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  co_return (co_await conn.Write(bytes)).has_value();
}

}  // namespace

// The connection is taken by value, so the coroutine's frame shares ownership of it for as long as
// the exchange lasts.
asio::awaitable<void> ServeHttp(std::shared_ptr<TCPConn> conn) {
  std::vector<std::uint8_t> buffer(kChunk);
  std::string head;
  std::size_t end_of_head;
  while ((end_of_head = head.find("\r\n\r\n")) == std::string::npos) {
    auto n = co_await conn->Read(buffer);
    if (!n || *n == 0) co_return;
    head.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  // A read can run past the blank line, so body bytes may already be here; they are kept for the
  // upload branch.
  std::string body_start = head.substr(end_of_head + 4);
  // Keeps the line break of the last header line, which HeaderValue looks for as the end of a
  // value.
  head.resize(end_of_head + 2);
  if (head.starts_with("GET /")) {
    std::uint64_t size = ToNumber(std::string_view(head).substr(5));
    if (!co_await WriteText(*conn, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n"
                                               "Connection: close\r\n\r\n",
                                               size))) {
      co_return;
    }
    if (!co_await WritePattern(*conn, size)) co_return;
  } else {
    std::uint64_t size = ToNumber(HeaderValue(head, "content-length"));
    // A client that sent this header may hold its body back until the interim answer arrives, so
    // the answer must go out before the read loop.
    if (HeaderValue(head, "expect") == "100-continue") {
      if (!co_await WriteText(*conn, "HTTP/1.1 100 Continue\r\n\r\n")) co_return;
    }
    netns::Sha256 hash;
    hash.Update(
        std::span(reinterpret_cast<const std::uint8_t*>(body_start.data()), body_start.size()));
    // Counting starts with the bytes that came with the head. With a Content-Length of 1000 and
    // 300 bytes already here, the loop waits for 700 more; without the 300 it would wait for bytes
    // that never come.
    std::uint64_t received = body_start.size();
    while (received < size) {
      auto n = co_await conn->Read(buffer);
      if (!n || *n == 0) co_return;
      hash.Update(std::span(buffer).first(*n));
      received += *n;
    }
    std::string digest = hash.Hex();
    if (!co_await WriteText(*conn, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n"
                                               "Connection: close\r\n\r\n{}",
                                               digest.size(), digest))) {
      co_return;
    }
  }
  conn->Close();
}

// Each handler is spawned detached on this coroutine's executor, so a slow connection does not
// delay the next accept. The first failed accept ends the loop, but not the handlers already
// running.
asio::awaitable<void> ServeEach(Server& server, Handler handler) {
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    auto conn = co_await server.AcceptTCP();
    if (!conn) co_return;
    asio::co_spawn(executor, handler(*conn), asio::detached);
  }
}

asio::awaitable<void> AcceptHttp(Server& server) { return ServeEach(server, ServeHttp); }

// Sends chunks of at most 64 KiB and passes the running offset to FillPattern, so the chunks form
// one continuous pattern. For n = 100000 they are 65536 and 34464 bytes. SendPattern and
// PatternHash use the same seed and offsets and must stay in step with this loop.
asio::awaitable<bool> WritePattern(TCPConn& conn, std::uint64_t n) {
  std::vector<std::uint8_t> buffer(kChunk);
  for (std::uint64_t sent = 0; sent < n;) {
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, n - sent));
    netns::FillPattern(kPatternSeed, sent, std::span(buffer).first(chunk));
    if (!co_await conn.Write(std::span(buffer).first(chunk))) co_return false;
    sent += chunk;
  }
  co_return true;
}

asio::awaitable<base::Result<std::uint64_t>> ReadToEnd(TCPConn& conn, netns::Sha256& hash) {
  std::vector<std::uint8_t> buffer(kChunk);
  std::uint64_t total = 0;
  while (true) {
    auto n = co_await conn.Read(buffer);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return total;
    hash.Update(std::span(buffer).first(*n));
    total += *n;
  }
}

// The watch hangs on the background context, so the loop ends when ReadUDP yields no datagram, not
// by cancellation. The result of a write is dropped: one failed reply does not stop the echo.
asio::awaitable<void> EchoUdp(Server& server) {
  const loop::CancelWatch never_canceled(base::Context::Background(),
                                         co_await asio::this_coro::executor);
  while (true) {
    auto datagram = co_await server.ReadUDP(never_canceled);
    if (!datagram) co_return;
    (void)co_await server.WriteUDP(datagram->payload, datagram->source, datagram->peer,
                                   datagram->port);
  }
}

namespace {

// Listens on both test peers, TCP on kHTTPPort and UDP on kUDPPort. A failure throws out of the
// Harness constructor, so a constructed Harness has a server.
std::unique_ptr<Server> HarnessServer(asio::io_context& io) {
  std::vector<IPv4> peers{kVirtualPeer, kPublicPeer};
  std::vector<std::uint16_t> tcp{kHTTPPort}, udp{kUDPPort};
  auto server = Server::NewPorts(io.get_executor(), peers, tcp, udp);
  if (!server) throw std::runtime_error(server.error().Text());
  return std::move(*server);
}

}  // namespace

// The server is built from `io_`, which must therefore stay declared before `server_`. The pump
// hands packets from the namespace's device to InjectIPv4 and fetches those going back with
// ReadOutbound; the two impairments apply to the two directions.
Harness::Harness(netns::Namespace& ns, netns::Impairment inbound, netns::Impairment outbound)
    : server_(HarnessServer(io_)) {
  pump_ = std::make_unique<netns::TunPump>(io_.get_executor(), ns.TunFd(), inbound, outbound);
  pump_->Start([this](std::span<const std::uint8_t> p) { server_->InjectIPv4(p); },
               [this]() { return server_->ReadOutbound(never_canceled_); });
}

Harness::Harness(netns::Namespace& ns, WithSegmentOffload) : server_(HarnessServer(io_)) {
  using namespace std::chrono_literals;
  auto run = [&ns](std::vector<std::string> argv) {
    auto done = ns.Exec(std::move(argv), 10s);
    if (!done || !done->Success()) throw std::runtime_error("set up the offload device");
  };
  // The addresses and routes of the old device go with it, so the new device can take them over
  // below.
  run({"ip", "link", "del", netns::kDeviceName});
  // Opened inside the namespace so that the interface appears there and not in the namespace of
  // the test process.
  auto device = ns.InNamespace([&] { return darwinutun::Device::Open(io_.get_executor()); });
  if (!device) throw std::runtime_error(device.error().Text());
  device_ = std::move(*device);
  const std::string& name = device_->Name();
  // The link comes up before the routes are added, because Linux refuses a route over a device
  // that is down.
  run({"ip", "link", "set", name, "up"});
  run({"ip", "addr", "add", netns::kKernelAddress, "peer", netns::kPeerAddress, "dev", name});
  run({"ip", "route", "add", netns::kVirtualSubnet, "dev", name});
  run({"ip", "route", "add", netns::kPublicTestRange, "dev", name});
  server_->SetSegmentOffload(device_->SegmentOffload());

  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  stop_device_ = stop;
  // Both loops take what they need as parameters, which a coroutine keeps in its frame. Captures
  // would live in the lambda objects, which are gone when this constructor returns, before the
  // loops have run.
  auto inbound = [](base::Context ctx, Harness& h) -> asio::awaitable<void> {
    const loop::CancelWatch cancel(ctx, co_await asio::this_coro::executor);
    while (auto packet = co_await h.device_->ReadIPv4Super(cancel)) h.server_->InjectIPv4(*packet);
  };
  auto outbound = [](base::Context ctx, Harness& h) -> asio::awaitable<void> {
    const loop::CancelWatch cancel(ctx, co_await asio::this_coro::executor);
    // A packet may hold several segments' worth of data; `segment_size` goes along with it so that
    // the device knows where to cut.
    while (auto packet = co_await h.server_->ReadOutboundSegments(cancel)) {
      if (!co_await h.device_->WriteIPv4Super(cancel, packet->packet, packet->segment_size)) break;
    }
  };
  asio::co_spawn(io_, inbound(ctx, *this), asio::detached);
  asio::co_spawn(io_, outbound(ctx, *this), asio::detached);
}

// Everything is told to stop first, and then the loop runs once more so that suspended coroutines
// can wake and finish while the members they refer to still exist.
Harness::~Harness() {
  if (pump_) pump_->Stop();
  if (stop_device_) stop_device_();
  server_->Close();
  // Run leaves the context stopped, and without a restart run_for would return at once.
  io_.restart();
  io_.run_for(std::chrono::milliseconds(200));
}

void Harness::Run(const std::function<void()>& client) {
  // Keeps run() from returning while the client is busy but the loop has nothing queued.
  auto work = asio::make_work_guard(io_);
  std::thread worker([&] {
    client();
    // Posted so that the guard is released on the loop's thread. The stop is needed as well,
    // because accept and packet loops still wait and would keep run() going; the server itself is
    // closed in the destructor.
    asio::post(io_, [&] {
      work.reset();
      io_.stop();
    });
  });
  io_.run();
  worker.join();
}

std::string AddressText(IPv4 peer) {
  return fmt::format("{}.{}.{}.{}", peer[0], peer[1], peer[2], peer[3]);
}

// On success the caller owns the descriptor and must close it.
int ConnectTcp(netns::Namespace& ns, IPv4 peer, std::uint16_t port) {
  auto fd = ns.Socket(AF_INET, SOCK_STREAM);
  if (!fd) return -1;
  // A stalled transfer fails the call instead of hanging the test.
  timeval limit{.tv_sec = kSocketTimeoutSeconds, .tv_usec = 0};
  // Both limits are set before connecting, since on Linux the send timeout also bounds connect().
  setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // The address bytes are already in network order, so only the port needs converting.
  std::memcpy(&address.sin_addr, peer.data(), 4);
  if (connect(*fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(*fd);
    return -1;
  }
  return *fd;
}

// send() may take only part of the data, so the span shrinks until nothing is left. MSG_NOSIGNAL
// turns a write to a closed connection into an error instead of a SIGPIPE that would end the test
// process.
bool SendAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool SendPattern(int fd, std::uint64_t n) {
  std::vector<std::uint8_t> buffer(kChunk);
  for (std::uint64_t done = 0; done < n;) {
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, n - done));
    netns::FillPattern(kPatternSeed, done, std::span(buffer).first(chunk));
    if (!SendAll(fd, std::span(buffer).first(chunk))) return false;
    done += chunk;
  }
  return true;
}

std::int64_t ReadAll(int fd, netns::Sha256& hash) {
  std::vector<std::uint8_t> buffer(kChunk);
  std::int64_t total = 0;
  while (true) {
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    // A receive timeout from ConnectTcp also lands here, so a stalled stream gives -1 and not a
    // short count.
    if (n < 0) return -1;
    if (n == 0) return total;
    hash.Update(std::span(buffer).first(static_cast<std::size_t>(n)));
    total += n;
  }
}

// Gives the value to compare a transfer's hash with; it must cut and fill the pattern as the
// senders do.
std::string PatternHash(std::uint64_t n) {
  netns::Sha256 hash;
  std::vector<std::uint8_t> buffer(kChunk);
  for (std::uint64_t done = 0; done < n;) {
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, n - done));
    netns::FillPattern(kPatternSeed, done, std::span(buffer).first(chunk));
    hash.Update(std::span(buffer).first(chunk));
    done += chunk;
  }
  return hash.Hex();
}

namespace {

// Reads the response head and returns the body bytes that came with it, or nullopt.
std::optional<std::string> ReadHead(int fd) {
  std::string data;
  char buffer[4096];
  while (data.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  if (!data.starts_with("HTTP/1.1 200")) return std::nullopt;
  return data.substr(data.find("\r\n\r\n") + 4);
}

}  // namespace

std::string HttpDownload(netns::Namespace& ns, IPv4 peer, std::uint64_t n) {
  int fd = ConnectTcp(ns, peer, kHTTPPort);
  if (fd < 0) return {};
  std::string request = fmt::format("GET /{} HTTP/1.1\r\nHost: x\r\n\r\n", n);
  std::string result;
  if (SendAll(fd,
              std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()))) {
    if (auto rest = ReadHead(fd)) {
      netns::Sha256 hash;
      // These bytes are the start of the body, so they are hashed before the rest of the stream.
      hash.Update(std::span(reinterpret_cast<const std::uint8_t*>(rest->data()), rest->size()));
      std::int64_t more = ReadAll(fd, hash);
      // The body ends where the stream ends, so the count is what reveals a cut transfer. For n =
      // 100000 with 4000 bytes read along with the head, ReadAll must return 96000.
      if (more >= 0 && static_cast<std::uint64_t>(more) + rest->size() == n) result = hash.Hex();
    }
  }
  close(fd);
  return result;
}

std::string HttpUpload(netns::Namespace& ns, IPv4 peer, std::uint64_t n) {
  int fd = ConnectTcp(ns, peer, kHTTPPort);
  if (fd < 0) return {};
  std::string request =
      fmt::format("PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", n);
  std::string result;
  bool sent = SendAll(fd, std::span(reinterpret_cast<const std::uint8_t*>(request.data()),
                                    request.size())) &&
              SendPattern(fd, n);
  // The answer is read after the whole body is sent, because ServeHttp replies once it has hashed
  // all of it.
  if (sent) {
    if (auto rest = ReadHead(fd)) {
      std::string body = *rest;
      char more[128];
      ssize_t k;
      while ((k = recv(fd, more, sizeof more, 0)) > 0)
        body.append(more, static_cast<std::size_t>(k));
      result = body;
    }
  }
  close(fd);
  return result;
}

}  // namespace tovik::clientstack::testing
