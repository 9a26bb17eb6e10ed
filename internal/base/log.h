// Log lines on standard error: "YYYY/MM/DD HH:MM:SS text" in local time, one write per line.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace tovik::base {

void LogLine(std::string_view text);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Where log lines go; standard error unless a test points it elsewhere. Returns the previous one.
int SetLogFd(int fd);

}  // namespace tovik::base
