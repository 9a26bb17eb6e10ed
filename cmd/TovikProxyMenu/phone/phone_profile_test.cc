/*
 * Tests the content check, the private file writer and the downloader, the last against a local
 * ProfileServer. Completions come only from the event loop, so the download tests spin it with
 * QTest::qWaitFor. They hold results in a nested optional: the outer one is empty until the
 * completion runs, the inner one is empty when the download gave no profile.
 */
#include "cmd/TovikProxyMenu/phone/phone_profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "cmd/TovikProxyMenu/phone/profile_server_testing.h"

namespace tovik::menu {
namespace {

using namespace std::chrono_literals;
using testing::Leftovers;
using testing::Mode;
using testing::ProfileOfSize;
using testing::ProfileServer;
using testing::ReadAll;

// The byte 0xff cannot occur in UTF-8, so that row fails although both markers are there.
TEST(PhoneProfileTest, ContentCheck) {
  const struct {
    const char* name;
    std::string body;
    bool accepted;
  } cases[] = {
      {"both markers", "[Proxy]\na\n[Rule]\nb\n", true},
      {"markers inside a line", "x[Rule]y[Proxy]z", true},
      {"only the proxy section", "[Proxy]\na\n", false},
      {"only the rule section", "[Rule]\nb\n", false},
      {"markers in another case", "[proxy]\n[rule]\n", false},
      {"invalid UTF-8", "[Proxy]\n[Rule]\n\xff", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPhoneProfile(c.body), c.accepted) << c.name;
}

TEST(PhoneProfileTest, WritesPrivatelyInOneStep) {
  QTemporaryDir directory;
  const std::string dir = directory.path().toStdString();
  const std::string destination = dir + "/phone.conf";
  // The temporary stream closes at the end of the statement, so the old text is on disk before the
  // replacement. The 0644 set next shows that the new file does not inherit the old mode.
  std::ofstream(destination) << "old";
  ::chmod(destination.c_str(), 0644);
  ASSERT_TRUE(WritePrivatePhoneProfile("new profile", destination));
  EXPECT_EQ(ReadAll(destination), "new profile");
  EXPECT_EQ(Mode(destination), 0600u);

  // A link swapped in at the destination is replaced, and what it pointed at stays untouched.
  const std::string elsewhere = dir + "/elsewhere";
  std::ofstream(elsewhere) << "keep";
  const std::string linked = dir + "/linked.conf";
  ASSERT_EQ(::symlink(elsewhere.c_str(), linked.c_str()), 0);
  ASSERT_TRUE(WritePrivatePhoneProfile("through no link", linked));
  EXPECT_FALSE(std::filesystem::is_symlink(linked));
  EXPECT_EQ(ReadAll(linked), "through no link");
  EXPECT_EQ(ReadAll(elsewhere), "keep");

  // Two destinations that must fail: one whose parent directory does not exist, and one that is
  // itself a directory, which a file cannot be renamed over. The Leftovers check comes last so
  // that it covers these failures as well as the successes.
  EXPECT_FALSE(WritePrivatePhoneProfile("x", dir + "/missing/phone.conf"));
  const std::string occupied = dir + "/a-directory";
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(occupied + "/inside")));
  EXPECT_FALSE(WritePrivatePhoneProfile("x", occupied));
  EXPECT_TRUE(Leftovers(directory.path()).empty());
}

class PhoneProfileDownloadTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a server.
  void SetUp() override { ASSERT_TRUE(server_.Ready()); }

  std::optional<std::string> Download(const std::string& path, ProfileConfiguration config) {
    // Declared before the download, so it is destroyed after it. If the wait below gives up, the
    // download's destructor disconnects before the captured reference goes stale.
    std::optional<std::optional<std::string>> outcome;
    PhoneProfileDownload download(QUrl(QString::fromStdString(server_.Url(path))), config,
                                  [&](std::optional<std::string> p) { outcome = std::move(p); });
    // Longer than the default limit of 20 seconds, so a stalled download ends by itself first and
    // is reported as an empty result.
    EXPECT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 30'000)) << path;
    // A completion that never came also returns nothing here; only the failed expectation above
    // tells it from a refusal.
    return outcome.value_or(std::nullopt);
  }
  std::optional<std::string> Download(const std::string& path) {
    return Download(path, {.trusted_roots = server_.Roots()});
  }

