// The controller on a stand-in tool, with every view it calls recorded and every modal alert
// answered by the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/TovikProxyMenu/controller/menu_controller.h"
#include "cmd/TovikProxyMenu/stubtool/stub_tool.h"

namespace tovik::menu::testing {

// One modal alert as it was shown.
struct Alert {
  std::string message;
  std::string informative;
  std::vector<std::string> buttons;
};

class FlowTest : public ::testing::Test {
 protected:
  // Also starts each case of a table afresh.
  void SetUp() override;
  // Builds the controller anew, with `timing` for the repairs.
  void Start(RepairTiming timing = {});

  ControllerState& Mutable() { return controller_->state_; }
  // Shows `status` as a poll would.
  void Show(std::string_view json);
  // Turns the event loop until no check, fix or request runs.
  bool Settle(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // A report of the network check with `action`; `extra` adds members.
  static std::string Report(std::string_view action, bool needs_attention,
                            std::string_view extra = "");

  std::unique_ptr<StubTool> stub_;
  std::unique_ptr<MenuController> controller_;
  std::vector<std::string> toasts_;
  std::vector<std::optional<DesktopPage>> windows_;
  std::vector<DesktopPage> selected_;
  std::vector<std::string> opened_;
  bool open_succeeds_ = true;
  std::vector<Alert> alerts_;
  // Answers each modal alert; by default the first button.
  std::function<std::optional<std::size_t>(const Alert&)> answer_ = [](const Alert&) {
    return std::optional<std::size_t>(0);
  };
  std::optional<NetworkPage> page_;
};

}  // namespace tovik::menu::testing
