/*
 * Converts relay messages between typed records and the JSON payload of a frame, and holds the
 * syntax rules for their fields. On the way out a message is validated, encoded through its Fields
 * overload, measured and put into a Frame. On the way in the frame's type picks the record, the
 * same overload fills it through Decoder, and Validate runs last. Both directions therefore share
 * one list of keys and one set of rules, and a record that breaks them is neither sent nor handed
 * to the caller.
 */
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

// The closed list behind ValidErrorCode. A new code has to be added here, with the array size
// raised to match, before a message carrying it can be sent or accepted.
constexpr std::array<std::string_view, 11> kErrorCodes = {
    kCodeInternal,         kCodeFlowLimit,       kCodeBadRequest,           kCodeAuthInvalid,
    kCodeDeviceLimit,      kCodeExitOffline,     kCodeQuotaExhausted,       kCodeExitDialFailed,
    kCodeProtocolMismatch, kCodeSessionNotFound, kCodePrivateTargetBlocked,
};

// `part` becomes the detail of kErrInvalidMessage, so callers can still match the constant with Is
// while the text names what was wrong.
base::Error Invalid(std::string_view part) { return kErrInvalidMessage.Detail(part); }

base::Status Check(bool ok, std::string_view part) {
  if (ok) return {};
  return std::unexpected(Invalid(part));
}

// Plain ASCII ranges, so the answer does not depend on the locale as std::islower and its
// relatives do.
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One part of a host name between dots: "a-1" passes, "-a" and "a-" do not. The test for empty
// must come first, because front and back are undefined on an empty view.
bool ValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::ranges::all_of(label, [](char c) { return IsLower(c) || IsDigit(c) || c == '-'; });
}

