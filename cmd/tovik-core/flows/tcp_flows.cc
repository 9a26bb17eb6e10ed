/*
 * Carries TCP connections accepted from the userspace stack over streams of the relay link.
 * ServeTCP accepts them, picks a target and a link, and spawns one bridging task per connection in
 * the caller's task group. BridgeTCP opens the stream and copies both ways, the upload in a
 * spawned coroutine and the download in its own frame. A direction that ends cleanly closes just
 * the sending half it wrote to, while a failure or the end of the context stops both.
 */
#include "cmd/tovik-core/flows/tcp_flows.h"

#include <memory>
#include <optional>
#include <vector>

#include "cmd/tovik-core/session/session_state.h"
#include "internal/base/log.h"
#include "internal/loop/wait.h"
#include "internal/protocol/stream.h"

namespace tovik::core {
namespace {

// Allocated once per direction, so an open flow holds two of these, 256 KiB.
constexpr std::size_t kCopyBuffer = 128 * 1024;

// The application's connection in the userspace stack.
class StackConnection final : public LocalStream {
 public:
  // Borrows the connection; BridgeAccepted keeps its owner alive for as long as this object is in
  // use.
  explicit StackConnection(clientstack::TCPConn& conn) : conn_(conn) {}
  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buffer) override {
    return conn_.Read(buffer);
  }
  asio::awaitable<Written> Write(std::span<const std::uint8_t> data) override {
    Written written;
    written.status = co_await conn_.Write(data, &written.bytes);
    co_return written;
  }
  void CloseWrite() override { (void)conn_.CloseWrite(); }
  void Abort() override { conn_.Abort(); }

 private:
  clientstack::TCPConn& conn_;
};

// A stream of the relay link, which takes each write whole or not at all.
class LinkStream final : public RelayStream {
 public:
  explicit LinkStream(quic::Stream stream) : stream_(std::move(stream)) {}
  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buffer) override {
    return stream_.ReadSome(buffer);
  }
  asio::awaitable<Written> Write(std::span<const std::uint8_t> data) override {
    base::Status status = co_await stream_.Write(data);
    // Braced initializers are evaluated in order, so `status` is tested for the byte count before
    // it is moved from.
    co_return Written{.bytes = status ? data.size() : 0, .status = std::move(status)};
  }
  void CloseWrite() override { (void)stream_.CloseWrite(); }
  void CancelRead() override { stream_.CancelRead(0); }
  void CancelWrite() override { stream_.CancelWrite(0); }

 private:
  quic::Stream stream_;
};

// Takes `link` and `target` by value, so the coroutine's frame owns them while the open is under
// way. `ctx` stays a reference and must outlive the wait.
asio::awaitable<base::Result<std::unique_ptr<RelayStream>>> OpenLinkStream(
    std::shared_ptr<agent::Link> link, const base::Context& ctx, std::uint64_t id,
    protocol::Target target) {
  auto opened = co_await link->OpenTCP(ctx, id, std::move(target), kRelayConnectTimeout);
  if (!opened) co_return std::unexpected(opened.error());
  co_return std::make_unique<LinkStream>(std::move(*opened));
}

std::atomic<std::uint64_t>* CounterOf(const std::shared_ptr<ProxyStats>& stats,
                                      std::atomic<std::uint64_t> ProxyStats::* counter) {
  return stats ? &((*stats).*counter) : nullptr;
}

// Copies until the source's end of stream (success) or an error.
asio::awaitable<base::Status> CopyStream(ByteStream& from, CountingWriter to) {
  // Not zero-filled: clearing it would cost every new flow time before its first byte.
  const auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBuffer);
  const std::span buffer(storage.get(), kCopyBuffer);
  while (true) {
    base::Result<std::size_t> n = co_await from.ReadSome(buffer);
    if (!n) {
      // The two kinds of source end differently: a relay stream with this error, the local
      // connection with a read of 0 bytes. Both become success.
      if (n.error().Is(protocol::kErrEndOfStream)) co_return base::Status{};
      co_return std::unexpected(n.error());
    }
    if (*n == 0) co_return base::Status{};
    // The next read waits for this write, so a slow receiver holds back its source and one buffer
    // is enough.
    Written written = co_await to.Write(buffer.first(*n));
    if (!written.status) co_return std::move(written.status);
  }
}

// An end of stream reported by a write also passes as a clean finish; the one from a read is
// already success in CopyStream.
bool Failed(const base::Status& result) {
  return !result && !result.error().Is(protocol::kErrEndOfStream);
}

// Bridges one accepted connection over a new stream of `link`, then closes it.
asio::awaitable<void> BridgeAccepted(const base::Context& ctx,
                                     std::shared_ptr<clientstack::TCPConn> conn,
                                     std::shared_ptr<agent::Link> link, protocol::Target target,
                                     std::shared_ptr<FlowIDs> ids,
                                     std::shared_ptr<ProxyStats> stats) {
  const std::uint64_t id = NextFlowID(*ids);
  StackConnection local(*conn);
  base::Status bridged =
      co_await BridgeTCP(ctx, local, StreamsOf(std::move(link)), target, id, std::move(stats));
  if (!bridged) {
    base::Logf("TCP failed closed target={}:{}: {}", target.host, target.port, bridged.error());
  }
  // Needed after a refused open as well, since BridgeTCP returns then without having touched the
  // connection.
  conn->Close();
}

}  // namespace

