/*
 * Tests the stored item choices through real files in a temporary directory: opening, changing,
 * saving and listing them. The tests look at three places that have to agree: the answers of the
 * open object, the bytes on disk, and what a fresh Open reads back. Refused and failed changes
 * must leave both the file and the set in memory as they were. All changes go through SetMany with
 * a small catalog of four items, one of them not available.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>

#include "internal/accelchoice/accelchoice.h"
#include "internal/accelchoice/test_util.h"
#include "internal/base/test_files.h"

namespace tovik::accelchoice {
namespace {

using base::testfs::ReadFile;
using base::testfs::WriteFile;
using testing::Impostor;
using testing::ModeOf;

AccelerationItem Item(std::string id, bool enabled = true) {
  return {.id = id, .name = id, .type = "DOMAIN", .value = id + ".example", .enabled = enabled};
}

// "a", "b", "c" available, "off" listed but not available.
AccelerationCatalog Catalog() {
  return {.version = 3, .items = {Item("a"), Item("b"), Item("c"), Item("off", false)}};
}

// The IDs id0, id1 and so on are valid and distinct, so a list is refused for its length and not
// for a bad or repeated ID.
std::string IDList(int count) {
  std::string list;
  for (int i = 0; i < count; ++i) list += fmt::format("{}\"id{}\"", i ? "," : "", i);
  return list;
}

class ChoicesTest : public ::testing::Test {
 protected:
  std::shared_ptr<Choices> OpenOk() {
    auto choices = Choices::Open(path_);
    // EXPECT is used since ASSERT can only stand in a function returning void. A failed open is
    // recorded here and the caller gets null.
    EXPECT_TRUE(choices) << choices.error().Text();
    return choices ? *choices : nullptr;
  }

  // Has to precede path_, which is built from it during construction.
  base::testfs::TempDir dir_{"accelchoice"};
  const std::string path_ = dir_.Path() + "/choices.json";
};

TEST_F(ChoicesTest, OpenReadsOrRefusesWithTheExactText) {
  // The text {"disabled":["a"]} is 18 bytes long, so padding it with the limit less 18 gives
  // exactly 16384 bytes, and the limit less 17 gives 16385. An oversized file gets the text for
  // bad content here, not the one for a file that is not private.
  const struct {
    std::string name;
    std::optional<std::string> bytes;  // none: no file, or the impostor
    mode_t mode = 0600;
    std::optional<Impostor> impostor;
    std::string want;                   // the error text, or "" for success
    std::vector<std::string> disabled;  // of "a", "b", "x", on success
  } cases[] = {
      {.name = "missing file", .want = ""},
      {.name = "two IDs", .bytes = R"({"disabled":["b","a"]})", .disabled = {"a", "b"}},
      {.name = "null and another key", .bytes = R"({"disabled":null,"note":"x"})"},
      {.name = "keys in any case", .bytes = R"({"DISABLED":["x"]})", .disabled = {"x"}},
      {.name = "IDs in no catalog", .bytes = R"({"disabled":["x","zz"]})", .disabled = {"x"}},
      {.name = "64 IDs", .bytes = fmt::format(R"({{"disabled":[{}]}})", IDList(64))},
      {.name = "16384 bytes",
       .bytes = R"({"disabled":["a"]})" + std::string(kMaxChoiceFileBytes - 18, ' '),
       .disabled = {"a"}},
      {.name = "mode 0644",
       .bytes = "{}",
       .mode = 0644,
       .want = "choice file must be a private regular file"},
      {.name = "mode 0604",
       .bytes = "{}",
       .mode = 0604,
       .want = "choice file must be a private regular file"},
      {.name = "link to a private file",
       .impostor = Impostor::kLinkToPrivateFile,
       .want = "choice file must be a private regular file"},
      {.name = "FIFO",
       .impostor = Impostor::kFifo,
       .want = "choice file must be a private regular file"},
      {.name = "link to /dev/zero",
       .impostor = Impostor::kDevZeroLink,
       .want = "choice file must be a private regular file"},
      {.name = "1 GiB sparse file",
       .impostor = Impostor::kSparseGiB,
       .want = "invalid choice file"},
      {.name = "16385 bytes",
       .bytes = R"({"disabled":["a"]})" + std::string(kMaxChoiceFileBytes - 17, ' '),
       .want = "invalid choice file"},
      {.name = "not JSON", .bytes = "disabled: a", .want = "invalid choice file"},
      {.name = "second value", .bytes = "{}{}", .want = "invalid choice file"},
      {.name = "number ID", .bytes = R"({"disabled":[1]})", .want = "invalid choice file"},
      {.name = "65 IDs",
       .bytes = fmt::format(R"({{"disabled":[{}]}})", IDList(65)),
       .want = "invalid choice file"},
      {.name = "repeated ID",
       .bytes = R"({"disabled":["a","b","a"]})",
       .want = "invalid disabled item ID"},
      {.name = "ID with slash",
       .bytes = R"({"disabled":["a/b"]})",
       .want = "invalid disabled item ID"},
      {.name = "empty ID", .bytes = R"({"disabled":[""]})", .want = "invalid disabled item ID"},
      {.name = "65-byte ID",
       .bytes = fmt::format(R"({{"disabled":["{}"]}})", std::string(65, 'i')),
       .want = "invalid disabled item ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the last case left; for a link this removes the link itself and not its target.
    std::filesystem::remove_all(path_);
    if (c.bytes) WriteFile(path_, *c.bytes, c.mode);
    if (c.impostor) testing::PlaceImpostor(path_, *c.impostor);
    auto choices = Choices::Open(path_);
    // Ends the test on a mismatch, so an unexpected error or success is not followed by misleading
    // checks of single IDs.
    ASSERT_EQ(choices ? "" : choices.error().Text(), c.want);
    if (!choices) continue;
    for (const std::string id : {"a", "b", "x"}) {
      // Enabled must be the opposite of being listed, and that also holds for IDs the file does
      // not mention.
      EXPECT_EQ((*choices)->Enabled(id), std::ranges::find(c.disabled, id) == c.disabled.end())
          << id;
    }
  }
}

TEST_F(ChoicesTest, OpenWantsAnAbsolutePathAndCreatesNothing) {
  for (const std::string path : {"", "choices.json", "./choices.json"}) {
    auto choices = Choices::Open(path);
    ASSERT_FALSE(choices) << path;
    EXPECT_EQ(choices.error().Text(), "choice path must be absolute");
  }
  // Opening a missing file succeeds with an empty set, but the file itself is not created until a
  // change is saved.
  ASSERT_NE(OpenOk(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(ChoicesTest, SetManyRefusesBeforeWritingAnything) {
  std::vector<std::string> too_many;
  // One more than the limit of 64. None of these IDs is in the catalog either, so the expected
  // text also shows that the count is tested before any ID.
  for (int i = 0; i < 65; ++i) too_many.push_back(fmt::format("id{}", i));
  const struct {
    std::vector<std::string> ids;
    std::string want;
  } cases[] = {
      {{}, "invalid choice item count"},
      {too_many, "invalid choice item count"},
      {{"a/b"}, "invalid choice item ID"},
      {{"caf\u00e9"}, "invalid choice item ID"},
      {{std::string(65, 'a')}, "invalid choice item ID"},
      {{"a", "a"}, "invalid choice item ID"},
      {{"zz"}, "choice item is unavailable"},
      {{"off"}, "choice item is unavailable"},
      // Each ID is tested completely before the next one.
      {{"a", "zz", "a/b"}, "choice item is unavailable"},
      {{"a", "a/b", "zz"}, "invalid choice item ID"},
  };
  // One object serves all the cases, so the two checks at the end would show a trace left by any
  // of them.
  auto choices = OpenOk();
  for (const auto& c : cases) {
    // Switching on is held to the same checks as switching off, although it could only remove IDs
    // from the set.
    for (const bool enabled : {false, true}) {
      auto set = choices->SetMany(c.ids, enabled, Catalog());
      ASSERT_FALSE(set) << fmt::format("{}", fmt::join(c.ids, ","));
      EXPECT_EQ(set.error().Text(), c.want);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_TRUE(choices->Enabled("a"));
}

TEST_F(ChoicesTest, SetManyWritesTheSortedSetCompactAndPrivate) {
  auto choices = OpenOk();
  // "b" goes first and "a" second, so the file shows both that the second call keeps the first
  // choice and that the IDs are written sorted.
  ASSERT_TRUE(choices->SetMany({"b"}, false, Catalog()));
  ASSERT_TRUE(choices->SetMany({"a"}, false, Catalog()));
  EXPECT_EQ(ReadFile(path_), R"({"disabled":["a","b"]})");
  EXPECT_EQ(ModeOf(path_), 0600);
  EXPECT_FALSE(choices->Enabled("a"));
  EXPECT_FALSE(choices->Enabled("b"));
  EXPECT_TRUE(choices->Enabled("c"));

  // A second object knows just what the file says, which proves that the saved form can be read
  // back.
  auto reopened = Choices::Open(path_);
  ASSERT_TRUE(reopened);
  EXPECT_FALSE((*reopened)->Enabled("a"));
  EXPECT_TRUE((*reopened)->Enabled("c"));

  // Switching everything on again writes an empty list; the file is not deleted.
  ASSERT_TRUE(choices->SetMany({"b", "a"}, true, Catalog()));
  EXPECT_EQ(ReadFile(path_), R"({"disabled":[]})");
  EXPECT_TRUE(choices->Enabled("a"));
}

TEST_F(ChoicesTest, SetManyDropsIDsTheCatalogNoLongerHas) {
  WriteFile(path_, R"({"disabled":["b","gone"]})");
  auto choices = OpenOk();
  // Open has no catalog to compare with, so an ID that is in none is still loaded and honoured.
  EXPECT_FALSE(choices->Enabled("gone"));
  AccelerationCatalog smaller{.version = 4, .items = {Item("a"), Item("off", false)}};
  // The request names "a" alone, yet "b" and "gone" leave the set because the smaller catalog
  // lists neither. Both therefore count as enabled afterwards.
  ASSERT_TRUE(choices->SetMany({"a"}, false, smaller));
  EXPECT_EQ(ReadFile(path_), R"({"disabled":["a"]})");
  EXPECT_TRUE(choices->Enabled("b"));
  EXPECT_TRUE(choices->Enabled("gone"));
}

TEST_F(ChoicesTest, FailedSaveLeavesTheFileAndTheSet) {
  auto choices = OpenOk();
  ASSERT_TRUE(choices->SetMany({"a"}, false, Catalog()));
  const std::string before = ReadFile(path_);

  // Group access, 0750, makes the directory not private, so the save is refused.
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0750), 0);
  auto refused = choices->SetMany({"b"}, false, Catalog());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "choice directory must be private");
  // Restored before the next part, which would otherwise be refused for the directory and not
  // reach the write.
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0700), 0);

  // A write that fails half-way: the file size limit stops the temporary file.
  struct rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // The default action of SIGXFSZ ends the process. With the signal ignored, a write past the
  // limit returns an error that SetMany can report.
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // The new text {"disabled":["a","b","c"]} needs 26 bytes, so it cannot fit in 8. Just the soft
  // limit is lowered, which lets the saved value be put back.
  small.rlim_cur = 8;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto failed = choices->SetMany({"b", "c"}, false, Catalog());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(failed);
  // The text shows that the failure came from writing the temporary file and not from an earlier
  // check.
  EXPECT_NE(failed.error().Text().find("write temp"), std::string::npos) << failed.error().Text();

  EXPECT_EQ(ReadFile(path_), before);
  // The choice file is the one entry left, so the unfinished temporary file was removed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path()), {}), 1);
  // Still the set from the one successful call: "a" is off, while "b" and "c" from the failed
  // calls stay on.
  EXPECT_FALSE(choices->Enabled("a"));
  EXPECT_TRUE(choices->Enabled("b"));
  EXPECT_TRUE(choices->Enabled("c"));
}

TEST_F(ChoicesTest, ItemsFollowTheCatalogAndWriteFlat) {
  WriteFile(path_, R"({"disabled":["b"]})");
  auto choices = OpenOk();
  const auto items = choices->Items(Catalog());
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], (SelectedItem{Item("a"), true}));
  EXPECT_EQ(items[1], (SelectedItem{Item("b"), false}));
  // Being unavailable in the catalog and being switched off are separate: "off" has enabled false
  // but selected true.
  EXPECT_EQ(items[3], (SelectedItem{Item("off", false), true}));

  base::json::Writer one;
  Write(one, items[1]);
  EXPECT_EQ(one.Text(),
            R"({"id":"b","name":"b","type":"DOMAIN","value":"b.example","enabled":true,)"
            R"("selected":false})");
  base::json::Writer none;
  // A catalog without items must give an empty list and not null.
  Write(none, choices->Items({.version = 1}));
  EXPECT_EQ(none.Text(), "[]");
}

}  // namespace
}  // namespace tovik::accelchoice
