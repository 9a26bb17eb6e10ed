#include "cmd/tovik-setup/handover/handover.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>

#include "internal/base/test_files.h"
#include "test/controlfake/fake_control_server.h"

namespace tovik::setup {
namespace {

namespace fs = std::filesystem;
using controlfake::FakeControlServer;

constexpr const char* kNoReply = "旧版后台未完成网络清理，升级尚未更换文件，请稍后重试";
constexpr const char* kNotIdle =
    "旧版后台网络清理未完成，升级尚未更换文件，请在 Tovik 中停用规则保护后重试";
constexpr const char* kUnreachable = "无法连接旧版后台，升级尚未更换文件，请退出 Tovik 后重试";

std::string ErrorText(const base::Status& status) { return status ? "" : status.error().Text(); }

TEST(PrepareExistingCoreTest, RepliesDecideTheHandover) {
  struct Case {
    std::string name;
    std::string reply;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"idle", "{\"status\":{\"state\":\"disconnected\",\"desired\":false},\"x\":1}\n", ""},
      {"cleanup still running",
       R"({"status":{"state":"stopping"},"error":"Core cleanup is still running"})", kNotIdle},
      {"undo failed", R"({"status":{"state":"error"},"error":"正在完成网络清理，请稍后重试"})",
       kNotIdle},
      {"disconnected with an error", R"({"status":{"state":"disconnected"},"error":"x"})",
       kNotIdle},
      {"no status", R"({})", kNotIdle},
      {"not JSON", "disconnected\n", kNoReply},
      {"state not a string", R"({"status":{"state":1}})", kNoReply},
      {"closed without a reply", "", kNoReply},
      {"cut short", R"({"status":{"state":"disconn)", kNoReply},
      {"beyond 64 KiB", "{\"pad\":\"" + std::string(65536, 'x') + "\"}", kNoReply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeControlServer server(c.reply);
    EXPECT_EQ(ErrorText(PrepareExistingCore(server.SocketPath())), c.err);
    EXPECT_EQ(server.Requests(), std::vector<std::string>{R"({"action":"disable-protection"})"});
  }
}

TEST(PrepareExistingCoreTest, NoListenerMeansNoServiceToHandOverFrom) {
  base::testfs::TempDir dir("handover");
  const std::string path = dir.Path() + "/control.sock";
  EXPECT_EQ(ErrorText(PrepareExistingCore(path)), "");  // absent

  // A socket file left by a service that is gone: connection refused.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  EXPECT_EQ(ErrorText(PrepareExistingCore(path)), "");

  // A path that cannot be reached at all.
  EXPECT_EQ(ErrorText(PrepareExistingCore(path + "/control.sock")), kUnreachable);
}

TEST(PrepareExistingCoreTest, OnlyRootsServiceIsAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "listening as another user needs root";
  FakeControlServer server(R"({"status":{"state":"disconnected"}})",
                           FakeControlServer::Mode::kAnswer, {.listener_uid = 65534});
  EXPECT_EQ(ErrorText(PrepareExistingCore(server.SocketPath())), kUnreachable);
  EXPECT_TRUE(server.Requests().empty());
}

TEST(IdleCoreTest, ALimitEndsAServiceThatNeverAnswers) {
  FakeControlServer server("", FakeControlServer::Mode::kStall);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, server.SocketPath().data(), server.SocketPath().size());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(ErrorText(IdleCore(fd, std::chrono::milliseconds(1500))), kNoReply);
  ::close(fd);
}

TEST(WaitForCoreExitTest, GoneOnlyWhenTheSameProcessIsGone) {
  const auto self = ReadProcessRecord(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->uid, ::geteuid());
  EXPECT_FALSE(self->zombie);
  EXPECT_EQ(ReadProcessRecord(::getpid())->start_time, self->start_time);

  const auto soon = [] { return Clock::now() + std::chrono::milliseconds(300); };
  // The ID now names a process that started at another time: the old one is gone.
  EXPECT_EQ(ErrorText(WaitForCoreExit(soon(), ::getpid(), self->start_time + 1)), "");
  EXPECT_EQ(ErrorText(WaitForCoreExit(soon(), ::getpid(), self->start_time)),
            "旧版后台尚未退出，升级尚未更换文件，请稍后重试");

  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  const auto started = ReadProcessRecord(child);
  // Ended and not reaped: a zombie counts as gone.
  while (ReadProcessRecord(child) && !ReadProcessRecord(child)->zombie) {
  }
  EXPECT_EQ(ErrorText(WaitForCoreExit(soon(), child, started ? started->start_time : 0)), "");
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(ErrorText(WaitForCoreExit(soon(), child, 0)), "");  // no such process
}

class WriteIdlePreferenceTest : public ::testing::Test {
 protected:
  base::testfs::TempDir dir_{"preference"};
  const std::string path_ = dir_.Path() + "/managed-network.json.protection.json";
};

TEST_F(WriteIdlePreferenceTest, WritesOrReplacesOnlyRootsPrivateFile) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> existing;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"absent", [](const std::string&) {}, ""},
      {"private", [](const std::string& p) { base::testfs::WriteFile(p, "{\"enabled\":true}"); },
       ""},
      {"readable by others", [](const std::string& p) { base::testfs::WriteFile(p, "{}", 0644); },
       "invalid existing protection preference"},
      {"a second link",
       [](const std::string& p) {
         base::testfs::WriteFile(p, "{}");
         fs::create_hard_link(p, p + ".other");
       },
       "invalid existing protection preference"},
      {"a symbolic link",
       [](const std::string& p) {
         base::testfs::WriteFile(p + ".real", "{}");
         fs::create_symlink(p + ".real", p);
       },
       "invalid existing protection preference"},
      {"a directory", [](const std::string& p) { fs::create_directory(p); },
       "invalid existing protection preference"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.existing(path_);
    EXPECT_EQ(ErrorText(WriteIdlePreference(path_)), c.err);
    if (c.err.empty()) {
      EXPECT_EQ(base::testfs::ReadFile(path_), "{\"enabled\":false}\n");
      struct stat st{};
      ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    for (const auto& entry : fs::directory_iterator(dir_.Path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".tovik-upgrade-idle-"));
    }
    for (const auto& entry : fs::directory_iterator(dir_.Path())) fs::remove_all(entry.path());
  }
}

}  // namespace
}  // namespace tovik::setup
