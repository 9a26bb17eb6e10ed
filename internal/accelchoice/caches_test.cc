/*
 * Tests loading and saving of the catalog cache and the IPv6 guard cache against real files in a
 * temporary directory. The load tests put one file, or something posing as one, at the cache path
 * for each case and compare the error text, with empty text meaning success. The save tests write
 * a value, read it back, then provoke refusals and confirm that the earlier bytes are still there.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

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

// What stands at a cache's path for one case of a table.
struct Placed {
  // Left empty for a missing file, and also when an impostor takes the path instead.
  std::optional<std::string> bytes;
  mode_t mode = 0600;
  std::optional<Impostor> impostor;
};

// The old entry is removed first because the case before may have left a link or a FIFO: writing
// through the link would change its target, and opening the FIFO for writing could block.
void Place(const std::string& path, const Placed& placed) {
  std::filesystem::remove_all(path);
  if (placed.bytes) WriteFile(path, *placed.bytes, placed.mode);
  if (placed.impostor) testing::PlaceImpostor(path, *placed.impostor);
}

// Trailing spaces are valid JSON whitespace, so the file reaches an exact size without a change in
// its value. The text must be no longer than the size asked for, or resize would cut it.
std::string Padded(std::string json, std::size_t size) {
  json.resize(size, ' ');
  return json;
}

// IDs and domains differ from item to item, so the count is the one thing that can make the
// catalog unacceptable.
std::string CatalogWithItems(int count) {
  std::string items;
  for (int i = 0; i < count; ++i) {
    items += fmt::format(R"({}{{"id":"i{}","type":"DOMAIN","value":"i{}.example","enabled":true}})",
                         i ? "," : "", i, i);
  }
  return fmt::format(R"({{"version":2,"items":[{}]}})", items);
}

class CachesTest : public ::testing::Test {
 protected:
  // Declared ahead of the two paths because members are initialised in declaration order and both
  // paths are built from it.
  base::testfs::TempDir dir_{"accelchoice-cache"};
  const std::string catalog_path_ = dir_.Path() + "/choices.json.catalog";
  const std::string guard_path_ = dir_.Path() + "/choices.json.ipv6";
};

// Limits are tested from both sides: 64 items and 65536 bytes load, 65 items and 65537 bytes do
// not. A file that is too large shares the "unsafe" text with wrong modes and impostors, while bad
// content gets the "invalid" text.
TEST_F(CachesTest, LoadCatalogReadsOrRefusesWithTheExactText) {
  const struct {
    std::string name;
    Placed placed;
    std::string want;
  } cases[] = {
      {"keys in any case, unknown keys",
       {R"({"VERSION":5,"Items":[{"ID":"a","type":"DOMAIN","value":"a.example",)"
        R"("enabled":true,"color":"red"}],"note":1})"},
       ""},
      {"64 items", {CatalogWithItems(64)}, ""},
      {"65536 bytes", {Padded(R"({"version":1})", kMaxCacheFileBytes)}, ""},
      {"missing", {}, fmt::format("open {}: no such file or directory", catalog_path_)},
      {"mode 0640", {R"({"version":1})", 0640}, "catalog cache is unsafe"},
      {"link", {.impostor = Impostor::kLinkToPrivateFile}, "catalog cache is unsafe"},
      {"FIFO", {.impostor = Impostor::kFifo}, "catalog cache is unsafe"},
      {"link to /dev/zero", {.impostor = Impostor::kDevZeroLink}, "catalog cache is unsafe"},
      {"1 GiB sparse file", {.impostor = Impostor::kSparseGiB}, "catalog cache is unsafe"},
      {"65537 bytes",
       {Padded(R"({"version":1})", kMaxCacheFileBytes + 1)},
       "catalog cache is unsafe"},
      {"version 0", {R"({"version":0,"items":[]})"}, "catalog cache is invalid"},
      {"no version", {R"({"items":[]})"}, "catalog cache is invalid"},
      {"version -3", {R"({"version":-3})"}, "catalog cache is invalid"},
      {"65 items", {CatalogWithItems(65)}, "catalog cache is invalid"},
      {"not JSON", {"version=1"}, "catalog cache is invalid"},
      {"items not a list", {R"({"version":1,"items":{}})"}, "catalog cache is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Place(catalog_path_, c.placed);
    auto catalog = LoadCatalog(catalog_path_);
    // The error is read just on failure; success is turned into the empty text that the table uses
    // for it.
    EXPECT_EQ(catalog ? "" : catalog.error().Text(), c.want);
  }
  // The loop ended on a refused file, so the first case is placed again to check what was decoded:
  // keys in odd case are understood, and "color" and "note" leave no trace.
  Place(catalog_path_, cases[0].placed);
  auto catalog = LoadCatalog(catalog_path_);
  ASSERT_TRUE(catalog);
  EXPECT_EQ(*catalog,
            (AccelerationCatalog{
                .version = 5,
                .items = {{.id = "a", .type = "DOMAIN", .value = "a.example", .enabled = true}}}));
}

TEST_F(CachesTest, SaveCatalogReplacesPrivatelyOrLeavesTheOldFile) {
  const AccelerationCatalog catalog{
      .version = 9,
      .items = {{.id = "n", .name = "N", .type = "IP-CIDR", .value = "203.0.113.0/24"}}};
  ASSERT_TRUE(SaveCatalog(catalog_path_, catalog));
  EXPECT_EQ(ModeOf(catalog_path_), 0600);
  auto loaded = LoadCatalog(catalog_path_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, catalog);

  const std::string before = ReadFile(catalog_path_);
  // Search permission for others alone, 0701, is enough for the directory to count as not private.
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0701), 0);
  auto refused = SaveCatalog(catalog_path_, {.version = 10});
  // The mode goes back before the result is asserted, since a failed ASSERT returns from the test
  // at once.
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0700), 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "catalog cache directory must be private");
  EXPECT_EQ(ReadFile(catalog_path_), before);
}

// Wrong JSON shapes fail in decoding with "invalid IPv6 guard cache". Well-shaped content that
// breaks a rule fails later with a text of its own: a bare "2001:db8::1" without a length is a
// string, so it gets as far as the address check.
TEST_F(CachesTest, LoadIPv6GuardsReadsOrRefusesWithTheExactText) {
  std::string many_names;
  for (int i = 0; i < 128; ++i) many_names += fmt::format(R"({}"n{}.example":[])", i ? "," : "", i);
  std::string many_prefixes;
  // All 33 prefixes are distinct, valid /128 addresses, from ::1 to ::21 in hexadecimal, so the
  // refusal can come from their number alone.
  for (int i = 0; i < 33; ++i)
    many_prefixes += fmt::format(R"({}"2001:db8::{:x}/128")", i ? "," : "", i + 1);
  const struct {
    std::string name;
    Placed placed;
    std::string want;
  } cases[] = {
      {"two names", {R"({"b.example":["2001:db8::1/128"],"a.example":null})"}, ""},
      {"empty object", {"{}"}, ""},
      {"missing", {}, fmt::format("open {}: no such file or directory", guard_path_)},
      {"mode 0600 link", {.impostor = Impostor::kLinkToPrivateFile}, "unsafe IPv6 guard cache"},
      {"mode 0660", {"{}", 0660}, "unsafe IPv6 guard cache"},
      {"FIFO", {.impostor = Impostor::kFifo}, "unsafe IPv6 guard cache"},
      {"link to /dev/zero", {.impostor = Impostor::kDevZeroLink}, "unsafe IPv6 guard cache"},
      {"1 GiB sparse file", {.impostor = Impostor::kSparseGiB}, "unsafe IPv6 guard cache"},
      {"65537 bytes", {Padded("{}", kMaxCacheFileBytes + 1)}, "unsafe IPv6 guard cache"},
      {"null", {"null"}, "invalid IPv6 guard cache"},
      {"list", {"[]"}, "invalid IPv6 guard cache"},
      {"not JSON", {"{"}, "invalid IPv6 guard cache"},
      {"prefix list is text", {R"({"a.example":"2001:db8::1/128"})"}, "invalid IPv6 guard cache"},
      {"prefix is a number", {R"({"a.example":[1]})"}, "invalid IPv6 guard cache"},
      {"128 names", {"{" + many_names + "}"}, "too many guarded names"},
      {"upper-case name", {R"({"A.example":[]})"}, "invalid guarded name"},
      {"trailing dot", {R"({"a.example.":[]})"}, "invalid guarded name"},
      {"33 prefixes", {R"({"a.example":[)" + many_prefixes + "]}"}, "invalid guarded name"},
      {"IPv4", {R"({"a.example":["192.0.2.1/32"]})"}, "invalid guarded IPv6 address"},
      {"a /64", {R"({"a.example":["2001:db8::/64"]})"}, "invalid guarded IPv6 address"},
      {"no length", {R"({"a.example":["2001:db8::1"]})"}, "invalid guarded IPv6 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Place(guard_path_, c.placed);
    auto guards = LoadIPv6Guards(guard_path_);
    EXPECT_EQ(guards ? "" : guards.error().Text(), c.want);
  }
}

TEST_F(CachesTest, SaveIPv6GuardsWritesSortedNamesOrNothing) {
  // The parse result is dereferenced without a test, so it may be given just valid prefix
  // literals.
  const auto v6 = [](std::string_view text) { return *base::IPPrefix::parse(text); };
  // Names are listed out of order and the prefixes of "b.example" run backwards. The file must
  // show the names sorted but each list in its given order.
  const IPv6Guards guards{.names = {{"b.example", {v6("2001:db8::2/128"), v6("2001:db8::1/128")}},
                                    {"a.example", {v6("2001:db8::1/128")}},
                                    {"c.example", {}}}};
  ASSERT_TRUE(SaveIPv6Guards(guard_path_, guards));
  EXPECT_EQ(ReadFile(guard_path_),
            R"({"a.example":["2001:db8::1/128"],"b.example":["2001:db8::2/128","2001:db8::1/128"],)"
            R"("c.example":[]})");
  EXPECT_EQ(ModeOf(guard_path_), 0600);
  auto loaded = LoadIPv6Guards(guard_path_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, guards);
  // ::1 is listed under two names and appears once, placed by its first occurrence under
  // "a.example".
  EXPECT_EQ(loaded->Prefixes(), (std::vector{v6("2001:db8::1/128"), v6("2001:db8::2/128")}));

  const std::string before = ReadFile(guard_path_);
  const struct {
    IPv6Guards guards;
    std::string want;
  } refused[] = {
      {{.names = {{"a.example", {v6("192.0.2.1/32")}}}}, "invalid guarded IPv6 address"},
      {{.names = {{"Upper.example", {}}}}, "invalid guarded name"},
  };
  // These sets break a content rule while the directory is still private, so the refusal comes
  // from the guard check. The file is compared once at the end, which covers these saves and the
  // one after them.
  for (const auto& r : refused) {
    auto saved = SaveIPv6Guards(guard_path_, r.guards);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Text(), r.want);
  }
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0770), 0);
  // An empty guard set is valid content, which leaves the directory's mode 0770 as the one reason
  // to refuse.
  auto in_open_directory = SaveIPv6Guards(guard_path_, {});
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0700), 0);
  ASSERT_FALSE(in_open_directory);
  EXPECT_EQ(in_open_directory.error().Text(), "IPv6 guard directory must be private");
  EXPECT_EQ(ReadFile(guard_path_), before);
}

}  // namespace
}  // namespace tovik::accelchoice
