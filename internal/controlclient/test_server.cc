/*
 * Mints a throwaway CA and a leaf certificate for HTTPS, listens on a port the kernel picks, and
 * serves each accepted connection on a thread of its own. A worker reads one request, records it,
 * asks the handler for a response, waits out the response's delay and then writes it. The mutex
 * guards the recorded requests and the worker list, and also serves the condition variable that
 * cuts delays short at shutdown. Destruction ends the accept thread first and the workers after
 * it, since only the accept thread adds workers.
 */
#include "internal/controlclient/test_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace tovik::controlclient::testing {
namespace {

// GnuTLS reports failure as a negative code; zero and positive results pass.
void Check(int code, const char* what) {
  if (code < 0) throw std::runtime_error(fmt::format("{}: {}", what, gnutls_strerror(code)));
}

struct Key {
  gnutls_x509_privkey_t key = nullptr;
  Key() {
    Check(gnutls_x509_privkey_init(&key), "privkey init");
    Check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                       GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "privkey generate");
  }
  ~Key() { gnutls_x509_privkey_deinit(key); }
};

struct Cert {
  gnutls_x509_crt_t crt = nullptr;
  // Fills in what CA and leaf have in common. The caller adds the extensions and signs last,
  // because the signature covers everything set before it.
  Cert(const Key& key, const char* name, unsigned serial) {
    Check(gnutls_x509_crt_init(&crt), "crt init");
    Check(gnutls_x509_crt_set_version(crt, 3), "version");
    // The serial is handed over as the raw bytes of the integer, in the machine's byte order. What
    // matters is that the two certificates of one CA differ, here 1 and 2.
    Check(gnutls_x509_crt_set_serial(crt, &serial, sizeof serial), "serial");
    const std::time_t now = std::time(nullptr);
    // Starting 3600 seconds in the past lets a verifier whose clock runs slightly behind accept
    // the certificate; it expires a day from now.
    Check(gnutls_x509_crt_set_activation_time(crt, now - 3600), "activation");
    Check(gnutls_x509_crt_set_expiration_time(crt, now + 86400), "expiration");
    Check(gnutls_x509_crt_set_key(crt, key.key), "set key");
    Check(
        gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name, std::strlen(name)),
        "dn");
  }
  ~Cert() { gnutls_x509_crt_deinit(crt); }
  std::string Pem() const {
    gnutls_datum_t out{};
    Check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out), "export");
    std::string text(reinterpret_cast<char*>(out.data), out.size);
    gnutls_free(out.data);
    return text;
  }
};

std::size_t FindHeaderEnd(const std::string& data) { return data.find("\r\n\r\n"); }

// Takes the head without its closing blank line. For "GET /a?b HTTP/1.1" the spaces are at 3 and
// 8, so the target is the 4 characters from index 4, "/a?b".
Request ParseHead(const std::string& head) {
  Request r;
  std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const std::size_t sp1 = first.find(' ');
  const std::size_t sp2 = first.find(' ', sp1 + 1);
  r.method = first.substr(0, sp1);
  r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    line_end = head.find("\r\n", pos);
    // The last header line has no line break left, so it runs to the end of the text; the position
    // then passes the end and the loop stops.
    if (line_end == std::string::npos) line_end = head.size();
    const std::string line = head.substr(pos, line_end - pos);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Serve looks up "content-length" in lower case, so the spelling of the client must not
      // matter. The cast keeps bytes above 127 from reaching tolower as negative values.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      // For a value made of spaces alone the search gives npos, and the erase then leaves an empty
      // string. A header sent twice keeps its last value.
      value.erase(0, value.find_first_not_of(' '));
      r.headers[name] = value;
    }
    pos = line_end + 2;
  }
  return r;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    default:
      return "Status";
  }
}

}  // namespace

// Sessions refer to these credentials without copying them, so they must outlive every worker; the
// server's destructor joins the workers before its members are destroyed.
struct Server::Tls {
  gnutls_certificate_credentials_t credentials = nullptr;
  ~Tls() { gnutls_certificate_free_credentials(credentials); }
};

