// The control service as a program: the real binary in the stand-in environment with the test
// relay, driven through its control socket by a small client of the test's own.
#include "test/e2e/control_service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tovik::e2e {
namespace {

// Every case starts from flags and files that would do, spoils something, and expects exit status
// 1, the given message, no output on stdout and no socket left. Cases that break two checks at
// once pin down their order: with a uid of -1 and a relative socket path together, the message
// about the uid must win.
TEST_F(ControlService, RefusesToStartInTheOrderOfItsChecks) {
  const struct {
    std::string name;
    // An entry with a value sets the flag and one with nullopt takes it off the command line, so a
    // case lists just what differs from a normal start.
    Changes changes;
    // Runs after the case's files are written and before the program starts. It is nullptr where
    // the flags alone cause the refusal.
    std::function<void(const std::string& dir)> prepare;
    std::string message;
    // Last and with a default, so that only the case run without root has to set it.
    bool as_stranger = false;
  } cases[] = {
      {"not root", {}, nullptr, "background control requires root and -manage-system", true},
      {"no system management",
       {{"-manage-system", std::nullopt}, {"-rules", std::nullopt}},
       nullptr,
       "background control requires root and -manage-system"},
      {"recovery",
       {{"-recover-system", "true"}, {"-control-uid", "-1"}},
       nullptr,
       "background control cannot run -recover-system"},
      {"no rules",
       {{"-rules", std::nullopt}, {"-control-uid", "-1"}},
       nullptr,
       "background control requires -rules, -mapping-ledger and a token or device credential "
       "file"},
      {"no token",
       {{"-token-file", std::nullopt}},
       nullptr,
       "background control requires -rules, -mapping-ledger and a token or device credential "
       "file"},
      {"a negative uid",
       {{"-control-uid", "-1"}, {"-control-socket", "relative.sock"}},
       nullptr,
       "-control-uid must be nonnegative"},
      {"a relative socket",
       {{"-control-socket", "control.sock"}},
       nullptr,
       "-control-socket must be an absolute .sock path"},
      {"no .sock",
       {{"-control-socket", "/tmp/control"}},
       nullptr,
       "-control-socket must be an absolute .sock path"},
      {"an open socket directory",
       {{"-control-socket", "/tmp/control.sock"}},
       nullptr,
       "control socket directory must be root-owned and not group or world writable"},
      {"a token others read",
       {},
       [](const std::string& dir) { ::chmod((dir + "/token").c_str(), 0640); },
       "token file must be regular and accessible only to its owner"},
      {"a token of another user",
       {},
       [](const std::string& dir) { ::chown((dir + "/token").c_str(), 501, -1); },
       "token file must be owned by root"},
      {"a blank token",
       {},
       [](const std::string& dir) { testfs::WriteFile(dir + "/token", " \n"); },
       "token file is empty or too large"},
      {"a token of 4097 bytes",
       {},
       [](const std::string& dir) { testfs::WriteFile(dir + "/token", std::string(4097, 't')); },
       "token file is empty or too large"},
      {"a bad choice file",
       {{"-choice-file", "CHOICES"}},
       [](const std::string& dir) { testfs::WriteFile(dir + "/choices.json", "[]"); },
       "load accelerator choices: "},
      {"no rule file",
       {{"-rules", "/nonexistent/rules.json"}},
       nullptr,
       "rules: stat /nonexistent/rules.json: no such file or directory"},
      {"no ledger",
       {{"-mapping-ledger", "/nonexistent/ledger"}},
       nullptr,
       "mapping ledger: stat /nonexistent/ledger: no such file or directory"},
      {"a file at the socket path",
       {},
       [this](const std::string&) { testfs::WriteFile(socket_, "not a socket"); },
       "control path exists and is not a socket"},
  };
  for (const auto& c : cases) {
    // New files for each round keep one case's chmod, chown or overwritten token from deciding the
    // outcome of the next.
    auto files = ServiceFiles::Write();
    ASSERT_TRUE(files);
    // Calling an empty std::function throws, so the cases without a preparation are skipped here.
    if (c.prepare) c.prepare(files->dir);
    Changes changes = c.changes;
    // Each case has files of its own; a flag it sets or removes stays as it says.
    const std::map<std::string, std::string> own_files{{"-token-file", files->token},
                                                       {"-rules", files->rules},
                                                       {"-mapping-ledger", files->ledger}};
    // try_emplace adds a path only where the case has no entry for that flag. The nullopt of "no
    // token" therefore survives, while "a relative socket" gets all three paths.
    for (const auto& [flag, path] : own_files) changes.try_emplace(flag, path);
    // The table is built before the round's directory exists, so the path of the choice file can
    // only be filled in here.
    if (changes.contains("-choice-file")) changes["-choice-file"] = files->dir + "/choices.json";
    // A program that wrongly passed its checks would go on serving, so the run needs a limit.
    base::ProcessSpec spec{.timeout = 20s};
    spec.argv = Entering();
    if (c.as_stranger) {
      // The order of the words is the order of the steps: the environment is entered first, then
      // setpriv drops to uid and gid 4242 without supplementary groups, and only then is the
      // service executed.
      spec.argv.insert(spec.argv.end(),
                       {"setpriv", "--reuid=4242", "--regid=4242", "--clear-groups"});
    }
    spec.argv.push_back(kService);
    for (const std::string& flag : Flags(changes)) spec.argv.push_back(flag);
    auto ran = base::RunProcess(spec);
    ASSERT_TRUE(ran) << c.name;
    EXPECT_EQ(ran->exit_status, 1) << c.name << ": " << ran->err;
    EXPECT_TRUE(std::regex_search(ran->err, FatalLine(c.message))) << c.name << ": " << ran->err;
    EXPECT_EQ(ran->out, "") << c.name;
    struct stat st{};
    // A plain file may stay at the path, since the last case puts one there itself. What must not
    // be there is a socket, and lstat looks at the path itself without following a link.
    EXPECT_TRUE(::lstat(socket_.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) << c.name;
    ::unlink(socket_.c_str());
    files->Remove();
  }
}

// Follows one socket path through four stages: a first service creates it, a second is refused
// without disturbing the first, a killed service leaves it for the next to take over, and a
// SIGTERM removes it.
TEST_F(ControlService, OwnsOneSocketThatOutlivesAKillAndGoesWithATerm) {
  // Start returns the service's ready line, which names the socket and the uid it serves. Tests
  // that just need a running service check that the line isn't empty.
  ASSERT_EQ(Start(Flags()), fmt::format("CONTROL_READY socket={} uid={}", socket_, kControlUID))
      << Log();
  struct stat st{};
  ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, kControlUID);
  // Mode 0600 together with the owner checked above means that, besides root, only the control
  // user gets through the file permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(StateOf(Ask(socket_, R"({"action":"status"})")), "disconnected");
  EXPECT_TRUE(ready_lines_.empty()) << "no run without a preference";

  base::ProcessSpec second{.timeout = 20s};
  // The same flags give the second program the same socket path, which is how it comes upon the
  // first.
  second.argv = Entering();
  second.argv.push_back(kService);
  for (const std::string& flag : Flags()) second.argv.push_back(flag);
  auto refused = base::RunProcess(second);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->exit_status, 1);
  EXPECT_TRUE(std::regex_search(refused->err, FatalLine("another control service is running")))
      << refused->err;
  EXPECT_EQ(StateOf(Ask(socket_, R"({"action":"status"})")), "disconnected")
      << "the first one still answers";

