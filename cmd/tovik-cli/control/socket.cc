#include "cmd/tovik-cli/control/socket.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/base/json.h"

namespace tovik::cli {
namespace {

using Clock = std::chrono::steady_clock;

// A full listen queue of a Unix socket refuses a non-blocking connect at once; the attempt is
// repeated after this pause until the connect limit.
constexpr auto kBusyRetry = 10ms;
constexpr std::size_t kReadChunk = 64 * 1024;

base::Error Failure(std::string_view op, const std::string& path, const base::Error& cause) {
  return cause.Wrap(fmt::format("{} unix {}", op, path));
}

// Waits until `fd` is ready for `events` or the deadline passes (kErrTimeout).
base::Status WaitReady(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return std::unexpected(kErrTimeout);
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return std::unexpected(base::Error::Sys(errno, "poll"));
  }
}

// The outcome of a connect that is under way.
base::Status FinishConnect(int fd, Clock::time_point deadline) {
  if (auto ready = WaitReady(fd, POLLOUT, deadline); !ready) return ready;
  int code = 0;
  socklen_t size = sizeof(code);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &size) != 0) code = errno;
  if (code != 0) return std::unexpected(base::Error::Sys(code, "connect"));
  return {};
}

base::Status Connect(int fd, const sockaddr_un& address, Clock::time_point deadline) {
  const auto* generic = reinterpret_cast<const sockaddr*>(&address);
  while (::connect(fd, generic, sizeof(address)) != 0) {
    // An interrupted connect goes on by itself, like one under way.
    if (errno == EINPROGRESS || errno == EINTR) return FinishConnect(fd, deadline);
    if (errno != EAGAIN) return std::unexpected(base::Error::Sys(errno, "connect"));
    if (Clock::now() >= deadline) return std::unexpected(kErrTimeout);
    std::this_thread::sleep_for(kBusyRetry);
  }
  return {};
}

base::Status SendAll(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(base::Error::Sys(errno));
    if (auto ready = WaitReady(fd, POLLOUT, deadline); !ready) return ready;
  }
  return {};
}

// Whether the text read so far can hold a whole value: the service answers with an object, which
// can only be complete once the last byte that is not white space closes it.
bool MayBeComplete(std::string_view text) {
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return last != std::string_view::npos && (text[last] == '}' || text[last] == ']');
}

// The text of the first value once it is complete; nullopt while more is needed.
base::Result<std::optional<std::string>> FirstValue(std::string& text, bool at_end) {
  auto first = base::json::ReadFirst(text);
  if (first) return std::optional(text.substr(0, first->end));
  if (!at_end && first.error().Is(base::json::kErrUnexpectedEnd)) return std::nullopt;
  return std::unexpected(first.error());
}

// Reading errors name the peer; a reply that is not JSON gives the reader's own error.
base::Result<std::string> ReadValue(int fd, const std::string& path, Clock::time_point deadline,
                                    std::size_t max_bytes) {
  std::string text;
  char chunk[kReadChunk];
  while (true) {
    if (auto ready = WaitReady(fd, POLLIN, deadline); !ready) {
      return std::unexpected(Failure("read", path, ready.error()));
    }
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(Failure("read", path, base::Error::Sys(errno)));
    }
    text.append(chunk, static_cast<std::size_t>(n));
    const bool cut = text.size() > max_bytes;
    if (cut) text.resize(max_bytes);
    if (n > 0 && !cut && !MayBeComplete(text)) continue;
    auto value = FirstValue(text, n == 0 || cut);
    if (!value) return std::unexpected(value.error());
    if (*value) return std::move(**value);
  }
}

}  // namespace

base::Result<base::UniqueFd> Dial(const std::string& path, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    return std::unexpected(Failure("dial", path, base::Error::Sys(EINVAL, "connect")));
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(Failure("dial", path, base::Error::Sys(errno, "socket")));
  if (auto connected = Connect(fd.Get(), address, deadline); !connected) {
    return std::unexpected(Failure("dial", path, connected.error()));
  }
  return fd;
}

base::Result<std::string> Exchange(int fd, const std::string& path, std::string_view request,
                                   std::chrono::milliseconds limit, std::size_t max_bytes) {
  const auto deadline = Clock::now() + limit;
  if (auto sent = SendAll(fd, request, deadline); !sent) {
    return std::unexpected(Failure("write", path, sent.error()));
  }
  return ReadValue(fd, path, deadline, max_bytes);
}

std::chrono::milliseconds Within(const base::Context& ctx, std::chrono::milliseconds limit) {
  const auto deadline = ctx.Deadline();
  if (!deadline) return limit;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Context::Clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), limit);
}

}  // namespace tovik::cli
