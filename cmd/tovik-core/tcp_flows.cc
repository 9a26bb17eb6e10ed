/*
 * Accepts TCP connections from the userspace stack and carries each over its own relay stream.
 * ServeTCP admits a connection and spawns a task for it; that task runs BridgeTCP, which copies
 * both directions at once through CopyStream and a counting sink. The tasks refer to variables in
 * the frames that spawned them, so BridgeTCP waits for its upload and ServeTCP for every flow
 * before returning. The plain counters and flags rely on these tasks not running in parallel.
 */
#include "cmd/tovik-core/tcp_flows.h"

#include <memory>
#include <optional>
#include <vector>

#include "cmd/tovik-core/session_state.h"
#include "internal/base/log.h"
#include "internal/loop/wait.h"
#include "internal/protocol/stream.h"

namespace tovik::core {
namespace {

// Each direction allocates its own buffer, so a flow holds 2 x 128 KiB = 256 KiB, and 32 flows
// hold 8 MiB.
constexpr std::size_t kCopyBuffer = 128 * 1024;

// The application's connection as a byte sink.
struct LocalSink {
  clientstack::TCPConn& conn;
  asio::awaitable<base::Status> Write(std::span<const std::uint8_t> data) {
    return conn.Write(data);
  }
};

// Picks one counter by member pointer, or null when there are no stats, which CountingWriter takes
// as "do not count". The result is a raw pointer: the caller must hold the shared stats while it
// is in use.
std::atomic<std::uint64_t>* CounterOf(const std::shared_ptr<ProxyStats>& stats,
                                      std::atomic<std::uint64_t> ProxyStats::* counter) {
  return stats ? &((*stats).*counter) : nullptr;
}

// Copies until the source's end of stream (success) or an error. `read` gives the bytes read, 0 or
// an end-of-stream error at the end.
template <class Read, class Sink>
asio::awaitable<base::Status> CopyStream(Read read, CountingWriter<Sink> sink) {
  // Not zero-filled: clearing it would cost every new flow time before its first byte.
  const auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBuffer);
  const std::span buffer(storage.get(), kCopyBuffer);
  while (true) {
    // The next read waits until the previous chunk has been written, so a slow sink slows its
    // source and no more than one buffer is pending.
    base::Result<std::size_t> n = co_await read(buffer);
    if (!n) {
      if (n.error().Is(protocol::kErrEndOfStream)) co_return base::Status{};
      co_return std::unexpected(n.error());
    }
    if (*n == 0) co_return base::Status{};
    base::Status written = co_await sink.Write(buffer.first(*n));
    if (!written) co_return written;
  }
}

// CopyStream turns an end of stream from the reader into success but passes the sink's errors on
// unchanged, so one from the sink is ruled out here.
bool Failed(const base::Status& result) {
  return !result && !result.error().Is(protocol::kErrEndOfStream);
}

// Keeps the flow servers' tasks counted, so that a server returns only after all of them.
class TaskCount {
 public:
  // Call this before spawning the task, not inside it; otherwise WaitAll could see zero while a
  // task has yet to begin.
  void Enter() { ++running_; }
  void Leave() {
    --running_;
    changed_.Notify();
  }
  asio::awaitable<void> WaitAll() {
    while (running_ > 0) co_await loop::Wait(changed_);
  }

 private:
  std::size_t running_ = 0;
  loop::Notifier changed_;
};

}  // namespace

