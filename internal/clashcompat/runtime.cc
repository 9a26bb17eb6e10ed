/*
 * Finds out whether a system proxy belongs to the proxy application, by two routes that read YAML
 * files through the same checked reader. The live route takes a controller's address and secret
 * from a file beside the settings, asks that controller for its ports and leaves the comparison to
 * the caller. The saved route reads the stored preference, turns to the core's own file when no
 * port is saved, and compares at once with the same matching rule. Nothing read is kept between
 * calls.
 */
#include "internal/clashcompat/runtime.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "internal/base/ip.h"
#include "internal/clashcompat/clashcompat.h"
#include "internal/clashcompat/files_unix.h"
#include "internal/clashcompat/yaml.h"

namespace tovik::clashcompat {
namespace {

constexpr std::string_view kRuntimeFiles[] = {"clash-verge.yaml", "config.yaml"};

// The root mapping's values by key; an alias stands for the scalar its anchor names.
class Settings {
 public:
  static base::Result<Settings> Read(const std::string& path) {
    auto file = ReadPrivate(path, kMaxRuntimeConfig, false);
    if (!file) return std::unexpected(file.error());
    auto pairs = ReadRootMapping(file->bytes);
    if (!pairs) return std::unexpected(kErrUnsafe);
    return Settings(std::move(*pairs));
  }

  // Any scalar as its text; null or absent as the empty text.
  base::Result<std::string> Text(std::string_view key) const {
    const YamlNode* node = Find(key);
    if (node == nullptr || node->type == ScalarType::kNull) return std::string();
    return node->text;
  }
  base::Result<bool> Bool(std::string_view key) const {
    const YamlNode* node = Find(key);
    if (node == nullptr || node->type == ScalarType::kNull) return false;
    // A quoted 'true' is a string in YAML, so it is refused here and not read as a Boolean.
    if (node->type != ScalarType::kBool) return std::unexpected(kErrUnsafe);
    return *DecodeBool(node->text);
  }
  base::Result<std::int64_t> Int(std::string_view key) const {
    const YamlNode* node = Find(key);
    if (node == nullptr || node->type == ScalarType::kNull) return 0;
    auto value = node->type == ScalarType::kInt ? CoreInt(node->text) : std::nullopt;
    if (!value) return std::unexpected(kErrUnsafe);
    return *value;
  }

 private:
  explicit Settings(std::vector<YamlPair> pairs) : pairs_(std::move(pairs)) {}

  // The scalar under `key`; null when the key is absent. A collection, or an alias to one, is a
  // scalar of type kOther, which no reader accepts.
  const YamlNode* Find(std::string_view key) const {
    // Static because callers get a pointer to it; the other pointers returned lead into pairs_ and
    // last as long as this object does.
    static const YamlNode kCollection{.type = ScalarType::kOther};
    auto pair = std::ranges::find_if(pairs_, [&](const YamlPair& p) {
      return p.key.kind == YamlNode::Kind::kScalar && p.key.text == key;
    });
    if (pair == pairs_.end()) return nullptr;
    const YamlNode* value = &pair->value;
    if (value->kind == YamlNode::Kind::kAlias) value = value->target.get();
    if (value == nullptr || value->kind != YamlNode::Kind::kScalar) return &kCollection;
    return value;
  }

