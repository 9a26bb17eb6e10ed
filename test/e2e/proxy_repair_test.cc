// The proxy repair actions of the control service's program, driven through its control socket
// in the namespace of the stand-in networksetup and scutil: the selected names go into the primary
// service's bypass list and out again, and the two refusals the user is told about.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/test_files.h"
#include "internal/controlclient/test_server.h"
#include "test/e2e/control_service.h"
#include "test/e2e/proxy_path.h"
#include "test/e2e/standins_service.h"
#include "test/standins/proxy_fixture.h"

namespace tovik::e2e {
namespace {

using List = std::vector<std::string>;

// SetUp creates this directory and kStateDir inside the namespace before the program starts. The
// paths are fixed, so Reply and Inside can use them without asking the program where anything
// went.
constexpr char kSocketDir[] = "/run/tovik-proxy";
constexpr char kSocket[] = "/run/tovik-proxy/control.sock";
constexpr char kStateDir[] = "/var/db/tovik_proxy";
constexpr char kSystemState[] = "/var/db/tovik_proxy/managed-network.json";
// The journal path is kSystemState with ".proxy-bypass.json" appended, so a change to one constant
// has to be made in the other.
constexpr char kBypassJournal[] = "/var/db/tovik_proxy/managed-network.json.proxy-bypass.json";
constexpr char kOut[] = "/run/service.out";
constexpr char kErr[] = "/run/service.err";

// One DOMAIN-SUFFIX item that the choice file leaves selected, one DOMAIN item it disables.
constexpr char kCatalog[] =
    R"({"version":3,"items":[)"
    R"({"id":"example","name":"Example","type":"DOMAIN-SUFFIX","value":"example.com","enabled":true},)"
    R"({"id":"other","name":"Other","type":"DOMAIN","value":"other.example","enabled":true}]})";
// The choice is made by item id, not by value: "other" switches off other.example, which is why
// that name appears in no expected list below.
constexpr char kChoices[] = R"({"disabled":["other"]})";

// Compared byte for byte with the file, so key order and the lack of spaces count. The single
// selected suffix example.com yields two entries, "*.example.com" and "example.com"; "installed"
// is the original list followed by those two.
constexpr char kAppliedJournal[] =
    R"({"version":1,"services":{"Wi-Fi":{"original":["*.local"],)"
    R"("installed":["*.local","*.example.com","example.com"],)"
    R"("added":["*.example.com","example.com"],)"
    R"("domains":["*.example.com","example.com"],"pending":false}}})";

// A test seeds the network model first, then calls Start, then sends actions with Reply and looks
// at three results: the reply, the model and the journal.
class ProxyRepairService : public StandinsService {
 protected:
  void SetUp() override {
    StandinsService::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that method, so it has to be
    // checked here before env_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Built inside the namespace so that its listening socket belongs there, where the program
    // will connect.
    control_ = env_->InNamespace([] {
      return std::make_unique<controlclient::testing::Server>(
          [](const controlclient::testing::Request& request) -> controlclient::testing::Response {
            if (request.Path() == "/v1/client/acceleration-catalog") return {.body = kCatalog};
            return {.status = 404, .body = R"({"error":"not found"})"};
          });
    });
    base::testfs::WriteFile(files_.dir + "/control-ca.pem", control_->CaPem());
    base::testfs::WriteFile(files_.dir + "/credential.json",
                            fmt::format(R"({{"device_id":"{}","device_token":"{}"}})",
                                        std::string(32, 'e'), std::string(64, 'd')));
    base::testfs::WriteFile(files_.dir + "/choices.json", kChoices);
    for (const char* dir : {kSocketDir, kStateDir}) {
      // Aborts SetUp on failure; without these directories the socket and the journal would have
      // no place to go.
      ASSERT_EQ(Run({"/bin/mkdir", "-p", "-m", "0755", dir}).exit_status, 0);
    }
  }
  void TearDown() override {
    // The program is let go before the base class takes down the namespace and files it runs on.
    service_.reset();
    StandinsService::TearDown();
  }