asio::awaitable<base::Status> BridgeTCP(const base::Context& ctx, clientstack::TCPConn& local,
                                        std::shared_ptr<agent::Link> link,
                                        const protocol::Target& target, std::uint64_t id,
                                        std::shared_ptr<ProxyStats> stats) {
  // The relay stream is opened before anything is read from the application. On failure the local
  // connection is left as it was, and ServeTCP closes it.
  auto opened = co_await link->OpenTCP(ctx, id, target, kRelayConnectTimeout);
  if (!opened) co_return std::unexpected(opened.error().Wrap("open Exit"));
  quic::Stream stream = std::move(*opened);
  base::Logf("TCP opened target={}:{}", target.host, target.port);
  if (stats) stats->tcp_flows.fetch_add(1, std::memory_order_relaxed);

  auto executor = co_await asio::this_coro::executor;
  // Cancellation acts on both ends, so that a copy blocked on either one comes back with an error
  // and the waits below can finish.
  std::optional<loop::CancelWatch> watcher(std::in_place, ctx, executor, [&] {
    local.Abort();
    stream.Cancel(0);
  });

  // Serves as both result and completion flag: empty means the upload is still running. It is set
  // before the notification, so the woken waiter finds it filled.
  std::optional<base::Status> uploaded;
  loop::Notifier upload_done;
  asio::co_spawn(
      executor,
      [&]() -> asio::awaitable<void> {
        base::Status result = co_await CopyStream(
            [&](std::span<std::uint8_t> buffer) { return local.Read(buffer); },
            CountingWriter(stream, CounterOf(stats, &ProxyStats::upload_bytes)));
        (void)stream.CloseWrite();  // the application has finished sending
        // A failed upload also has to stop the download, which may be waiting on the relay for
        // data that never comes.
        if (Failed(result)) {
          stream.CancelRead(0);
          local.Abort();
        }
        uploaded = std::move(result);
        upload_done.Notify();
      },
      asio::detached);

  // CountingWriter keeps only a reference, so the sink needs a name and must outlive the copy.
  LocalSink sink{local};
  const base::Status downloaded =
      co_await CopyStream([&](std::span<std::uint8_t> buffer) { return stream.ReadSome(buffer); },
                          CountingWriter(sink, CounterOf(stats, &ProxyStats::download_bytes)));
  // The upload may be blocked reading from the application; the reset ends that read, and with it
  // the wait for uploaded.
  if (Failed(downloaded)) {
    stream.CancelWrite(0);
    local.Abort();
  } else {
    (void)local.CloseWrite();  // the Exit has finished; the application may still send
  }
  while (!uploaded) co_await loop::Wait(upload_done);

  // The watch goes first, so a later cancellation no longer resets a connection that has already
  // finished.
  watcher.reset();
  (void)stream.CloseWrite();
  stream.CancelRead(0);
  // When both directions failed, the download's error is the one reported.
  if (Failed(downloaded)) co_return downloaded;
  if (Failed(*uploaded)) co_return *uploaded;
  base::Logf("TCP complete target={}:{}", target.host, target.port);
  co_return base::Status{};
}

asio::awaitable<base::Status> ServeTCP(const base::Context& ctx, clientstack::Server& server,
                                       std::shared_ptr<SessionState> sessions,
                                       virtualip::MapPtr mappings, std::shared_ptr<FlowIDs> ids,
                                       AllowFunc allow) {
  auto executor = co_await asio::this_coro::executor;
  TaskCount flows;
  std::size_t slots_taken = 0;
  base::Status result;
  while (true) {
    auto accepted = co_await server.AcceptTCP();
    if (!accepted) {
      // An accept error after the context has ended is the normal way to stop and leaves the
      // result a success.
      if (!ctx.Done()) result = std::unexpected(accepted.error().Wrap("TCP accept"));
      break;
    }
    std::shared_ptr<clientstack::TCPConn> conn = std::move(*accepted);
    if (ctx.Done()) {
      conn->Close();
      break;
    }
    // The connection's local address is the one the application dialed, so despite its name `peer`
    // is the virtual destination that is looked up in the mappings.
    const base::IPPort local = conn->LocalAddr();
    const virtualip::IPv4 peer = local.addr.Bytes4();
    auto target = TargetForSelected(peer, local.port, *mappings, allow);
    if (!target) {
      conn->Close();
      base::Logf("TCP rejected: no active PROXY mapping for {}", virtualip::ToString(peer));
      continue;
    }
    // The flow keeps the link it was admitted with; a later change of session affects new
    // connections only.
    std::shared_ptr<agent::Link> link = sessions->Current();
    if (!link) {
      conn->Close();
      base::LogLine("TCP failed closed: Exit session offline");
      continue;
    }
    // The slot is taken before the task is spawned, so connections accepted in quick succession
    // are counted correctly: with 32 running, the next is closed.
    if (slots_taken >= kMaxTCPFlows) {
      conn->Close();
      base::LogLine("TCP rejected: concurrent flow limit");
      continue;
    }
    ++slots_taken;
    flows.Enter();
    asio::co_spawn(
        executor,
        [&, conn, link, target = std::move(*target)]() -> asio::awaitable<void> {
          // The ID is drawn inside the task, so rejected connections use none up.
          const std::uint64_t id = NextFlowID(*ids);
          base::Status bridged =
              co_await BridgeTCP(ctx, *conn, link, target, id, sessions->Stats());
          if (!bridged) {
            base::Logf("TCP failed closed target={}:{}: {}", target.host, target.port,
                       bridged.error());
          }
          conn->Close();
          --slots_taken;
          flows.Leave();
        },
        asio::detached);
  }
  co_await flows.WaitAll();
  co_return result;
}

}  // namespace tovik::core
