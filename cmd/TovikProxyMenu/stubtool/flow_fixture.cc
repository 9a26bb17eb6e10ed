/*
 * Runs a MenuController against a StubTool and turns the view callbacks into records that a test
 * can read. Start wires the callbacks to the fixture's members, Show hands the controller a
 * decoded status without running the tool, and Settle turns the event loop until the controller's
 * state shows nothing pending. Records outlive a second Start; SetUp is what clears them.
 */
#include "cmd/TovikProxyMenu/stubtool/flow_fixture.h"

#include "cmd/TovikProxyMenu/l10n/language.h"
#include "cmd/TovikProxyMenu/testing/qt_testing.h"

namespace tovik::menu::testing {

void FlowTest::SetUp() {
  AppLanguage::Select("zh");
  toasts_.clear();
  windows_.clear();
  selected_.clear();
  opened_.clear();
  alerts_.clear();
  open_succeeds_ = true;
  page_.reset();
  answer_ = [](const Alert&) { return std::optional<std::size_t>(0); };
  Start();
}

void FlowTest::Start(RepairTiming timing) {
  // The controller goes first because it was given the stub's directory, which is deleted with the
  // old stub on the next line.
  controller_.reset();
  stub_ = std::make_unique<StubTool>();
  stub_->Answer("status", {.output = StatusJson("disconnected", kActiveAccount)});
  stub_->Answer("network-check", {.output = NetworkReportJson(false)});
  MenuViews views{
      .show_window = [this](std::optional<DesktopPage> page) { windows_.push_back(page); },
      .show_toast = [this](const std::string& text, bool) { toasts_.push_back(text); },
      .choose =
          [this](const std::string& message, const std::string& informative,
                 const std::vector<std::string>& buttons) {
            alerts_.push_back({message, informative, buttons});
            // `answer_` is looked up when the alert comes, so a test may replace it after Start.
            return answer_(alerts_.back());
          },
      .open_address =
          [this](const std::string& address) {
            opened_.push_back(address);
            return open_succeeds_;
          },
      .network_page_changed = [this](const NetworkPage& page) { page_ = page; },
      .select_page = [this](DesktopPage page) { selected_.push_back(page); },
  };
  controller_ = std::make_unique<MenuController>(
      MenuController::Config{
          .tool_directory = stub_->Directory(), .version = "1.2.3", .repair_timing = timing},
      std::move(views));
}

void FlowTest::Show(std::string_view json) {
  // `json` must decode, as the result is dereferenced directly.
  controller_->Display(*DecodeCoreStatus(json), std::nullopt);
}

bool FlowTest::Settle(std::chrono::milliseconds limit) {
  // With no flag set this returns true without turning the loop, so whatever a test waits for must
  // have raised its flag before the call.
  const ControllerState& s = controller_->State();
  return TurnEventLoopUntil(
      [&] {
        return !s.pending && !s.status_pending && !s.network_pending && !s.network_repairing &&
               !s.website_pending && !s.quit_in_progress;
      },
      limit);
}

std::string FlowTest::Report(std::string_view action, bool needs_attention,
                             std::string_view extra) {
  std::string json = R"({"level":"warning","title":"Clash 正在接管系统代理","description":"d",)"
                     R"("action":")" +
                     std::string(action) + R"(","action_title":"重新检测","needs_attention":)" +
                     (needs_attention ? "true" : "false") +
                     R"(,"clash_backup":false,"system_backup":false)";
  // `extra` is bare members without braces or a leading comma: "x":1 ends the report with ,"x":1}.
  if (!extra.empty()) json += "," + std::string(extra);
  return json + "}";
}

}  // namespace tovik::menu::testing
