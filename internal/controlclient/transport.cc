/*
 * Sends requests to the Control API through libcurl and turns the answers into decoded JSON or
 * errors. Creating a client checks the base URL and the optional extra CA once and stores the
 * outcome in a shared state that requests only read. Get and Call then check their arguments,
 * build the URL, take a fresh curl handle from that state and let an Exchange run it under the
 * caller's context and a fixed time limit. The Exchange asks a per-status rule how much body to
 * read, and it reports redirects as errors instead of following them.
 */
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/controlclient/client.h"
#include "internal/controlclient/pem.h"

namespace tovik::controlclient {
namespace {

using Clock = base::Context::Clock;

// The timeout message in Drive spells this limit out as "8s"; change both together.
constexpr auto kRequestLimit = std::chrono::seconds(8);
// 16 MiB, the bound passed to the read of the CA file.
constexpr std::size_t kCAFileCap = 16 << 20;

base::Error Error(std::string_view text) { return base::Error(std::string(text)); }

template <class T = void>
std::expected<T, base::Error> Fail(std::string_view text) {
  return std::unexpected(Error(text));
}

void GlobalInit() {
  // libcurl's global setup must happen once, before its other calls; the flag keeps this true when
  // several threads create clients at the same time.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlUrl {
  CURLU* handle = curl_url();
  ~CurlUrl() { curl_url_cleanup(handle); }
  // The part, or nothing when the URL lacks it.
  std::optional<std::string> Part(CURLUPart which, unsigned flags = 0) const {
    char* text = nullptr;
    if (curl_url_get(handle, which, &text, flags) != CURLUE_OK || text == nullptr) {
      return std::nullopt;
    }
    // The text belongs to libcurl's allocator, so it is copied and then released with curl_free.
    std::string out(text);
    curl_free(text);
    return out;
  }
};

std::string Lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Without IPv6 brackets, in lower case.
std::string BareHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return Lower(std::string(host));
}

// The host exactly as the URL text spells it, without the port.
std::string_view WrittenHost(std::string_view url) {
  std::string_view authority = url.substr(url.find("://") + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.starts_with('[')) return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.rfind(':'));
}

// One of the three loopback hosts, both as written and as the URL parser reads it: the parser
// rewrites some hosts ("127.1" becomes "127.0.0.1"), and the request goes where it reads.
bool IsLoopbackHost(std::string_view url, std::string_view parsed_host) {
  for (const std::string& host : {BareHost(WrittenHost(url)), BareHost(parsed_host)}) {
    if (host != "localhost" && host != "127.0.0.1" && host != "::1") return false;
  }
  return true;
}

