#include "internal/base/error.h"

#include <cctype>
#include <cstring>

namespace tovik::base {

Error::Error(std::string text) : node_(std::make_shared<Node>()) { node_->text = std::move(text); }

Error::Error(std::string text, Error cause) : Error(std::move(text)) {
  node_->causes.push_back(std::move(cause));
}

Error Error::sys(int code) {
  Error e(errno_text(code));
  e.node_->sys_code = code;
  return e;
}

Error Error::sys(int code, std::string_view context) { return sys(code).wrap(context); }

Error Error::join(const std::vector<Error>& errors) {
  std::string text;
  for (const Error& e : errors) {
    if (&e != &errors.front()) text += '\n';
    text += e.text();
  }
  Error joined(std::move(text));
  joined.node_->causes = errors;
  return joined;
}

Error Error::wrap(std::string_view context) const {
  return Error(fmt::format("{}: {}", context, text()), *this);
}

Error Error::detail(std::string_view detail) const {
  return Error(fmt::format("{}: {}", text(), detail), *this);
}

bool Error::is(const Error& target) const {
  return visit([&](const Node& n) { return &n == target.node_.get(); });
}

std::optional<int> Error::sys_code() const {
  std::optional<int> code;
  visit([&](const Node& n) {
    code = n.sys_code;
    return code.has_value();
  });
  return code;
}

std::string errno_text(int code) {
  char buffer[256];
  std::string text = strerror_r(code, buffer, sizeof buffer);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace tovik::base