  // Starts the control service and waits for its ready line.
  void Start() {
    // With exec the shell is replaced by the program, so service_ stands for the program itself
    // and not for a shell around it.
    std::string line = "exec";
    for (const std::string& arg : std::vector<std::string>{
             kService,
             "-control-socket=" + std::string(kSocket),
             fmt::format("-control-uid={}", kControlUID),
             "-manage-system=true",
             "-system-state=" + std::string(kSystemState),
             "-rules=" + files_.rules,
             "-mapping-ledger=" + files_.ledger,
             "-control-api=" + control_->Url(),
             "-route-id=" + kRouteA,
             "-route-selection-file=" + files_.dir + "/selected-route",
             "-device-credential-file=" + files_.dir + "/credential.json",
             "-choice-file=" + files_.dir + "/choices.json",
         }) {
      // Single quotes keep the shell from splitting or expanding an argument; no argument may
      // contain a single quote itself.
      line += " '" + arg + "'";
    }
    line += fmt::format(" >{} 2>{}", kOut, kErr);
    auto child = env_->Spawn({.argv = {"/bin/sh", "-c", line},
                              .env = List{"PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                          "TOVIK_CONTROL_API_CA=" + files_.dir + "/control-ca.pem"},
                              .timeout = std::chrono::seconds(120)});
    ASSERT_TRUE(child) << child.error().Text();
    service_ = std::make_unique<standins::Child>(std::move(*child));
    // Polls the output file every 50 ms for up to 20 s. Running out of time fails only this
    // method, hence the ASSERT_NO_FATAL_FAILURE around each call.
    for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (Inside(kOut).find("CONTROL_READY") != std::string::npos) return;
    }
    FAIL() << "no ready line: " << Inside(kErr);
  }

  std::string Inside(const char* path) { return Run({"/bin/cat", path}).out; }

  // The reply line to one action, asked in the namespace where the socket is.
  std::string Reply(const std::string& action) {
    // The action is put into the JSON unescaped, so pass plain names only. The newline ends the
    // request line.
    return env_->InNamespace(
        [&] { return Ask(kSocket, fmt::format(R"({{"action":"{}"}})", action) + "\n"); });
  }
  static std::string ErrorOf(const std::string& reply) {
    auto value = base::json::ReadOne(reply);
    // Returns text instead of an empty string, so a broken reply cannot pass a check that expects
    // no error.
    if (!value || !value->is_object()) return "no reply object in: " + reply;
    return value->value("error", "");
  }

  std::unique_ptr<controlclient::testing::Server> control_;
  std::unique_ptr<standins::Child> service_;
};

TEST_F(ProxyRepairService, BypassThenRestoreThroughTheSocket) {
  Seed(standins::ManualProxy());
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string bypassed = Reply("proxy-bypass");
  EXPECT_EQ(ErrorOf(bypassed), "");
  EXPECT_EQ(ModelOf("Wi-Fi").bypass, (List{"*.local", "*.example.com", "example.com"}));
  // The second service shows that the write is confined to the primary one.
  EXPECT_EQ(ModelOf("Ethernet").bypass, List{});
  EXPECT_EQ(Inside(kBypassJournal), kAppliedJournal);
  const base::json::Value status = StatusOf(bypassed);
  EXPECT_EQ(status.value("proxy_bypass_managed", false), true) << bypassed;
  EXPECT_EQ(status.value("proxy_bypass_selections", base::json::Value()).dump(),
            R"({"Wi-Fi":["*.example.com","example.com"]})");

  const std::string restored = Reply("proxy-bypass-restore");
  EXPECT_EQ(ErrorOf(restored), "");
  EXPECT_EQ(ModelOf("Wi-Fi").bypass, List{"*.local"});
  // Restoring empties the services object but leaves the journal file in place.
  EXPECT_EQ(Inside(kBypassJournal), R"({"version":1,"services":{}})");
  // The key has to be absent, not merely empty.
  EXPECT_FALSE(StatusOf(restored).contains("proxy_bypass_selections")) << restored;
}

TEST_F(ProxyRepairService, AnotherProgramPuttingItsListBackIsReported) {
  standins::NetServices model = standins::ManualProxy();
  // Read back once after the write, then the other program's list is back.
  model.services[0].reapply_after_reads = 2;
  model.services[0].reapply_list = {"*.local"};
  Seed(model);
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(ErrorOf(Reply("proxy-bypass")), "代理软件重新应用了设置，请重新检测或查看解决方法");
  EXPECT_EQ(ModelOf("Wi-Fi").bypass, List{"*.local"});
  // The journal still holds the applied entry although the live list is back to the original one.
  EXPECT_EQ(Inside(kBypassJournal), kAppliedJournal);
}

TEST_F(ProxyRepairService, AConfigurationScriptIsReportedWithoutAWrite) {
  standins::NetServices model = standins::ManualProxy();
  model.services[0].auto_proxy_url = "http://127.0.0.1:7890/proxy.pac";
  model.services[0].auto_proxy_enabled = true;
  Seed(model);
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(ErrorOf(Reply("proxy-bypass")), "当前使用自动代理脚本，请查看解决方法");
  // Checked apart from the list below, since a write of the same list would leave the model
  // looking untouched.
  EXPECT_FALSE(WroteBypass());
  EXPECT_EQ(ModelOf("Wi-Fi").bypass, List{"*.local"});
}

}  // namespace
}  // namespace tovik::e2e
