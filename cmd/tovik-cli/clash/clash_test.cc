// The three Clash commands of the built tool, run as an unprivileged desktop user (through setpriv,
// a user ID of each test's own, so that one test's Clash copy is never another's) with a HOME of
// its own, on settings files written by PyYAML, by ruamel.yaml and by hand in the application's own
// style. The tool and the scanner are copied side by side, as installed.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "internal/base/process.h"
#include "internal/base/test_files.h"
#include "test/controlfake/fake_control_server.h"

namespace tovik::cli {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRunning = "请先从 Clash 菜单完全退出，再重试\n";
constexpr std::string_view kUnsafe = "Clash 配置文件权限或格式不受支持，请使用官方教程配置\n";
constexpr std::string_view kChanged =
    "Clash 绕过配置已被修改，已保留现有设置，请使用官方教程配置\n";
constexpr std::string_view kRoot = "请以当前桌面用户操作，不要使用 sudo\n";

// Three selected domain items, one switched off and a range: three names to bypass.
constexpr std::string_view kReply =
    R"({"status":{"state":"connected"},"acceleration":[)"
    R"({"id":"a","name":"A","type":"DOMAIN-SUFFIX","value":"a.example","enabled":true,"selected":true},)"
    R"({"id":"b","name":"B","type":"DOMAIN","value":"b.example","enabled":true,"selected":true},)"
    R"({"id":"c","name":"C","type":"DOMAIN","value":"c.example","enabled":true,"selected":false},)"
    R"({"id":"d","name":"D","type":"IP-CIDR","value":"203.0.113.0/24","enabled":true,"selected":true}]})"
    "\n";

// In the application's own style, as it saves the file.
constexpr std::string_view kByHand =
    "app_log_level: info\n"
    "language: zh\n"
    "theme_mode: system\n"
    "traffic_graph: true\n"
    "enable_auto_launch: false\n"
    "enable_silent_start: false\n"
    "enable_system_proxy: true\n"
    "enable_proxy_guard: false\n"
    "proxy_guard_duration: 30\n"
    "system_proxy_bypass: localhost,127.0.0.1,*.corp.example\n"
    "use_default_bypass: true\n"
    "proxy_auto_config: false\n"
    "pac_file_content: |\n"
    "  function FindProxyForURL(url, host) {\n"
    "    return \"PROXY 127.0.0.1:%mixed-port%; SOCKS5 127.0.0.1:%mixed-port%; DIRECT;\";\n"
    "  }\n"
    "enable_tun_mode: false\n"
    "verge_mixed_port: 7897\n"
    "hotkeys: []\n";

// Writes the settings the way a Python library does: `make` is a Python expression of the file's
// text, with `yaml` (PyYAML) and `ruamel` at hand.
std::string Generated(std::string_view make) {
  auto run = base::RunProcess({.argv = {"/usr/bin/python3", "-c",
                                        fmt::format("import io, sys, yaml\n"
                                                    "from ruamel.yaml import YAML\n"
                                                    "def ruamel(text):\n"
                                                    "    r = YAML()\n"
                                                    "    r.preserve_quotes = True\n"
                                                    "    data = r.load(text)\n"
                                                    "    data['window_is_maximized'] = False\n"
                                                    "    out = io.StringIO()\n"
                                                    "    r.dump(data, out)\n"
                                                    "    return out.getvalue()\n"
                                                    "sys.stdout.write({})\n",
                                                    make)}});
  if (!run || !run->Success()) std::abort();
  return run->out;
}

const std::string kPyYaml = Generated(
    "yaml.safe_dump({'app_log_level': 'warn', 'theme_mode': 'dark', 'enable_system_proxy': True,"
    " 'system_proxy_bypass': 'localhost,<local>', 'use_default_bypass': False,"
    " 'proxy_auto_config': False, 'enable_tun_mode': None, 'verge_mixed_port': 7897,"
    " 'hotkeys': ['a,b', 'c'], 'proxy_layout_column': 6, 'note': 'yes'},"
    " sort_keys=False, allow_unicode=True, width=4096)");

const std::string kRuamel = Generated(
    "ruamel('# written by the app\\n'"
    " 'theme_mode: \"dark\"  # quoted\\n'"
    " 'system_proxy_bypass: \\'localhost, 10.0.0.0/8\\'  # single-line list\\n'"
    " 'use_default_bypass: true\\n'"
    " 'nested:\\n'"
    " '  system_proxy_bypass: not this one\\n'"
    " '  list: [1, 2]\\n')");

// A PyYAML dump with default width wraps a list with blanks over several lines.
const std::string kWrapped = Generated(
    "yaml.safe_dump({'system_proxy_bypass': ', '.join('host%d.example' % i for i in range(12)),"
    " 'use_default_bypass': True}, sort_keys=False)");

class ClashCommandsTest : public ::testing::Test {
 protected:
  explicit ClashCommandsTest(uid_t uid = 61003) : uid_(uid) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the tool as another user";
    ::chmod(home_.Path().c_str(), 0755);
    fs::create_directories(settings_dir_);
    for (fs::path p = settings_dir_; p != fs::path(home_.Path()).parent_path();
         p = p.parent_path()) {
      ASSERT_EQ(::chown(p.c_str(), uid_, uid_), 0);
    }
    ::chmod(server_.Directory().c_str(), 0755);
    ::chmod(server_.SocketPath().c_str(), 0777);
    fs::create_directory(bin_);
    for (const char* program : {"cmd/tovik-cli/tovik-cli", "cmd/tovik-appscan/tovik-appscan"}) {
      const fs::path built = fs::path(TOVIK_BINARY_DIR) / program;
      fs::copy_file(built, bin_ / built.filename());
    }
    ::chmod(bin_.c_str(), 0755);
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  void WriteSettings(std::string_view bytes, mode_t mode = 0644) const {
    base::testfs::WriteFile(settings_, bytes, mode);
    ASSERT_EQ(::chown(settings_.c_str(), uid_, uid_), 0);
  }

