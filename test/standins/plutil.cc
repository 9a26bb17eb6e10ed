// plutil -convert json -o - PATH: an XML or binary property list as compact JSON, through
// python's plistlib; like plutil it fails for values JSON cannot hold (data, dates).
#include "test/standins/tool.h"

namespace tovik::standins {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kConvert =
    "import json, plistlib, sys\n"
    "with open(sys.argv[1], 'rb') as f:\n"
    "    value = plistlib.load(f)\n"
    "sys.stdout.write(json.dumps(value, separators=(',', ':'), ensure_ascii=False))\n";

}  // namespace

std::optional<Action> PlutilAction(const Args& args) {
  if (Matches(args, {"-convert", "json", "-o", "-", "*"})) {
    return Action{false, [path = args[4]](State&, const std::string&) {
                    Outcome converted = RunSystem({kPython, "-c", kConvert, path});
                    if (converted.status != 0) converted.err = path + ": invalid property list\n";
                    return converted;
                  }};
  }
  return std::nullopt;
}

}  // namespace tovik::standins
