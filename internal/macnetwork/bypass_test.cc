/*
 * Tests the bypass list editor against fake tools that hold the lists in memory and log each
 * command, with a real journal file in a temporary directory. The first tests cover merging and
 * the parsing of the tool's listing. The fixture tests run Apply and Restore and check three
 * things together: the resulting list, the commands issued and the journal text. Several inject a
 * change or failure at a chosen read or write to pin down what stays in the journal when an
 * operation stops halfway.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/base/test_files.h"
#include "internal/macnetwork/fake_tools_test.h"
#include "internal/macnetwork/macnetwork.h"

namespace tovik::macnetwork {
namespace {

using List = std::vector<std::string>;
using base::testfs::ReadFile;
using base::testfs::WriteFile;

const List kSuffixDomains = {"*.example.com", "example.com"};

TEST(Bypass, MergeBypass) {
  struct Case {
    const char* name;
    List current, owned, domains, installed, added;
  };
  // In the first case "Example.com" already covers "example.com", so that domain is missing from
  // `added`. In the last, the owned entry is removed first, so the same domain counts as added
  // again and stays owned.
  const Case cases[] = {
      {"foreign entries first, then the new domains",
       {"*.local", "Example.com"},
       {},
       {"example.com", "a.example"},
       {"*.local", "Example.com", "a.example"},
       {"a.example"}},
      {"owned entries go in any letter case",
       {"*.local", "OLD.example", "keep.example"},
       {"old.example"},
       {"new.example"},
       {"*.local", "keep.example", "new.example"},
       {"new.example"}},
      {"empty entries and duplicates go", {"a", "", "  ", "A", " a "}, {}, {}, {"a"}, {}},
      {"a domain already owned is added again",
       {"x.example"},
       {"x.example"},
       {"x.example"},
       {"x.example"},
       {"x.example"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MergedBypass merged = MergeBypass(c.current, c.owned, c.domains);
    EXPECT_EQ(merged.installed, c.installed);
    EXPECT_EQ(merged.added, c.added);
  }
}

TEST(Bypass, ServiceBypassReadsTheListing) {
  // Exactly the longest entry accepted; one more byte makes the listing fail.
  const std::string long_entry(1024, 'a');
  std::string lines_512, lines_513;
  for (int i = 0; i < 512; ++i) lines_512 += "e" + std::to_string(i) + "\n";
  lines_513 = lines_512 + "last\n";
  struct Case {
    const char* name;
    std::string output;
    std::optional<List> want;  // nullopt: kErrBypass
  };
  // The NUL case passes its length, 4, because a std::string built from the bare literal would
  // stop at "a".
  const Case cases[] = {
      {"none", "There aren't any bypass domains set on Wi-Fi.\n", List{}},
      {"blank", "\n  \n", List{}},
      {"entries, an empty one kept", " *.local \n\n169.254/16\n",
       List{"*.local", "", "169.254/16"}},
      {"entry of 1024 bytes", long_entry + "\n", List{long_entry}},
      {"entry of 1025 bytes", long_entry + "a\n", std::nullopt},
      {"carriage return inside", "a\rb\n", std::nullopt},
      {"NUL byte", std::string("a\0b\n", 4), std::nullopt},
      {"513 lines", lines_513, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.Answer("/usr/sbin/networksetup -getproxybypassdomains Wi-Fi", c.output);
    auto list = ServiceBypass(base::Context(), "Wi-Fi", tools.Runner());
    if (c.want) {
      ASSERT_TRUE(list) << list.error().Text();
      EXPECT_EQ(*list, *c.want);
    } else {
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error(), kErrBypass);
    }
  }
  // Exactly 512 lines is still accepted, the counterpart of the 513-line refusal above.
  FakeTools tools;
  tools.Answer("/usr/sbin/networksetup -getproxybypassdomains Wi-Fi", lines_512);
  auto list = ServiceBypass(base::Context(), "Wi-Fi", tools.Runner());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 512u);
}

class EditorTest : public testing::Test {
 protected:
  // The user's own entry, which has to survive every successful Apply and Restore that follows.
  EditorTest() { tools_.lists["Wi-Fi"] = {"*.local"}; }

  std::string Journal() const { return ReadFile(path_); }
  // The tool calls after the first `skip`, with the tool's directory dropped.
  List Calls(std::size_t skip = 0) const {
    List calls;
    for (std::size_t i = skip; i < tools_.log.size(); ++i) {
      // Cuts at the last slash of the whole line, so it works for calls whose arguments contain no
      // slash; an entry such as "169.254/16" would be cut in the middle.
      calls.push_back(tools_.log[i].substr(tools_.log[i].rfind('/') + 1));
    }
    return calls;
  }

  // Members are initialised in this order and depend on it: the path needs the directory, and the
  // editor needs the path and the tools.
  base::testfs::TempDir dir_{"macnetwork-bypass"};
  std::string path_ = BypassJournalPath(dir_.Path() + "/managed-network.json");
  FakeTools tools_;
  BypassEditor editor_ = SystemBypassEditor(path_, tools_.Runner());
  base::Context ctx_;
};

TEST_F(EditorTest, ApplyAndRestore) {
  ASSERT_TRUE(editor_.Apply(ctx_, "Wi-Fi", kSuffixDomains));
  EXPECT_EQ(tools_.lists["Wi-Fi"], (List{"*.local", "*.example.com", "example.com"}));
  // A finished record: `pending` is false, and there is no `previous_added` field because the
  // editor owned nothing before this first Apply.
  EXPECT_EQ(Journal(), R"({"version":1,"services":{"Wi-Fi":{"original":["*.local"],)"
                       R"("installed":["*.local","*.example.com","example.com"],)"
                       R"("added":["*.example.com","example.com"],)"
                       R"("domains":["*.example.com","example.com"],"pending":false}}})");
  // One read to merge from, one to confirm that the list is unchanged after the journal was saved,
  // the write, and one read to verify it.
  EXPECT_EQ(Calls(), (List{"networksetup -getproxybypassdomains Wi-Fi",
                           "networksetup -getproxybypassdomains Wi-Fi",
                           "networksetup -setproxybypassdomains Wi-Fi *.local *.example.com "
                           "example.com",
                           "networksetup -getproxybypassdomains Wi-Fi"}));
  auto selections = editor_.Selections();
  ASSERT_TRUE(selections);
  EXPECT_EQ(*selections, (std::map<std::string, List>{{"Wi-Fi", kSuffixDomains}}));

  ASSERT_TRUE(editor_.Restore(ctx_));
  EXPECT_EQ(tools_.lists["Wi-Fi"], (List{"*.local"}));
  // The journal file stays, with an empty set of services, rather than being deleted.
  EXPECT_EQ(Journal(), R"({"version":1,"services":{}})");
  EXPECT_EQ(editor_.Selections()->size(), 0u);
}

TEST_F(EditorTest, SecondApplyReplacesTheEditorsEntriesOnly) {
  ASSERT_TRUE(editor_.Apply(ctx_, "Wi-Fi", kSuffixDomains));
  // Simulates the user adding an entry between two Applies. It is not in the journal's `added`, so
  // the editor must treat it as foreign.
  tools_.lists["Wi-Fi"].push_back("user.example");
  ASSERT_TRUE(editor_.Apply(ctx_, "Wi-Fi", {"b.example"}));
  EXPECT_EQ(tools_.lists["Wi-Fi"], (List{"*.local", "user.example", "b.example"}));
  // The set owned before the second write stays in the record even after that write is confirmed.
  EXPECT_NE(Journal().find(R"("previous_added":["*.example.com","example.com"])"),
            std::string::npos);
  // Removes "b.example", the current owned entry. The two suffix domains already went with the
  // second Apply.
  ASSERT_TRUE(editor_.Restore(ctx_));
  EXPECT_EQ(tools_.lists["Wi-Fi"], (List{"*.local", "user.example"}));
}

TEST_F(EditorTest, UnchangedApplyStillJournalsAndWrites) {
  ASSERT_TRUE(editor_.Apply(ctx_, "Wi-Fi", kSuffixDomains));
  std::size_t before = tools_.log.size();
  std::string journal_at_second_read;
  tools_.before_read = [&](int read) {
    // An Apply reads three times, so read 5 is the second read of the second Apply: after the
    // pending record was saved and before the write.
    if (read == 5) journal_at_second_read = Journal();
  };
  ASSERT_TRUE(editor_.Apply(ctx_, "Wi-Fi", kSuffixDomains));
  // Three reads and a write: an Apply that changes nothing takes no shortcut.
  EXPECT_EQ(Calls(before).size(), 4u);
  EXPECT_NE(journal_at_second_read.find(R"("pending":true)"), std::string::npos);
  EXPECT_NE(Journal().find(R"("pending":false)"), std::string::npos);
}

TEST_F(EditorTest, RestoreOfOnlyAddedEntriesWritesEmpty) {
  tools_.lists["Wi-Fi"] = {};
  ASSERT_TRUE(editor_.Apply(ctx_, "Wi-Fi", {"a.example"}));
  // An empty list is journalled as null.
  EXPECT_NE(Journal().find(R"("original":null)"), std::string::npos);
  std::size_t before = tools_.log.size();
  ASSERT_TRUE(editor_.Restore(ctx_));
  // Nothing is left once the owned entry is gone, so the write passes the word Empty instead of a
  // list of domains.
  EXPECT_EQ(Calls(before), (List{"networksetup -getproxybypassdomains Wi-Fi",
                                 "networksetup -getproxybypassdomains Wi-Fi",
                                 "networksetup -setproxybypassdomains Wi-Fi Empty",
                                 "networksetup -getproxybypassdomains Wi-Fi"}));
  EXPECT_TRUE(tools_.lists["Wi-Fi"].empty());
}

TEST_F(EditorTest, ChangesByOthersAreNeverOverwritten) {
  struct Case {
    const char* name;
    int change_at_read;  // 2: between the two reads before the write; 3: after the write
    bool wrote;
  };
  for (const Case& c : {Case{"change between two reads", 2, false},
                        Case{"another program puts its list back", 3, true}}) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.lists["Wi-Fi"] = {"*.local"};
    // Changes the list just before the chosen read. At read 2 an extra entry appears and the check
    // before the write fails. At read 3 the list is back to {"*.local"} and the check after the
    // write fails.
    tools.before_read = [&](int read) {
      if (read == c.change_at_read) tools.lists["Wi-Fi"] = {"*.local"};
      if (read == c.change_at_read && !c.wrote) tools.lists["Wi-Fi"].push_back("other");
    };
    // The tools are new for each case but the journal is shared. The second case therefore starts
    // with a pending record, which Apply accepts because the list equals its `original`.
    BypassEditor editor = SystemBypassEditor(path_, tools.Runner());
    auto status = editor.Apply(ctx_, "Wi-Fi", kSuffixDomains);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), kErrProxyChanged);
    bool wrote = false;
    for (const std::string& line : tools.log) wrote = wrote || line.find("-set") != line.npos;
    EXPECT_EQ(wrote, c.wrote);
    // Whether or not the write was issued, the record stays pending, so a later call can work out
    // what happened.
    EXPECT_NE(Journal().find(R"("pending":true)"), std::string::npos);
    EXPECT_EQ(editor.Selections()->at("Wi-Fi"), List{});
  }
  // The list is the original again: the restore takes nothing away and empties the journal.
  tools_.before_read = nullptr;
  // The fixture's own tools still list {"*.local"}, the `original` of the pending record, so the
  // restore goes by the empty `previous_added` set.
  ASSERT_TRUE(editor_.Restore(ctx_));
  EXPECT_EQ(tools_.lists["Wi-Fi"], (List{"*.local"}));
  EXPECT_EQ(Journal(), R"({"version":1,"services":{}})");
}

TEST_F(EditorTest, PendingRecords) {
  // Journalled, the write never happened: what was owned before is what the editor owns.
  const std::string pending =
      R"({"version":1,"services":{"Wi-Fi":{"original":["*.local","old.example"],)"
      R"("installed":["*.local","new.example"],"added":["new.example"],)"
      R"("previous_added":["old.example"],"domains":["new.example"],"pending":true}}})";
  WriteFile(path_, pending);
  // Equals `original`, so ownership comes from `previous_added`, and "old.example" is replaced.
  // Going by `added` would have left it in the list as a foreign entry.
  tools_.lists["Wi-Fi"] = {"*.local", "old.example"};
  ASSERT_TRUE(editor_.Apply(ctx_, "Wi-Fi", {"new.example"}));
  EXPECT_EQ(tools_.lists["Wi-Fi"], (List{"*.local", "new.example"}));

  // Neither the original nor the installed list: nothing is written by either operation.
  WriteFile(path_, pending);
  // An entry found in neither recorded list means that someone else edited it, and ownership can
  // no longer be told.
  tools_.lists["Wi-Fi"] = {"*.local", "someone.else"};
  std::size_t before = tools_.log.size();
  for (bool restore : {false, true}) {
    auto status = restore ? editor_.Restore(ctx_) : editor_.Apply(ctx_, "Wi-Fi", {"x.example"});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), kErrProxyChanged);
  }
  // One read for each operation: both stop at the comparison with the pending record, before any
  // journal save or write.
  EXPECT_EQ(Calls(before), (List(2, "networksetup -getproxybypassdomains Wi-Fi")));
  EXPECT_EQ(Journal(), pending);
}

TEST_F(EditorTest, Refusals) {
  // One domain more than is accepted; dropping the last one further down makes the same list pass.
  List many(257, "");
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = "d" + std::to_string(i) + ".example";
  List wide = {std::string(4000, 'a'), std::string(4000, 'b')};  // 8001 bytes joined
  struct Case {
    const char* name;
    List domains;
  };
  for (const Case& c :
       {Case{"no domains", {}}, Case{"257 domains", many}, Case{"over 8000 bytes joined", wide}}) {
    SCOPED_TRACE(c.name);
    auto status = editor_.Apply(ctx_, "Wi-Fi", c.domains);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), kErrBypass);
  }
  for (const std::string& line : tools_.log) EXPECT_EQ(line.find("-set"), line.npos);
  // The refusals come before the journal is saved, so no file has been created and it reads as
  // empty text.
  EXPECT_EQ(Journal(), "");

  many.pop_back();
  EXPECT_TRUE(editor_.Apply(ctx_, "Wi-Fi", many));

  // Leaves `write` unset. Both operations check for that before they load the journal or read the
  // list.
  BypassEditor no_writer{.path = path_, .read = editor_.read};
  EXPECT_EQ(no_writer.Apply(ctx_, "Wi-Fi", kSuffixDomains).error(), kErrBypass);
  EXPECT_EQ(no_writer.Restore(ctx_).error(), kErrBypass);
}

TEST_F(EditorTest, FailuresArePassedOn) {
  const base::Error refused("write refused");
  tools_.write_result = [&]() -> base::Status { return std::unexpected(refused); };
  EXPECT_EQ(editor_.Apply(ctx_, "Wi-Fi", kSuffixDomains).error(), refused);
  // The pending record was saved before the write was tried, and a refused write leaves it in
  // place.
  EXPECT_NE(Journal().find(R"("pending":true)"), std::string::npos);

  FakeTools unreadable;
  unreadable.Fail("/usr/sbin/networksetup -getproxybypassdomains Wi-Fi");
  BypassEditor editor = SystemBypassEditor(path_, unreadable.Runner());
  EXPECT_EQ(editor.Apply(ctx_, "Wi-Fi", kSuffixDomains).error(), kErrCommandUnavailable);
  // Gets as far as the failing read only because the refused Apply above left a record for Wi-Fi;
  // with an empty journal there would be nothing to read.
  EXPECT_EQ(editor.Restore(ctx_).error(), kErrCommandUnavailable);
}

TEST_F(EditorTest, MissingJournalIsEmpty) {
  auto selections = editor_.Selections();
  ASSERT_TRUE(selections);
  EXPECT_TRUE(selections->empty());
  EXPECT_TRUE(editor_.Restore(ctx_));
  // With no services in the journal, the restore succeeds without running a tool.
  EXPECT_TRUE(tools_.log.empty());
}

TEST_F(EditorTest, UnsafeOrMalformedJournalsAreRefused) {
  const std::string valid = R"({"version":1,"services":{}})";
  // One service more than the journal may hold; the test below shows that 64 are accepted.
  std::string many_services = R"({"version":1,"services":{)";
  for (int i = 0; i < 65; ++i) many_services += (i ? ",\"s" : "\"s") + std::to_string(i) + "\":{}";
  many_services += "}}";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  // Cases on permissions, links and size use otherwise valid content, so that the property named
  // is what causes the refusal. The oversized file is valid JSON padded with spaces to one byte
  // over 131072.
  const Case cases[] = {
      {"group read permission", [&] { WriteFile(path_, valid, 0640); }},
      {"two hard links",
       [&] {
         WriteFile(path_, valid);
         ::link(path_.c_str(), (path_ + ".second").c_str());
       }},
      {"symbolic link",
       [&] {
         WriteFile(path_ + ".target", valid);
         ::symlink((path_ + ".target").c_str(), path_.c_str());
       }},
      {"131073 bytes", [&] { WriteFile(path_, valid + std::string(131073 - valid.size(), ' ')); }},
      {"version 2", [&] { WriteFile(path_, R"({"version":2,"services":{}})"); }},
      {"65 services", [&] { WriteFile(path_, many_services); }},
      {"null services", [&] { WriteFile(path_, R"({"version":1,"services":null})"); }},
      {"a record that is no object", [&] { WriteFile(path_, R"({"services":{"Wi-Fi":[]}})"); }},
      {"not JSON", [&] { WriteFile(path_, "{"); }},
      {"directory writable by the group",
       [&] {
         WriteFile(path_, valid);
         ::chmod(dir_.Path().c_str(), 0770);
       }},
  };
  for (const Case& c : cases) {
    // Undoes what the previous case left behind: the file or symbolic link, the second hard link
    // and the directory mode.
    SCOPED_TRACE(c.name);
    ::unlink(path_.c_str());
    ::unlink((path_ + ".second").c_str());
    ::chmod(dir_.Path().c_str(), 0700);
    c.make();
    auto journal = LoadBypassJournal(path_);
    ASSERT_FALSE(journal);
    EXPECT_EQ(journal.error(), kErrBypass);
    // The refusal shows as an absent result, which callers can tell from the empty map of a
    // missing journal.
    EXPECT_FALSE(editor_.Selections());
  }
  ::chmod(dir_.Path().c_str(), 0700);
  // Unknown fields are skipped, a null list reads as empty, and missing fields keep their
  // defaults, so the record equals a default one.
  WriteFile(path_, R"({"version":1,"unknown":true,"services":{"Wi-Fi":{"added":null,"x":1}}})");
  auto journal = LoadBypassJournal(path_);
  ASSERT_TRUE(journal) << journal.error().Text();
  EXPECT_EQ(*journal, (BypassJournal{{"Wi-Fi", {}}}));
}

TEST_F(EditorTest, NoListIsEditedThatTheJournalCouldNotRestore) {
  // 64 services fill the journal; a 65th would make it unreadable.
  BypassJournal full;
  for (int i = 0; i < 64; ++i) full["s" + std::to_string(i)] = {.installed = {"a"}};
  ASSERT_TRUE(SaveBypassJournal(path_, full));
  const std::string saved = Journal();
  // Wi-Fi would be the 65th service. Saving the pending record fails, and Apply returns before the
  // list is written.
  auto status = editor_.Apply(ctx_, "Wi-Fi", kSuffixDomains);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), kErrBypass);
  EXPECT_EQ(Journal(), saved);

  // Records that would pass 131072 bytes together.
  BypassJournal large;
  // Each 15-byte entry takes about 18 bytes in JSON with its quotes and comma, so 7 services with
  // 1000 entries come to some 126000 bytes, just under the limit.
  for (int i = 0; i < 7; ++i) {
    large["s" + std::to_string(i)] = {.original = List(500, std::string(15, 'x')),
                                      .installed = List(500, std::string(15, 'y'))};
  }
  ASSERT_TRUE(SaveBypassJournal(path_, large));
  // Joined, this list has 480 * 15 + 479 = 7679 bytes, within the 8000 allowed, so the list itself
  // is writable. Its record adds around 17000 bytes, which takes the journal past 131072.
  tools_.lists["Wi-Fi"] = List(480, std::string(15, 'z'));
  status = editor_.Apply(ctx_, "Wi-Fi", {"a.example"});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), kErrBypass);
  // The refused save left the earlier journal readable on disk.
  EXPECT_TRUE(LoadBypassJournal(path_));
  for (const std::string& line : tools_.log) EXPECT_EQ(line.find("-set"), line.npos);

  // The same limit met directly, without an Apply: a 65th service makes the save fail.
  full["s64"] = {};
  EXPECT_EQ(SaveBypassJournal(path_, full).error(), kErrBypass);
}

}  // namespace
}  // namespace tovik::macnetwork
