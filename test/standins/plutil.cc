// plutil -convert json -o - PATH: an XML or binary property list as compact JSON, through
// python's plistlib; like plutil it fails for values JSON cannot hold (data, dates).
// plutil -lint PATH: whether plistlib reads the file as a property list.
#include "test/standins/formats.h"
#include "test/standins/tool.h"

namespace tovik::standins {
namespace {

constexpr const char* kConvert =
    "import json, plistlib, sys\n"
    "with open(sys.argv[1], 'rb') as f:\n"
    "    value = plistlib.load(f)\n"
    "sys.stdout.write(json.dumps(value, separators=(',', ':'), ensure_ascii=False))\n";
constexpr const char* kLint =
    "import plistlib, sys\n"
    "with open(sys.argv[1], 'rb') as f:\n"
    "    plistlib.load(f)\n";

}  // namespace

std::optional<Action> PlutilAction(const Args& args) {
  if (Matches(args, {"-convert", "json", "-o", "-", "*"})) {
    return Action{false, [path = args[4]](State&, const std::string&) {
                    Outcome converted = RunSystem({kPython, "-c", kConvert, path});
                    if (converted.status != 0) converted.err = path + ": invalid property list\n";
                    return converted;
                  }};
  }
  if (Matches(args, {"-lint", "*"})) {
    return Action{false, [path = args[1]](State&, const std::string&) {
                    const bool valid = RunSystem({kPython, "-c", kLint, path}).status == 0;
                    return valid ? Outcome{0, formats::PlutilLintOk(path), ""}
                                 : Outcome{1, formats::PlutilLintFailed(path), ""};
                  }};
  }
  return std::nullopt;
}

}  // namespace tovik::standins
