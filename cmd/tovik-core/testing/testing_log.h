// For tests: the log lines written while a capture lives.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/base/log.h"

namespace tovik::core {

// Captures the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    EXPECT_EQ(::pipe(fds_), 0);
    old_ = base::SetLogFd(fds_[1]);
  }
  ~LogCapture() {
    Restore();
    ::close(fds_[0]);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line since the start, without their time stamps; the capture ends here.
  std::vector<std::string> Lines() {
    Restore();
    std::string all;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) all.append(buffer, n);
    std::vector<std::string> out;
    for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos;
         start = end + 1) {
      out.push_back(all.substr(start + 20, end - start - 20));
    }
    return out;
  }

 private:
  void Restore() {
    if (old_ < 0) return;
    base::SetLogFd(old_);
    ::close(fds_[1]);
    old_ = -1;
  }
  int fds_[2] = {-1, -1};
  int old_ = -1;
};

}  // namespace tovik::core
