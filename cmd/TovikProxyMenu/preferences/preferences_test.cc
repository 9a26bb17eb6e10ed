#include "cmd/TovikProxyMenu/preferences/preferences.h"

#include <gtest/gtest.h>

namespace tovik::menu {
namespace {

// Keys with the characters the settings store reads as structure stay apart and read back whole.
TEST(Preferences, KeysAreStoredWhole) {
  WritePreference("TovikReadNoticeRevision:https://example.test/a", "1");
  WritePreference("TovikReadNoticeRevision:https://example.test", "2");
  WritePreference("TovikReadNoticeRevision:https:\\\\example.test", "3");
  EXPECT_EQ(ReadPreference("TovikReadNoticeRevision:https://example.test/a"), "1");
  EXPECT_EQ(ReadPreference("TovikReadNoticeRevision:https://example.test"), "2");
  EXPECT_EQ(ReadPreference("TovikReadNoticeRevision:https:\\\\example.test"), "3");
  EXPECT_EQ(ReadPreference("TovikReadNoticeRevision:https:"), std::nullopt);
}

}  // namespace
}  // namespace tovik::menu