  // SIGKILL gives the service no chance to remove its socket. Waiting for its end before the
  // restart keeps the next service from meeting one that still answers.
  service_->Signal(SIGKILL);
  service_->Wait();
  ASSERT_EQ(::lstat(socket_.c_str(), &st), 0) << "a killed service leaves its socket";
  // Nobody listens on the leftover socket now, so connecting to it is refused. The new service
  // must take that as a dead predecessor and put its own socket in place.
  ASSERT_FALSE(Start(Flags()).empty()) << Log();
  EXPECT_EQ(StateOf(Ask(socket_, R"({"action":"status"})")), "disconnected");

  EXPECT_EQ(Terminate(), 0) << Log();
  EXPECT_NE(::lstat(socket_.c_str(), &st), 0) << "the socket outlived the service";
  EXPECT_EQ(Preference(), "") << "nothing asked for protection";
}

TEST_F(ControlService, LeavesTheSocketOfABusyServiceAlone) {
  // A listener that never accepts, its queue full: connecting to it fails, but not as refused.
  base::UniqueFd busy(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{.sun_family = AF_UNIX};
  // copy writes no terminator. The initializer above zeroed the rest of the structure, and
  // stopping one byte short keeps a zero at the end even for the longest path.
  socket_.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(busy.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(busy.Get(), 0), 0);
  std::vector<base::UniqueFd> queued;
  // On Linux a backlog of 0 still lets one connection wait, so the first attempt fills the queue
  // and the later ones fail with EAGAIN. The sockets are nonblocking because such an attempt would
  // otherwise hang the test.
  for (int i = 0; i < 4; ++i) {
    queued.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    (void)::connect(queued.back().Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  base::ProcessSpec spec{.timeout = 20s};
  spec.argv = Entering();
  spec.argv.push_back(kService);
  for (const std::string& flag : Flags()) spec.argv.push_back(flag);
  auto refused = base::RunProcess(spec);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->exit_status, 1);
  EXPECT_TRUE(std::regex_search(refused->err, FatalLine("another control service is running")))
      << refused->err;
  struct stat st{};
  EXPECT_EQ(::lstat(socket_.c_str(), &st), 0) << "the busy service's socket was removed";
}

// Access is checked twice, by the mode of the socket file and by the uid of the connecting
// process. The test opens the first check wide to show that the second holds by itself.
TEST_F(ControlService, AnswersRootAndTheControlUserAtOnceAndNobodyElse) {
  ASSERT_FALSE(Start(Flags()).empty()) << Log();
  const auto asked = Clock::now();
  const std::string reply = Ask(socket_, R"({"action":"status"})");
  EXPECT_LT(Clock::now() - asked, 1s) << "the reply waits for no half-close";
  EXPECT_TRUE(reply.ends_with("}\n")) << reply;
  // Action names are matched with their case, so "Status" is an unknown action and still gets a
  // reply.
  EXPECT_NE(Ask(socket_, R"({"action":"Status"})").find(R"("error":"unknown action")"),
            std::string::npos);

  // An empty result from AskAs means that the connection failed, while an empty string means that
  // it was made and closed without a reply. The stranger below must get the latter.
  const auto own = AskAs(kControlUID, socket_, R"({"action":"status"})");
  ASSERT_TRUE(own) << "the control user could not connect";
  EXPECT_EQ(StateOf(*own), "disconnected") << *own;
  // The socket's owner may open it to everybody; the service still serves only the two.
  ASSERT_EQ(::chmod(socket_.c_str(), 0666), 0);
  // The stranger asks for connect and not for status, because a request served by mistake would
  // then leave a mark: a changed state and a preference file, both checked below.
  const auto stranger = AskAs(kStranger, socket_, R"({"action":"connect"})");
  ASSERT_TRUE(stranger) << "the stranger could not connect at all";
  EXPECT_EQ(*stranger, "");
  EXPECT_NE(Log().find(fmt::format("control connection refused: uid={}", kStranger)),
            std::string::npos)
      << Log();
  EXPECT_EQ(StateOf(Ask(socket_, R"({"action":"status"})")), "disconnected");
  EXPECT_EQ(Preference(), "") << "the stranger's connect did nothing";
}

// Walks through the states in order: starting, connected, protected, disconnected. A disconnect
// ends the session but leaves the system managed, and only disable-protection takes the system
// changes back.
TEST_F(ControlService, ConnectsDisconnectsAndDisablesProtection) {
  ASSERT_FALSE(Start(Flags()).empty()) << Log();
  const std::string connecting = Ask(socket_, R"({"action":"connect"})");
  EXPECT_EQ(StateOf(connecting), "starting") << connecting;
  // Read right after the reply with no waiting, so the preference has to be on disk before the
  // service answers, while the connection is still being set up.
  EXPECT_EQ(Preference(), "{\"enabled\":true}\n");
  const std::string connected = WaitForState("connected");
  const base::json::Value status = StatusOf(connected);
  ASSERT_EQ(StateOf(connected), "connected") << connected << Log();
  EXPECT_EQ(status.value("connection_phase", ""), "connected");
  EXPECT_FALSE(status.value("session", "").empty());
  EXPECT_TRUE(status.value("interface", "").starts_with("utun"));
  EXPECT_TRUE(service_->NextLine(5s).starts_with("READY interface=utun"));
  ExpectManaged(status.value("interface", ""));

  // The interface name from the earlier status is used again below, which shows that the same
  // tunnel stays in place without a session.
  const std::string protected_only = Ask(socket_, R"({"action":"disconnect"})");
  EXPECT_EQ(StateOf(protected_only), "protected") << protected_only;
  EXPECT_FALSE(StatusOf(protected_only).contains("session"));
  ExpectManaged(status.value("interface", ""));

  // The system is inspected right after this reply, so the service may answer only once the
  // changes are undone.
  const std::string disabled = Ask(socket_, R"({"action":"disable-protection"})");
  EXPECT_EQ(StateOf(disabled), "disconnected") << disabled;
  ExpectUnmanaged();
  EXPECT_EQ(disabled.find("error"), std::string::npos) << disabled;
  // The phase keeps its last value after protection is gone. A client must read the state, and not
  // this field, to learn whether there is a connection.
  EXPECT_EQ(StatusOf(disabled).value("connection_phase", ""), "connected");
  EXPECT_EQ(Preference(), "{\"enabled\":false}\n");
  struct stat st{};
  // The preference lies beside the system state file, under its name with a suffix, and is
  // readable by its owner alone.
  ASSERT_EQ(::stat((state_ + ".protection.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Terminate(), 0) << Log();
}

// A stored preference is enough to bring protection back at a start, without any request. It
// doesn't open a session: the state is "protected" and not "connected".
TEST_F(ControlService, ProtectsBeforeItIsReadyWhenThePreferenceSaysSo) {
  // No service has run yet in this test, so the directory and the preference are made by hand
  // before the start that is to read them.
  std::filesystem::create_directories(std::filesystem::path(state_).parent_path());
  ::chmod(std::filesystem::path(state_).parent_path().c_str(), 0700);
  testfs::WriteFile(state_ + ".protection.json", "{\"enabled\":true}\n");
  ASSERT_FALSE(Start(Flags()).empty()) << Log();
  // The service is ready once the system is protected; the run's own ready line may come after.
  const std::string reply = Ask(socket_, R"({"action":"status"})");
  EXPECT_EQ(StateOf(reply), "protected") << reply;
  // The default is true, so a reply without the field fails here just like one that says true.
  EXPECT_FALSE(StatusOf(reply).value("desired", true));
  ExpectManaged(StatusOf(reply).value("interface", ""));
  ASSERT_LE(ready_lines_.size(), 1u);
  // The two ready lines come in no fixed order. If the run's line came before the service's, Start
  // has already read it into ready_lines_; if not, it is the next one on the stream.
  const std::string run_ready = ready_lines_.empty() ? service_->NextLine(5s) : ready_lines_[0];
  EXPECT_TRUE(run_ready.starts_with("READY interface=utun")) << run_ready;
  EXPECT_EQ(Terminate(), 0) << Log();
  EXPECT_EQ(Preference(), "{\"enabled\":true}\n") << "the shutdown keeps the preference";
}

// Covers two uses of the journal: a start after a crash protects because of it, and a failed stop
// leaves it on disk so that a recovery can finish the work.
TEST_F(ControlService, ProtectsAfterACrashAndLogsAStopThatFailsAtShutdown) {
  std::filesystem::create_directories(std::filesystem::path(state_).parent_path());
  ::chmod(std::filesystem::path(state_).parent_path().c_str(), 0700);
  testfs::WriteFile(state_ + ".protection.json", "{\"enabled\":true}\n");
  ASSERT_FALSE(Start(Flags()).empty()) << Log();
  service_->Signal(SIGKILL);
  service_->Wait();
  ASSERT_TRUE(std::filesystem::exists(state_)) << "the kill left the journal";
  // A journal left behind outranks the missing preference.
  std::filesystem::remove(state_ + ".protection.json");
  ASSERT_FALSE(Start(Flags()).empty()) << Log();
  EXPECT_EQ(StateOf(Ask(socket_, R"({"action":"status"})")), "protected") << Log();

  // The fault picks calls by their first arguments, so it hits the flush of this anchor and leaves
  // other pfctl calls working.
  ASSERT_TRUE(env_->InjectFault({.tool = "pfctl",
                                 .args_prefix = {"-a", "com.apple/tovik_proxy_client", "-F"},
                                 .stderr_text = "pfctl: busy"}));
  // The failed stop shows up in the log and not in the exit status, which stays 0.
  EXPECT_EQ(Terminate(), 0) << Log();
  EXPECT_NE(Log().find("stop protection at shutdown: pfctl [-a com.apple/tovik_proxy_client -F "
                       "rules]: exit status 1: pfctl: busy\n"),
            std::string::npos)
      << Log();
  EXPECT_TRUE(std::filesystem::exists(state_)) << "the journal stays for a later recovery";

  ASSERT_TRUE(env_->ClearFaults());
  // With pfctl working again, a separate recovery run gets nothing but the path of the journal. It
  // has to clear the guard and then remove the journal.
  const base::ProcessResult recovered = Run({kService, "-recover-system", "-system-state", state_});
  EXPECT_EQ(recovered.exit_status, 0) << recovered.err;
  EXPECT_FALSE(std::filesystem::exists(state_));
  EXPECT_TRUE(ToolState().anchor_rules.empty());
}

// Changes the route and then the acceleration choice while the service runs. The two relays count
// their connections, which tells which route a session took.
TEST_F(RouteModeService, SwitchesRouteAndAccelerationOfTheRunningPath) {
  ASSERT_FALSE(Start(RouteFlags()).empty()) << Log();
  const std::string routes = Ask(socket_, R"({"action":"routes"})");
  EXPECT_NE(routes.find(fmt::format(R"("route_id":"{}","relay_address":"{}","ready":true}})",
                                    kRouteA, relay_a_->Addr())),
            std::string::npos)
      << routes;
  EXPECT_EQ(StatusOf(routes).value("route_name", ""), "Alpha");

  Ask(socket_, R"({"action":"connect"})");
  ASSERT_EQ(StateOf(WaitForState("connected")), "connected") << Log();
  EXPECT_EQ(Accepts(*relay_a_), 1);
  // Addresses that begin with 10.254.79. are the virtual ones handed out for accelerated names, so
  // this answer shows that bulk.test is accelerated before the choice changes.
  EXPECT_TRUE(Dig("bulk.test").starts_with("10.254.79.")) << Dig("bulk.test");

  const std::string selected =
      Ask(socket_, fmt::format(R"({{"action":"select-route","route_id":"{}"}})", kRouteB));
  // The reply already names the new route while the state is back to "starting", so the old
  // session isn't reported as one on route B.
  EXPECT_EQ(StateOf(selected), "starting") << selected;
  EXPECT_EQ(StatusOf(selected).value("node", ""), kRouteB);
  EXPECT_EQ(StatusOf(selected).value("route_name", ""), "Beta");
  const std::string moved = WaitForState("connected");
  ASSERT_EQ(StateOf(moved), "connected") << moved << Log();
  EXPECT_EQ(Accepts(*relay_b_), 1) << "the next session went to route B's relay";
  EXPECT_EQ(testfs::ReadFile(files_.dir + "/selected-route"), kRouteB + "\n");

  // Counted after the switch of routes, so that a later rise can come only from the changed
  // choice.
  const int loads = GuardLoads();
  const std::string disabled =
      Ask(socket_, R"({"action":"set-acceleration","item_id":"bulk-item","enabled":false})");
  EXPECT_NE(disabled.find(R"("acceleration":[{"id":"bulk-item",)"), std::string::npos) << disabled;
  EXPECT_NE(disabled.find(R"("selected":false})"), std::string::npos) << disabled;
  EXPECT_FALSE(Dig("bulk.test").starts_with("10.254.79.")) << "the running path follows the choice";
  EXPECT_GT(GuardLoads(), loads) << "the managed network took the new policy";
  // An id that belongs to no item gives an error in the reply. The service carries on and still
  // ends with status 0.
  const std::string unknown =
      Ask(socket_, R"({"action":"set-accelerations","item_ids":["nothing"],"enabled":true})");
  EXPECT_NE(unknown.find(R"("error":"加速地址保存失败，请稍后重试")"), std::string::npos)
      << unknown;
  EXPECT_EQ(Terminate(), 0) << Log();
}

}  // namespace
}  // namespace tovik::e2e
