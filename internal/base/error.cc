/*
 * Builds errors as shared nodes that form a tree: wrapping or joining makes a new node whose
 * causes are the earlier errors. Lookups visit a node first and then its causes in order, so the
 * outermost match wins. Copies share one node, so the code here fills in a node only before the
 * new error is returned.
 */
#include "internal/base/error.h"

#include <cctype>
#include <cstring>

namespace tovik::base {

Error::Error(std::string text) : node_(std::make_shared<Node>()) { node_->text = std::move(text); }

Error::Error(std::string text, Error cause) : Error(std::move(text)) {
  node_->causes.push_back(std::move(cause));
}

Error Error::Sys(int code) {
  Error e(ErrnoText(code));
  e.node_->sys_code = code;
  return e;
}

Error Error::Sys(int code, std::string_view context) { return Sys(code).Wrap(context); }

Error Error::FromCode(const std::error_code& code, std::string_view context) {
  return Error(fmt::format("{}: {}", context, code.message()));
}

Error Error::Join(const std::vector<Error>& errors) {
  std::string text;
  for (const Error& e : errors) {
    // Compares positions, not texts, so an empty first error still gets its line: "" and "second"
    // give "\nsecond".
    if (&e != &errors.front()) text += '\n';
    text += e.Text();
  }
  Error joined(std::move(text));
  joined.node_->causes = errors;
  return joined;
}

Error Error::Wrap(std::string_view context) const {
  return Error(fmt::format("{}: {}", context, Text()), *this);
}

Error Error::Detail(std::string_view detail) const {
  return Error(fmt::format("{}: {}", Text(), detail), *this);
}

bool Error::Is(const Error& target) const {
  return Visit([&](const Node& n) { return &n == target.node_.get(); });
}

std::optional<int> Error::SysCode() const {
  std::optional<int> code;
  Visit([&](const Node& n) {
    // Overwritten at each node, so it ends empty when no node holds a code.
    code = n.sys_code;
    return code.has_value();
  });
  return code;
}

std::string ErrnoText(int code) {
  char buffer[256];
  // This strerror_r returns the text's address, which need not be the buffer.
  std::string text = strerror_r(code, buffer, sizeof buffer);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace tovik::base
