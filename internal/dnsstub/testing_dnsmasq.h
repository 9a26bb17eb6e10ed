// A dnsmasq of the test's own on a loopback port, answering from a hosts file and forwarding
// nowhere, for the tests and the benchmark that need a real resolver beside the stub.
#pragma once

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test/loopback/sockets.h"

extern char** environ;

namespace tovik::dnsstub::testing {

// Whether a program is on PATH.
inline bool HaveProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A loopback UDP port that was free a moment ago; 0 when no socket could be bound.
inline std::uint16_t FreeUdpPort() {
  asio::io_context io;
  auto socket = testloopback::BoundUdp(io);
  return socket ? testloopback::PortOf(*socket) : 0;
}

class Dnsmasq {
 public:
  // `hosts` holds lines of "address name"; `dir` is a private directory for its files.
  static std::optional<Dnsmasq> Start(const std::string& dir, const std::string& hosts) {
    const std::string hosts_file = dir + "/dnsmasq.hosts";
    std::ofstream(hosts_file) << hosts;
    for (int attempt = 0; attempt < 5; ++attempt) {
      Dnsmasq d;
      d.port_ = FreeUdpPort();
      if (d.port_ == 0) return std::nullopt;
      const std::vector<std::string> args = {"dnsmasq",
                                             "--keep-in-foreground",
                                             "--conf-file=/dev/null",
                                             "--no-resolv",
                                             "--no-hosts",
                                             "--addn-hosts=" + hosts_file,
                                             "--bind-interfaces",
                                             "--listen-address=127.0.0.1",
                                             fmt::format("--port={}", d.port_),
                                             "--user=root",
                                             "--pid-file=",
                                             "--local-ttl=30",
                                             "--cache-size=10000"};
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      if (::posix_spawnp(&d.pid_, "dnsmasq", nullptr, nullptr, argv.data(), environ) != 0) {
        return std::nullopt;
      }
      if (d.WaitReady()) return d;
    }
    return std::nullopt;
  }

  Dnsmasq(Dnsmasq&& o) noexcept : pid_(std::exchange(o.pid_, 0)), port_(o.port_) {}
  Dnsmasq& operator=(Dnsmasq&& o) noexcept {
    Stop();
    pid_ = std::exchange(o.pid_, 0);
    port_ = o.port_;
    return *this;
  }
  ~Dnsmasq() { Stop(); }

  std::uint16_t Port() const { return port_; }
  std::string Address() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  Dnsmasq() = default;
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  // Ready once it answers a query for a name it does not know.
  bool WaitReady() {
    asio::io_context io;
    asio::ip::udp::socket s(io);
    std::error_code ec;
    s.open(asio::ip::udp::v4(), ec);
    if (!ec) s.connect({asio::ip::address_v4::loopback(), port_}, ec);
    if (!ec) s.non_blocking(true, ec);
    if (ec) {
      Stop();
      return false;
    }
    const std::uint8_t query[] = {0, 1,   1,   0,   0,   1,   0, 0, 0, 0, 0, 0,
                                  5, 'p', 'r', 'o', 'b', 'e', 0, 0, 1, 0, 1};
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return false;
      }
      s.send(asio::buffer(query), 0, ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::uint8_t reply[512];
      s.receive(asio::buffer(reply), 0, ec);
      if (!ec) return true;
    }
    Stop();
    return false;
  }

  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
};

}  // namespace tovik::dnsstub::testing
