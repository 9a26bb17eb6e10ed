#include <utility>

#include "internal/macnetwork/macnetwork.h"
#include "internal/macnetwork/text.h"

namespace tovik::macnetwork {
namespace {

constexpr std::string_view kDictionaryOpen = "<dictionary> {";
constexpr std::string_view kArrayOpen = "<array> {";
constexpr std::string_view kSeparator = " : ";

base::Error Fail(const char* text) { return base::Error(text); }

}  // namespace

bool ParsedDictionary::Has(std::string_view key) const {
  return texts_.contains(key) || dictionaries_.contains(key);
}

bool ParsedDictionary::AddText(std::string key, std::string value) {
  if (Has(key)) return false;
  texts_.emplace(std::move(key), std::move(value));
  return true;
}

ParsedDictionary* ParsedDictionary::AddDictionary(std::string key) {
  if (Has(key)) return nullptr;
  auto& slot = dictionaries_[std::move(key)];
  slot = std::make_unique<ParsedDictionary>();
  return slot.get();
}

std::string ParsedDictionary::String(std::string_view key) const {
  auto it = texts_.find(key);
  return it == texts_.end() ? std::string() : it->second;
}

const ParsedDictionary* ParsedDictionary::Map(std::string_view key) const {
  auto it = dictionaries_.find(key);
  return it == dictionaries_.end() ? nullptr : it->second.get();
}

base::Result<ParsedDictionary> Dictionary(std::string_view text) {
  if (text.size() > kMaxDictionaryText) return std::unexpected(Fail("network state too large"));
  std::vector<std::string_view> lines = TrimmedLines(text);
  std::erase_if(lines, [](std::string_view line) { return line.empty(); });
  if (lines.empty() || lines.front() != kDictionaryOpen) {
    return std::unexpected(Fail("network state unavailable"));
  }
  ParsedDictionary root;
  std::vector<ParsedDictionary*> open = {&root};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line == "}") {
      open.pop_back();
      if (open.empty()) return root;
      continue;
    }
    std::size_t separator = line.find(kSeparator);
    if (separator == std::string_view::npos || separator == 0) {
      return std::unexpected(Fail("invalid network state"));
    }
    std::string key(line.substr(0, separator));
    std::string_view value = line.substr(separator + kSeparator.size());
    if (value == kDictionaryOpen || value == kArrayOpen) {
      ParsedDictionary* nested = open.back()->AddDictionary(std::move(key));
      if (!nested) return std::unexpected(Fail("duplicate network state"));
      open.push_back(nested);
      if (open.size() > kMaxDictionaryDepth) {
        return std::unexpected(Fail("network state too deep"));
      }
    } else if (!open.back()->AddText(std::move(key), std::string(value))) {
      return std::unexpected(Fail("duplicate network state"));
    }
  }
  return std::unexpected(Fail("incomplete network state"));
}

}  // namespace tovik::macnetwork
