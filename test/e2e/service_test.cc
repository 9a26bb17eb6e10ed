// The service as a program: a foreground run of the real binary in a namespace, ended by SIGTERM,
// and the refusals of its bring-up as the user sees them on standard error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/process.h"
#include "test/e2e/proxy_path.h"
#include "test/e2e/service_process.h"
#include "test/relay/harness.h"

extern char** environ;

namespace tovik::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// RunFlags() hands this port to the program and StubAddressFree() probes it, while the ready-line
// pattern below spells out 53 itself, so a new value has to go into that pattern too.
constexpr std::uint16_t kStubPort = 53;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ServiceBinary : public ServiceTest {
 protected:
  // Flags of a run that needs nothing but a relay at `relay`.
  std::vector<std::string> RunFlags(const std::string& relay) const {
    // Each flag and its value are separate elements; ForegroundRefusalsComeInTheirOrder relies on
    // that when it takes the token file out again.
    return {
        "-relay",        relay,        "-server-name",    "relay.test",
        "-ca",           files_.ca,    "-node-id",        std::string(testrelay::kNode),
        "-rules",        files_.rules, "-mapping-ledger", files_.ledger,
        "-token-file",   files_.token, "-dns-listen",     fmt::format("127.0.0.1:{}", kStubPort),
        "-dns-upstream", "127.0.0.1:1"};
  }

  // A UDP socket on the namespace's loopback that takes the relay's datagrams and never answers,
  // with its address.
  std::pair<base::UniqueFd, std::string> SilentRelay() {
    auto silent = ns_->Socket(AF_INET, SOCK_DGRAM);
    // An empty pair carries no descriptor, which the caller catches with its ASSERT_TRUE on the
    // first member.
    if (!silent) return {};
    base::UniqueFd socket(*silent);
    // The port stays 0 here, so the system picks a free one at the bind, and getsockname() then
    // overwrites this same struct with the chosen port.
    sockaddr_in any{.sin_family = AF_INET};
    ::inet_pton(AF_INET, "127.0.0.1", &any.sin_addr);
    if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return {};
    socklen_t length = sizeof any;
    ::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&any), &length);
    // The caller has to keep the descriptor open for as long as the address is in use: once it
    // closes, the kernel would answer datagrams with a port-unreachable error and the relay would
    // no longer be silent.
    return {std::move(socket), fmt::format("127.0.0.1:{}", ntohs(any.sin_port))};
  }

  // Whether a UDP socket can bind the stub's address again.
  bool StubAddressFree() {
    // The bind fails while another UDP socket holds the address, since the probe asks for no
    // address reuse. Its own socket closes on return, which leaves the port to the next run. A
    // probe that can't get a socket also counts as "not free".
    auto fd = ns_->Socket(AF_INET, SOCK_DGRAM);
    if (!fd) return false;
    base::UniqueFd socket(*fd);
    sockaddr_in stub{.sin_family = AF_INET, .sin_port = htons(kStubPort)};
    ::inet_pton(AF_INET, "127.0.0.1", &stub.sin_addr);
    return ::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&stub), sizeof stub) == 0;
  }
};

