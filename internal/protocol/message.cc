#include "internal/protocol/message.h"

#include <algorithm>
#include <array>
#include <concepts>
#include <type_traits>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/ip.h"
#include "internal/base/json.h"

namespace tovik::protocol {

namespace json = base::json;

namespace {

constexpr std::array<std::string_view, 11> kErrorCodes = {
    CodeInternal,         CodeFlowLimit,       CodeBadRequest,           CodeAuthInvalid,
    CodeDeviceLimit,      CodeExitOffline,     CodeQuotaExhausted,       CodeExitDialFailed,
    CodeProtocolMismatch, CodeSessionNotFound, CodePrivateTargetBlocked,
};

base::Error invalid(std::string_view part) { return ErrInvalidMessage.detail(part); }

base::Status check(bool ok, std::string_view part) {
  if (ok) return {};
  return std::unexpected(invalid(part));
}

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::ranges::all_of(label, [](char c) { return is_lower(c) || is_digit(c) || c == '-'; });
}

// The decoder's texts may quote what the relay sent and can end up in a log line: control and
// other unprintable characters are escaped. Backslashes stay as they are, so that text the decoder
// has already quoted is not escaped twice.
std::string printable(std::string_view text) {
  std::string out;
  for (std::size_t start = 0;;) {
    const std::size_t slash = text.find('\\', start);
    out += base::escape_controls(text.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    out += '\\';
    start = slash + 1;
  }
}

bool empty_or_hex128(std::string_view text) { return text.empty() || ValidHex128(text); }

// Exactly one of the node and the route, each in its own syntax.
bool valid_binding(std::string_view node_id, std::string_view route_id) {
  if (node_id.empty() == route_id.empty()) return false;
  return node_id.empty() ? ValidHex128(route_id) : ValidID(node_id);
}

// The outcome of a result: success carries no code, a refusal exactly one valid code.
bool valid_outcome(bool ok, std::string_view code) {
  return ok ? code.empty() : ValidErrorCode(code);
}

// One list of keys per record drives both directions, so encoding and decoding cannot disagree on
// names or order. `Io` is Encoder or Decoder; `M` is the record, const when encoding.
template <class M, class Record>
concept Like = std::same_as<std::remove_const_t<M>, Record>;

template <class Io>
void fields(Io& io, Like<Target> auto& m) {
  io.field("host", m.host).field("port", m.port);
}
template <class Io>
void fields(Io& io, Like<Hello> auto& m) {
  io.field("role", m.role)
      .field("device_id", m.device_id)
      .field("nonce", m.nonce)
      .field("capabilities", m.capabilities);
}
template <class Io>
void fields(Io& io, Like<Auth> auto& m) {
  io.field("token", m.token);
}
template <class Io>
void fields(Io& io, Like<AuthResult> auto& m) {
  io.field("ok", m.ok).omit_empty("code", m.code);
}
template <class Io>
void fields(Io& io, Like<Bind> auto& m) {
  io.omit_empty("node_id", m.node_id)
      .omit_empty("route_id", m.route_id)
      .omit_empty("session_id", m.session_id);
}
template <class Io>
void fields(Io& io, Like<BindResult> auto& m) {
  io.field("ok", m.ok)
      .omit_empty("node_id", m.node_id)
      .omit_empty("route_id", m.route_id)
      .omit_empty("session_id", m.session_id)
      .omit_empty("code", m.code);
}
template <class Io>
void fields(Io& io, Like<OpenTCP> auto& m) {
  io.field("session_id", m.session_id)
      .field("flow_id", m.flow_id)
      .field("target", m.target)
      .omit_empty("rule_id", m.rule_id)
      .field("connect_timeout_ms", m.connect_timeout_ms);
}
template <class Io>
void fields(Io& io, Like<OpenUDP> auto& m) {
  io.field("session_id", m.session_id)
      .field("flow_id", m.flow_id)
      .field("target", m.target)
      .omit_empty("rule_id", m.rule_id);
}
template <class Io>
void fields(Io& io, Like<OpenResult> auto& m) {
  io.field("session_id", m.session_id)
      .field("flow_id", m.flow_id)
      .field("ok", m.ok)
      .omit_empty("code", m.code);
}
template <class Io>
void fields(Io& io, Like<Close> auto& m) {
  io.field("session_id", m.session_id).field("flow_id", m.flow_id).omit_empty("code", m.code);
}
template <class Io>
void fields(Io& io, Like<Ping> auto& m) {
  io.field("nonce", m.nonce);
}
template <class Io>
void fields(Io& io, Like<Pong> auto& m) {
  io.field("nonce", m.nonce);
}
template <class Io>
void fields(Io& io, Like<Stats> auto& m) {
  io.field("session_id", m.session_id)
      .field("bytes_up", m.bytes_up)
      .field("bytes_down", m.bytes_down)
      .field("tcp_flows", m.tcp_flows)
      .field("udp_flows", m.udp_flows);
}

class Encoder {
 public:
  explicit Encoder(json::Writer& writer) : writer_(writer) {}

  template <class V>
  Encoder& field(std::string_view key, const V& value) {
    writer_.field(key, value);
    return *this;
  }
  Encoder& field(std::string_view key, const Target& target) {
    writer_.key(key).begin_object();
    fields(*this, target);
    writer_.end_object();
    return *this;
  }
  Encoder& omit_empty(std::string_view key, const std::string& text) {
    writer_.field_if_not_empty(key, text);
    return *this;
  }

 private:
  json::Writer& writer_;
};

class Decoder {
 public:
  explicit Decoder(json::Fields& fields) : fields_(fields) {}

  template <class V>
  Decoder& field(std::string_view key, V& value) {
    fields_.get(key, value);
    return *this;
  }
  Decoder& field(std::string_view key, Target& target) {
    fields_.object(key, [&](const json::Value& value) {
      json::Fields inner(value, json::Unknown::refuse);
      Decoder decoder(inner);
      fields(decoder, target);
      return inner.done();
    });
    return *this;
  }
  Decoder& omit_empty(std::string_view key, std::string& text) { return field(key, text); }

 private:
  json::Fields& fields_;
};

template <class M>
base::Result<Message> decode_as(const json::Value& value) {
  M record;
  json::Fields top(value, json::Unknown::refuse);
  Decoder decoder(top);
  fields(decoder, record);
  if (auto ok = top.done(); !ok) return std::unexpected(ok.error());
  return record;
}

// A new record of the alternative whose frame type is `type`, decoded from `value`.
template <std::size_t... I>
base::Result<Message> decode_type(Type type, const json::Value& value, std::index_sequence<I...>) {
  base::Result<Message> out = std::unexpected(ErrUnknownType);
  ((std::variant_alternative_t<I, Message>::kType == type
        ? void(out = decode_as<std::variant_alternative_t<I, Message>>(value))
        : void()),
   ...);
  return out;
}

}  // namespace

bool ValidErrorCode(std::string_view code) {
  return std::ranges::find(kErrorCodes, code) != kErrorCodes.end();
}

bool ValidHex128(std::string_view text) {
  return text.size() == 32 &&
         std::ranges::all_of(text, [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); });
}