  // stdout, stderr and the exit status of one command.
  struct Ran {
    std::string out, err;
    int status = -1;
  };
  Ran Cli(std::string_view command, bool as_desktop_user = true) const {
    std::vector<std::string> argv;
    if (as_desktop_user) {
      const std::string id = std::to_string(uid_);
      argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
    }
    argv.push_back((bin_ / "tovik-cli").string());
    argv.push_back("-user-view");
    argv.emplace_back(command);
    auto run = base::RunProcess(
        {.argv = argv,
         .timeout = std::chrono::seconds(30),
         .env = std::vector<std::string>{"HOME=" + home_.Path(),
                                         "TOVIK_PROXY_CONTROL_SOCKET=" + server_.SocketPath()}});
    if (!run) return {.err = run.error().Text()};
    return {run->out, run->err, run->exit_status};
  }

  // Every file of the settings directory with its bytes and mode, the editors' lock aside.
  std::map<std::string, std::pair<std::string, int>> Files() const {
    std::map<std::string, std::pair<std::string, int>> files;
    for (const auto& entry : fs::directory_iterator(settings_dir_)) {
      if (entry.path().string().ends_with(".lock")) continue;
      struct stat st{};
      ::lstat(entry.path().c_str(), &st);
      files[entry.path().filename()] = {base::testfs::ReadFile(entry.path()),
                                        static_cast<int>(st.st_mode & 07777)};
    }
    return files;
  }

  // Starts a copy of sleep as the desktop user's Clash Verge Rev.
  void StartClash() {
    const fs::path macos = fs::path(home_.Path()) / "Clash Verge.app/Contents/MacOS";
    fs::create_directories(macos);
    fs::copy_file("/usr/bin/sleep", macos / "clash-verge");
    base::testfs::WriteFile(
        (macos.parent_path() / "Info.plist").string(),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleIdentifier</key><string>io.github.clash-verge-rev.clash-verge-rev</string>"
        "</dict></plist>\n",
        0644);
    for (fs::path p = macos; p != fs::path(home_.Path()); p = p.parent_path()) {
      ::chmod(p.c_str(), 0755);
    }
    ::chmod((macos / "clash-verge").c_str(), 0755);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string exe = (macos / "clash-verge").string();
      const std::string id = std::to_string(uid_);
      const std::string reuid = "--reuid=" + id, regid = "--regid=" + id;
      ::execl("/usr/bin/setpriv", "setpriv", reuid.c_str(), regid.c_str(), "--clear-groups", "--",
              exe.c_str(), "60", nullptr);
      ::_exit(127);
    }
    started_.push_back(pid);
    // Once setpriv has made way for the copy, the scanner can see it.
    const std::string exe_link = fmt::format("/proc/{}/exe", pid);
    for (int i = 0; i < 500 && !fs::read_symlink(exe_link).string().ends_with("clash-verge"); ++i) {
      ::usleep(10000);
    }
  }

  const uid_t uid_;
  base::testfs::TempDir home_{"clash-home"};
  const fs::path settings_dir_ = fs::path(home_.Path()) / "Library/Application Support" /
                                 "io.github.clash-verge-rev.clash-verge-rev";
  const std::string settings_ = (settings_dir_ / "verge.yaml").string();
  const fs::path bin_ = fs::path(home_.Path()) / "bin";
  controlfake::FakeControlServer server_{std::string(kReply)};
  std::vector<pid_t> started_;
};

// The lines of `after` that are not lines of `before`, and the number of lines dropped.
std::pair<std::vector<std::string>, int> ChangedLines(const std::string& before,
                                                      const std::string& after) {
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      out.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  };
  const auto old_lines = lines(before);
  const auto new_lines = lines(after);
  std::vector<std::string> added;
  for (const std::string& line : new_lines) {
    if (std::ranges::find(old_lines, line) == old_lines.end()) added.push_back(line);
  }
  return {added, static_cast<int>(old_lines.size() + added.size() - new_lines.size())};
}

