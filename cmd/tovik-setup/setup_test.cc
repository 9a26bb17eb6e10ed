// Runs the built tovik-setup as root in a sandbox: a private mount namespace whose /usr, /etc and
// /var are overlays, /run and the root (with /Library) tmpfs, and stand-ins for launchctl and
// plutil. The installer's real paths are used; nothing reaches the machine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/test_files.h"
#include "test/controlfake/fake_control_server.h"
#include "test/standins/env.h"

namespace tovik::setup {
namespace {

namespace fs = std::filesystem;
using base::testfs::ReadFile;
using base::testfs::TempDir;
using base::testfs::WriteFile;

// The installer and the ledger tool are the real built programs; the service itself is replaced by
// the shell script below.
const std::string kSetup = std::string(TOVIK_BINARY_DIR) + "/cmd/tovik-setup/tovik-setup";
const std::string kAddrbook = std::string(TOVIK_BINARY_DIR) + "/cmd/tovik-addrbook/tovik-addrbook";

// The paths are spelled out here instead of being taken from install.h, so a path changed there
// shows up as a failed expectation.
constexpr const char* kProgramDir = "/usr/local/libexec/tovik-proxy";
constexpr const char* kConfigDir = "/Library/Application Support/Tovik Proxy";
constexpr const char* kJobFile = "/Library/LaunchDaemons/local.tovik.proxy.core.plist";
constexpr const char* kJobName = "system/local.tovik.proxy.core";
constexpr const char* kPreference = "/var/db/tovik_proxy/managed-network.json.protection.json";
constexpr const char* kJournal = "/var/db/tovik_proxy/managed-network.json";
constexpr const char* kSocket = "/var/run/tovik-proxy/control.sock";
constexpr const char* kRouteId = "0123456789abcdef0123456789abcdef";
// Plays the owner who is not root in the ownership cases.
constexpr uid_t kNobody = 65534;

// Names under example.com and b.test itself are proxied, while direct.test is not. That is why the
// seeds "a.example.com,b.test" are accepted and "b.test,direct.test" are refused.
constexpr const char* kRules = R"({"schema_version":1,"version":3,"rules":[
  {"id":"b","type":"DOMAIN","value":"b.test","action":"PROXY"},
  {"id":"d","type":"DOMAIN","value":"direct.test","action":"DIRECT"},
  {"id":"s","type":"DOMAIN-SUFFIX","value":"example.com","action":"PROXY"}],"final":"DIRECT"})";

// The staged service: it records every call beside itself; with a journal it answers as many times
// as the file "busy" says that another service holds the state, then removes the journal, unless
// the file "fail" holds a final error.
constexpr const char* kStagedCore = R"(#!/bin/sh
here=$(dirname "$0")
echo "$*" >> "$here/core-calls"
if [ -s "$here/fail" ]; then cat "$here/fail" >&2; exit 1; fi
busy=$(cat "$here/busy" 2>/dev/null || echo 0)
if [ "$busy" -gt 0 ]; then
  echo $((busy - 1)) > "$here/busy"
  echo "managed network: another Client owns the system state" >&2
  exit 1
fi
rm -f /var/db/tovik_proxy/managed-network.json
)";

// An old service that answers this counts as idle, and the handover goes on to stop it.
constexpr const char* kIdleReply = R"({"status":{"state":"disconnected"}})"
                                   "\n";
// The reply of an old service that has not finished cleaning up; the installer must then give up
// with kNotIdle.
constexpr const char* kCleanupRunningReply =
    R"({"status":{"state":"stopping"},"error":"Core cleanup is still running"})"
    "\n";

// Says that the old service's network cleanup is not finished, that no file has been replaced, and
// that rule protection should be turned off in Tovik before trying again.
constexpr const char* kNotIdle =
    "旧版后台网络清理未完成，升级尚未更换文件，请在 Tovik 中停用规则保护后重试";
// Says that the old service cannot be reached, that no file has been replaced, and that Tovik
// should be quit before trying again.
constexpr const char* kUnreachable = "无法连接旧版后台，升级尚未更换文件，请退出 Tovik 后重试";

// The defaults describe a path that does not exist, so a test can ask for `exists` without
// handling an error.
struct PathState {
  bool exists = false;
  bool directory = false;
  bool regular = false;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  nlink_t links = 0;
};

PathState Inspect(const std::string& path) {
  struct stat st{};
  // lstat reports a symbolic link as itself, neither directory nor regular file, so a link in
  // place of an installed file fails the layout check.
  if (::lstat(path.c_str(), &st) != 0) return {};
  // The mask keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the
  // file type, so the mode compares directly with values such as 0755.
  return {true,      S_ISDIR(st.st_mode), S_ISREG(st.st_mode), st.st_uid,
          st.st_gid, st.st_mode & 07777,  st.st_nlink};
}

