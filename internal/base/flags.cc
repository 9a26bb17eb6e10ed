/*
 * Parses command-line flags straight into variables of the caller. A definition stores the default
 * in its target and records kind, usage and default text in a map keyed by flag name; parse() then
 * walks the arguments from left to right, looks names up there and lets Flag::Set() convert and
 * store the values. Targets are written as the walk proceeds, so after a refusal the flags ahead
 * of the bad one keep their new values. Usage() is built from the same map and follows the message
 * of a refused command line.
 */
#include "internal/base/flags.h"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <limits>
#include <optional>

#include "internal/base/format.h"

namespace tovik::base {

namespace {

enum class Kind { kString, kBoolean, kInteger, kUnsignedInteger };

// An integer literal: optional sign (signed only), then decimal, 0x/0X hex, 0o/0O or leading-0
// octal, or 0b/0B binary, with single "_" allowed between digits (a base prefix counts as one). The
// error is the reason: "parse error" or, for more than 64 bits, "value out of range".
struct Number {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

// Strips sign and prefix, then adds up digits in the chosen base. The magnitude stays unsigned,
// and the caller applies the signed limits. For "-0x1F" it returns negative with 1 * 16 + 15 = 31.
// When signs are not allowed, a sign stays in the text and fails as a digit.
std::expected<Number, std::string> ReadNumber(std::string_view s, bool allow_sign) {
  const std::unexpected<std::string> syntax("parse error");
  Number n;
  if (allow_sign && !s.empty() && (s[0] == '+' || s[0] == '-')) {
    n.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax;
  unsigned base = 10;
  bool prefixed = false, any_digit = false;
  // A lone "0" skips this block and is read as a decimal digit. "010" loses its first zero and
  // continues in base 8, giving 1 * 8 + 0 = 8.
  if (s[0] == '0' && s.size() > 1) {
    // Setting bit 0x20 turns an ASCII capital into its small letter, so "0X" and "0x" take the
    // same path.
    char p = static_cast<char>(s[1] | 0x20);
    prefixed = true;
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      any_digit = true;
      s.remove_prefix(1);
    }
  }
  // The prefix counts as a digit for underscores: "0x_1" is fine, "0x" alone is not.
  bool last_was_digit = prefixed;
  for (char c : s) {
    if (c == '_') {
      if (!last_was_digit) return syntax;
      last_was_digit = false;
      continue;
    }
    // 99 lies above any base used here, so a character that is neither digit nor letter fails the
    // check below.
    unsigned digit = 99;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      // Letters become 10 to 35, so "g" is 16 and is refused even in hexadecimal.
      digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    }
    if (digit >= base) return syntax;
    // Tested before multiplying, so the arithmetic itself cannot wrap. In base 10 with magnitude
    // 1844674407370955161, a digit 5 passes and gives the 64-bit maximum, while a digit 6 lowers
    // the quotient to ...160 and is refused.
    if (n.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / base) {
      return std::unexpected<std::string>("value out of range");
    }
    n.magnitude = n.magnitude * base + digit;
    last_was_digit = true;
    any_digit = true;
  }
  // Refuses a prefix without digits ("0x") and a trailing underscore ("1_").
  if (!any_digit || !last_was_digit) return syntax;
  return n;
}

// Exact spellings only: "tRUE" or a value with spaces gives nullopt.
std::optional<bool> ReadBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

struct FlagSet::Flag {
  Kind kind;
  std::string usage;
  // Kept as text so that Usage() can show the default even after parsing has overwritten the
  // target.
  std::string default_text;
  // Points to the type that `kind` stands for; Set() casts by kind alone, so the two must agree.
  // The caller owns the variable.
  void* target;

