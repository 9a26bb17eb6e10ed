// The launchd job definition, written as text so that its bytes are fixed.
#include <fmt/format.h>

#include "cmd/tovik-setup/files/root_file.h"
#include "cmd/tovik-setup/install/install.h"
#include "internal/base/files.h"
#include "internal/base/utf8.h"

namespace tovik::setup {
namespace {

constexpr const char* kLabel = "local.tovik.proxy.core";
constexpr const char* kLog = "/var/log/tovik-proxy-core.log";
constexpr const char* kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

// The characters XML 1.0 can hold. Left out are the other control characters below 0x20, the
// surrogates D800 to DFFF, and FFFE and FFFF, none of which may appear even as a character
// reference.
bool XmlAllowed(UChar32 c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

void AppendEscaped(std::string& out, std::string_view text) {
  base::ForEachCodePoint(text, [&](UChar32 c, std::string_view bytes) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        // Replacing instead of failing keeps the document well formed for any argument: "x", byte
        // 01, "y" becomes "x", U+FFFD, "y".
        out += XmlAllowed(c) ? bytes : std::string_view("\xEF\xBF\xBD");
    }
  });
}

// The key is written without escaping, so it must be a plain name free of markup characters; the
// callers here pass literals.
void PlistKey(std::string& out, std::string_view key) { out += fmt::format("<key>{}</key>", key); }

void PlistString(std::string& out, std::string_view text) {
  out += "<string>";
  AppendEscaped(out, text);
  out += "</string>";
}

}  // namespace

// Builds the text in one fixed order with no optional white space, so equal inputs give equal
// bytes. ExactBytes in the tests pins that layout, and a reordered key breaks it.
std::string PlistText(const std::vector<std::string>& arguments, bool custom_control_api_ca) {
  std::string out = kHeader;
  out += "<plist version=\"1.0\"><dict>";
  PlistKey(out, "Label");
  PlistString(out, kLabel);
  PlistKey(out, "ProgramArguments");
  out += "<array>";
  for (const std::string& argument : arguments) PlistString(out, argument);
  out += "</array>";
  PlistKey(out, "RunAtLoad");
  out += "<true/>";
  PlistKey(out, "KeepAlive");
  out += "<true/>";
  PlistKey(out, "StandardOutPath");
  PlistString(out, kLog);
  PlistKey(out, "StandardErrorPath");
  PlistString(out, kLog);
  // The environment entry names the installed copy, so the flag should be set just when
  // InstallFiles had a "control_api_ca" source to copy.
  if (custom_control_api_ca) {
    PlistKey(out, "EnvironmentVariables");
    out += "<dict>";
    PlistKey(out, "TOVIK_CONTROL_API_CA");
    PlistString(out, std::string(kConfigDir) + "/control-api-ca.pem");
    out += "</dict>";
  }
  out += "</dict></plist>\n";
  return out;
}

base::Status WritePlist(const std::vector<std::string>& arguments, bool custom_control_api_ca) {
  auto file = RootFile::Create(base::ParentDirectory(kJobFile), ".tovik-launchd-");
  if (!file) return std::unexpected(file.error());
  if (auto written = file->Write(PlistText(arguments, custom_control_api_ca)); !written) {
    return written;
  }
  if (auto sealed = file->Seal(0644); !sealed) return sealed;
  // plutil reads the finished temporary file by its path, so the text must be written and sealed
  // first. If it objects, the return comes before the move and the current job file stays as it
  // was.
  if (auto linted = Run({"plutil", "-lint", file->TempPath()}); !linted) {
    return std::unexpected(linted.error());
  }
  return file->MoveTo(kJobFile);
}

}  // namespace tovik::setup
