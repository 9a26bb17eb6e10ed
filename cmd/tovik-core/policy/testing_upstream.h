// For tests: a DNS upstream on a UDP socket of 127.0.0.1 that answers AAAA queries from a table.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/ip.h"
#include "internal/dnsstub/message.h"

namespace tovik::core {

// Answers each query for a name of `answers` (written with its final dot) with those IPv6
// addresses, after one message that is not the answer; silent for other names. The socket is made
// in the network namespace of the constructing thread.
class LoopbackUpstream {
 public:
  explicit LoopbackUpstream(std::map<std::string, std::vector<std::string>> answers)
      : answers_(std::move(answers)), socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    ::bind(socket_.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    ::getsockname(socket_.Get(), reinterpret_cast<sockaddr*>(&local), &length);
    address_ = fmt::format("127.0.0.1:{}", ntohs(local.sin_port));
    const timeval tick{.tv_sec = 0, .tv_usec = 50000};
    ::setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    server_ = std::thread([this] { Serve(); });
  }
  ~LoopbackUpstream() {
    stop_ = true;
    server_.join();
  }
  const std::string& Address() const { return address_; }

 private:
  void Serve() {
    std::vector<std::uint8_t> buffer(512);
    while (!stop_) {
      sockaddr_storage peer;
      socklen_t length = sizeof peer;
      const ssize_t got = ::recvfrom(socket_.Get(), buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&peer), &length);
      if (got <= 0) continue;
      auto query = dnsstub::Parse({buffer.data(), static_cast<std::size_t>(got)});
      if (!query || query->questions.size() != 1) continue;
      const dnsstub::Question& question = query->questions[0];
      auto found = answers_.find(question.name.Text());
      if (found == answers_.end()) continue;
      std::vector<dnsstub::Record> records;
      for (const std::string& text : found->second) {
        const auto bytes = base::IPAddr::parse(text)->Bytes16();
        records.push_back({.name = question.name,
                           .type = dnsstub::kTypeAAAA,
                           .rclass = dnsstub::kClassIN,
                           .ttl = 30,
                           .data = {bytes.begin(), bytes.end()}});
      }
      dnsstub::Header header{.id = query->header.id, .response = true};
      // A stray reply with another ID comes first and must not be taken for the answer.
      for (const std::uint16_t id : {static_cast<std::uint16_t>(header.id + 1), header.id}) {
        header.id = id;
        auto reply = dnsstub::Pack(header, {question}, records);
        ::sendto(socket_.Get(), reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&peer),
                 length);
      }
    }
  }

  std::map<std::string, std::vector<std::string>> answers_;
  base::UniqueFd socket_;
  std::string address_;
  std::atomic<bool> stop_ = false;
  std::thread server_;
};

}  // namespace tovik::core