// Unreserved characters and the sub-delimiters a path keeps unescaped.
bool KeepInPath(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Works byte by byte. "a b/c" becomes "a+b%2Fc" in a query but "a%20b/c" in a path, where "/" must
// go on separating segments. A "%" is escaped in both, so text that is already escaped would be
// escaped twice.
std::string Escape(std::string_view text, bool query) {
  std::string out;
  for (unsigned char c : text) {
    if (query ? (std::isalnum(c) || std::string_view("-_.~").find(c) != std::string_view::npos)
              : KeepInPath(c)) {
      out += static_cast<char>(c);
    } else if (query && c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(base::Error::Sys(errno, fmt::format("open {}", path)));
  auto bytes = base::ReadBounded(fd.Get(), kCAFileCap);
  if (!bytes) return std::unexpected(bytes.error().Wrap(fmt::format("read {}", path)));
  return bytes;
}

// The system roots followed by the extra ones. With GnuTLS a CA file given to libcurl takes the
// place of the default roots instead of adding to them, so the file holds both.
std::string TrustBundle(const std::vector<std::string>& extra) {
  std::string bundle;
  // The newline after each block keeps its END line apart from the next BEGIN line; blocks from
  // PemOf come without one.
  for (const std::string& block : SystemRootBlocks()) bundle += block + "\n";
  for (const std::string& block : extra) bundle += block + "\n";
  return bundle;
}

// A file that exists only in this process's memory, named by its /proc/self/fd path.
struct MemoryFile {
  int fd = -1;
  ~MemoryFile() {
    if (fd >= 0) ::close(fd);
  }
  // Valid only while the descriptor is open. Opening this path starts reading at offset 0,
  // wherever the writes left the descriptor, so several requests can read the file independently.
  std::string Path() const { return fmt::format("/proc/self/fd/{}", fd); }
};

base::Result<std::unique_ptr<MemoryFile>> NewMemoryFile(std::string_view bytes) {
  auto file = std::make_unique<MemoryFile>();
  file->fd = ::memfd_create("control-api-roots", MFD_CLOEXEC);
  if (file->fd < 0) return std::unexpected(base::Error::Sys(errno, "memfd_create"));
  // A write may be partial or interrupted, so it is repeated until the view is empty. On failure
  // the returned error drops the file object, which closes the descriptor.
  while (!bytes.empty()) {
    const ssize_t n = ::write(file->fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(base::Error::Sys(errno, "write trust roots"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return file;
}

struct Reply {
  long status = 0;
  std::string body;
  bool too_large = false;
};

// How much of an answer with this status is read; nothing when the body is left unread.
using ReadCap = std::function<std::optional<std::size_t>(long status)>;

bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The one place where bytes cross the network.
class Exchange {
 public:
  // The method and URL serve only for error messages; the curl handle carries the real ones. An
  // object is good for one run, since its flags and reply are not reset.
  Exchange(std::string method, std::string url, ReadCap read_cap)
      : method_(std::move(method)), url_(std::move(url)), read_cap_(std::move(read_cap)) {}

  base::Result<Reply> Run(const base::Context& ctx, CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Exchange::OnData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    // The handle now points into this object, for the error text as well as the data callback, so
    // the object must stay in place until the transfer is over.
    curl_ = curl;
    CURLM* multi = curl_multi_init();
    curl_multi_add_handle(multi, curl);
    auto result = Drive(ctx, multi, Clock::now() + kRequestLimit);
    // libcurl wants the easy handle detached before the multi handle is cleaned up. Both happen
    // after Drive has returned, because the cancel hook set there uses the multi handle.
    curl_multi_remove_handle(multi, curl);
    curl_multi_cleanup(multi);
    return result;
  }

 private:
  base::Result<Reply> Drive(const base::Context& ctx, CURLM* multi, Clock::time_point limit) {
    const auto caller_deadline = ctx.Deadline().value_or(Clock::time_point::max());
    // The earlier of the two limits sets the waiting time, but they are checked separately below
    // because they give different messages. A context without a deadline counts as the furthest
    // time point.
    const auto deadline = std::min(limit, caller_deadline);
    // Cancellation may come from another thread, and curl_multi_wakeup may be called from there.
    // It ends the poll early, and the next round finds the context's error.
    base::Registration wake = ctx.OnCancel([multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      curl_multi_perform(multi, &running);
      // Tested before cancellation and deadlines, so an answer that has just completed is still
      // delivered even if time ran out in the same round.
      if (running == 0) break;
      if (auto err = ctx.Err()) return std::unexpected(Wrapped(*err));
      const auto now = Clock::now();
      if (now >= caller_deadline) return std::unexpected(Wrapped(base::kErrDeadlineExceeded));
      if (now >= limit) {
        return std::unexpected(base::Error(
            fmt::format("{}: context deadline exceeded (request limit of 8s exceeded)", Op()),
            base::kErrDeadlineExceeded));
      }
      // The remaining time is cut down to whole milliseconds, so with 0.4 ms left the count is 0;
      // the added 1 makes the poll wait past the deadline instead of spinning. The cap of 1000 ms
      // also keeps the value within an int.
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long>(wait.count() + 1, 1000)),
                      nullptr);
    }
    wake.Reset();
    int left = 0;
    CURLcode code = CURLE_OK;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) code = msg->data.result;
    }
    // An answer without a body never reaches OnData, so its status is read here. Without this an
    // empty 302 would go unnoticed as a redirect.
    if (!status_seen_) Classify();
    // Comes before the check of the curl code, because refusing a redirect's body makes libcurl
    // report a write error that would hide the real reason.
    if (redirected_) return std::unexpected(Wrapped(kErrRedirect));
    // When OnData stopped the transfer itself, the resulting write error is expected and the
    // reply, with its status, is still good.
    if (code != CURLE_OK && !stopped_reading_) {
      const std::string detail = error_buffer_[0] ? error_buffer_ : curl_easy_strerror(code);
      return std::unexpected(Error(fmt::format("{}: {}", Op(), detail)));
    }
    return std::move(reply_);
  }

  base::Error Wrapped(const base::Error& cause) const {
    return base::Error(fmt::format("{}: {}", Op(), cause.Text()), cause);
  }

  std::string Op() const {
    // "GET" becomes "Get" in messages. The method must not be empty, as its first character is
    // accessed.
    std::string name = Lower(method_);
    name[0] = static_cast<char>(std::toupper(name[0]));
    return fmt::format("{} {}", name, base::Quote(url_));
  }

  // Decides, once the status is known, whether and how much of the body is read.
  bool Classify() {
    status_seen_ = true;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply_.status);
    char* location = nullptr;
    // With following turned off, libcurl gives here the address it would have gone to, or null
    // without a Location header. A 302 lacking one is therefore handled like any other status.
    curl_easy_getinfo(curl_, CURLINFO_REDIRECT_URL, &location);
    if (IsFollowedRedirect(reply_.status) && location != nullptr) {
      redirected_ = true;
      return false;
    }
    cap_ = read_cap_(reply_.status);
    return cap_.has_value();
  }

  static std::size_t OnData(char* data, std::size_t, std::size_t size, void* self_ptr) {
    auto* self = static_cast<Exchange*>(self_ptr);
    // The status is known once the first body bytes arrive, so the decision is made then and only
    // once. Returning 0 instead of the size tells libcurl to abort the transfer.
    if (!self->status_seen_ && !self->Classify()) {
      self->stopped_reading_ = true;
      return 0;
    }
    // Room for one byte beyond the cap tells a full body from an oversized one. With a cap of 10,
    // 8 bytes held and 5 arriving, the room is 3, the body grows to 11 and counts as too large;
    // exactly 10 is accepted. On entry the body is never above the cap, so the subtraction cannot
    // wrap.
    const std::size_t room = *self->cap_ + 1 - self->reply_.body.size();
    self->reply_.body.append(data, std::min(size, room));
    if (self->reply_.body.size() > *self->cap_) {
      self->reply_.too_large = true;
      self->stopped_reading_ = true;
      return 0;
    }
    return size;
  }

  std::string method_;
  std::string url_;
  ReadCap read_cap_;
  CURL* curl_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  Reply reply_;
  std::optional<std::size_t> cap_;
  bool status_seen_ = false;
  bool redirected_ = false;
  bool stopped_reading_ = false;
};

base::Status DecodeStrict(std::string_view body, const Decoder& into) {
  auto first = json::ReadFirst(body, json::Members::kLenient);
  if (!first) return std::unexpected(first.error());
  // The decoder runs before the rest of the text is checked, so its target may already be filled
  // when trailing data makes the call fail. Callers must not use the target after an error.
  if (auto s = into(first->value); !s) return s;
  if (!json::OnlySpace(body.substr(first->end))) return Fail("trailing Control API response data");
  return {};
}

// The `error` member of an error answer (its key matched without regard to letter case); every
// problem of the body is ignored.
std::string ErrorMember(std::string_view body) {
  auto value = json::ReadOne(body, json::Members::kLenient);
  if (!value || !value->is_object()) return {};
  std::string message;
  json::Fields f(*value, json::Unknown::kIgnore, json::KeyMatch::kFoldCase);
  f.Get("error", message);
  return f.Done() ? message : std::string();
}

// "scheme://" directly followed by a host: the URL parser would read "https:///x" or "https:/x"
// as naming the host "x".
bool HasAuthority(std::string_view text) {
  const std::size_t sep = text.find("://");
  return sep != std::string_view::npos && sep > 0 && text.find_first_of("/?#") == sep + 1 &&
         sep + 3 < text.size() &&
         std::string_view("/?#").find(text[sep + 3]) == std::string_view::npos;
}

// A host, no user information, no query or fragment (a bare "?" or "#" is none), and a path that
// decodes.
bool UsableBase(const CurlUrl& url) {
  return !url.Part(CURLUPART_HOST).value_or("").empty() && !url.Part(CURLUPART_USER) &&
         !url.Part(CURLUPART_PASSWORD) && !url.Part(CURLUPART_OPTIONS) &&
         url.Part(CURLUPART_QUERY).value_or("").empty() &&
         url.Part(CURLUPART_FRAGMENT).value_or("").empty() &&
         url.Part(CURLUPART_PATH, CURLU_URLDECODE).has_value();
}

bool SafeHeaderValue(std::string_view token) {
  // The token is pasted into a header line: a line break would end that line and start another
  // header, and a NUL would cut the C string given to libcurl.
  return std::ranges::none_of(token, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace

// Filled while the client is created and only read afterwards. The roots file has to stay open as
// long as requests are made, since each of them opens it by path.
struct Client::Shared {
  std::string scheme;
  std::string authority;  // host with optional port, IPv6 in brackets
  std::string base_path;  // without trailing "/"
  bool loopback = false;
  std::unique_ptr<MemoryFile> roots;  // system roots plus the extra ones, when there are extra ones

  // A handle with everything that every request of this client shares.
  struct Handle {
    CURL* curl = curl_easy_init();
    // libcurl does not copy this list, so it is freed only here, after the transfer is over.
    curl_slist* headers = nullptr;
    ~Handle() {
      curl_slist_free_all(headers);
      curl_easy_cleanup(curl);
    }
  };
  std::unique_ptr<Handle> NewHandle(const std::string& url) const {
    auto h = std::make_unique<Handle>();
    CURL* curl = h->curl;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A request that ends while its name is still being looked up leaves the lookup thread to
    // finish alone; otherwise ending it would wait for the system resolver, past any deadline.
    curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
    // A redirect comes back as an answer, which Exchange turns into an error, so the token is not
    // carried on to another address.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, scheme.c_str());
    // Proxy settings from the environment would otherwise also apply to loopback and could send a
    // plain HTTP request off the machine.
    if (loopback) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (roots) {
      const std::string path = roots->Path();
      curl_easy_setopt(curl, CURLOPT_CAINFO, path.c_str());
      // The bundle is the whole trust; the default directory would add to it.
      curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    }
    return h;
  }
};

// The server's own message travels only in the attached value; the error text shows just the
// status.
base::Error MakeStatusError(int status, std::string message) {
  return base::Error::WithValue(fmt::format("Control API returned HTTP {}", status),
                                StatusError{status, std::move(message)});
}

// A key with several values is repeated: a with 1 and 2, then b with "x y", gives "a=1&a=2&b=x+y".
// A key without values adds nothing.
std::string EncodeQuery(const Values& query) {
  std::string out;
  for (const auto& [key, values] : query) {
    for (const std::string& value : values) {
      if (!out.empty()) out += '&';
      out += Escape(key, true) + "=" + Escape(value, true);
    }
  }
  return out;
}

base::Result<Client> Client::New(std::string_view base_url) {
  std::string pem;
  // A variable that is unset or empty means no extra CA, and libcurl's default roots apply.
  if (const char* path = std::getenv("TOVIK_CONTROL_API_CA"); path != nullptr && *path != '\0') {
    auto bytes = ReadWholeFile(path);
    if (!bytes) return std::unexpected(bytes.error().Wrap("read Control API CA"));
    pem = std::move(*bytes);
  }
  return NewWithCAPEM(base_url, pem);
}

base::Result<Client> Client::NewWithCAPEM(std::string_view base_url, std::string_view ca_pem) {
  GlobalInit();
  CurlUrl url;
  const std::string text(base_url);
  if (!HasAuthority(text) ||
      curl_url_set(url.handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK ||
      !UsableBase(url)) {
    return Fail<Client>("invalid Control API URL");
  }
  auto shared = std::make_shared<Shared>();
  shared->scheme = Lower(*url.Part(CURLUPART_SCHEME));
  const std::string host = *url.Part(CURLUPART_HOST);
  shared->loopback = IsLoopbackHost(text, host);
  if (shared->scheme != "https" && !(shared->scheme == "http" && shared->loopback)) {
    return Fail<Client>("Control API requires HTTPS except on loopback");
  }
  shared->authority = host;
  if (auto port = url.Part(CURLUPART_PORT)) shared->authority += ":" + *port;
  // Decoded here and escaped again with every request path.
  std::string path = *url.Part(CURLUPART_PATH, CURLU_URLDECODE);
  // "/api//" becomes "/api". For "/" the search gives npos, which wraps to 0 when 1 is added, so
  // the path becomes empty and request paths can be appended directly.
  path.erase(path.find_last_not_of('/') + 1);
  shared->base_path = path;
  if (!ca_pem.empty()) {
    if (shared->scheme != "https") return Fail<Client>("Control API CA requires HTTPS");
    const std::vector<std::string> extra = CertificateBlocks(ca_pem);
    // One usable certificate is enough, as CertificateBlocks skips the rest; a text with none is
    // an error rather than a silent return to the system roots.
    if (extra.empty()) return Fail<Client>("invalid Control API CA PEM");
    auto file = NewMemoryFile(TrustBundle(extra));
    if (!file) return std::unexpected(file.error());
    shared->roots = std::move(*file);
  }
  return Client(std::move(shared));
}

std::string Client::BaseText() const {
  return fmt::format("{}://{}{}", shared_->scheme, shared_->authority, shared_->base_path);
}

std::string Client::UrlFor(std::string_view path, const Values& query) const {
  // Both parts must be unescaped here, as they are escaped together: the base path "/a b" with
  // "/v1/x" gives "/a%20b/v1/x".
  std::string url = fmt::format("{}://{}{}", shared_->scheme, shared_->authority,
                                Escape(shared_->base_path + std::string(path), false));
  if (const std::string encoded = EncodeQuery(query); !encoded.empty()) url += "?" + encoded;
  return url;
}

base::Status Client::Get(const base::Context& ctx, std::string_view path, const Values& query,
                         std::string_view token, const Decoder& into) const {
  if (!path.starts_with("/v1/") || !into || !SafeHeaderValue(token)) {
    return Fail("invalid Control API request");
  }
  // This one path has its own size cap, and further down its failures carry a StatusError value
  // where other paths get only a text.
  const std::size_t cap = path == kMobileAccessPath ? kMobileAccessResponseCap : kResponseCap;
  const std::string url = UrlFor(path, query);
  auto handle = shared_->NewHandle(url);
  curl_easy_setopt(handle->curl, CURLOPT_HTTPGET, 1L);
  if (!token.empty()) {
    handle->headers =
        curl_slist_append(handle->headers, fmt::format("Authorization: Bearer {}", token).c_str());
    curl_easy_setopt(handle->curl, CURLOPT_HTTPHEADER, handle->headers);
  }
  // Only a 200 has its body read; for any other status the code below needs nothing but the
  // number.
  Exchange exchange("GET", url, [cap](long status) -> std::optional<std::size_t> {
    if (status == 200) return cap;
    return std::nullopt;
  });
  auto reply = exchange.Run(ctx, handle->curl);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 401 || reply->status == 403) return std::unexpected(kErrUnauthorized);
  if (reply->status != 200) {
    if (path == kMobileAccessPath)
      return std::unexpected(MakeStatusError(static_cast<int>(reply->status), ""));
    return Fail(fmt::format("Control API returned HTTP {}", reply->status));
  }
  if (reply->too_large) return Fail("Control API response too large");
  return DecodeStrict(reply->body, into);
}

base::Status Client::Call(const base::Context& ctx, std::string_view method, std::string_view path,
                          std::string_view token, const std::optional<std::string>& body,
                          const Decoder* into) const {
  // Unlike Get, a path with "?" or "#" is refused here instead of being escaped.
  if ((method != "POST" && method != "DELETE") || !path.starts_with("/v1/") ||
      path.find_first_of("?#") != std::string_view::npos || !SafeHeaderValue(token)) {
    return Fail("invalid Control API request");
  }
  if (body && body->size() > kRequestBodyCap) return Fail("invalid Control API request body");
  const std::string url = UrlFor(path, {});
  auto handle = shared_->NewHandle(url);
  CURL* curl = handle->curl;
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  // A POST without a body still sends an empty one, while a DELETE without a body sends none. The
  // size must be set before the data, because libcurl uses it to know how many bytes to copy.
  if (method == "POST" || body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body ? body->size() : 0));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body ? body->c_str() : "");
  }
  // A header name without a value removes the header libcurl might add itself, here "Expect:
  // 100-continue", which can make a larger upload wait for an interim answer.
  handle->headers = curl_slist_append(handle->headers, "Expect:");
  if (body) handle->headers = curl_slist_append(handle->headers, "Content-Type: application/json");
  if (!token.empty()) {
    handle->headers =
        curl_slist_append(handle->headers, fmt::format("Authorization: Bearer {}", token).c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle->headers);
  // Error answers are read as well, because ErrorMember takes the server's message from them; only
  // a 401 needs no body.
  Exchange exchange(std::string(method), url, [](long status) -> std::optional<std::size_t> {
    if (status == 401) return std::nullopt;
    return kResponseCap;
  });
  auto reply = exchange.Run(ctx, curl);
  if (!reply) return std::unexpected(reply.error());
  // A 403 is not treated as unauthorized here, unlike in Get; it goes on to become a StatusError
  // with the server's message.
  if (reply->status == 401) return std::unexpected(kErrUnauthorized);
  // Checked before the status, so an oversized error answer is reported as too large and its
  // status is lost.
  if (reply->too_large) return Fail("Control API response too large");
  if (reply->status >= 200 && reply->status <= 299) {
    // Without a decoder the body of a successful answer is ignored, even if it is not JSON.
    if (into == nullptr) return {};
    return DecodeStrict(reply->body, *into);
  }
  return std::unexpected(
      MakeStatusError(static_cast<int>(reply->status), ErrorMember(reply->body)));
}

}  // namespace tovik::controlclient
