// Single-dash command-line flags with the usual rules of tools of this kind: "-name value",
// "-name=value", "--name" the same as "-name", a boolean alone means true, "--" or the first
// argument that is not a flag ends the flags, and "-h" / "-help" print the usage.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::base {

// How a program ends when parsing stops it: 0 after -h or -help, 2 after a refused command line.
// The message and the usage have already been written when this is returned.
struct FlagExit {
  int status = 2;
};

using FlagResult = std::expected<std::vector<std::string>, FlagExit>;

class FlagSet {
 public:
  // `name` appears in "Usage of NAME:" (an empty name prints "Usage:").
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(FlagSet&&) noexcept;
  FlagSet& operator=(FlagSet&&) noexcept;

  // Each definition stores the default in the target at once; the target must outlive parse().
  // A usage text may name the value in back quotes ("path of the `file`"), which then replaces the
  // type word in the usage.
  void StringFlag(std::string name, std::string* target, std::string default_value,
                  std::string usage);
  void BoolFlag(std::string name, bool* target, bool default_value, std::string usage);
  // Decimal, or 0x / 0o / 0b / leading-0 forms, with an optional sign and "_" between digits
  // (1_000, 0x_ff); a value beyond 64 bits is refused as out of range.
  void IntFlag(std::string name, std::int64_t* target, std::int64_t default_value,
               std::string usage);
  void UintFlag(std::string name, std::uint64_t* target, std::uint64_t default_value,
                std::string usage);

  // Parses the arguments after the program name and returns those after the flags. On a refused
  // command line the complaint and the usage go to the output first.
  FlagResult parse(std::span<const std::string> args);
  FlagResult parse(int argc, char** argv);  // skips argv[0]

  bool WasSet(std::string_view name) const;
  // The names of the flags the command line gave, in lexical order.
  void VisitSet(const std::function<void(std::string_view name)>& visit) const;

  // "Usage of NAME:\n" followed by every flag in lexical order.
  std::string Usage() const;
  // Where messages and usage go; standard error unless replaced (tests capture it).
  void SetOutput(std::function<void(std::string_view)> output);

 private:
  struct Flag;
  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
  std::set<std::string, std::less<>> given_;
  std::function<void(std::string_view)> output_;
};

}  // namespace tovik::base