OpenRelayStream StreamsOf(std::shared_ptr<agent::Link> link) {
  // An ordinary lambda and not a coroutine: the link is copied into the frame of OpenLinkStream,
  // which therefore does not depend on this function object staying alive.
  return [link = std::move(link)](const base::Context& ctx, std::uint64_t id,
                                  const protocol::Target& target) {
    return OpenLinkStream(link, ctx, id, target);
  };
}

asio::awaitable<Written> CountingWriter::Write(std::span<const std::uint8_t> data) {
  Written written = co_await writer_.Write(data);
  // Counts before the status is looked at, so a write that took 4 of 10 bytes and failed adds 4.
  // Relaxed order will do for a tally that guards no other data.
  if (counter_) counter_->fetch_add(written.bytes, std::memory_order_relaxed);
  co_return written;
}

asio::awaitable<base::Status> BridgeTCP(const base::Context& ctx, LocalStream& local,
                                        const OpenRelayStream& open, const protocol::Target& target,
                                        std::uint64_t id, std::shared_ptr<ProxyStats> stats) {
  auto opened = co_await open(ctx, id, target);
  if (!opened) co_return std::unexpected(opened.error().Wrap("open Exit"));
  RelayStream& stream = **opened;
  base::Logf("TCP opened target={}:{}", target.host, target.port);
  if (stats) stats->tcp_flows.fetch_add(1, std::memory_order_relaxed);

  auto executor = co_await asio::this_coro::executor;
  // Held in an optional so that it can be ended before the function returns. Its callback stops
  // both ends, which makes the two copies fail and lets the normal path below finish the flow.
  std::optional<loop::CancelWatch> watcher(std::in_place, ctx, executor, [&] {
    local.Abort();
    stream.CancelWrite();
    stream.CancelRead();
  });

  std::optional<base::Status> uploaded;
  loop::Notifier upload_done;
  asio::co_spawn(
      executor,
      [&]() -> asio::awaitable<void> {
        base::Status result = co_await CopyStream(
            local, CountingWriter(stream, CounterOf(stats, &ProxyStats::upload_bytes)));
        stream.CloseWrite();  // the application has finished sending
        // A failed upload has to stop the download too, which may be waiting in a read of the
        // stream.
        if (Failed(result)) {
          stream.CancelRead();
          local.Abort();
        }
        // Set before the notification, because the waiting loop tests this value when it wakes.
        uploaded = std::move(result);
        upload_done.Notify();
      },
      asio::detached);

  const base::Status downloaded = co_await CopyStream(
      stream, CountingWriter(local, CounterOf(stats, &ProxyStats::download_bytes)));
  // The abort also ends an upload that waits for the application; otherwise the wait below could
  // last until the application sent or closed.
  if (Failed(downloaded)) {
    stream.CancelWrite();
    local.Abort();
  } else {
    local.CloseWrite();  // the Exit has finished; the application may still send
  }
  while (!uploaded) co_await loop::Wait(upload_done);

  // Both directions are done, so the context no longer has to be watched while the stream is
  // closed.
  watcher.reset();
  stream.CloseWrite();
  stream.CancelRead();
  // The download's error goes first. When the upload failed first, this may be the error of the
  // stop that it caused.
  if (Failed(downloaded)) co_return downloaded;
  if (Failed(*uploaded)) co_return *uploaded;
  base::Logf("TCP complete target={}:{}", target.host, target.port);
  co_return base::Status{};
}

asio::awaitable<base::Status> ServeTCP(const base::Context& ctx, clientstack::Server& server,
                                       std::shared_ptr<SessionState> sessions,
                                       virtualip::MapPtr mappings, std::shared_ptr<FlowIDs> ids,
                                       AllowFunc allow, loop::TaskGroup& flows) {
  auto executor = co_await asio::this_coro::executor;
  base::Status result;
  while (true) {
    auto accepted = co_await server.AcceptTCP();
    if (!accepted) {
      // Once the context is done a failed accept is the normal way out, and the result stays
      // success.
      if (!ctx.Done()) result = std::unexpected(accepted.error().Wrap("TCP accept"));
      break;
    }
    std::shared_ptr<clientstack::TCPConn> conn = std::move(*accepted);
    if (ctx.Done()) {
      conn->Close();
      break;
    }
    // The stack plays the destination, so the connection's local address is the one the
    // application dialled.
    const base::IPPort local = conn->LocalAddr();
    const virtualip::IPv4 peer = local.addr.Bytes4();
    auto target = TargetForSelected(peer, local.port, *mappings, allow);
    if (!target) {
      conn->Close();
      base::Logf("TCP rejected: no active PROXY mapping for {}", virtualip::ToString(peer));
      continue;
    }
    // Looked up for each connection, so a new flow gets the current session while running ones
    // hold on to the link they started with.
    std::shared_ptr<agent::Link> link = sessions->Current();
    if (!link) {
      conn->Close();
      base::LogLine("TCP failed closed: Exit session offline");
      continue;
    }
    // Checked last before the spawn, with no suspension in between. A refusal closes this
    // connection and the loop goes on accepting.
    if (flows.Running() >= kMaxTCPFlows) {
      conn->Close();
      base::LogLine("TCP rejected: concurrent flow limit");
      continue;
    }
    flows.Spawn(executor, BridgeAccepted(ctx, std::move(conn), std::move(link), std::move(*target),
                                         ids, sessions->Stats()));
  }
  // The spawned flows hold a reference to `ctx`, so the function waits for them before it returns
  // to the owner of the context.
  co_await flows.Wait();
  co_return result;
}

}  // namespace tovik::core
