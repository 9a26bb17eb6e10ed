// Coroutines started detached whose starter must not return before they have ended: the starter
// spawns them into a group and, before it goes, waits for the group to be empty.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <memory>

#include "internal/loop/wait.h"

namespace tovik::loop {

// Use on one loop thread. Dropping a group with tasks still running leaves them running.
class TaskGroup {
 public:
  TaskGroup() : state_(std::make_shared<State>()) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on `executor`; like asio::detached, an exception that escapes it is dropped.
  void Spawn(asio::any_io_executor executor, asio::awaitable<void> task);
  std::size_t Running() const { return state_->running; }
  // Returns once no task of the group runs (at once when none does).
  asio::awaitable<void> Wait();

 private:
  struct State {
    std::size_t running = 0;
    Notifier idle;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tovik::loop
