// A stand-in for the service's control socket in tests: a Unix stream socket (in a private
// directory, or at a path of the test's choice) that serves one connection at a time, records the
// request line and answers with a canned reply, or stalls: keeps the connection busy without ever
// answering.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/test_files.h"

namespace tovik::controlfake {

class FakeControlServer {
 public:
  enum class Mode {
    kAnswer,
    // Sends one space a second and never a value, so only a limit on the whole exchange ends it.
    kStall,
  };

  struct Options {
    // Where the socket is made; empty means in a private directory of its own.
    std::string socket_path;
    // The user whose credentials clients see as the listener's (SO_PEERCRED); the process's own
    // when absent.
    std::optional<uid_t> listener_uid;
  };

  // `reply` is written as it is, then the connection is closed.
  explicit FakeControlServer(std::string reply, Mode mode = Mode::kAnswer);
  FakeControlServer(std::string reply, Mode mode, const Options& options);
  ~FakeControlServer();
  FakeControlServer(const FakeControlServer&) = delete;
  FakeControlServer& operator=(const FakeControlServer&) = delete;

  const std::string& Directory() const { return dir_.Path(); }
  const std::string& SocketPath() const { return path_; }
  // The request line of every connection served so far, without its newline.
  std::vector<std::string> Requests() const;

 private:
  void Serve();
  void Handle(int fd);
  // Whether `fd` became readable before the server was told to stop; after `timeout_ms` (-1:
  // never) it gives up and returns false.
  bool WaitReadable(int fd, int timeout_ms = -1) const;
  bool Stopped() const;

  base::testfs::TempDir dir_{"control"};
  std::string path_;
  std::string reply_;
  Mode mode_;
  base::UniqueFd listener_;
  base::UniqueFd stop_read_;
  base::UniqueFd stop_write_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tovik::controlfake