  // The value of a core-schema integer: decimal with an optional sign, 0o octal or 0x hex.
  static std::optional<std::int64_t> CoreInt(std::string_view text) {
    // The prefix or sign is cut off first: 0x1F is parsed as 1F in base 16 and gives 31, and -12
    // is parsed as 12 and negated at the end. A sign and a prefix do not combine, so -0x1F is
    // refused.
    int base = 10;
    bool negative = false;
    if (text.starts_with("0o") || text.starts_with("0x")) {
      base = text[1] == 'o' ? 8 : 16;
      text.remove_prefix(2);
    } else if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
      negative = text[0] == '-';
      text.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    // The whole text must be used up, and the limit keeps the cast and the negation from
    // overflowing. The lowest 64-bit value is therefore refused, its magnitude being one above
    // INT64_MAX.
    if (ec != std::errc() || end != text.data() + text.size() ||
        magnitude > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    const auto value = static_cast<std::int64_t>(magnitude);
    return negative ? -value : value;
  }

  std::vector<YamlPair> pairs_;
};

struct Controller {
  std::string address;
  std::string unix_path;
  std::string secret;
};

base::Result<Controller> ReadController(const std::string& path) {
  auto settings = Settings::Read(path);
  if (!settings) return std::unexpected(settings.error());
  auto address = settings->Text("external-controller");
  auto unix_path = settings->Text("external-controller-unix");
  auto secret = settings->Text("secret");
  if (!address || !unix_path || !secret) return std::unexpected(kErrUnsafe);
  return Controller{std::move(*address), std::move(*unix_path), std::move(*secret)};
}

// The address with an unspecified or named local host replaced by the loopback address the
// controller also listens on; unchanged when it does not split.
std::string LoopbackAddress(const std::string& address) {
  auto split = base::SplitHostPort(address);
  if (!split) return address;
  auto [host, port] = std::move(*split);
  if (host.empty() || host == "localhost" || host == "0.0.0.0") return "127.0.0.1:" + port;
  if (host == "::") return "[::1]:" + port;
  return address;
}

std::string Directory(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // A file in the root directory gives the empty text, which still works because callers add "/"
  // and a name.
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

base::Result<Runtime> RuntimeOf(const base::Context& ctx, const Controller& controller) {
  if (!controller.unix_path.empty()) {
    // A failure over the socket is dropped, and the address is tried next with the same secret.
    if (auto runtime = RuntimeUnix(ctx, controller.unix_path, controller.secret)) return runtime;
  }
  return RuntimeAt(ctx, LoopbackAddress(controller.address), controller.secret);
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

std::optional<int> ParsePort(std::string_view text) {
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Text left after the digits is refused: "0x1ed9" parses as 0, stops at the x and fails.
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

bool Runtime::MatchesProxy(const std::vector<std::string>& hosts,
                           const std::vector<std::string>& ports) const {
  // The lengths are compared first because the loop indexes both lists with one counter.
  if (ports.empty() || hosts.size() != ports.size()) return false;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    // ParsePort gives nothing below 1, so a core port of 0, meaning none, cannot match.
    const auto value = ParsePort(ports[i]);
    if (!IsLoopbackHost(hosts[i]) || !value ||
        (*value != port && *value != socks_port && *value != mixed_port)) {
      return false;
    }
  }
  return true;
}

base::Result<Runtime> ReadRuntimePath(const base::Context& ctx, const std::string& config_path) {
  const std::string dir = Directory(config_path);
  for (std::string_view name : kRuntimeFiles) {
    auto controller = ReadController(dir + "/" + std::string(name));
    // A file that cannot be read, or whose controller gives no ports, leads on to the next name;
    // its own error is dropped.
    if (!controller) continue;
    if (auto runtime = RuntimeOf(ctx, *controller)) return runtime;
  }
  return std::unexpected(kErrRuntimeUnavailable);
}

base::Result<bool> SavedProxyMatches(const std::string& config_path,
                                     const std::vector<std::string>& hosts,
                                     const std::vector<std::string>& ports) {
  auto settings = Settings::Read(config_path);
  if (!settings) return std::unexpected(settings.error());
  auto enabled = settings->Bool("enable_system_proxy");
  auto pac = settings->Bool("proxy_auto_config");
  auto port = settings->Int("verge_mixed_port");
  auto host = settings->Text("proxy_host");
  if (!enabled || !pac || !port || !host) return std::unexpected(kErrUnsafe);
  // Either setting is a plain no, decided before the port's range is checked, so an unusable port
  // number does not turn it into an error.
  if (!*enabled || *pac) return false;
  if (!host->empty() && !IsLoopbackHost(*host)) return false;
  // An absent port reads as 0 as well and leads to the core's file, which must then be readable.
  if (*port == 0) {
    auto core = Settings::Read(Directory(config_path) + "/config.yaml");
    if (!core) return std::unexpected(core.error());
    port = core->Int("mixed-port");
    if (!port) return std::unexpected(port.error());
  }
  if (*port < 1 || *port > 65535) return std::unexpected(kErrUnsafe);
  // Only mixed_port is set; the other two stay 0, which MatchesProxy cannot match.
  return Runtime{.mixed_port = *port}.MatchesProxy(hosts, ports);
}

}  // namespace tovik::clashcompat
