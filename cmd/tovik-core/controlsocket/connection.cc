/*
 * Serves one control connection: reads a request, has the controller perform it and sends one
 * reply line. A single deadline, set at the start, covers all three steps. A request that cannot
 * be read still gets a reply, with the current status and a fixed error.
 */
#include "cmd/tovik-core/controlsocket/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "cmd/tovik-core/controlsocket/request.h"
#include "internal/base/json.h"

namespace tovik::core {
namespace {

using Clock = std::chrono::steady_clock;
using base::Error;

base::Result<ControlRequest> ReadRequest(int fd, Clock::time_point deadline) {
  std::string buffer;
  char chunk[kMaxRequestBytes];
  while (true) {
    auto request = DecodeRequest(buffer);
    // Unexpected end means that more bytes may complete the request; any other error is final. A
    // full buffer ends the wait as well, which also keeps the read size below above zero.
    if (request || !request.error().Is(base::json::kErrUnexpectedEnd) ||
        buffer.size() >= kMaxRequestBytes) {
      return request;
    }
    // Rounded up, so that a remaining 0.4 ms waits for 1 ms and does not count as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd readable{.fd = fd, .events = POLLIN};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) == 0) {
      return std::unexpected(Error("control request timed out"));
    }
    const ssize_t n = ::read(fd, chunk, kMaxRequestBytes - buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::Sys(errno, "read control request"));
    // The client has stopped sending, so the unexpected-end error of the last decode is the
    // answer.
    if (n == 0) return request;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// A client that has gone, or the passed deadline, loses its reply and nothing else.
void WriteReply(int fd, const std::string& line, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  if (left.count() <= 0) return;
  const timeval limit{.tv_sec = left.count() / 1000000, .tv_usec = left.count() % 1000000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // A send may take part of the line, so the loop goes on from `sent`.
  for (std::size_t sent = 0; sent < line.size();) {
    const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

void HandleControlConn(base::UniqueFd conn, CoreController& controller) {
  const auto deadline = Clock::now() + kConnectionDeadline;
  auto request = ReadRequest(conn.Get(), deadline);
  const ControlReply reply = request ? Perform(controller, *request)
                                     : ControlReply{.status = controller.Snapshot(),
                                                    .error = std::string(kInvalidRequest)};
  WriteReply(conn.Get(), ReplyLine(reply), deadline);
}

}  // namespace tovik::core