// The decoder's texts may quote what the relay sent and can end up in a log line: control and
// other unprintable characters are escaped. Backslashes stay as they are, so that text the decoder
// has already quoted is not escaped twice.
std::string Printable(std::string_view text) {
  std::string out;
  for (std::size_t start = 0;;) {
    const std::size_t slash = text.find('\\', start);
    // When no backslash is left, `slash - start` is a very large count, which substr cuts down to
    // the end of the text.
    out += base::EscapeControls(text.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    out += '\\';
    start = slash + 1;
  }
}

bool EmptyOrHex128(std::string_view text) { return text.empty() || ValidHex128(text); }

// Exactly one of the node and the route, each in its own syntax.
bool ValidBinding(std::string_view node_id, std::string_view route_id) {
  // The two sides are equal exactly when both texts are empty or both are set, and either case is
  // a breach.
  if (node_id.empty() == route_id.empty()) return false;
  return node_id.empty() ? ValidHex128(route_id) : ValidID(node_id);
}

// The outcome of a result: success carries no code, a refusal exactly one valid code.
bool ValidOutcome(bool ok, std::string_view code) {
  return ok ? code.empty() : ValidErrorCode(code);
}

// One list of keys per record drives both directions, so encoding and decoding cannot disagree on
// names or order. `Io` is Encoder or Decoder; `M` is the record, const when encoding.
template <class M, class Record>
concept Like = std::same_as<std::remove_const_t<M>, Record>;

// The Like constraint lets one overload accept its record as const from Encoder and as mutable
// from Decoder, while still keeping the record types apart.
template <class Io>
void Fields(Io& io, Like<Target> auto& m) {
  io.Field("host", m.host).Field("port", m.port);
}
template <class Io>
void Fields(Io& io, Like<Hello> auto& m) {
  io.Field("role", m.role)
      .Field("device_id", m.device_id)
      .Field("nonce", m.nonce)
      .Field("capabilities", m.capabilities);
}
template <class Io>
void Fields(Io& io, Like<Auth> auto& m) {
  io.Field("token", m.token);
}
template <class Io>
void Fields(Io& io, Like<AuthResult> auto& m) {
  io.Field("ok", m.ok).OmitEmpty("code", m.code);
}
template <class Io>
void Fields(Io& io, Like<Bind> auto& m) {
  io.OmitEmpty("node_id", m.node_id)
      .OmitEmpty("route_id", m.route_id)
      .OmitEmpty("session_id", m.session_id);
}
template <class Io>
void Fields(Io& io, Like<BindResult> auto& m) {
  io.Field("ok", m.ok)
      .OmitEmpty("node_id", m.node_id)
      .OmitEmpty("route_id", m.route_id)
      .OmitEmpty("session_id", m.session_id)
      .OmitEmpty("code", m.code);
}
template <class Io>
void Fields(Io& io, Like<OpenTCP> auto& m) {
  io.Field("session_id", m.session_id)
      .Field("flow_id", m.flow_id)
      .Field("target", m.target)
      .OmitEmpty("rule_id", m.rule_id)
      .Field("connect_timeout_ms", m.connect_timeout_ms);
}
template <class Io>
void Fields(Io& io, Like<OpenUDP> auto& m) {
  io.Field("session_id", m.session_id)
      .Field("flow_id", m.flow_id)
      .Field("target", m.target)
      .OmitEmpty("rule_id", m.rule_id);
}
template <class Io>
void Fields(Io& io, Like<OpenResult> auto& m) {
  io.Field("session_id", m.session_id)
      .Field("flow_id", m.flow_id)
      .Field("ok", m.ok)
      .OmitEmpty("code", m.code);
}
template <class Io>
void Fields(Io& io, Like<Close> auto& m) {
  io.Field("session_id", m.session_id).Field("flow_id", m.flow_id).OmitEmpty("code", m.code);
}
template <class Io>
void Fields(Io& io, Like<Ping> auto& m) {
  io.Field("nonce", m.nonce);
}
template <class Io>
void Fields(Io& io, Like<Pong> auto& m) {
  io.Field("nonce", m.nonce);
}
template <class Io>
void Fields(Io& io, Like<Stats> auto& m) {
  io.Field("session_id", m.session_id)
      .Field("bytes_up", m.bytes_up)
      .Field("bytes_down", m.bytes_down)
      .Field("tcp_flows", m.tcp_flows)
      .Field("udp_flows", m.udp_flows);
}

// Writes fields in the order of the calls. The outer object belongs to the caller, who must begin
// it before the first field and end it after the last. Only a reference to the writer is kept, so
// the writer has to outlive the encoder.
class Encoder {
 public:
  explicit Encoder(json::Writer& writer) : writer_(writer) {}

  template <class V>
  Encoder& Field(std::string_view key, const V& value) {
    writer_.Field(key, value);
    return *this;
  }
  // Being no template, this overload wins over the one above for a Target, which is written as a
  // nested object by its own Fields overload.
  Encoder& Field(std::string_view key, const Target& target) {
    writer_.Key(key).BeginObject();
    Fields(*this, target);
    writer_.EndObject();
    return *this;
  }
  Encoder& OmitEmpty(std::string_view key, const std::string& text) {
    writer_.FieldIfNotEmpty(key, text);
    return *this;
  }

 private:
  json::Writer& writer_;
};

class Decoder {
 public:
  explicit Decoder(json::Fields& fields) : fields_(fields) {}

  template <class V>
  Decoder& Field(std::string_view key, V& value) {
    // Nothing is reported at this point, which keeps the calls chainable; DecodeAs asks Done once,
    // after the last field.
    fields_.Get(key, value);
    return *this;
  }
  Decoder& Field(std::string_view key, Target& target) {
    // The nested object gets a Fields of its own, with the same setting for unknown keys, and the
    // result of its Done goes back to the outer one as the outcome for this key.
    fields_.Object(key, [&](const json::Value& value) {
      json::Fields inner(value, json::Unknown::kRefuse);
      Decoder decoder(inner);
      Fields(decoder, target);
      return inner.Done();
    });
    return *this;
  }
  // Leaving out empty texts matters only when writing. When reading this is an ordinary field, and
  // whether an empty text is acceptable is left to Validate.
  Decoder& OmitEmpty(std::string_view key, std::string& text) { return Field(key, text); }

 private:
  json::Fields& fields_;
};

// Fills a new record of type M and returns it as a Message. The record counts only if Done
// succeeds, and its values have not been through Validate yet.
template <class M>
base::Result<Message> DecodeAs(const json::Value& value) {
  M record;
  json::Fields top(value, json::Unknown::kRefuse);
  Decoder decoder(top);
  Fields(decoder, record);
  if (auto ok = top.Done(); !ok) return std::unexpected(ok.error());
  return record;
}

// A new record of the alternative whose frame type is `type`, decoded from `value`.
template <std::size_t... I>
base::Result<Message> DecodeType(Type type, const json::Value& value, std::index_sequence<I...>) {
  // Stays the answer if no alternative carries `type`. The fold below compares every alternative's
  // kType and decodes only on a match, so no switch has to be kept in step with the variant.
  base::Result<Message> out = std::unexpected(kErrUnknownType);
  ((std::variant_alternative_t<I, Message>::kType == type
        ? void(out = DecodeAs<std::variant_alternative_t<I, Message>>(value))
        : void()),
   ...);
  return out;
}

}  // namespace

