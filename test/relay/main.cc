// tovik-test-relay: the test relay as a program, for the end-to-end demo. Configured by flags, or
// by a small JSON file (-config) that may also name the host map and the misbehaviour:
//
//   {"listen": "127.0.0.1:19445", "cert": "relay.pem", "key": "relay.key", "token": "secret",
//    "hosts": {"example.com:443": "127.0.0.1:8443"},
//    "misbehave": {"auth_refusal": "DEVICE_LIMIT", "pong_fault": "wrong_nonce", "open_delay_ms":
//    200}}
//
// Without -cert and -key it mints a certificate for 127.0.0.1 and "relay.test" and writes the CA
// that the client must trust to -mint-ca. It prints "RELAY_READY addr=HOST:PORT" once it listens
// and runs until SIGINT or SIGTERM.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include "internal/agent/link.h"
#include "internal/agent/tls.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/ip.h"
#include "internal/base/json.h"
#include "test/relay/pki.h"
#include "test/relay/relay.h"

namespace {

using namespace tovik;

struct Settings {
  std::string listen = "127.0.0.1:19445";
  std::string cert, key, token, config, mint_ca;
  bool quiet = false;
};

base::Status DecodeBehaviour(const base::json::Value& v, testrelay::Behaviour& b) {
  base::json::Fields f(v);
  std::string bind_fault, pong_fault;
  std::int64_t auth_delay = 0, pong_delay = 0, open_delay = 0, drop = -1;
  f.Get("no_alpn", b.no_alpn)
      .Get("silent", b.silent)
      .Get("auth_delay_ms", auth_delay)
      .Get("wrong_first_message", b.wrong_first_message)
      .Get("auth_refusal", b.auth_refusal)
      .Get("silent_bind", b.silent_bind)
      .Get("wrong_second_message", b.wrong_second_message)
      .Get("bind_refusal", b.bind_refusal)
      .Get("bind_fault", bind_fault)
      .Get("pong_fault", pong_fault)
      .Get("pong_delay_ms", pong_delay)
      .Get("drop_after_pongs", drop)
      .Get("open_refusal", b.open_refusal)
      .Get("open_wrong_flow", b.open_wrong_flow)
      .Get("open_silent", b.open_silent)
      .Get("open_delay_ms", open_delay);
  if (auto st = f.Done(); !st) return st;
  static const std::map<std::string, testrelay::BindFault> kBindFaults = {
      {"", testrelay::BindFault::kNone},
      {"wrong_node", testrelay::BindFault::kWrongNode},
      {"wrong_route", testrelay::BindFault::kWrongRoute},
      {"no_session", testrelay::BindFault::kNoSession}};
  static const std::map<std::string, testrelay::PongFault> kPongFaults = {
      {"", testrelay::PongFault::kNone},
      {"wrong_nonce", testrelay::PongFault::kWrongNonce},
      {"other_message", testrelay::PongFault::kOtherMessage},
      {"missing", testrelay::PongFault::kMissing}};
  if (!kBindFaults.contains(bind_fault))
    return std::unexpected(base::Error("unknown bind_fault " + bind_fault));
  if (!kPongFaults.contains(pong_fault))
    return std::unexpected(base::Error("unknown pong_fault " + pong_fault));
  b.bind_fault = kBindFaults.at(bind_fault);
  b.pong_fault = kPongFaults.at(pong_fault);
  b.auth_delay = std::chrono::milliseconds(auth_delay);
  b.pong_delay = std::chrono::milliseconds(pong_delay);
  b.open_delay = std::chrono::milliseconds(open_delay);
  b.drop_after_pongs = static_cast<int>(drop);
  return {};
}

base::Status ReadConfig(Settings& s, testrelay::Options& o) {
  auto text = base::ReadRegularFile(s.config, base::kMaxReadFile);
  if (!text) return std::unexpected(text.error());
  auto value = base::json::ReadOne(*text);
  if (!value) return std::unexpected(value.error());
  base::json::Fields f(*value);
  f.Get("listen", s.listen).Get("cert", s.cert).Get("key", s.key).Get("token", s.token);
  f.Object("hosts", [&](const base::json::Value& hosts) -> base::Status {
    if (!hosts.is_object())
      return std::unexpected(base::Error("hosts: an object of names and addresses"));
    for (const auto& [name, addr] : hosts.items()) {
      if (!addr.is_string()) return std::unexpected(base::Error("hosts: addresses are strings"));
      o.hosts[name] = addr.get<std::string>();
    }
    return {};
  });
  f.Object("misbehave",
           [&](const base::json::Value& v) { return DecodeBehaviour(v, o.behaviour); });
  return f.Done();
}

base::Status WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  if (!out) return std::unexpected(base::Error("write " + path + ": failed"));
  return {};
}