std::string ConfigPath(const std::string& name) { return std::string(kConfigDir) + "/" + name; }

// A complete managed-route manifest that the cases then spoil. File names are relative to the
// manifest's directory, and the "&" in the URL makes the job file depend on correct escaping.
nlohmann::json ManagedManifest() {
  return {{"ca", "relay-ca.pem"},
          {"rules", "rules.json"},
          {"seed_domain", "a.example.com,b.test"},
          {"dns_upstream", "1.1.1.1:53"},
          {"control_api", "https://api.example.test/v1?a=1&b=2"},
          {"route_id", kRouteId},
          {"control_api_ca", "control-api-ca.pem"}};
}

// Gives each test a sandbox of its own with a valid set of inputs and a valid stage, so a test
// states only what it changes. Inputs, stage and temporary directory are ordinary directories that
// both sides can see; the installed paths have to be looked at from inside the namespace.
class SetupSandboxTest : public ::testing::Test {
 protected:
  template <class F>
  auto Inside(F f) {
    // A callback without a result is wrapped to return 0, so that InNamespace is handed a function
    // with a value in both branches.
    if constexpr (std::is_void_v<decltype(f())>) {
      env_->InNamespace([&] {
        f();
        return 0;
      });
    } else {
      return env_->InNamespace(f);
    }
  }

  void SetUp() override {
    // Where the sandbox cannot be set up, the test is skipped instead of failing, and nothing
    // below runs.
    if (auto why = standins::UnavailableReason()) GTEST_SKIP() << *why;
    auto created = standins::Environment::Create({.root_directories = {"/Library"}});
    ASSERT_TRUE(created) << created.error().Text();
    env_ = std::move(*created);
    // /Library starts empty in the sandbox and no step of Install makes this directory, yet the
    // job file's temporary copy is created in it.
    Inside([] { fs::create_directories("/Library/LaunchDaemons"); });
    WriteFile(inputs_ + "/rules.json", kRules);
    WriteFile(inputs_ + "/relay-ca.pem", "relay roots\n");
    WriteFile(inputs_ + "/control-api-ca.pem", "control roots\n");
    WriteFile(inputs_ + "/token.txt", "token\n");
    WriteManifest(ManagedManifest());
    // The mode is given because the trial run and the installation both execute this copy.
    WriteFile(stage_ + "/tovik-addrbook", ReadFile(kAddrbook), 0755);
    WriteFile(stage_ + "/tovik-core", kStagedCore, 0755);
  }

  void WriteManifest(const nlohmann::json& manifest) { WriteFile(manifest_, manifest.dump()); }

