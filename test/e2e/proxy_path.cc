/*
 * Builds a proxy path inside one network namespace and provides the socket helpers the tests drive
 * it with. ProxyPath::Start brings up the namespace, origin, relay, files and service in that
 * order, because each later part needs something from an earlier one, and the destructor takes
 * them down in reverse after joining the service thread. Application bytes go from a namespace
 * socket into the service's interface, through the relay and on to Origin, which acts on a
 * one-line command. The service runs as a thread of this process with its log sent to a file, so
 * the log is how callers observe it. SendPattern and PatternSha256 generate the same bytes, which
 * lets a transfer be checked without storing it.
 */
#include "test/e2e/proxy_path.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "cmd/tovik-core/proxypath/run.h"
#include "internal/base/log.h"
#include "internal/virtualip/virtualip.h"
#include "test/relay/harness.h"

namespace tovik::e2e {
namespace {

using namespace std::chrono_literals;

// Buffer size for sending, receiving and hashing. The hash is fed incrementally, so the digest
// does not depend on how the stream was cut into pieces.
constexpr std::size_t kChunk = 256 * 1024;

// Reads errno at the time of the call, so call it straight after the failing system call, before
// anything else can overwrite errno.
base::Error SysError(std::string_view what) { return base::Error::Sys(errno, what); }

// Takes a dotted-decimal IPv4 address, not a host name, and a port in host byte order; htons puts
// the port in network order here, so callers must not convert it first.
sockaddr_in SocketAddress(const std::string& address, std::uint16_t port) {
  sockaddr_in sa{.sin_family = AF_INET, .sin_port = htons(port)};
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  return sa;
}

// Reports the port, in host order, that the kernel picked for a socket bound to port 0; it has a
// value only after bind.
std::uint16_t BoundPort(int fd) {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
  return ntohs(sa.sin_port);
}

// Bounds each single send or receive, not a whole transfer. When the time runs out the call fails
// with EAGAIN, which ReceiveAll reports as its error rather than as an end of stream.
void SetTimeouts(int fd, std::chrono::seconds timeout) {
  const timeval tv{.tv_sec = timeout.count()};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads one byte per call on purpose: a larger read could swallow payload that follows the
// newline, and the upload and discard commands would then miscount. The newline is dropped, and an
// early end or error returns what came so far.
std::string ReadLine(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

base::Status WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  if (!out) return std::unexpected(base::Error("write " + path));
  ::chmod(path.c_str(), 0600);
  return {};
}

// A DNS query for the A record of `name` with ID 0x7e57.
Bytes DnsQuery(const std::string& name) {
  // The header asks for recursion and announces one question. For echo.test the whole query is 12
  // header bytes, 4 "echo", 4 "test", then the five closing bytes: 12 + 5 + 5 + 5 = 27.
  Bytes query = {0x7e, 0x57, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::istringstream labels(name);
  for (std::string label; std::getline(labels, label, '.');) {
    query.push_back(static_cast<std::uint8_t>(label.size()));
    query.insert(query.end(), label.begin(), label.end());
  }
  // The first zero is the empty root label that ends the name; the two 16-bit values after it are
  // type A and class IN.
  query.insert(query.end(), {0, 0, 1, 0, 1});
  return query;
}

}  // namespace

// ---- origin ----

base::Result<std::unique_ptr<Origin>> Origin::StartHere() {
  // From here on each early return destroys the Origin, so the destructor has to cope with sockets
  // and threads that were never started.
  std::unique_ptr<Origin> origin(new Origin());
  origin->listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  origin->echo_.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int tcp = origin->listener_.Get(), udp = origin->echo_.Get();
  if (tcp < 0 || udp < 0) return std::unexpected(base::Error("origin sockets"));
  const int on = 1;
  ::setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Port 0 lets the kernel choose free ports. The same address structure serves both binds, since
  // bind does not write the chosen port back into it.
  sockaddr_in any = SocketAddress("127.0.0.1", 0);
  // The listening happens before the acceptor thread exists, so a client that connects right after
  // Start is queued by the kernel. The chain stops at the first failure, which leaves errno
  // describing that call.
  if (::bind(tcp, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(tcp, 128) != 0 ||
      ::bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    return std::unexpected(SysError("origin listen"));
  }
  origin->tcpPort_ = BoundPort(tcp);
  origin->udpPort_ = BoundPort(udp);
  // The threads hold a plain pointer to the Origin, which stays valid because the destructor joins
  // them. They start last, after the ports are stored.
  origin->acceptor_ = std::thread([o = origin.get()] { o->AcceptLoop(); });
  origin->echoer_ = std::thread([o = origin.get()] { o->EchoLoop(); });
  return origin;
}

// Shutting down the two sockets wakes the threads blocked in accept4 and recvfrom, and both loops
// then return.
Origin::~Origin() {
  ::shutdown(listener_.Get(), SHUT_RDWR);
  ::shutdown(echo_.Get(), SHUT_RDWR);
  // The acceptor must be gone before the connections are handled: after this join no new
  // descriptor enters open_ and connections_ no longer grows.
  if (acceptor_.joinable()) acceptor_.join();
  if (echoer_.joinable()) echoer_.join();
  {
    // The shutdowns unblock Serve threads stuck in a read or send. The lock is released before the
    // joins below because Serve takes mu_ to remove its descriptor, and joining while holding it
    // would deadlock.
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& thread : connections_) thread.join();
}

// Returns at once if a value is already stored, since late_ is never cleared; a later
// "finish-first" connection overwrites it. On time-out the placeholder text comes back instead of
// an error.
std::string Origin::Late(std::chrono::seconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return late_.has_value(); });
  return late_.value_or("(nothing yet)");
}

void Origin::AcceptLoop() {
  while (true) {
    const int fd = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Held while the descriptor is recorded and its thread started, so Serve cannot reach its own
    // erase before the entry exists.
    std::lock_guard lock(mu_);
    open_.push_back(fd);
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

// Runs one command on its own thread and owns fd until the close at the end. An unknown verb
// matches no branch and just closes the connection.
void Origin::Serve(int fd) {
  SetTimeouts(fd, 60s);
  std::istringstream command(ReadLine(fd));
  std::string verb;
  std::uint64_t size = 0;
  // Verbs without a number leave size at 0.
  command >> verb >> size;
  if (verb == "download" || verb == "reset") {
    (void)SendPattern(fd, size);
    if (verb == "reset") {
      // Lingering for zero seconds turns the close at the end of Serve into a reset and discards
      // data not yet sent, so the peer may see fewer than size bytes.
      const linger abortive{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
  } else if (verb == "upload") {
    // Returns only once the client has shut down its sending side or the read failed, so a client
    // must half-close before it waits for the digest.
    const Received got = ReceiveAll(fd);
    (void)SendAll(
        fd, std::span(reinterpret_cast<const std::uint8_t*>(got.sha256.data()), got.sha256.size()));
  } else if (verb == "finish-first") {
    (void)SendAll(fd, std::span(reinterpret_cast<const std::uint8_t*>("bye"), 3));
    ::shutdown(fd, SHUT_WR);
    std::string after;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) after.append(buffer, n);
    // Scoped to this branch: it is released before the lock at the end of the function is taken,
    // as std::mutex cannot be locked twice by one thread.
    std::lock_guard lock(mu_);
    late_ = after;
    changed_.notify_all();
  } else if (verb == "source") {
    const Bytes chunk(kChunk, 0x5a);
    // Ends when a send fails: the connection breaks, the peer stops reading for 60 s, or the
    // destructor shuts the socket down.
    while (SendAll(fd, chunk)) {
    }
  } else if (verb == "discard") {
    const std::string count = std::to_string(ReceiveAll(fd, false).size);
    (void)SendAll(fd, std::span(reinterpret_cast<const std::uint8_t*>(count.data()), count.size()));
  } else if (verb == "hold") {
    (void)ReceiveAll(fd);
  }
  // Erasing and closing under one lock keeps the destructor from shutting down a descriptor number
  // that has been closed and reused.
  std::lock_guard lock(mu_);
  std::erase(open_, fd);
  ::close(fd);
}

void Origin::EchoLoop() {
  char buffer[65536];
  while (true) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(echo_.Get(), buffer, sizeof buffer, 0,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    if (n <= 0) return;
    ::sendto(echo_.Get(), buffer, n, 0, reinterpret_cast<sockaddr*>(&from), length);
  }
}

// ---- the path ----

testrelay::Options DiallingOrigin(const Origin& origin, testrelay::Options relay_options) {
  const std::string tcp_origin = fmt::format("127.0.0.1:{}", origin.TcpPort());
  const std::string udp_origin = fmt::format("127.0.0.1:{}", origin.UdpPort());
  // Replaces whatever hosts the caller had set. The keys carry no port, so a test may use port 80
  // or 443 and still reach the origin's kernel-chosen port.
  relay_options.hosts = {
      {"bulk.test", tcp_origin}, {"echo.test", udp_origin}, {"203.0.113.7", tcp_origin}};
  return relay_options;
}

base::Result<ServiceFiles> ServiceFiles::Write() {
  // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
  // place.
  char dir[] = "/tmp/tovik-e2e-XXXXXX";
  if (!::mkdtemp(dir)) return std::unexpected(SysError("mkdtemp"));
  ServiceFiles files{.dir = dir};
  files.rules = files.dir + "/rules.json";
  files.ledger = files.dir + "/ledger";
  files.ca = files.dir + "/ca.pem";
  files.token = files.dir + "/token";
  const std::string rules =
      R"({"schema_version":1,"version":3,"rules":[)"
      R"({"id":"bulk","type":"DOMAIN-SUFFIX","value":"bulk.test","action":"PROXY"},)"
      R"({"id":"echo","type":"DOMAIN","value":"echo.test","action":"PROXY"},)"
      R"({"id":"plain","type":"DOMAIN","value":"plain.test","action":"DIRECT"},)"
      R"({"id":"range","type":"IP-CIDR","value":"203.0.113.0/24","action":"PROXY"}],)"
      R"("final":"DIRECT"})";
  for (auto written :
       {WriteFile(files.rules, rules), WriteFile(files.ca, testrelay::TestPki().ca_pem),
        WriteFile(files.token, std::string(testrelay::kToken) + "\n")}) {
    if (!written) return std::unexpected(written.error());
  }
  if (auto made = virtualip::InitLedger(files.ledger); !made) {
    return std::unexpected(made.error());
  }
  return files;
}

void ServiceFiles::Remove() const {
  // The empty check makes this harmless on a ServiceFiles that was never written, as when
  // ProxyPath::Start fails early.
  if (!dir.empty()) std::filesystem::remove_all(dir);
}

base::Result<std::unique_ptr<netns::Namespace>> NamespaceWithoutDevice() {
  auto ns = netns::Namespace::Create();
  if (!ns) return std::unexpected(ns.error());
  // The harness's own device would hold the virtual subnet; the service brings its own.
  if (auto gone = (*ns)->Exec({"ip", "link", "del", netns::kDeviceName}, 10s);
      !gone || !gone->Success()) {
    return std::unexpected(base::Error("remove the harness device"));
  }
  return std::move(*ns);
}

base::Status RouteInterface(netns::Namespace& ns, const std::string& interface) {
  // The link comes up first because the kernel refuses routes through a device that is down. The
  // /24 needs its own route, since an address with a peer yields only a route to that peer. The
  // first element names its type so that the remaining brace lists convert to it.
  for (std::vector<std::string> command : {
           std::vector<std::string>{"ip", "link", "set", interface, "up"},
           {"ip", "addr", "add", "10.254.79.1", "peer", "10.254.79.2", "dev", interface},
           {"ip", "route", "add", "10.254.79.0/24", "dev", interface},
           {"ip", "route", "add", "203.0.113.0/24", "dev", interface},
       }) {
    auto done = ns.Exec(command, 10s);
    if (!done || !done->Success()) return std::unexpected(base::Error("route the utun"));
  }
  return {};
}

base::Result<std::unique_ptr<ProxyPath>> ProxyPath::Start(PathOptions options) {
  std::unique_ptr<ProxyPath> path(new ProxyPath());
  auto ns = NamespaceWithoutDevice();
  if (!ns) return std::unexpected(ns.error());
  path->ns_ = std::move(*ns);
  auto origin = Origin::Start(*path->ns_);
  if (!origin) return std::unexpected(origin.error());
  path->origin_ = std::move(*origin);
  testrelay::Options relay_options = testrelay::RelayOptions();
  relay_options.token = options.relay_token;
  auto relay = StartRelay(*path->ns_, *path->origin_, std::move(relay_options));
  if (!relay) return std::unexpected(relay.error());
  path->relay_ = std::move(*relay);
  auto files = ServiceFiles::Write();
  if (!files) return std::unexpected(files.error());
  path->files_ = *files;
  path->logPath_ = path->files_.dir + "/log";

  const int log_fd =
      ::open(path->logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // Keeps the descriptor that was replaced so the destructor can restore it; -1 means the log was
  // never redirected.
  path->previousLogFd_ = base::SetLogFd(log_fd);

  core::Options opts;
  opts.relay = path->relay_->Addr();
  opts.server_name = "relay.test";
  opts.ca = path->files_.ca;
  opts.device_id = "device-1";
  opts.node_id = std::string(testrelay::kNode);
  opts.rules = path->files_.rules;
  opts.ledger = path->files_.ledger;
  opts.dns_listen = "127.0.0.1:53";
  opts.dns_upstream = "127.0.0.1:1";  // nothing answers: no test needs an ordinary name
  opts.token_file = path->files_.token;
  opts.tcp_ports = options.tcp_ports;
  opts.udp_ports = options.udp_ports;
  // At this point the service thread does not exist and interface_ is still empty, so the hook may
  // use Ns(), OriginServer(), Relay() and Files() but not Interface().
  if (options.prepare) {
    if (auto prepared = options.prepare(*path, opts); !prepared) {
      return std::unexpected(prepared.error());
    }
  }
  // Shared because std::function needs a copyable callable and a promise is not copyable, and
  // because the run keeps the callback after Start has returned.
  auto ready = std::make_shared<std::promise<std::string>>();
  // The observer set by prepare is captured before opts.observe is overwritten, and it hears
  // "ready" before Start does. A promise takes one value, so "ready" may be reported only once.
  opts.observe = [ready, also = opts.observe](std::string_view event, std::string_view detail) {
    if (also) also(event, detail);
    if (event == "ready") ready->set_value(std::string(detail));
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Stored before the thread starts, so that a failure further down can still end the run through
  // the destructor.
  path->cancel_ = cancel;
  auto finished = std::make_shared<std::promise<void>>();
  // The thread writes result_ and others read it only after joining, so it needs no lock. The raw
  // pointer holds because the destructor joins before the members go.
  path->run_ = std::thread([p = path.get(), ctx = ctx, opts, finished]() mutable {
    p->result_ = p->ns_->InNamespace([&] { return core::RunProxyPath(ctx, std::move(opts)); });
    finished->set_value();
  });
  auto ready_name = ready->get_future();
  auto ended = finished->get_future();
  // Watches both outcomes: waiting for "ready" alone would hang forever if the run failed during
  // start-up.
  while (ready_name.wait_for(10ms) != std::future_status::ready) {
    if (ended.wait_for(0s) == std::future_status::ready) {
      path->run_.join();
      const base::Status result = *path->result_;
      path->run_ = {};
      // A run that ended without error before it was ready still counts as a failed start.
      return std::unexpected(result ? base::Error("the run ended before it was ready")
                                    : result.error());
    }
  }
  path->interface_ = ready_name.get();
  // The interface's name is known only from the "ready" event, so routing has to follow it. A
  // failure here lets the destructor cancel and join the live run.
  if (auto routed = RouteInterface(*path->ns_, path->interface_); !routed) {
    return std::unexpected(routed.error());
  }
  return path;
}

// May be called repeatedly: the first call cancels and joins, later ones return the stored result.
// If no run was ever started the result is success.
base::Status ProxyPath::Stop() {
  if (run_.joinable()) {
    cancel_();
    run_.join();
  }
  return result_.value_or(base::Status{});
}

ProxyPath::~ProxyPath() {
  (void)Stop();
  // Done after Stop so that the run's last lines still reach the file. SetLogFd returns the log
  // file's descriptor, which is then closed.
  if (previousLogFd_ >= 0) ::close(base::SetLogFd(previousLogFd_));
  // The relay goes before the origin it dials, and both go before the namespace that holds their
  // sockets.
  relay_.reset();
  origin_.reset();
  ns_.reset();
  files_.Remove();
}

base::Result<std::string> ProxyPath::Resolve(const std::string& name) {
  auto fd = ns_->Socket(AF_INET, SOCK_DGRAM);
  if (!fd) return std::unexpected(fd.error());
  base::UniqueFd socket(*fd);
  SetTimeouts(socket.Get(), 5s);
  // The service's dns_listen address, reachable only through a socket created inside the
  // namespace.
  const sockaddr_in stub = SocketAddress("127.0.0.1", 53);
  const Bytes query = DnsQuery(name);
  ::sendto(socket.Get(), query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&stub),
           sizeof stub);
  Bytes answer(4096);
  const ssize_t n = ::recv(socket.Get(), answer.data(), answer.size(), 0);
  // One A record whose address ends the message.
  if (n < static_cast<ssize_t>(query.size()) + 16 || (answer[3] & 0x0f) != 0 || answer[7] != 1) {
    return std::unexpected(base::Error("no A answer for " + name));
  }
  return fmt::format("{}.{}.{}.{}", answer[n - 4], answer[n - 3], answer[n - 2], answer[n - 1]);
}

namespace {

// A socket of the namespace of `type`, connected to (address, port), with send and receive
// time-outs.
base::Result<base::UniqueFd> ConnectedSocket(netns::Namespace& ns, int type,
                                             const std::string& address, std::uint16_t port,
                                             std::chrono::seconds timeout) {
  auto fd = ns.Socket(AF_INET, type);
  if (!fd) return std::unexpected(fd.error());
  base::UniqueFd socket(*fd);
  // Set before connect, because on Linux the send time-out bounds a blocking connect too.
  SetTimeouts(socket.Get(), timeout);
  const sockaddr_in to = SocketAddress(address, port);
  // For a datagram socket this sends nothing; it fixes the peer, so it succeeds even where no
  // datagram would be carried.
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    return std::unexpected(SysError("connect"));
  }
  return socket;
}

}  // namespace

base::Result<base::UniqueFd> ProxyPath::Connect(const std::string& address, std::uint16_t port) {
  return ConnectedSocket(*ns_, SOCK_STREAM, address, port, 30s);
}

base::Result<base::UniqueFd> ProxyPath::ConnectUDP(const std::string& address, std::uint16_t port) {
  return ConnectedSocket(*ns_, SOCK_DGRAM, address, port, 5s);
}

// Reads the whole file again on each call, and gives an empty string if it cannot be opened.
std::string ProxyPath::Log() const {
  std::ifstream in(logPath_);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Searches from the start of the run, so a line logged before the call satisfies it at once. The
// log is checked before the clock, so even a zero time-out looks once.
bool ProxyPath::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (Log().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// ---- kernel sockets ----

base::Status SendAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a broken connection an EPIPE error instead of a SIGPIPE that would kill
    // the test process. The kernel may take only part of the data, hence the loop.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("send"));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

base::Status SendPattern(int fd, std::uint64_t size) {
  Bytes chunk(kChunk);
  for (std::uint64_t offset = 0; offset < size; offset += chunk.size()) {
    // The last piece is cut to fit: 600000 bytes go out as 262144, 262144 and 75712.
    const auto piece = std::span(chunk).first(std::min<std::uint64_t>(chunk.size(), size - offset));
    netns::FillPattern(kPatternSeed, offset, piece);
    if (auto sent = SendAll(fd, piece); !sent) return sent;
  }
  return {};
}

Received ReceiveAll(int fd, bool hashed) {
  Received got;
  netns::Sha256 hash;
  Bytes buffer(kChunk);
  while (true) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Tells a clean end (0) from a reset or time-out. Size and digest still cover the bytes that
      // arrived before the error.
      got.error = n < 0 ? errno : 0;
      break;
    }
    if (hashed) hash.Update(std::span(buffer).first(static_cast<std::size_t>(n)));
    got.size += static_cast<std::uint64_t>(n);
  }
  if (hashed) got.sha256 = hash.Hex();
  return got;
}

std::string PatternSha256(std::uint64_t size) {
  netns::Sha256 hash;
  Bytes chunk(kChunk);
  for (std::uint64_t offset = 0; offset < size; offset += chunk.size()) {
    // Must produce the same bytes at the same offsets as SendPattern, or every digest comparison
    // would fail.
    const auto piece = std::span(chunk).first(std::min<std::uint64_t>(chunk.size(), size - offset));
    netns::FillPattern(kPatternSeed, offset, piece);
    hash.Update(piece);
  }
  return hash.Hex();
}

}  // namespace tovik::e2e
