#include "cmd/tovik-core/tcp_flows.h"

#include <memory>
#include <optional>
#include <vector>

#include "cmd/tovik-core/session_state.h"
#include "internal/agent/wait.h"
#include "internal/base/log.h"
#include "internal/protocol/stream.h"

namespace tovik::core {
namespace {

constexpr std::size_t kCopyBuffer = 128 * 1024;

// The application's connection as a byte sink.
struct localSink {
  clientstack::TCPConn& conn;
  asio::awaitable<base::Status> write(std::span<const std::uint8_t> data) {
    return conn.Write(data);
  }
};

std::atomic<std::uint64_t>* counterOf(const std::shared_ptr<proxyStats>& stats,
                                      std::atomic<std::uint64_t> proxyStats::*counter) {
  return stats ? &((*stats).*counter) : nullptr;
}

// Copies until the source's end of stream (success) or an error. `read` gives the bytes read, 0 or
// an end-of-stream error at the end.
template <class Read, class Sink>
asio::awaitable<base::Status> copyStream(Read read, countingWriter<Sink> sink) {
  // Not zero-filled: clearing it would cost every new flow time before its first byte.
  const auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBuffer);
  const std::span buffer(storage.get(), kCopyBuffer);
  while (true) {
    base::Result<std::size_t> n = co_await read(buffer);
    if (!n) {
      if (n.error().is(protocol::ErrEndOfStream)) co_return base::Status{};
      co_return std::unexpected(n.error());
    }
    if (*n == 0) co_return base::Status{};
    base::Status written = co_await sink.Write(buffer.first(*n));
    if (!written) co_return written;
  }
}

bool failed(const base::Status& result) {
  return !result && !result.error().is(protocol::ErrEndOfStream);
}

// Keeps the flow servers' tasks counted, so that a server returns only after all of them.
class taskCount {
 public:
  void enter() { ++running_; }
  void leave() {
    --running_;
    changed_.notify();
  }
  asio::awaitable<void> waitAll() {
    while (running_ > 0) co_await agent::quic::wait(changed_);
  }

 private:
  std::size_t running_ = 0;
  agent::quic::Notifier changed_;
};

}  // namespace

asio::awaitable<base::Status> bridgeTCP(const base::Context& ctx, clientstack::TCPConn& local,
                                        std::shared_ptr<agent::Link> link,
                                        const protocol::Target& target, std::uint64_t id,
                                        std::shared_ptr<proxyStats> stats) {
  auto opened = co_await link->OpenTCP(ctx, id, target, kRelayConnectTimeout);
  if (!opened) co_return std::unexpected(opened.error().wrap("open Exit"));
  agent::quic::Stream stream = std::move(*opened);
  base::logf("TCP opened target={}:{}", target.host, target.port);
  if (stats) stats->tcpFlows.fetch_add(1, std::memory_order_relaxed);

  auto executor = co_await asio::this_coro::executor;
  std::optional<agent::CancelWatch> watcher(std::in_place, ctx, executor, [&] {
    local.Abort();
    stream.cancel(0);
  });

  std::optional<base::Status> uploaded;
  agent::quic::Notifier uploadDone;
  asio::co_spawn(
      executor,
      [&]() -> asio::awaitable<void> {
        base::Status result =
            co_await copyStream([&](std::span<std::uint8_t> buffer) { return local.Read(buffer); },
                                countingWriter(stream, counterOf(stats, &proxyStats::uploadBytes)));
        (void)stream.close_write();  // the application has finished sending
        if (failed(result)) {
          stream.cancel_read(0);
          local.Abort();
        }
        uploaded = std::move(result);
        uploadDone.notify();
      },
      asio::detached);

  localSink sink{local};
  const base::Status downloaded =
      co_await copyStream([&](std::span<std::uint8_t> buffer) { return stream.read_some(buffer); },
                          countingWriter(sink, counterOf(stats, &proxyStats::downloadBytes)));
  if (failed(downloaded)) {
    stream.cancel_write(0);
    local.Abort();
  } else {
    (void)local.CloseWrite();  // the Exit has finished; the application may still send
  }
  while (!uploaded) co_await agent::quic::wait(uploadDone);

  watcher.reset();
  (void)stream.close_write();
  stream.cancel_read(0);
  if (failed(downloaded)) co_return downloaded;
  if (failed(*uploaded)) co_return *uploaded;
  base::logf("TCP complete target={}:{}", target.host, target.port);
  co_return base::Status{};
}

asio::awaitable<base::Status> serveTCP(const base::Context& ctx, clientstack::Server& server,
                                       std::shared_ptr<sessionState> sessions,
                                       virtualip::MapPtr mappings, std::shared_ptr<flowIDs> ids,
                                       allowFunc allow) {
  auto executor = co_await asio::this_coro::executor;
  taskCount flows;
  std::size_t slotsTaken = 0;
  base::Status result;
  while (true) {
    auto accepted = co_await server.AcceptTCP();
    if (!accepted) {
      if (!ctx.done()) result = std::unexpected(accepted.error().wrap("TCP accept"));
      break;
    }
    std::shared_ptr<clientstack::TCPConn> conn = std::move(*accepted);
    if (ctx.done()) {
      conn->Close();
      break;
    }
    const base::IPPort local = conn->LocalAddr();
    const virtualip::IPv4 peer = local.addr.bytes4();
    auto target = targetForSelected(peer, local.port, *mappings, allow);
    if (!target) {
      conn->Close();
      base::logf("TCP rejected: no active PROXY mapping for {}", virtualip::to_string(peer));
      continue;
    }
    std::shared_ptr<agent::Link> link = sessions->current();
    if (!link) {
      conn->Close();
      base::log_line("TCP failed closed: Exit session offline");
      continue;
    }
    if (slotsTaken >= kMaxTCPFlows) {
      conn->Close();
      base::log_line("TCP rejected: concurrent flow limit");
      continue;
    }
    ++slotsTaken;
    flows.enter();
    asio::co_spawn(
        executor,
        [&, conn, link, target = std::move(*target)]() -> asio::awaitable<void> {
          const std::uint64_t id = nextFlowID(*ids);
          base::Status bridged =
              co_await bridgeTCP(ctx, *conn, link, target, id, sessions->stats());
          if (!bridged) {
            base::logf("TCP failed closed target={}:{}: {}", target.host, target.port,
                       bridged.error());
          }
          conn->Close();
          --slotsTaken;
          flows.leave();
        },
        asio::detached);
  }
  co_await flows.waitAll();
  co_return result;
}

}  // namespace tovik::core