  // TMPDIR names a directory of the test's own, so that what the run leaves there can be seen.
  base::ProcessResult RunSetup(std::vector<std::string> args) {
    args.insert(args.begin(), kSetup);
    // The installer gets just these two variables. The limit of 120 seconds is longer than the 90
    // seconds for which recovery may retry, so a run that gives up by itself is still seen to its
    // end.
    auto result = env_->Run({.argv = args,
                             .env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                                             "TMPDIR=" + tmp_dir_.Path()},
                             .timeout = std::chrono::seconds(120)});
    EXPECT_TRUE(result) << result.error().Text();
    // A run that could not be started has already been reported above; the empty result lets the
    // caller's own checks go on without reading a missing value.
    return result.value_or(base::ProcessResult{});
  }
  // The UID is text, so that values the installer must refuse, such as "-1", can be passed
  // unchanged.
  std::vector<std::string> Preflight(const std::string& uid = "501") const {
    return {"-manifest", manifest_, "-stage", stage_, "-uid", uid, "-preflight"};
  }
  base::ProcessResult Install() {
    return RunSetup({"-manifest", manifest_, "-stage", stage_, "-uid", "501"});
  }
  void ExpectInstalled(const base::ProcessResult& result) {
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // The whole of standard output is compared, and standard error must be empty, so a stray
    // warning fails the test too.
    EXPECT_EQ(result.out, "PASS: Mac background service installed for UID 501\n");
    EXPECT_EQ(result.err, "");
  }
  void ExpectRefused(const base::ProcessResult& result, const std::string& text) {
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    // Compares the complete message, which makes the wording of each refusal part of what the
    // tests hold fixed.
    EXPECT_EQ(result.err, "Mac installation failed: " + text + "\n");
  }

  std::string ReadInside(const std::string& path) {
    // Read outside the namespace, the same path would name the machine's own file and not the one
    // the installer wrote.
    return Inside([&] { return ReadFile(path); });
  }
  PathState InspectInside(const std::string& path) {
    return Inside([&] { return Inspect(path); });
  }

  // The fake old service on the real socket path, made inside so that it listens there.
  void StartOldService(const std::string& reply, std::optional<uid_t> listener_uid = {}) {
    Inside([&] {
      // The directory has to exist before the socket can be bound in it. The installer later
      // checks this same directory for write access by group and others.
      fs::create_directories("/var/run/tovik-proxy");
      old_service_.emplace(reply, controlfake::FakeControlServer::Mode::kAnswer,
                           controlfake::FakeControlServer::Options{.socket_path = kSocket,
                                                                   .listener_uid = listener_uid});
    });
  }
  // A process that the job runs, as launchd would report it; root's unless `uid` is given.
  standins::Child StartJobProcess(std::optional<uid_t> uid = {}) {
    // A process that does nothing and does not end by itself, so its end can only come from a
    // signal.
    std::vector<std::string> argv = {"/usr/bin/sleep", "infinity"};
    if (uid) {
      const std::string id = std::to_string(*uid);
      // setpriv replaces itself with sleep, so the PID taken below belongs to the process that
      // runs under the other UID.
      argv.insert(argv.begin(),
                  {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
    }
    auto child = env_->Spawn({.argv = argv});
    EXPECT_TRUE(child) << child.error().Text();
    const pid_t pid = child->Pid();
    EXPECT_TRUE(env_->UpdateState([&](standins::State& state) {
      state.launchd_jobs.push_back({.name = kJobName, .plist = kJobFile, .pid = pid});
    }));
    return std::move(*child);
  }
  std::vector<standins::LaunchdJob> Jobs() {
    auto state = env_->ReadState();
    EXPECT_TRUE(state) << state.error().Text();
    return state ? state->launchd_jobs : std::vector<standins::LaunchdJob>{};
  }
  // Keeps the order of the calls and drops the tool's name, so a sequence such as print, bootout,
  // bootstrap can be compared as a whole.
  std::vector<std::vector<std::string>> ToolCalls(const std::string& tool) {
    std::vector<std::vector<std::string>> calls;
    for (const auto& call : env_->Calls().value_or(std::vector<standins::CallRecord>{})) {
      if (call.tool == tool) calls.push_back(call.args);
    }
    return calls;
  }

  std::unique_ptr<standins::Environment> env_;
  TempDir inputs_dir_{"setup-inputs"};
  TempDir stage_dir_{"setup-stage"};
  TempDir tmp_dir_{"setup-tmp"};
  // Members are initialised in the order they are declared, so the three paths must stay below the
  // directories they are taken from, and manifest_ below inputs_.
  const std::string inputs_ = inputs_dir_.Path();
  const std::string stage_ = stage_dir_.Path();
  const std::string manifest_ = inputs_ + "/manifest.json";
  // Declared last and therefore destroyed first, while the sandbox in which its socket was made
  // still exists.
  std::optional<controlfake::FakeControlServer> old_service_;
};

TEST_F(SetupSandboxTest, PreflightPassesAndChangesNothing) {
  // The highest UID accepted, which covers the upper edge of the range; 60001 is refused in the
  // next test.
  auto result = RunSetup(Preflight("60000"));
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "PASS: Mac installation inputs validated\n");
  EXPECT_FALSE(InspectInside(kProgramDir).exists);
  EXPECT_FALSE(InspectInside(kConfigDir).exists);
  // A preflight must not even ask launchd about the job, because the handover belongs to the
  // installation.
  EXPECT_TRUE(ToolCalls("launchctl").empty());
  EXPECT_TRUE(fs::is_empty(tmp_dir_.Path()));  // the trial ledger's directory is gone
}

