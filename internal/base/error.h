// Error values: exact text, identity, wrapped causes, joins and the OS errno.
//
// Every Error has an identity: copies of one Error are the same error, two Errors made apart are
// not, whatever their texts. A sentinel is simply an Error made once and kept (`inline const Error
// ErrClosed{"...closed"}`); callers test for it with `is` after any amount of wrapping or joining.
#pragma once

#include <fmt/format.h>

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tovik::base {

class Error {
 public:
  explicit Error(std::string text);
  // An error with its own text that wraps `cause` (the "%w" of a template): `is` and `as` see the
  // cause.
  Error(std::string text, Error cause);

  // The OS error `code` as a lower-case text such as "permission denied", with the errno kept.
  static Error Sys(int code);
  // "context: permission denied", wrapping `sys(code)`.
  static Error Sys(int code, std::string_view context);
  // "context: " and the message of `code` as its category spells it, the errno not kept.
  static Error FromCode(const std::error_code& code, std::string_view context);
  // All the errors' texts joined with "\n"; `is` and `as` see every one of them.
  static Error Join(const std::vector<Error>& errors);
  // An error that carries a typed value, found again with `as<T>()` through wraps and joins.
  template <class T>
  static Error WithValue(std::string text, T value) {
    Error e(std::move(text));
    e.node_->value = std::move(value);
    return e;
  }

  const std::string& Text() const { return node_->text; }
  // "context: text", wrapping this error.
  Error Wrap(std::string_view context) const;
  // "text: detail", wrapping this error (the "%w: %s" form used with sentinels).
  Error Detail(std::string_view detail) const;

  // True when `target` is this error, its cause chain or one of the joined errors, at any depth.
  bool Is(const Error& target) const;
  // What this error wraps (one error) or joins (every member, possibly none); empty otherwise.
  const std::vector<Error>& Causes() const { return node_->causes; }
  // The errno of the first system-call error in the chain.
  std::optional<int> SysCode() const;
  // The value of the first error in the chain that carries a T.
  template <class T>
  const T* As() const {
    const T* found = nullptr;
    Visit([&](const Node& n) {
      if (!found) found = std::any_cast<T>(&n.value);
      return found != nullptr;
    });
    return found;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::optional<int> sys_code;
    std::any value;
  };
  template <class F>
  bool Visit(F&& f) const {
    if (f(*node_)) return true;
    for (const Error& c : node_->causes) {
      if (c.Visit(f)) return true;
    }
    return false;
  }

  std::shared_ptr<Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The lower-case text of an errno value, as every error and log line of the system spells it.
std::string ErrnoText(int code);

}  // namespace tovik::base

template <>
struct fmt::formatter<tovik::base::Error> : fmt::formatter<std::string_view> {
  auto format(const tovik::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
