#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tovik::base {

namespace context_detail {

// One context's shared state. A child holds its parent (for the deadline and to unlink itself);
// a parent knows its children only weakly, so dropping a child frees it at once.
struct State {
  std::shared_ptr<State> parent;
  std::uint64_t id_in_parent = 0;
  std::optional<Context::Clock::time_point> deadline;
  std::uint64_t timer_id = 0;  // guarded by the deadline timer's lock

  mutable std::mutex mu;
  std::condition_variable changed;
  std::optional<Error> err;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::weak_ptr<State>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // The callback being run by `cancel` now, and on which thread.
  std::uint64_t running_callback = 0;
  std::thread::id running_thread;

  ~State();
};

void Cancel(const std::shared_ptr<State>& state, const Error& err);

// The one thread that fires every deadline.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: used until exit
    return *timer;
  }

  void Add(const std::shared_ptr<State>& state) {
    std::lock_guard lock(mu_);
    const auto when = *state->deadline;
    state->timer_id = next_id_++;
    bool earliest = entries_.empty() || when < entries_.begin()->first.first;
    entries_.emplace(std::pair{when, state->timer_id}, state);
    if (!thread_started_) {
      thread_started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    if (earliest) wake_.notify_one();
  }

  void Remove(State& state) {
    std::lock_guard lock(mu_);
    if (state.timer_id != 0) entries_.erase(std::pair{*state.deadline, state.timer_id});
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry may go away while the wait has the lock released.
      const Context::Clock::time_point when = first->first.first;
      if (Context::Clock::now() < when) {
        wake_.wait_until(lock, when);
        continue;
      }
      std::shared_ptr<State> state = first->second.lock();
      entries_.erase(first);
      lock.unlock();
      if (state) Cancel(state, kErrDeadlineExceeded);
      state.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::pair<Context::Clock::time_point, std::uint64_t>, std::weak_ptr<State>> entries_;
  std::uint64_t next_id_ = 1;
  bool thread_started_ = false;
};

void UnlinkFromParent(State& state) {
  if (!state.parent) return;
  std::lock_guard lock(state.parent->mu);
  state.parent->children.erase(state.id_in_parent);
}

void StopTimer(State& state) {
  if (state.deadline) DeadlineTimer::Instance().Remove(state);
}

State::~State() {
  StopTimer(*this);
  UnlinkFromParent(*this);
}

void Cancel(const std::shared_ptr<State>& state, const Error& err) {
  std::map<std::uint64_t, std::weak_ptr<State>> children;
  {
    std::lock_guard lock(state->mu);
    if (state->err) return;
    state->err = err;
    children.swap(state->children);
  }
  state->changed.notify_all();
  StopTimer(*state);
  UnlinkFromParent(*state);
  for (auto& [id, weak_child] : children) {
    if (auto child = weak_child.lock()) Cancel(child, err);
  }
  // Run the callbacks one at a time, each outside the lock; a Registration dropped meanwhile
  // removes its callback before it runs, or waits for it when it is running.
  std::unique_lock lock(state->mu);
  while (!state->callbacks.empty()) {
    auto node = state->callbacks.extract(state->callbacks.begin());
    state->running_callback = node.key();
    state->running_thread = std::this_thread::get_id();
    lock.unlock();
    node.mapped()();
    node.mapped() = nullptr;
    lock.lock();
    state->running_callback = 0;
    state->changed.notify_all();
  }
}

}  // namespace context_detail

using context_detail::State;

Registration::Registration(std::shared_ptr<State> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Registration::~Registration() { Reset(); }

void Registration::Reset() {
  if (!state_) return;
  {
    std::unique_lock lock(state_->mu);
    if (state_->callbacks.erase(id_) == 0 && state_->running_thread != std::this_thread::get_id()) {
      state_->changed.wait(lock, [&] { return state_->running_callback != id_; });
    }
  }
  state_.reset();
  id_ = 0;
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

Registration Context::OnCancel(std::function<void()> callback) const {
  if (!state_) return {};
  std::unique_lock lock(state_->mu);
  if (state_->err) {
    lock.unlock();
    callback();
    return {};
  }
  std::uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(callback));
  return Registration(state_, id);
}

bool Context::WaitUntil(Clock::time_point when) const {
  if (!state_) {
    std::this_thread::sleep_until(when);
    return true;
  }
  std::unique_lock lock(state_->mu);
  return !state_->changed.wait_until(lock, when, [&] { return state_->err.has_value(); });
}

bool Context::WaitFor(Clock::duration duration) const { return WaitUntil(Clock::now() + duration); }

void Context::Wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(state_->mu);
  state_->changed.wait(lock, [&] { return state_->err.has_value(); });
}

namespace {

std::pair<std::shared_ptr<State>, CancelFn> MakeChild(
    const std::shared_ptr<State>& parent, std::optional<Context::Clock::time_point> when) {
  auto state = std::make_shared<State>();
  state->deadline = parent ? parent->deadline : std::nullopt;
  bool own_deadline = when && (!state->deadline || *when < *state->deadline);
  if (own_deadline) state->deadline = when;
  if (parent) {
    std::lock_guard lock(parent->mu);
    if (parent->err) {
      state->err = parent->err;
    } else {
      state->parent = parent;
      state->id_in_parent = parent->next_id++;
      parent->children.emplace(state->id_in_parent, state);
    }
  }
  if (own_deadline && !state->err) {
    if (*when <= Context::Clock::now()) {
      context_detail::Cancel(state, kErrDeadlineExceeded);
    } else {
      context_detail::DeadlineTimer::Instance().Add(state);
    }
  }
  std::weak_ptr<State> weak = state;
  CancelFn cancel = [weak] {
    if (auto s = weak.lock()) context_detail::Cancel(s, kErrCanceled);
  };
  return {std::move(state), std::move(cancel)};
}

}  // namespace

std::pair<Context, CancelFn> WithDeadline(const Context& parent, Context::Clock::time_point when) {
  auto [state, cancel] = MakeChild(parent.state_, when);
  return {Context(std::move(state)), std::move(cancel)};
}

std::pair<Context, CancelFn> WithCancel(const Context& parent) {
  auto [state, cancel] = MakeChild(parent.state_, std::nullopt);
  return {Context(std::move(state)), std::move(cancel)};
}

std::pair<Context, CancelFn> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  const auto now = Context::Clock::now();
  const bool overflows = timeout > Context::Clock::time_point::max() - now;
  return WithDeadline(parent, overflows ? Context::Clock::time_point::max() : now + timeout);
}

}  // namespace tovik::base
