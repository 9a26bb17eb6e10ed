// The controller requests of runtime.h: one GET /configs per call on a connection of its own, with
// proxies from the environment switched off, no redirect followed and the secret only in the
// request's header.
#include <curl/curl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>

#include "internal/base/files.h"
#include "internal/base/ip.h"
#include "internal/base/json.h"
#include "internal/clashcompat/clashcompat.h"
#include "internal/clashcompat/runtime.h"

namespace tovik::clashcompat {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kRequestLimit = 1500ms;
constexpr std::size_t kMaxBody = 1 << 20;

// A line break would end the header line and let the rest count as another header; a zero byte
// would cut the C string handed to curl.
bool HeaderSafe(std::string_view text) {
  return std::ranges::none_of(text, [](char c) { return c == '\0' || c == '\r' || c == '\n'; });
}

// The local socket to dial and what was found when it was dialled.
struct LocalSocket {
  std::string path;
  curl_socket_t fd = CURL_SOCKET_BAD;
  bool untrusted = false;
};

// The kernel reports which user is at the other end of a Unix socket, something the path cannot
// tell. Root and the same effective user pass; a failed query counts as a no.
bool TrustedPeer(int fd) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  return peer.uid == 0 || peer.uid == ::geteuid();
}

// Makes the socket curl connects to the controller, remembered so that its peer can be checked.
curl_socket_t OpenLocalSocket(void* data, curlsocktype, curl_sockaddr* address) {
  auto* local = static_cast<LocalSocket*>(data);
  local->fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return local->fd < 0 ? CURL_SOCKET_BAD : local->fd;
}

// Runs once the connection stands and before a byte of the request is written.
int CheckLocalPeer(void* data, char*, char*, int, int) {
  auto* local = static_cast<LocalSocket*>(data);
  if (local->fd != CURL_SOCKET_BAD && TrustedPeer(local->fd)) return CURL_PREREQFUNC_OK;
  // curl reports the abort as a failed transfer; the flag lets Fetch answer kErrUnsafe instead of
  // an unavailable state.
  local->untrusted = true;
  return CURL_PREREQFUNC_ABORT;
}

// Collect and Progress both get this as their user pointer, and Progress reads ctx without a
// check, so it has to be set before the transfer starts.
struct Transfer {
  const base::Context* ctx = nullptr;
  std::string body;
  bool too_long = false;
};

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // Checked before appending, so the body stays within 1 MiB however it is cut into pieces.
  // Returning fewer bytes than were handed over makes curl stop.
  if (transfer->body.size() + length > kMaxBody) {
    transfer->too_long = true;
    return 0;
  }
  transfer->body.append(data, length);
  return length;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero result ends the transfer, so a cancelled context need not wait for the time limit.
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

long LimitMs(const base::Context& ctx) {
  auto limit = kRequestLimit;
  if (const auto deadline = ctx.Deadline()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Context::Clock::now());
    // A deadline 300 ms away gives 300, one 5 s away gives 1500. One already past gives 1, not 0,
    // because curl takes 0 as no limit at all.
    limit = std::clamp(left, 1ms, kRequestLimit);
  }
  return static_cast<long>(limit.count());
}

base::Result<Runtime> DecodeRuntime(std::string_view body) {
  auto value = base::json::ReadOne(body);
  if (!value || !value->is_object()) return std::unexpected(kErrUnsafe);
  Runtime runtime;
  base::json::Fields f(*value, base::json::Unknown::kIgnore);
  f.Get("port", runtime.port)
      .Get("socks-port", runtime.socks_port)
      .Get("mixed-port", runtime.mixed_port);
  if (!f.Done()) return std::unexpected(kErrUnsafe);
  return runtime;
}

// GET http://CONTROLLER/configs, over `local` when it is given.
base::Result<Runtime> Fetch(const base::Context& ctx, const std::string& controller,
                            const std::string& secret, LocalSocket* local) {
  if (secret.size() > kMaxSecret || !HeaderSafe(secret)) return std::unexpected(kErrUnsafe);
  if (ctx.Done()) return std::unexpected(kErrProxyStateUnavailable);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(kErrProxyStateUnavailable);
  CURL* h = curl.get();
  const std::string url = "http://" + controller + "/configs";
  Transfer transfer{.ctx = &ctx};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The secret must reach the controller itself: no proxy from the environment, no redirect.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, LimitMs(ctx));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // curl does not call Progress unless this is 0.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  if (local != nullptr) {
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, local->path.c_str());
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenLocalSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, local);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, CheckLocalPeer);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, local);
  }
  // curl keeps the pointer without copying the list, so the owner stands outside the if and lives
  // until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  if (!secret.empty()) {
    const std::string authorization = "Authorization: Bearer " + secret;
    headers.reset(curl_slist_append(nullptr, authorization.c_str()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  }
  const CURLcode code = curl_easy_perform(h);
  // Both cases also make curl_easy_perform fail, so they have to be told apart before its code is
  // looked at.
  if ((local != nullptr && local->untrusted) || transfer.too_long) {
    return std::unexpected(kErrUnsafe);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK || status != 200) return std::unexpected(kErrProxyStateUnavailable);
  return DecodeRuntime(transfer.body);
}

bool IsLoopback(const base::IPAddr& ip) {
  const base::IPAddr plain = ip.Unmap();
  if (plain.Is4()) return plain.Bytes4()[0] == 127;
  return plain == *base::IPAddr::parse("::1");
}

}  // namespace

base::Result<Runtime> RuntimeAt(const base::Context& ctx, const std::string& address,
                                const std::string& secret) {
  auto split = base::SplitHostPort(address);
  if (!split || !HeaderSafe(secret)) return std::unexpected(kErrUnsafe);
  // The host has to be a literal address; a name such as "localhost" is refused, so no lookup
  // decides where the secret goes.
  const auto ip = base::IPAddr::parse(split->first);
  const auto port = ParsePort(split->second);
  if (!ip || !ip->Zone().empty() || !IsLoopback(*ip) || !port) return std::unexpected(kErrUnsafe);
  // The URL is built from the parsed values rather than from the caller's text; ::1 with port 9090
  // becomes [::1]:9090.
  const std::string host = ip->Is6() ? "[" + ip->Text() + "]" : ip->Text();
  return Fetch(ctx, host + ":" + std::to_string(*port), secret, nullptr);
}

base::Result<Runtime> RuntimeUnix(const base::Context& ctx, const std::string& path,
                                  const std::string& secret) {
  struct stat st{};
  // "/run/../tmp/s" is refused because it differs from its normal form "/tmp/s". lstat does not
  // follow a link, so a link in the last place is refused even when it points to a socket.
  if (!path.starts_with('/') || std::filesystem::path(path).lexically_normal() != path ||
      !HeaderSafe(path) || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    return std::unexpected(kErrUnsafe);
  }
  LocalSocket local{.path = path};
  // The name is not looked up: with a socket path set, curl connects there and uses the name for
  // the Host header.
  return Fetch(ctx, "local.clash", secret, &local);
}

}  // namespace tovik::clashcompat
