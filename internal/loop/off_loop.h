// Blocking work (a disk flush, an HTTPS request, a name lookup) handed from the event loop to a
// thread of its own, the loop going on meanwhile.
#pragma once

#include <asio.hpp>
#include <type_traits>
#include <utility>

namespace tovik::loop {

namespace detail {

template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> Call(Work work) {
  co_return work();
}

}  // namespace detail

// Runs `work()` on `blocking` and resumes the caller on its own executor with what it returned.
// The caller's loop is kept running until then, even when nothing else is left on it. Pass `work`
// as a named object: a lambda made inside the co_await expression meets the same g++ 12 fault.
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> OffLoop(asio::any_io_executor blocking, Work work) {
  auto guard = asio::make_work_guard(co_await asio::this_coro::executor);
  // g++ 12 may destroy a temporary of a co_await expression twice: every object that owns something
  // is made in a statement of its own.
  auto call = detail::Call(std::move(work));
  auto spawned = asio::co_spawn(blocking, std::move(call), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

}  // namespace tovik::loop
