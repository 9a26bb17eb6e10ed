// Which error texts the desktop user may see. Internal errors are English and technical; the user
// only ever sees fixed Chinese sentences: a known sentence passes unchanged, a few recognised
// technical texts are rewritten, and everything else becomes a fallback sentence.
#pragma once

#include <string>
#include <string_view>

namespace tovik::clientmessage {

// The account sentences, shared with the controller that reports account failures.
inline constexpr std::string_view kNoAccount = "本机尚未设置账户，请先完成账户设置";
inline constexpr std::string_view kAccountUnavailable = "本机账户信息暂时无法读取，请稍后重试";
inline constexpr std::string_view kAccountExpired = "账户已失效，请续费或联系管理员";
inline constexpr std::string_view kAllowanceUsedUp = "账户流量已用尽，请续费后重试";
// Stored by the account refresh when the control API rejects the device credential; not a user
// sentence itself, `Safe` turns it into AccountExpired.
inline constexpr std::string_view kCredentialRejected = "设备凭证已被拒绝";
// What the account refresh stores when the device credential cannot be read.
inline constexpr std::string_view kCredentialUnavailable = "本地设备凭证不可用";

// The trimmed detail when it is a user sentence, the sentence of a recognised technical text, the
// empty text for a blank detail, and `fallback` for everything else.
std::string Safe(std::string_view detail, std::string_view fallback);

// `Safe` of the detail with the fallback of the action (or command) that failed.
std::string ActionError(std::string_view action, std::string_view detail);

// Whether the text is exactly one of the user sentences.
bool IsAllowed(std::string_view text);

}  // namespace tovik::clientmessage