// The checks in the order that decides which message wins: each case also breaks what later
// checks look at.
TEST_F(SetupSandboxTest, CommandLineAndInputRefusalsInTheirOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Edits a fresh copy of the valid manifest; an empty function leaves it valid.
    std::function<void(nlohmann::json&)> manifest;
    int status;
    std::string err;
  };
  const std::string failed = "Mac installation failed: ";
  const std::vector<Case> cases = {
      {"undefined flag",
       {"-verbose", "-uid", "0"},
       {},
       2,
       "flag provided but not defined: -verbose\n"},
      {"no stage",
       {"-manifest", manifest_, "-uid", "0"},
       {},
       2,
       "-manifest and -stage are required\n"},
      {"uid 0", Preflight("0"), [](nlohmann::json& m) { m["comment"] = "x"; }, 1,
       failed + "invalid control UID\n"},
      {"uid 60001", Preflight("60001"), {}, 1, failed + "invalid control UID\n"},
      {"uid below 0", Preflight("-1"), {}, 1, failed + "invalid control UID\n"},
      {"unknown key", Preflight(),
       [](nlohmann::json& m) {
         // Two faults at once: the empty upstream would be refused as well, but the unknown key is
         // found while decoding and so is reported first.
         m["comment"] = "x";
         m["dns_upstream"] = "";
       },
       1, failed + "json: unknown field \"comment\"\n"},
      {"value not a string", Preflight(), [](nlohmann::json& m) { m["ca"] = 1; }, 1,
       failed + "json: cannot unmarshal number into field ca of type string\n"},
      {"common key empty", Preflight(),
       [](nlohmann::json& m) {
         // The added relay also conflicts with the managed route, yet the keys common to both
         // modes are checked before the mode.
         m["dns_upstream"] = "";
         m["relay"] = "relay.test:443";
       },
       1, failed + "CA, rules, seed domain and DNS upstream are required\n"},
      {"managed and static keys", Preflight(),
       [](nlohmann::json& m) {
         // The relay mixes the two modes. The missing rules file shows that the mode is judged
         // before any source file is looked at.
         m["relay"] = "relay.test:443";
         m["rules"] = "absent.json";
       },
       1, failed + "invalid managed-route configuration\n"},
      {"route id alone", Preflight(),
       [](nlohmann::json& m) {
         // With the API address gone, the route ID alone still makes this a managed route, which
         // is then incomplete.
         m.erase("control_api");
         m.erase("control_api_ca");
       },
       1, failed + "invalid managed-route configuration\n"},
      {"static with system roots", Preflight(),
       [](nlohmann::json& m) {
         // Each static key is filled in, so the system roots are what makes this configuration
         // incomplete; the absent rules file again proves that files come later.
         m = {{"ca", "system"},
              {"rules", "absent.json"},
              {"seed_domain", "b.test"},
              {"dns_upstream", "1.1.1.1:53"},
              {"relay", "relay.test:443"},
              {"server_name", "relay.test"},
              {"node_id", "n1"},
              {"device_id", "d1"},
              {"token_file", "token.txt"}};
       },
       1, failed + "incomplete static-route configuration\n"},
      {"source missing",
       {"-manifest", manifest_, "-stage", stage_ + "/absent", "-uid", "501", "-preflight"},
       [](nlohmann::json& m) { m["rules"] = "absent.json"; },
       1,
       failed + "lstat " + inputs_ + "/absent.json: no such file or directory\n"},
      {"staged program missing",
       {"-manifest", manifest_, "-stage", stage_ + "/absent", "-uid", "501", "-preflight"},
       {},
       1,
       failed + "lstat " + stage_ + "/absent/tovik-core: no such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json manifest = ManagedManifest();
    if (c.manifest) c.manifest(manifest);
    WriteManifest(manifest);
    const auto result = RunSetup(c.args);
    EXPECT_EQ(result.exit_status, c.status);
    // Only the beginning is compared, which leaves open what may follow the message, for instance
    // after a flag error.
    EXPECT_TRUE(result.err.starts_with(c.err)) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

// The manifest and every file it names are taken only as regular files, never through a link.
TEST_F(SetupSandboxTest, PathRefusals) {
  const std::string manifest_link = inputs_ + "/link.json";
  // The links lead to valid files, so following them would succeed and the refusal can come only
  // from the link itself.
  fs::create_symlink(manifest_, manifest_link);
  fs::create_symlink(inputs_ + "/relay-ca.pem", inputs_ + "/ca-link.pem");
  fs::create_directory(inputs_ + "/roots-dir");
  nlohmann::json linked_source = ManagedManifest();
  linked_source["ca"] = "ca-link.pem";
  nlohmann::json directory_source = ManagedManifest();
  directory_source["control_api_ca"] = "roots-dir";
  struct Case {
    std::string name;
    nlohmann::json manifest;
    std::string manifest_path;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"manifest through a link", ManagedManifest(), manifest_link,
       "not a regular file: " + manifest_link},
      {"source through a link", linked_source, manifest_,
       "not a regular file: " + inputs_ + "/ca-link.pem"},
      {"source a directory", directory_source, manifest_,
       "not a regular file: " + inputs_ + "/roots-dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written to the real manifest path in all three cases; the first one then reaches it through
    // the link.
    WriteManifest(c.manifest);
    ExpectRefused(
        RunSetup({"-manifest", c.manifest_path, "-stage", stage_, "-uid", "501", "-preflight"}),
        c.err);
  }

  // The last manifest written names a directory and would be refused first, so a valid one is
  // restored before the staged program is removed.
  WriteManifest(ManagedManifest());
  fs::remove(stage_ + "/tovik-core");
  ExpectRefused(RunSetup(Preflight()),
                "lstat " + stage_ + "/tovik-core: no such file or directory");
}

TEST_F(SetupSandboxTest, TrialOfTheLedgerToolRefusesAnUnproxiedSeed) {
  nlohmann::json manifest = ManagedManifest();
  // b.test is proxied by the rules but direct.test is sent direct, so one bad entry is enough to
  // refuse the whole list.
  manifest["seed_domain"] = "b.test,direct.test";
  WriteManifest(manifest);
  // A real installation and not a preflight, so that the absent program directory below shows the
  // trial to come before the first change.
  auto result = Install();
  EXPECT_EQ(result.exit_status, 1);
  const std::string prefix =
      "Mac installation failed: " + stage_ + "/tovik-addrbook: exit status 1: ";
  EXPECT_TRUE(result.err.starts_with(prefix)) << result.err;
  EXPECT_NE(result.err.find(" invalid seed: "), std::string::npos) << result.err;
  EXPECT_FALSE(InspectInside(kProgramDir).exists);
}

// Someone who may write the stage directory or a staged program would choose what root runs.
TEST_F(SetupSandboxTest, StageThatOthersCouldChangeIsRefused) {
  struct Case {
    std::string name;
    // Makes exactly one thing wrong with the stage; the loop undoes it afterwards, because the
    // cases share one stage.
    std::function<void()> spoil;
    std::string stage;
    std::string err;
  };
  const std::string link = inputs_ + "/stage-link";
  const std::vector<Case> cases = {
      {"stage writable by group", [&] { ::chmod(stage_.c_str(), 0770); }, stage_,
       "unsafe stage directory: " + stage_},
      {"stage reached through a symbolic link", [&] { fs::create_symlink(stage_, link); }, link,
       "unsafe stage directory: " + link},
      {"program writable by others", [&] { ::chmod((stage_ + "/tovik-addrbook").c_str(), 0757); },
       stage_, "unsafe staged program: " + stage_ + "/tovik-addrbook"},
      {"program of another user",
       [&] { ASSERT_EQ(::chown((stage_ + "/tovik-core").c_str(), kNobody, kNobody), 0); }, stage_,
       "unsafe staged program: " + stage_ + "/tovik-core"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    ExpectRefused(
        RunSetup({"-manifest", manifest_, "-stage", c.stage, "-uid", "501", "-preflight"}), c.err);
    ::chmod(stage_.c_str(), 0700);
    ::chmod((stage_ + "/tovik-addrbook").c_str(), 0755);
    // Ownership goes back to root after each case, or the next one would be refused for the wrong
    // program.
    ASSERT_EQ(::chown((stage_ + "/tovik-core").c_str(), 0, 0), 0);
  }
}

TEST_F(SetupSandboxTest, FirstInstallLaysOutEveryPathAndLoadsTheJob) {
  ExpectInstalled(Install());

  struct Expected {
    std::string path;
    bool directory;
    mode_t mode;
  };
  // The directories, the files copied from the inputs, and those the installer produces itself:
  // the ledger, the protection preference and the job file.
  const std::vector<Expected> layout = {
      {kProgramDir, true, 0755},
      {std::string(kProgramDir) + "/tovik-core", false, 0755},
      {std::string(kProgramDir) + "/tovik-addrbook", false, 0755},
      {kConfigDir, true, 0700},
      {ConfigPath("relay-ca.pem"), false, 0600},
      {ConfigPath("rules.json"), false, 0600},
      {ConfigPath("control-api-ca.pem"), false, 0600},
      {ConfigPath("virtual-ip-ledger"), false, 0600},
      {"/var/db/tovik_proxy", true, 0700},
      {kPreference, false, 0600},
      {"/var/run/tovik-proxy", true, 0711},
      {kJobFile, false, 0644},
  };
  for (const Expected& e : layout) {
    SCOPED_TRACE(e.path);
    const PathState state = InspectInside(e.path);
    // A directory must be expected as one, and anything else must be a regular file where a file
    // is expected; a missing path or a link fails both ways.
    EXPECT_TRUE(state.directory ? e.directory : state.regular && !e.directory);
    EXPECT_EQ(state.uid, 0u);
    // The group is compared for files alone, since EnsureRootDir checks a directory's owner but
    // neither sets nor checks its group.
    if (!e.directory) {
      EXPECT_EQ(state.gid, 0u);
    }
    EXPECT_EQ(state.mode, e.mode);
  }
  // A managed route has no token_file source, so InstallFiles skips that entry.
  EXPECT_FALSE(InspectInside(ConfigPath("client-token.txt")).exists);
  EXPECT_EQ(ReadInside(std::string(kProgramDir) + "/tovik-core"), kStagedCore);
  EXPECT_EQ(ReadInside(ConfigPath("rules.json")), kRules);
  // The service has to start with protection off, whatever was chosen before.
  EXPECT_EQ(ReadInside(kPreference), "{\"enabled\":false}\n");
  EXPECT_TRUE(
      ReadInside(ConfigPath("virtual-ip-ledger")).starts_with("TOVIK_VIRTUAL_IP_LEDGER_V1\n"));
  // No temporary file is left beside any target.
  for (const char* dir :
       {kProgramDir, kConfigDir, "/var/db/tovik_proxy", "/Library/LaunchDaemons"}) {
    Inside([&] {
      for (const auto& entry : fs::directory_iterator(dir)) {
        // The prefix covers both kinds of temporary name, ".tovik-install-" and ".tovik-launchd-".
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tovik-")) << entry.path();
      }
    });
  }

  // The job as plistlib reads it.
  auto parsed = env_->Run({.argv = {"/usr/bin/python3", "-c",
                                    "import json,plistlib,sys;"
                                    "print(json.dumps(plistlib.load(open(sys.argv[1],'rb'))))",
                                    kJobFile}});
  ASSERT_TRUE(parsed && parsed->exit_status == 0) << (parsed ? parsed->err : "");
  const nlohmann::json job = nlohmann::json::parse(parsed->out);
  // The values as the service receives them: the URL holds a plain "&" again, and the directory
  // with a space in its name stays within one argument.
  const std::vector<std::string> arguments = {
      "/usr/local/libexec/tovik-proxy/tovik-core",
      "-manage-system",
      "-control-socket",
      kSocket,
      "-control-uid",
      "501",
      "-rules",
      ConfigPath("rules.json"),
      "-mapping-ledger",
      ConfigPath("virtual-ip-ledger"),
      "-dns-upstream",
      "1.1.1.1:53",
      "-ca",
      ConfigPath("relay-ca.pem"),
      "-control-api",
      "https://api.example.test/v1?a=1&b=2",
      "-route-id",
      kRouteId,
      "-route-selection-file",
      ConfigPath("selected-route-id"),
      "-device-credential-file",
      ConfigPath("device-credential.json"),
      "-choice-file",
      ConfigPath("acceleration-choices.json"),
  };
  EXPECT_EQ(job, nlohmann::json({{"Label", "local.tovik.proxy.core"},
                                 {"ProgramArguments", arguments},
                                 {"RunAtLoad", true},
                                 {"KeepAlive", true},
                                 {"StandardOutPath", "/var/log/tovik-proxy-core.log"},
                                 {"StandardErrorPath", "/var/log/tovik-proxy-core.log"},
                                 {"EnvironmentVariables",
                                  {{"TOVIK_CONTROL_API_CA", ConfigPath("control-api-ca.pem")}}}}));

  const auto plutil = ToolCalls("plutil");
  ASSERT_EQ(plutil.size(), 1u);
  EXPECT_EQ(plutil[0][0], "-lint");
  // The linted path is the temporary one beside the job file, which shows that the check came
  // before the move.
  EXPECT_TRUE(plutil[0][1].starts_with("/Library/LaunchDaemons/.tovik-launchd-")) << plutil[0][1];
  // On a first installation the query finds no job, so there is no bootout between print and
  // bootstrap.
  EXPECT_EQ(ToolCalls("launchctl"), (std::vector<std::vector<std::string>>{
                                        {"print", kJobName}, {"bootstrap", "system", kJobFile}}));
  ASSERT_EQ(Jobs().size(), 1u);
  EXPECT_EQ(Jobs()[0].name, kJobName);
}

TEST_F(SetupSandboxTest, RepeatInstallKeepsTheLedgerByteForByte) {
  ExpectInstalled(Install());
  const std::string ledger = ReadInside(ConfigPath("virtual-ip-ledger"));
  nlohmann::json manifest = ManagedManifest();
  // Both names fall under example.com and pass the trial run, so the second installation succeeds;
  // the unchanged ledger proves that new seeds do not reach an existing one.
  manifest["seed_domain"] = "z.example.com,a.example.com";
  WriteManifest(manifest);
  ExpectInstalled(Install());
  EXPECT_EQ(ReadInside(ConfigPath("virtual-ip-ledger")), ledger);
  // The job loaded by the first run, with no process, is booted out and loaded again.
  EXPECT_EQ(ToolCalls("launchctl"),
            (std::vector<std::vector<std::string>>{{"print", kJobName},
                                                   {"bootstrap", "system", kJobFile},
                                                   {"print", kJobName},
                                                   {"bootout", kJobName},
                                                   {"bootstrap", "system", kJobFile}}));
}

// An existing ledger is the service's only when root owns it and it has no other name.
TEST_F(SetupSandboxTest, ExistingLedgerOfAnotherOwnerOrWithTwoNamesIsRefused) {
  struct Case {
    std::string name;
    std::function<void(const std::string& ledger)> spoil;
  };
  const std::vector<Case> cases = {
      {"owned by another user",
       [](const std::string& ledger) { ASSERT_EQ(::chown(ledger.c_str(), kNobody, 0), 0); }},
      {"a second link",
       [](const std::string& ledger) { fs::create_hard_link(ledger, ledger + ".other"); }},
      {"a symbolic link",
       [](const std::string& ledger) {
         fs::rename(ledger, ledger + ".real");
         fs::create_symlink(ledger + ".real", ledger);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a good installation, so the ledger being spoiled is one the installer made and
    // would otherwise keep.
    ExpectInstalled(Install());
    const std::string ledger = ConfigPath("virtual-ip-ledger");
    Inside([&] { c.spoil(ledger); });
    ExpectRefused(Install(), "invalid existing virtual IP ledger");
    // The ledger is examined after the old job has been stopped and before the new one is loaded,
    // so this refusal leaves no job behind.
    EXPECT_EQ(Jobs().size(), 0u);  // booted out, not loaded again
    // Removes the spoiled ledger with its extra names, so that the next case can install cleanly
    // again.
    Inside([&] { fs::remove_all(kConfigDir); });
  }
}

TEST_F(SetupSandboxTest, HandoverFromAnIdlingOldService) {
  ExpectInstalled(Install());
  // Set to true so that the false read at the end must have been written by the second
  // installation.
  Inside([] { base::testfs::WriteFile(kPreference, "{\"enabled\":true}\n"); });
  // The first installation left a job without a process; it is dropped so that the one with a live
  // PID is the sole entry under this name.
  ASSERT_TRUE(env_->UpdateState([](standins::State& state) { state.launchd_jobs.clear(); }));
  StartOldService(kIdleReply);
  standins::Child old_process = StartJobProcess();
  ASSERT_TRUE(env_->ClearCalls());

  ExpectInstalled(Install());
  // Exactly one request is expected: the old service is asked to turn protection off before
  // launchd is told to stop it.
  EXPECT_EQ(old_service_->Requests(),
            std::vector<std::string>{R"({"action":"disable-protection"})"});
  EXPECT_EQ(ToolCalls("launchctl"),
            (std::vector<std::vector<std::string>>{
                {"print", kJobName}, {"bootout", kJobName}, {"bootstrap", "system", kJobFile}}));
  // Ended by the bootout; the installer counted the unreaped process as gone.
  auto ended = old_process.Wait(std::chrono::seconds(5));
  ASSERT_TRUE(ended) << ended.error().Text();
  // The signal tells that the process was ended from outside through the bootout and did not
  // finish on its own.
  EXPECT_EQ(ended->term_signal, SIGTERM);
  EXPECT_EQ(ReadInside(kPreference), "{\"enabled\":false}\n");
  ASSERT_EQ(Jobs().size(), 1u);
  EXPECT_EQ(Jobs()[0].pid, 0);
}

// Whatever stops the handover leaves the installed programs, files and job as they were.
TEST_F(SetupSandboxTest, HandoverRefusalsReplaceNothing) {
  struct Case {
    std::string name;
    std::string reply;
    std::optional<uid_t> listener_uid;
    std::optional<uid_t> job_uid;
    std::string err;
    // The calls expected up to the refusal. An empty list means that the old service's socket
    // settled it before launchd was asked anything.
    std::vector<std::vector<std::string>> launchctl;
    std::optional<standins::Fault> fault;
  };
  // The cases move forward through the handover: the reply, the owner of the socket, the owner of
  // the job's process, and finally the stop itself.
  const std::vector<Case> cases = {
      {"cleanup still running", kCleanupRunningReply, {}, {}, kNotIdle, {}},
      {"a socket that is not root's", kIdleReply, kNobody, {}, kUnreachable, {}},
      {"a job process that is not root's",
       kIdleReply,
       {},
       kNobody,
       "invalid existing Core process owner",
       {{"print", kJobName}}},
      {"the bootout fails",
       kIdleReply,
       {},
       {},
       "旧版后台未能停止，请稍后重试：Boot-out failed: 5: Input/output error",
       {{"print", kJobName}, {"bootout", kJobName}},
       standins::Fault{.tool = "launchctl",
                       .args_prefix = {"bootout"},
                       .exit_status = 5,
                       .stderr_text = "Boot-out failed: 5: Input/output error\n"}},
  };
  ExpectInstalled(Install());
  const std::string installed_core = std::string(kProgramDir) + "/tovik-core";
  // The added line makes the staged program differ from the installed one, so a copy made too
  // early would be noticed.
  WriteFile(stage_ + "/tovik-core", std::string(kStagedCore) + "# newer\n", 0755);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous fake must let go of its socket, and the leftover path must be removed, before a
    // new one can listen at the same place.
    old_service_.reset();
    Inside([] { fs::remove(kSocket); });
    ASSERT_TRUE(env_->UpdateState([](standins::State& state) { state.launchd_jobs.clear(); }));
    StartOldService(c.reply, c.listener_uid);
    standins::Child old_process = StartJobProcess(c.job_uid);
    // An injected fault would otherwise stay in force for the cases after it.
    ASSERT_TRUE(env_->ClearFaults());
    if (c.fault) {
      ASSERT_TRUE(env_->InjectFault(*c.fault));
    }
    ASSERT_TRUE(env_->ClearCalls());

    ExpectRefused(Install(), c.err);
    EXPECT_EQ(ReadInside(installed_core), kStagedCore);
    EXPECT_EQ(ToolCalls("launchctl"), c.launchctl);
    EXPECT_EQ(Jobs().size(), 1u);
    // A wait of zero asks without blocking; no result means that the old process has not ended.
    EXPECT_FALSE(old_process.Wait(std::chrono::milliseconds(0)));  // still running
  }
}

TEST_F(SetupSandboxTest, RecoveryIsRetriedOnlyWhileAnotherServiceOwnsTheState) {
  struct Case {
    std::string name;
    int busy;
    std::string fail;
    std::string err;  // empty: installed
    int runs;
  };
  const std::vector<Case> cases = {
      {"state owned twice, then free", 2, "", "", 3},
      {"final error", 0, "managed network: previous interface utun7 still exists\n",
       "managed network cleanup failed: " + stage_ +
           "/tovik-core: exit status 1: managed network: previous interface utun7 still exists",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inside([] {
      // In the first case nothing is installed yet, so the state directory must be made before the
      // journal, whose presence is what triggers recovery.
      fs::create_directories("/var/db/tovik_proxy");
      base::testfs::WriteFile(kJournal, "{}");
    });
    WriteFile(stage_ + "/busy", std::to_string(c.busy));
    // An empty file counts as no final error, because the script tests for a size above zero.
    WriteFile(stage_ + "/fail", c.fail);
    // The script appends to its record, so the calls of the previous case are removed; in the
    // first case there is no file, which is no error.
    fs::remove(stage_ + "/core-calls");
    const auto result = Install();
    if (c.err.empty()) {
      ExpectInstalled(result);
      EXPECT_FALSE(InspectInside(kJournal).exists);
    } else {
      ExpectRefused(result, c.err);
    }
    std::string expected_calls;
    // The script records a call before it decides on its answer, so refused runs count as well.
    for (int i = 0; i < c.runs; ++i) expected_calls += "-recover-system\n";
    EXPECT_EQ(ReadFile(stage_ + "/core-calls"), expected_calls);
  }
}

TEST_F(SetupSandboxTest, WritableControlSocketDirectoryStopsBeforeAnyCopy) {
  Inside([] {
    // The directory exists before the installer runs, so its own mkdir with mode 0711 does not
    // take place and the loose mode is what it finds.
    fs::create_directories("/var/run/tovik-proxy");
    ::chmod("/var/run/tovik-proxy", 0777);
  });
  ExpectRefused(Install(),
                "control socket directory is group or world writable: /var/run/tovik-proxy");
  // The program directory may exist by now, since it is made in the first step, so the test looks
  // for a copied program instead.
  EXPECT_FALSE(InspectInside(std::string(kProgramDir) + "/tovik-core").exists);
  // The refusal comes before the chmod, so the mode is still the one set above.
  EXPECT_EQ(InspectInside("/var/run/tovik-proxy").mode, 0777u);
}

}  // namespace
}  // namespace tovik::setup