// Goes through one whole life: ready line, one TCP flow, SIGTERM, exit status, and then a look
// from outside at what could be left, namely the interface, the stub's socket and the relay
// connection.
TEST_F(ServiceBinary, SigtermEndsTheRunWithStatusZeroAndLeavesNothingBehind) {
  auto origin = Origin::Start(*ns_);
  ASSERT_TRUE(origin) << origin.error().Text();
  auto relay = StartRelay(*ns_, **origin);
  ASSERT_TRUE(relay) << relay.error().Text();
  const std::string err_path = files_.dir + "/stderr";
  Service service(*ns_, RunFlags((*relay)->Addr()), err_path);

  const std::string ready = service.NextLine(20s);
  std::smatch fields;
  // The match results point into `ready`, so that string has to be a named one that outlives
  // `fields`. The whole line must match, and the one group captures the interface name, such as
  // utun0.
  ASSERT_TRUE(std::regex_match(
      ready, fields,
      std::regex(R"(READY interface=(utun\d+) pid=\d+ tcp=\[80 443\] udp=\[53 443\] )"
                 R"(dns=127\.0\.0\.1:53 rules=3)")))
      << ready << "\n"
      << ReadFile(err_path);
  const std::string interface = fields[1];
  ASSERT_TRUE(RouteInterface(*ns_, interface));
  // A lambda called on the spot, because gtest's ASSERT macros work only in functions that return
  // void; each step that fails returns its error instead, and UniqueFd closes the socket on every
  // path.
  auto flow = [&]() -> base::Result<std::uint64_t> {
    auto conn = ns_->Socket(AF_INET, SOCK_STREAM);
    if (!conn) return std::unexpected(conn.error());
    base::UniqueFd socket(*conn);
    // On Linux the send timeout also bounds connect(), so a path that carries nothing fails the
    // test after 10 s instead of hanging it.
    const timeval limit{.tv_sec = 10};
    ::setsockopt(socket.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Port 80 is one of the TCP ports the ready line has just listed.
    sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(80)};
    ::inet_pton(AF_INET, "203.0.113.7", &to.sin_addr);
    if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      return std::unexpected(base::Error::Sys(errno, "connect"));
    }
    // The size asked for here is the one the test compares with after the flow, so the two numbers
    // change together.
    const std::string command = "download 1000\n";
    if (auto sent = SendAll(
            socket.Get(),
            std::span(reinterpret_cast<const std::uint8_t*>(command.data()), command.size()));
        !sent) {
      return std::unexpected(sent.error());
    }
    return ReceiveAll(socket.Get()).size;
  }();
  ASSERT_TRUE(flow) << flow.error().Text();
  // EXPECT rather than ASSERT, so that the teardown below is still tested after a wrong size.
  EXPECT_EQ(*flow, 1000u) << ReadFile(err_path);

  // The second signal, during the teardown, changes nothing.
  service.Signal(SIGTERM);
  service.Signal(SIGTERM);
  const int status = service.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(err_path);

  // The ASSERT covers a command that could not be run at all; without it, that failure could pass
  // for a missing interface.
  auto shown = ns_->Exec({"ip", "link", "show", interface}, 10s);
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->Success()) << "the utun outlived the service";
  EXPECT_TRUE(StubAddressFree()) << "the DNS stub's socket outlived the service";
  const auto ended =
      (*relay)->WaitFor([](const testrelay::Event& e) { return e.kind == "end"; }, 5s);
  ASSERT_TRUE(ended) << "the relay connection outlived the service";
  EXPECT_NE(ended->text.find("agent closed"), std::string::npos) << ended->text;
}