int Run(int argc, char** argv) {
  Settings s;
  testrelay::Options o;
  base::FlagSet flags("tovik-test-relay");
  flags.StringFlag("listen", &s.listen, s.listen, "UDP `address` to listen on (loopback)");
  flags.StringFlag("cert", &s.cert, "", "PEM certificate chain `file`");
  flags.StringFlag("key", &s.key, "", "PEM private key `file`");
  flags.StringFlag("token", &s.token, "", "the client token the relay accepts");
  flags.StringFlag("config", &s.config, "", "JSON configuration `file` (flags given override it)");
  flags.StringFlag("mint-ca", &s.mint_ca, "",
                   "without -cert/-key: write the minted CA to this `file`");
  flags.BoolFlag("quiet", &s.quiet, false, "do not log frames");
  auto args = flags.parse(argc, argv);
  if (!args) return args.error().status;
  if (!s.config.empty()) {
    Settings from_file = s;
    if (auto st = ReadConfig(from_file, o); !st) {
      fmt::print(stderr, "tovik-test-relay: config: {}\n", st.error().Text());
      return 1;
    }
    for (auto [name, field] : {std::pair{"listen", &Settings::listen},
                               {"cert", &Settings::cert},
                               {"key", &Settings::key},
                               {"token", &Settings::token}}) {
      if (!flags.WasSet(name)) s.*field = from_file.*field;
    }
  }
  if (s.cert.empty() != s.key.empty()) {
    fmt::print(stderr, "tovik-test-relay: -cert and -key go together\n");
    return 2;
  }
  if (s.cert.empty()) {
    auto pki = testrelay::MintPki({"relay.test"}, {"127.0.0.1"});
    if (!pki) {
      fmt::print(stderr, "tovik-test-relay: {}\n", pki.error().Text());
      return 1;
    }
    o.cert_pem = pki->cert_pem;
    o.key_pem = pki->key_pem;
    if (!s.mint_ca.empty()) {
      if (auto st = WriteText(s.mint_ca, pki->ca_pem); !st) {
        fmt::print(stderr, "tovik-test-relay: {}\n", st.error().Text());
        return 1;
      }
    }
  } else {
    auto cert = base::ReadRegularFile(s.cert, base::kMaxReadFile);
    auto key = base::ReadRegularFile(s.key, base::kMaxReadFile);
    if (!cert || !key) {
      fmt::print(stderr, "tovik-test-relay: {}\n", (cert ? key.error() : cert.error()).Text());
      return 1;
    }
    o.cert_pem = *cert;
    o.key_pem = *key;
  }
  auto split = base::SplitHostPort(s.listen);
  asio::error_code ec;
  auto ip = split ? asio::ip::make_address(split->first, ec) : asio::ip::address();
  if (!split || ec) {
    fmt::print(stderr, "tovik-test-relay: bad -listen {}\n", s.listen);
    return 2;
  }
  o.listen = {ip, static_cast<std::uint16_t>(std::stoi(split->second))};
  o.token = s.token;
  o.log = !s.quiet;

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  auto relay = testrelay::Relay::Start(o);
  if (!relay) {
    fmt::print(stderr, "tovik-test-relay: {}\n", relay.error().Text());
    return 1;
  }
  fmt::print("RELAY_READY addr={}:{}\n", ip.to_string(), (*relay)->Port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  (*relay)->Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