Server::Server(Handler handler, Mode mode) : handler_(std::move(handler)), mode_(mode) {
  ::signal(SIGPIPE, SIG_IGN);
  if (mode_ == Mode::kHttps) {
    Key ca_key, leaf_key;
    // Every CA has a name of its own: a verifier finds the issuer by name, so two test servers
    // whose CAs shared one could not both be trusted at once.
    static std::atomic<unsigned> minted{0};
    const std::string ca_name = fmt::format("tovik test CA {} {}", ::getpid(), ++minted);
    Cert ca(ca_key, ca_name.c_str(), 1);
    // A verifier accepts a certificate as an issuer only when it is marked as a CA; -1 sets no
    // limit on the length of the chain.
    Check(gnutls_x509_crt_set_basic_constraints(ca.crt, 1, -1), "ca constraints");
    Check(gnutls_x509_crt_set_key_usage(ca.crt, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN),
          "ca usage");
    Check(gnutls_x509_crt_sign2(ca.crt, ca.crt, ca_key.key, GNUTLS_DIG_SHA256, 0), "ca sign");
    Cert leaf(leaf_key, "127.0.0.1", 2);
    Check(gnutls_x509_crt_set_basic_constraints(leaf.crt, 0, -1), "leaf constraints");
    Check(gnutls_x509_crt_set_key_usage(leaf.crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "leaf usage");
    Check(gnutls_x509_crt_set_key_purpose_oid(leaf.crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose");
    // Url() names the server by address, and TLS clients check an address against an IP entry in
    // this extension, given as raw bytes in network order.
    const unsigned char loopback[4] = {127, 0, 0, 1};
    Check(gnutls_x509_crt_set_subject_alt_name(leaf.crt, GNUTLS_SAN_IPADDRESS, loopback, 4,
                                               GNUTLS_FSAN_APPEND),
          "san");
    Check(gnutls_x509_crt_sign2(leaf.crt, ca.crt, ca_key.key, GNUTLS_DIG_SHA256, 0), "leaf sign");
    ca_pem_ = ca.Pem();
    tls_ = std::make_unique<Tls>();
    Check(gnutls_certificate_allocate_credentials(&tls_->credentials), "credentials");
    Check(gnutls_certificate_set_x509_key(tls_->credentials, &leaf.crt, 1, leaf_key.key),
          "set key");
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in the address is still 0, which makes bind choose a free one; getsockname then
  // writes the chosen port back into the same structure.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, when the listener and credentials are ready, and so that none of the throwing
  // steps above can leave a running thread behind.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

Server::~Server() {
  stopping_ = true;
  {
    // A worker tests the stop flag under this mutex before it sleeps. Taking the mutex between
    // setting the flag and notifying means the worker either sees the flag or is already waiting,
    // so the wake-up cannot be lost.
    std::lock_guard lock(mu_);
    stopped_.notify_all();
  }
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  // The accept thread has ended, so the list can no longer grow and is walked without the mutex.
  // Holding it here would block workers that still have to record a request.
  for (std::thread& t : workers_) t.join();
}

std::string Server::Url() const {
  return fmt::format("{}://127.0.0.1:{}", mode_ == Mode::kHttps ? "https" : "http", port_);
}

std::vector<Request> Server::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Server::Record(Request request) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(request));
}

// True when the whole delay has passed, false when the server is stopping. The wait releases the
// mutex, so other workers can record requests meanwhile; a zero delay returns at once.
bool Server::SleepUnlessStopped(std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  return !stopped_.wait_for(lock, delay, [this] { return stopping_.load(); });
}

void Server::AcceptLoop() {
  for (;;) {
    pollfd p{listener_, POLLIN, 0};
    // The 100 ms timeout bounds how long a stop can go unnoticed while no client connects.
    if (::poll(&p, 1, 100) < 0 || stopping_) return;
    if (!(p.revents & POLLIN)) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    ++connections_;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void Server::Serve(int fd) {
  gnutls_session_t session = nullptr;
  // The session stays null for plain HTTP, and the code below tests it to choose between TLS calls
  // and bare socket calls.
  if (tls_) {
    gnutls_init(&session, GNUTLS_SERVER);
    gnutls_set_default_priority(session);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, tls_->credentials);
    gnutls_transport_set_int(session, fd);
    gnutls_handshake_set_timeout(session, 5000);
  }
  auto receive = [&](char* buf, std::size_t size) -> long {
    if (session) return gnutls_record_recv(session, buf, size);
    return ::recv(fd, buf, size, 0);
  };
  // One call may take only part of the data, so the view moves on by what was sent. A failure ends
  // the sending quietly, as the client may have left on purpose.
  auto send_all = [&](std::string_view data) {
    while (!data.empty()) {
      const long n = session ? gnutls_record_send(session, data.data(), data.size())
                             : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  };
  // Applies to each receive, so a silent client frees the worker after 5 seconds instead of
  // holding up the destructor's join.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (!session || gnutls_handshake(session) >= 0) {
    std::string data;
    char buf[16384];
    std::size_t head_end;
    long n = 1;
    // The head may arrive in pieces, so the whole text is searched again after each one. If the
    // client stops before the blank line, nothing is recorded and the handler is not called.
    while ((head_end = FindHeaderEnd(data)) == std::string::npos && n > 0) {
      n = receive(buf, sizeof buf);
      if (n > 0) data.append(buf, static_cast<std::size_t>(n));
    }
    if (head_end != std::string::npos) {
      Request request = ParseHead(data.substr(0, head_end));
      const std::size_t length = request.headers.contains("content-length")
                                     ? std::stoul(request.headers["content-length"])
                                     : 0;
      // Skips the 4 bytes of the blank line; what follows is body that arrived along with the
      // head. Without a Content-Length nothing more is read.
      request.body = data.substr(head_end + 4);
      while (request.body.size() < length && (n = receive(buf, sizeof buf)) > 0) {
        request.body.append(buf, static_cast<std::size_t>(n));
      }
      // Recorded before the handler runs and the delay starts, so a test also sees requests whose
      // client gave up waiting.
      Record(request);
      const Response response = handler_(request);
      if (SleepUnlessStopped(response.delay)) {
        std::string out =
            fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n",
                        response.status, Reason(response.status), response.body.size());
        for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
        out += "\r\n" + response.body;
        send_all(out);
        // Sends the TLS closing notice without waiting for the client's, so the client can tell a
        // finished answer from a cut connection.
        if (session) gnutls_bye(session, GNUTLS_SHUT_WR);
      }
    }
  }
  if (session) gnutls_deinit(session);
  ::close(fd);
}

}  // namespace tovik::controlclient::testing
