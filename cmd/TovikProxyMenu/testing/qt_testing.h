// The application's tests run with a QCoreApplication, created once before the first test, so
// timers, socket notifiers and settings behave as in the application. Settings go to a directory
// of the test program's own, never to the user's.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace tovik::menu::testing {

// Turns the event loop until `done` holds or `limit` has passed; returns whether `done` held.
bool TurnEventLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Whether `text` holds a Han character: an English text that still does was not translated.
bool ContainsHan(std::string_view text);

}  // namespace tovik::menu::testing