bool ValidID(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return std::ranges::all_of(text, [](char c) {
    return is_lower(c) || is_upper(c) || is_digit(c) || c == '.' || c == '_' || c == '-';
  });
}

bool ValidHost(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  if (std::ranges::any_of(text, is_upper)) return false;
  if (auto addr = base::IPAddr::parse(text)) return addr->zone().empty() && addr->text() == text;
  if (std::ranges::none_of(text, is_lower)) return false;
  std::string_view name = text;
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return false;
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find('.', start);
    if (!valid_label(name.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

base::Status Hello::Validate() const {
  if (role != RoleClient && role != RoleExit) return std::unexpected(invalid("hello role"));
  if (!ValidID(device_id) || !ValidHex128(nonce))
    return std::unexpected(invalid("hello identity or nonce"));
  return check(capabilities >= 1 && capabilities <= 15, "hello capabilities");
}

base::Status Auth::Validate() const {
  return check(!token.empty() && token.size() <= 4096, "auth token length");
}

base::Status AuthResult::Validate() const { return check(valid_outcome(ok, code), "auth result"); }

base::Status Bind::Validate() const {
  return check(valid_binding(node_id, route_id) && empty_or_hex128(session_id),
               "bind node or session");
}

base::Status BindResult::Validate() const {
  const bool sound =
      ok ? valid_binding(node_id, route_id) && code.empty() && empty_or_hex128(session_id)
         : ValidErrorCode(code) && node_id.empty() && route_id.empty() && session_id.empty();
  return check(sound, "bind result");
}

base::Status Target::Validate() const {
  return check(port != 0 && ValidHost(host), "target host or port");
}

base::Status ValidateFlow(std::string_view session_id, std::uint64_t flow_id,
                          std::string_view rule_id, const Target& target) {
  if (!ValidHex128(session_id) || flow_id == 0 || !(rule_id.empty() || ValidID(rule_id))) {
    return std::unexpected(invalid("flow identity"));
  }
  return target.Validate();
}

base::Status OpenTCP::Validate() const {
  if (auto ok = ValidateFlow(session_id, flow_id, rule_id, target); !ok) return ok;
  return check(connect_timeout_ms >= 1 && connect_timeout_ms <= 30000, "tcp connect timeout");
}

base::Status OpenUDP::Validate() const {
  return ValidateFlow(session_id, flow_id, rule_id, target);
}

base::Status OpenResult::Validate() const {
  return check(ValidHex128(session_id) && flow_id != 0 && valid_outcome(ok, code), "open result");
}

base::Status Close::Validate() const {
  return check(ValidHex128(session_id) && flow_id != 0 && (code.empty() || ValidErrorCode(code)),
               "close");
}

base::Status Ping::Validate() const { return check(nonce != 0, "ping nonce"); }
base::Status Pong::Validate() const { return check(nonce != 0, "pong nonce"); }
base::Status Stats::Validate() const { return check(ValidHex128(session_id), "stats session"); }

Type FrameType(const Message& message) {
  return std::visit([](const auto& m) { return m.kType; }, message);
}

base::Status Validate(const Message& message) {
  return std::visit([](const auto& m) { return m.Validate(); }, message);
}

base::Result<Frame> MarshalMessage(const Message& message) {
  if (auto ok = Validate(message); !ok) return std::unexpected(ok.error());
  json::Writer writer;
  writer.begin_object();
  Encoder encoder(writer);
  std::visit([&](const auto& m) { fields(encoder, m); }, message);
  writer.end_object();
  const std::string body = writer.take();
  const Type type = FrameType(message);
  if (body.size() > MaxPayload(type)) return std::unexpected(ErrPayloadTooLarge);
  return Frame{type, Bytes(body.begin(), body.end())};
}

base::Status WriteMessage(Writer& writer, const Message& message) {
  auto frame = MarshalMessage(message);
  if (!frame) return std::unexpected(frame.error());
  return WriteFrame(writer, *frame);
}

base::Result<Message> UnmarshalMessage(const Frame& frame) {
  if (!Valid(frame.type)) return std::unexpected(ErrUnknownType);
  if (frame.payload.size() > MaxPayload(frame.type)) return std::unexpected(ErrPayloadTooLarge);
  const std::string_view body(reinterpret_cast<const char*>(frame.payload.data()),
                              frame.payload.size());
  if (!base::valid_utf8(body)) return std::unexpected(invalid("invalid UTF-8"));
  if (frame.type == Type::UDPData) return std::unexpected(ErrUnknownType);

  const auto decoding_error = [](const base::Error& e) {
    return std::unexpected(ErrInvalidMessage.detail(printable(e.text())));
  };
  auto first = json::read_first(body);
  if (!first) return decoding_error(first.error());
  auto message = decode_type(frame.type, first->value,
                             std::make_index_sequence<std::variant_size_v<Message>>());
  if (!message) return decoding_error(message.error());
  if (!json::only_space(body.substr(first->end))) {
    return std::unexpected(invalid("trailing JSON"));
  }
  if (auto ok = Validate(*message); !ok) return std::unexpected(ok.error());
  return message;
}

base::Result<Message> ReadMessage(Reader& reader) {
  auto frame = ReadFrame(reader);
  if (!frame) return std::unexpected(frame.error());
  return UnmarshalMessage(*frame);
}

}  // namespace tovik::protocol
