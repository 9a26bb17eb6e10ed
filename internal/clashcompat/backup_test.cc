/*
 * Checks base64 in both directions, pins the exact JSON text of one backup record, and spoils that
 * text in one place at a time to show that Decode turns each variant down with kErrUnsafe.
 */
#include "internal/clashcompat/backup.h"

#include <gtest/gtest.h>

#include "internal/clashcompat/clashcompat.h"

namespace tovik::clashcompat {
namespace {

TEST(Base64, StandardPaddedAndStrict) {
  const struct {
    std::string_view bytes, text;
  } pairs[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe\r\n", "//4NCg=="}};
  for (const auto& p : pairs) {
    EXPECT_EQ(EncodeBase64(p.bytes), p.text);
    EXPECT_EQ(DecodeBase64(p.text), p.bytes);
  }
  // "Zh==" would give "f" just as "Zg==" does, but the low four bits of its "h" are not zero;
  // refusing it leaves one accepted text per byte string. "Zm-v" uses the URL alphabet.
  for (std::string_view bad : {"Zg=", "Zg", "Zh==", "Z===", "Zg==Zg==", "Zm-v", "Zm9v\n"}) {
    EXPECT_FALSE(DecodeBase64(bad)) << bad;
  }
}

TEST(Backup, ReadsOnlyItsOwnRecord) {
  const Backup made{.original = "a: 1\n",
                    .installed = "a: 1\nsystem_proxy_bypass: x\n",
                    .domains = {"x"},
                    .added = {},
                    .created_at = "2026-12-31T10:00:00.5Z"};
  const std::string json = made.Json();
  EXPECT_EQ(json,
            "{\"version\":1,\"original\":\"YTogMQo=\",\"installed\":"
            "\"YTogMQpzeXN0ZW1fcHJveHlfYnlwYXNzOiB4Cg==\",\"domains\":[\"x\"],\"added\":[],"
            "\"created_at\":\"2026-12-31T10:00:00.5Z\"}");
  auto back = Backup::Decode(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->installed, made.installed);
  EXPECT_TRUE(back->previous.empty());

  // Changes the first match; `from` has to occur in the record, because replace throws when given
  // npos as its position.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = json;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  for (const std::string& bad : {
           with("\"version\":1", "\"version\":2"),
           with("[\"x\"]", "[]"),
           with("\"YTogMQo=\"", "\"YTogMQ\""),
           with("\"YTogMQo=\"", "\"LSBh\""),  // "- a": not a settings document
           with("\"added\"", "\"unknown\""),
           json + "x",
       }) {
    auto decoded = Backup::Decode(bad);
    ASSERT_FALSE(decoded) << bad;
    EXPECT_TRUE(decoded.error().Is(kErrUnsafe));
  }
}

}  // namespace
}  // namespace tovik::clashcompat
