// For tests: a tool runner that expects a fixed script of runs, checks each name, argument vector
// and standard input in order, and answers with the scripted output or error.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/darwinnet/command.h"

namespace tovik::darwinnet {

struct ToolCall {
  std::string name;
  std::vector<std::string> args;
  std::string input;
  base::Result<std::string> reply = std::string();
  // Runs when the call arrives, before it is answered: a look at the journal at that moment.
  std::function<void()> check;
};

// A failure of a tool as the runner reports it, with `text` as the tool's output.
inline base::Error ToolFailure(const ToolCall& call, std::string_view text = "") {
  return base::Error(
      fmt::format("{} {}: exit status 1: {}", call.name, base::List(call.args), text));
}

class ScriptedRunner {
 public:
  ScriptedRunner() = default;
  explicit ScriptedRunner(std::vector<ToolCall> script) { Expect(std::move(script)); }
  ScriptedRunner(const ScriptedRunner&) = delete;
  ScriptedRunner& operator=(const ScriptedRunner&) = delete;
  ~ScriptedRunner() { EXPECT_EQ(state_->next, state_->script.size()) << "tool runs left unrun"; }

  void Expect(std::vector<ToolCall> script) {
    for (ToolCall& call : script) state_->script.push_back(std::move(call));
  }
  std::size_t Left() const { return state_->script.size() - state_->next; }

  ToolRunner Runner() const {
    return [state = state_](std::string_view input, std::string_view name,
                            const std::vector<std::string>& args) -> base::Result<std::string> {
      std::string seen = fmt::format("{} {} <{}>", name, base::List(args), input);
      if (state->next == state->script.size()) {
        ADD_FAILURE() << "unexpected tool run: " << seen;
        return std::unexpected(base::Error("unexpected tool run"));
      }
      const ToolCall& call = state->script[state->next++];
      std::string want = fmt::format("{} {} <{}>", call.name, base::List(call.args), call.input);
      if (seen != want) {
        ADD_FAILURE() << "tool run " << state->next << ": got " << seen << ", want " << want;
        return std::unexpected(base::Error("unexpected tool run"));
      }
      if (call.check) call.check();
      return call.reply;
    };
  }

 private:
  struct State {
    std::vector<ToolCall> script;
    std::size_t next = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tovik::darwinnet