bool ValidErrorCode(std::string_view code) {
  return std::ranges::find(kErrorCodes, code) != kErrorCodes.end();
}

// 128 bits as 32 hex digits. Upper case is refused, so each value has a single spelling and can be
// compared as text.
bool ValidHex128(std::string_view text) {
  return text.size() == 32 &&
         std::ranges::all_of(text, [](char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); });
}

bool ValidID(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return std::ranges::all_of(text, [](char c) {
    return IsLower(c) || IsUpper(c) || IsDigit(c) || c == '.' || c == '_' || c == '-';
  });
}

// Accepts an IP address in its canonical spelling or a lower-case DNS name. Upper case is refused
// before the two are told apart, so the hex digits of an IPv6 address must be lower case as well.
bool ValidHost(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  if (std::ranges::any_of(text, IsUpper)) return false;
  // The address must have no zone and must print back as the same text, which refuses other
  // spellings of it. A text that parses as an address is never tried as a name.
  if (auto addr = base::IPAddr::parse(text)) return addr->Zone().empty() && addr->Text() == text;
  if (std::ranges::none_of(text, IsLower)) return false;
  std::string_view name = text;
  // One final dot is allowed: "a.example." is tested as "a.example". In "a.." a dot remains, and
  // the empty label after it fails.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return false;
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find('.', start);
    // For the last label `dot` is npos and substr stops at the end of the name. Two dots in a row,
    // as in "a..b", give an empty label, which ValidLabel refuses.
    if (!ValidLabel(name.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

base::Status Hello::Validate() const {
  if (role != kRoleClient && role != kRoleExit) return std::unexpected(Invalid("hello role"));
  if (!ValidID(device_id) || !ValidHex128(nonce))
    return std::unexpected(Invalid("hello identity or nonce"));
  return Check(capabilities >= 1 && capabilities <= 15, "hello capabilities");
}

base::Status Auth::Validate() const {
  return Check(!token.empty() && token.size() <= 4096, "auth token length");
}

base::Status AuthResult::Validate() const { return Check(ValidOutcome(ok, code), "auth result"); }

// A bind without a session is valid; a session_id that is present must be 32 hex digits.
base::Status Bind::Validate() const {
  return Check(ValidBinding(node_id, route_id) && EmptyOrHex128(session_id),
               "bind node or session");
}

base::Status BindResult::Validate() const {
  // Success names what was bound and carries no code, with the session optional. A refusal carries
  // its code alone, so any identifier next to it makes the message invalid.
  const bool sound =
      ok ? ValidBinding(node_id, route_id) && code.empty() && EmptyOrHex128(session_id)
         : ValidErrorCode(code) && node_id.empty() && route_id.empty() && session_id.empty();
  return Check(sound, "bind result");
}

base::Status Target::Validate() const {
  return Check(port != 0 && ValidHost(host), "target host or port");
}

// The rules that OpenTCP and OpenUDP have in common. Flow 0 is refused and an empty rule_id
// passes; the identity is tested before the target, so its error wins when both are wrong.
base::Status ValidateFlow(std::string_view session_id, std::uint64_t flow_id,
                          std::string_view rule_id, const Target& target) {
  if (!ValidHex128(session_id) || flow_id == 0 || !(rule_id.empty() || ValidID(rule_id))) {
    return std::unexpected(Invalid("flow identity"));
  }
  return target.Validate();
}

base::Status OpenTCP::Validate() const {
  if (auto ok = ValidateFlow(session_id, flow_id, rule_id, target); !ok) return ok;
  // In milliseconds, so 30 seconds at most. Zero is refused and not taken to mean "no limit".
  return Check(connect_timeout_ms >= 1 && connect_timeout_ms <= 30000, "tcp connect timeout");
}

base::Status OpenUDP::Validate() const {
  return ValidateFlow(session_id, flow_id, rule_id, target);
}

base::Status OpenResult::Validate() const {
  return Check(ValidHex128(session_id) && flow_id != 0 && ValidOutcome(ok, code), "open result");
}

// A close may come with or without a code, unlike a result, where `ok` decides whether there must
// be one.
base::Status Close::Validate() const {
  return Check(ValidHex128(session_id) && flow_id != 0 && (code.empty() || ValidErrorCode(code)),
               "close");
}

base::Status Ping::Validate() const { return Check(nonce != 0, "ping nonce"); }
base::Status Pong::Validate() const { return Check(nonce != 0, "pong nonce"); }
// Only the session is tested; the counters are accepted as they are.
base::Status Stats::Validate() const { return Check(ValidHex128(session_id), "stats session"); }

// Read from the active alternative, so the type in a frame's header cannot disagree with the
// record encoded in its payload.
Type FrameType(const Message& message) {
  return std::visit([](const auto& m) { return m.kType; }, message);
}

base::Status Validate(const Message& message) {
  return std::visit([](const auto& m) { return m.Validate(); }, message);
}

base::Result<Frame> MarshalMessage(const Message& message) {
  if (auto ok = Validate(message); !ok) return std::unexpected(ok.error());
  json::Writer writer;
  writer.BeginObject();
  Encoder encoder(writer);
  std::visit([&](const auto& m) { Fields(encoder, m); }, message);
  writer.EndObject();
  const std::string body = writer.Take();
  const Type type = FrameType(message);
  // The size is known only after encoding, because JSON escapes lengthen a text. A token of 4096
  // quotation marks passes Validate, but escaping doubles it to 8192 characters, which together
  // with its key is over the limit.
  if (body.size() > MaxPayload(type)) return std::unexpected(kErrPayloadTooLarge);
  return Frame{type, Bytes(body.begin(), body.end())};
}

// The writer is not touched unless the message has passed both validation and the size limit.
base::Status WriteMessage(Writer& writer, const Message& message) {
  auto frame = MarshalMessage(message);
  if (!frame) return std::unexpected(frame.error());
  return WriteFrame(writer, *frame);
}

base::Result<Message> UnmarshalMessage(const Frame& frame) {
  // Any Frame may be passed in, not just one from ReadFrame, so type and size are tested here
  // again.
  if (!Valid(frame.type)) return std::unexpected(kErrUnknownType);
  if (frame.payload.size() > MaxPayload(frame.type)) return std::unexpected(kErrPayloadTooLarge);
  const std::string_view body(reinterpret_cast<const char*>(frame.payload.data()),
                              frame.payload.size());
  if (!base::ValidUtf8(body)) return std::unexpected(Invalid("invalid UTF-8"));
  // This type has no JSON record. The test follows the one for UTF-8, so a kUDPData frame whose
  // payload is not valid UTF-8 gets that error instead.
  if (frame.type == Type::kUDPData) return std::unexpected(kErrUnknownType);

  // Keeps the text of the cause but not its identity: the result matches kErrInvalidMessage
  // whatever went wrong in decoding.
  const auto decoding_error = [](const base::Error& e) {
    return std::unexpected(kErrInvalidMessage.Detail(Printable(e.Text())));
  };
  auto first = json::ReadFirst(body);
  if (!first) return decoding_error(first.error());
  auto message = DecodeType(frame.type, first->value,
                            std::make_index_sequence<std::variant_size_v<Message>>());
  if (!message) return decoding_error(message.error());
  // ReadFirst stops after one value, so the rest of the payload must be looked at separately. As
  // this follows the decoding, a bad field is reported before trailing data.
  if (!json::OnlySpace(body.substr(first->end))) {
    return std::unexpected(Invalid("trailing JSON"));
  }
  if (auto ok = Validate(*message); !ok) return std::unexpected(ok.error());
  return message;
}

// When UnmarshalMessage refuses the content, the whole frame has already been read, so the reader
// stands at the start of the next one. An error from ReadFrame gives no such position.
base::Result<Message> ReadMessage(Reader& reader) {
  auto frame = ReadFrame(reader);
  if (!frame) return std::unexpected(frame.error());
  return UnmarshalMessage(*frame);
}

}  // namespace tovik::protocol