  ProfileServer server_;
};

TEST_F(PhoneProfileDownloadTest, AcceptsOnlyAStrictAnswer) {
  // The two sizes on either side of the limit: 65,536 bytes must pass and 65,537 must not.
  const std::string exact = ProfileOfSize(kProfileLimit);
  const std::string over = ProfileOfSize(kProfileLimit + 1);
  server_.Answer("/announced", ProfileServer::Ok(exact));
  server_.Answer("/unannounced", ProfileServer::Ok(exact, false));
  server_.Answer("/over-unannounced", ProfileServer::Ok(over, false));
  // The body is one byte shorter than announced and would fit the limit, so the announced length
  // alone has to cause the refusal.
  server_.Answer("/over-announced", "HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n\r\n" + exact);
  // The target is a path that succeeds, so following the redirect would yield a profile and fail
  // the test.
  server_.Answer("/redirect", "HTTP/1.1 302 Found\r\nLocation: " + server_.Url("/announced") +
                                  "\r\nContent-Length: 0\r\n\r\n");
  // The body is a valid profile of 8 + 7 + 1 = 16 bytes, leaving the status 201 as the only ground
  // for refusal.
  server_.Answer("/created",
                 "HTTP/1.1 201 Created\r\nContent-Length: 16\r\n\r\n[Proxy]\n[Rule]\n\n");
  server_.Answer("/one-section", ProfileServer::Ok("[Proxy]\nonly\n"));
  const struct {
    const char* path;
    std::optional<std::string> profile;
  } cases[] = {
      {"/announced", exact},
      {"/unannounced", exact},
      {"/over-unannounced", std::nullopt},
      {"/over-announced", std::nullopt},
      {"/redirect", std::nullopt},
      {"/created", std::nullopt},
      {"/one-section", std::nullopt},
      {"/missing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Download(c.path), c.profile) << c.path;
}

TEST_F(PhoneProfileDownloadTest, TrustsOnlyTheGivenRoots) {
  server_.Answer("/profile", ProfileServer::Ok(ProfileOfSize(100)));
  // An empty configuration leaves the root list empty, so the default TLS settings apply. The next
  // line fetches the same path with the server's roots, which shows that the roots make the
  // difference.
  EXPECT_EQ(Download("/profile", {}), std::nullopt) << "the system's roots do not reach it";
  EXPECT_TRUE(Download("/profile").has_value());
}

TEST_F(PhoneProfileDownloadTest, CancelledAndSilentDownloadsGiveNothing) {
  // A server that accepts the connection and never answers.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  const QUrl url(QStringLiteral("https://127.0.0.1:%1/profile").arg(silent.serverPort()));
  std::optional<std::optional<std::string>> timed_out;
  PhoneProfileDownload slow(url, {.trusted_roots = server_.Roots(), .time_limit = 300ms},
                            [&](std::optional<std::string> p) { timed_out = std::move(p); });
  std::optional<std::optional<std::string>> cancelled;
  // Keeps the default limit of 20 seconds while the wait below lasts 10, so a result in time must
  // come from Cancel and not from a timeout.
  PhoneProfileDownload cancel(url, {.trusted_roots = server_.Roots()},
                              [&](std::optional<std::string> p) { cancelled = std::move(p); });
  // The completion is only queued by this call; cancelled stays empty until the event loop runs
  // below.
  cancel.Cancel();
  // Both must be set before the outer optionals are dereferenced, hence the assertion.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return timed_out.has_value() && cancelled.has_value(); }, 10'000));
  EXPECT_EQ(*timed_out, std::nullopt);
  EXPECT_EQ(*cancelled, std::nullopt);
}

}  // namespace
}  // namespace tovik::menu