  // Empty on success, otherwise the reason ("parse error", "value out of range").
  std::optional<std::string> Set(std::string_view value) const {
    switch (kind) {
      case Kind::kString:
        *static_cast<std::string*>(target) = std::string(value);
        return std::nullopt;
      case Kind::kBoolean: {
        auto b = ReadBool(value);
        // A failed conversion returns before the assignment, here and for the integers, so the
        // target keeps its previous value.
        if (!b) return "parse error";
        *static_cast<bool*>(target) = *b;
        return std::nullopt;
      }
      case Kind::kInteger: {
        auto n = ReadNumber(value, true);
        if (!n) return n.error();
        constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
        // The negative range reaches one further: 9223372036854775808 is accepted with a minus
        // sign and refused without one. The subtraction from 0 is done unsigned, which yields the
        // smallest int64_t without signed overflow.
        if (n->magnitude > kMax + (n->negative ? 1 : 0)) return "value out of range";
        *static_cast<std::int64_t*>(target) = n->negative
                                                  ? static_cast<std::int64_t>(0 - n->magnitude)
                                                  : static_cast<std::int64_t>(n->magnitude);
        return std::nullopt;
      }
      case Kind::kUnsignedInteger: {
        auto n = ReadNumber(value, false);
        if (!n) return n.error();
        *static_cast<std::uint64_t*>(target) = n->magnitude;
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::string_view TypeWord() const {
    switch (kind) {
      case Kind::kString:
        return "string";
      case Kind::kBoolean:
        return "";
      case Kind::kInteger:
        return "int";
      case Kind::kUnsignedInteger:
        return "uint";
    }
    return "value";
  }

  // Compares with the text that the definitions store, so the spellings here must match theirs.
  // Usage() leaves out the default when this is true.
  bool DefaultIsZero() const {
    switch (kind) {
      case Kind::kString:
        return default_text.empty();
      case Kind::kBoolean:
        return default_text == "false";
      case Kind::kInteger:
      case Kind::kUnsignedInteger:
        return default_text == "0";
    }
    return false;
  }
};

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
// The destructor and the moves are defined here because unique_ptr needs the complete Flag type to
// delete it, and the header only declares that type.
FlagSet::~FlagSet() = default;
FlagSet::FlagSet(FlagSet&&) noexcept = default;
FlagSet& FlagSet::operator=(FlagSet&&) noexcept = default;

void FlagSet::StringFlag(std::string name, std::string* target, std::string default_value,
                         std::string usage) {
  *target = default_value;
  // The default is copied to the target before it is moved into the Flag, so these steps cannot be
  // swapped. Defining a name again replaces its earlier entry.
  flags_[std::move(name)] = std::make_unique<Flag>(
      Flag{Kind::kString, std::move(usage), std::move(default_value), target});
}

void FlagSet::BoolFlag(std::string name, bool* target, bool default_value, std::string usage) {
  *target = default_value;
  flags_[std::move(name)] = std::make_unique<Flag>(
      Flag{Kind::kBoolean, std::move(usage), default_value ? "true" : "false", target});
}

void FlagSet::IntFlag(std::string name, std::int64_t* target, std::int64_t default_value,
                      std::string usage) {
  *target = default_value;
  flags_[std::move(name)] = std::make_unique<Flag>(
      Flag{Kind::kInteger, std::move(usage), fmt::format("{}", default_value), target});
}

void FlagSet::UintFlag(std::string name, std::uint64_t* target, std::uint64_t default_value,
                       std::string usage) {
  *target = default_value;
  flags_[std::move(name)] = std::make_unique<Flag>(
      Flag{Kind::kUnsignedInteger, std::move(usage), fmt::format("{}", default_value), target});
}

FlagResult FlagSet::parse(int argc, char** argv) {
  // A local copy is enough: Set() copies the values it stores, and the remaining arguments are
  // returned as new strings.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse(args);
}

FlagResult FlagSet::parse(std::span<const std::string> args) {
  auto emit = [&](std::string_view text) {
    if (output_) {
      output_(text);
      return;
    }
    // write() may take only part of the text, so the rest is retried; on an error the output is
    // given up, since there is nowhere left to report it.
    while (!text.empty()) {
      ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  };
  auto refuse = [&](std::string message) -> FlagResult {
    emit(message + "\n" + Usage());
    return std::unexpected(FlagExit{2});
  };

  std::size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    // A word, an empty argument or a lone "-" stops the loop unconsumed and stays in the result,
    // unlike "--", which is stepped over below.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return refuse(fmt::format("bad flag syntax: {}", arg));
    }
    // Moves past the flag first, so that args[i] is the possible value further down.
    ++i;
    std::optional<std::string_view> value;
    // Splits at the first "=", so "-rules=a=b" has the value "a=b". "-rules=" has an empty value,
    // which differs from having none.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto found = flags_.find(name);
    if (found == flags_.end()) {
      // Reached only when the name is not defined, so a program may define its own "h" or "help".
      if (name == "help" || name == "h") {
        emit(Usage());
        return std::unexpected(FlagExit{0});
      }
      return refuse(fmt::format("flag provided but not defined: -{}", name));
    }
    const Flag& flag = *found->second;
    // A boolean does not take the next argument: "-v false" stores true and leaves "false" as the
    // first argument after the flags.
    if (flag.kind == Kind::kBoolean) {
      if (value) {
        if (auto problem = flag.Set(*value)) {
          return refuse(
              fmt::format("invalid boolean value {} for -{}: {}", Quote(*value), name, *problem));
        }
      } else {
        flag.Set("true");
      }
    } else {
      // The next argument is taken whatever it looks like, even with a leading dash.
      if (!value && i < args.size()) value = args[i++];
      if (!value) return refuse(fmt::format("flag needs an argument: -{}", name));
      if (auto problem = flag.Set(*value)) {
        return refuse(
            fmt::format("invalid value {} for flag -{}: {}", Quote(*value), name, *problem));
      }
    }
    // Recorded only after the value was stored. A repeated flag appears once, and names from an
    // earlier parse() remain.
    given_.emplace(name);
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

bool FlagSet::WasSet(std::string_view name) const { return given_.contains(name); }

void FlagSet::VisitSet(const std::function<void(std::string_view)>& visit) const {
  for (const std::string& name : given_) visit(name);
}

std::string FlagSet::Usage() const {
  std::string text = name_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, flag] : flags_) {
    std::string line = fmt::format("  -{}", name);
    std::string usage = flag->usage;
    std::string type(flag->TypeWord());
    // A back-quoted word in the usage names the value and replaces the type word.
    if (auto open = usage.find('`'); open != std::string::npos) {
      // Only the first pair of back quotes counts; an opening quote without a partner leaves the
      // usage text unchanged.
      if (auto close = usage.find('`', open + 1); close != std::string::npos) {
        type = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + type + usage.substr(close + 1);
      }
    }
    if (!type.empty()) line += " " + type;
    // A one-letter flag without a type word keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (!flag->DefaultIsZero()) {
      line += flag->kind == Kind::kString ? fmt::format(" (default {})", Quote(flag->default_text))
                                          : fmt::format(" (default {})", flag->default_text);
    }
    text += line + "\n";
  }
  return text;
}

void FlagSet::SetOutput(std::function<void(std::string_view)> output) {
  output_ = std::move(output);
}

}  // namespace tovik::base
