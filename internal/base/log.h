// Log lines on standard error: "YYYY/MM/DD HH:MM:SS text" in local time, one write per line.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace tovik::base {

void log_line(std::string_view text);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  log_line(fmt::format(format, std::forward<Args>(args)...));
}

// Where log lines go; standard error unless a test points it elsewhere. Returns the previous one.
int set_log_fd(int fd);

}  // namespace tovik::base