// PyYAML reads both files alike but for the two managed keys, which hold the new list and false.
std::string PyYamlDifference(const std::string& before, const std::string& after) {
  auto run = base::RunProcess(
      {.argv = {"/usr/bin/python3", "-c",
                "import sys, yaml\n"
                "a = yaml.safe_load(sys.argv[1]); b = yaml.safe_load(sys.argv[2])\n"
                "new = b.pop('system_proxy_bypass'); off = b.pop('use_default_bypass')\n"
                "a.pop('system_proxy_bypass', None); a.pop('use_default_bypass', None)\n"
                "print(a == b, off, new.endswith('*.a.example,a.example,b.example'))\n",
                before, after}});
  return run && run->Success() ? run->out : "python failed";
}

TEST_F(ClashCommandsTest, ApplyCheckRestoreOnEachKindOfFile) {
  auto line = [](std::string_view state, int domains, int added, bool backup, bool restart) {
    return fmt::format(R"({{"state":"{}","domain_count":{},"added_count":{},"backup_available":{},)"
                       R"("restart_required":{}}})"
                       "\n",
                       state, domains, added, backup, restart);
  };
  const std::string written = line("written", 3, 3, true, true);
  const std::string unchanged = line("unchanged", 3, 3, true, true);
  const std::string saved = line("saved", 3, 3, true, false);
  const std::string restored = line("restored", 0, 0, false, true);
  for (const auto& [name, original] : std::vector<std::pair<std::string, std::string>>{
           {"by hand", std::string(kByHand)}, {"PyYAML", kPyYaml}, {"ruamel.yaml", kRuamel}}) {
    SCOPED_TRACE(name);
    WriteSettings(original);
    Ran r = Cli("clash-bypass");
    EXPECT_EQ(r.out + r.err, written);
    const std::string after = base::testfs::ReadFile(settings_);
    const auto [added, dropped] = ChangedLines(original, after);
    // Only the two managed lines change (the switch may be off already).
    ASSERT_FALSE(added.empty());
    for (const std::string& line : added) {
      EXPECT_TRUE(line.starts_with("system_proxy_bypass: \"") ||
                  line == "use_default_bypass: false")
          << line;
    }
    EXPECT_EQ(dropped, static_cast<int>(added.size()));
    EXPECT_EQ(PyYamlDifference(original, after), "True False True\n");
    EXPECT_EQ(Files().at("verge.yaml.tovik-bypass-backup.json").second, 0600);

    r = Cli("clash-bypass");
    EXPECT_EQ(r.out + r.err, unchanged);
    r = Cli("clash-bypass-check");
    EXPECT_EQ(r.out + r.err, saved);
    r = Cli("clash-bypass-restore");
    EXPECT_EQ(r.out + r.err, restored);
    EXPECT_EQ(base::testfs::ReadFile(settings_), original);
    EXPECT_FALSE(fs::exists(settings_ + ".tovik-bypass-backup.json"));
  }
}

class ClashRefusalsTest : public ClashCommandsTest {
 protected:
  ClashRefusalsTest() : ClashCommandsTest(61004) {}
};

TEST_F(ClashRefusalsTest, RefusalsLeaveEveryFileAsItWas) {
  auto edited_after_apply = [this] {
    WriteSettings(kByHand);
    ASSERT_EQ(Cli("clash-bypass").status, 0);
    std::string edited = base::testfs::ReadFile(settings_);
    edited.replace(edited.find(",b.example"), 10, "");
    WriteSettings(edited);
  };
  const struct {
    std::string_view name;
    std::function<void()> setup;
    std::string_view command;
    std::string_view want;
    bool as_desktop_user = true;
  } cases[] = {
      {"edited after apply", edited_after_apply, "clash-bypass", kChanged},
      {"edited after apply, restore", edited_after_apply, "clash-bypass-restore", kChanged},
      {"a wrapped list", [this] { WriteSettings(kWrapped); }, "clash-bypass", kUnsafe},
      {"yes as a boolean", [this] { WriteSettings("theme_mode: dark\nuse_default_bypass: yes\n"); },
       "clash-bypass", kUnsafe},
      {"mode 0664", [this] { WriteSettings(kByHand, 0664); }, "clash-bypass", kUnsafe},
      {"run as root", [this] { WriteSettings(kByHand); }, "clash-bypass", kRoot, false},
      {"restore run as root", edited_after_apply, "clash-bypass-restore", kRoot, false},
      // Last: the copy runs on until the test ends.
      {"Clash still running",
       [this] {
         WriteSettings(kByHand);
         StartClash();
       },
       "clash-bypass", kRunning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(settings_dir_);
    fs::create_directories(settings_dir_);
    ASSERT_EQ(::chown(settings_dir_.c_str(), uid_, uid_), 0);
    c.setup();
    const auto before = Files();
    const Ran r = Cli(c.command, c.as_desktop_user);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.want);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Files(), before);
  }
  // The check never asks whether Clash runs.
  WriteSettings(kByHand);
  EXPECT_EQ(Cli("clash-bypass-check").out,
            R"({"state":"unmanaged","domain_count":0,"added_count":0,"backup_available":false,)"
            R"("restart_required":false})"
            "\n");
}

}  // namespace
}  // namespace tovik::cli