// Starts a new process for each moment, nine runs in all, against one relay whose behaviour
// changes between the cases.
TEST_F(ServiceBinary, SigtermDuringTheFirstRelayConnectEndsTheRunWithStatusZero) {
  auto origin = Origin::Start(*ns_);
  ASSERT_TRUE(origin) << origin.error().Text();
  auto relay = StartRelay(*ns_, **origin);
  ASSERT_TRUE(relay) << relay.error().Text();
  const std::string err_path = files_.dir + "/stderr";
  // The slow case's moments all lie under its delay of 500 ms, so the latest signal, at 300 ms,
  // still finds the bring-up waiting. A moment beyond the delay could let a ready line through.
  const struct {
    std::string relay;
    testrelay::Behaviour behaviour;
    std::vector<std::chrono::milliseconds> moments;
  } cases[] = {
      // The link would come up after the signal, while the bring-up is still waiting for it.
      {"slow Auth", {.auth_delay = 500ms}, {0ms, 5ms, 16ms, 25ms, 40ms, 100ms, 300ms}},
      // The handshake messages wait for their own deadline of 5 s.
      {"silent", {.silent = true}, {40ms, 1000ms}},
  };
  for (const auto& c : cases) {
    (*relay)->SetBehaviour(c.behaviour);
    for (const auto after : c.moments) {
      SCOPED_TRACE(
          fmt::format("{} relay, SIGTERM {} ms into the bring-up", c.relay, after.count()));
      Service service(*ns_, RunFlags((*relay)->Addr()), err_path);
      // Until the program blocks SIGTERM, the signal's default action would kill it and WIFEXITED
      // would be false. The moments are therefore counted from here and not from the start of the
      // process.
      ASSERT_TRUE(service.WaitSigtermBlocked(5s));
      std::this_thread::sleep_for(after);
      service.Signal(SIGTERM);
      EXPECT_EQ(service.NextLine(10s), "") << "no ready line";
      const int status = service.Wait();
      ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
      const std::string err = ReadFile(err_path);
      EXPECT_EQ(WEXITSTATUS(status), 0) << err;
      EXPECT_EQ(err.find("unexpected exception"), std::string::npos) << err;
      // The next run listens on the same address, so a socket left over here would spoil that run
      // as well.
      EXPECT_TRUE(StubAddressFree()) << "the DNS stub's socket outlived the service";
    }
  }
}

TEST_F(ServiceBinary, ForegroundRefusalsComeInTheirOrder) {
  const auto [silent_relay, silent_addr] = SilentRelay();
  ASSERT_TRUE(silent_relay);

  std::vector<std::string> without_token_file = RunFlags(silent_addr);
  // Flag and value both have to go; a path left alone would reach the program as a stray argument.
  std::erase(without_token_file, "-token-file");
  std::erase(without_token_file, files_.token);
  // Every case carries this, and the token variable beside it is what varies: set, empty or
  // missing.
  const std::string path = std::string("PATH=") + std::getenv("PATH");
  // The order shows in what else is missing: the first two cases lack a relay too, yet the
  // complaint is about rules and ledger. The cases without a token name the silent relay, so a
  // connect attempted first would give the last case's message instead.
  const struct {
    std::string name;
    std::vector<std::string> flags;
    std::vector<std::string> env;
    std::string message;
  } cases[] = {
      {"no rules",
       {"-mapping-ledger", files_.ledger},
       {path, "VELDRA_CLIENT_TOKEN=t"},
       "-rules and -mapping-ledger are required"},
      {"no ledger",
       {"-rules", files_.rules},
       {path, "VELDRA_CLIENT_TOKEN=t"},
       "-rules and -mapping-ledger are required"},
      {"no token", without_token_file, {path}, "VELDRA_CLIENT_TOKEN is required"},
      {"empty token",
       without_token_file,
       {path, "VELDRA_CLIENT_TOKEN="},
       "VELDRA_CLIENT_TOKEN is required"},
      {"silent relay",
       without_token_file,
       {path, "VELDRA_CLIENT_TOKEN=t"},
       "connect to Relay and Exit: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ProcessSpec spec{.timeout = 30s, .env = c.env};
    spec.argv = {"ip", "netns", "exec", ns_->Name(), kService};
    spec.argv.insert(spec.argv.end(), c.flags.begin(), c.flags.end());
    const auto started = Clock::now();
    auto ran = base::RunProcess(spec);
    const auto took = Clock::now() - started;
    ASSERT_TRUE(ran) << ran.error().Text();
    EXPECT_EQ(ran->exit_status, 1) << ran->err;
    EXPECT_TRUE(std::regex_search(ran->err, FatalLine(c.message))) << ran->err;
    EXPECT_EQ(ran->out, "") << "nothing on standard output";
    // Chosen by the case's name, so renaming the case would drop the timing check without a
    // failure.
    if (c.name == "silent relay") {
      // Bring-up waits 3 s for the relay; the margins allow for a busy machine.
      EXPECT_GE(took, 2500ms);
      EXPECT_LE(took, 8s);
    }
  }
}

}  // namespace
}  // namespace tovik::e2e
