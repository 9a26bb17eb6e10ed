/*
 * Counts a group's running coroutines and notifies its waiters when the count reaches zero.
 */
#include "internal/loop/task_group.h"

namespace tovik::loop {

void TaskGroup::Spawn(asio::any_io_executor executor, asio::awaitable<void> task) {
  ++state_->running;
  asio::co_spawn(executor, std::move(task), [state = state_](std::exception_ptr) {
    if (--state->running == 0) state->idle.Notify();
  });
}

asio::awaitable<void> TaskGroup::Wait() {
  // Keeps the count and notifier alive if the group is dropped during the wait.
  auto state = state_;
  while (state->running > 0) co_await loop::Wait(state->idle);
}

}  // namespace tovik::loop
