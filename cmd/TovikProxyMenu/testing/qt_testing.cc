/*
 * Registers an environment that keeps a QCoreApplication alive around the whole test run, and
 * offers the wait that asynchronous tests build on. TurnEventLoopUntil needs that application, so
 * it belongs inside a test, not in a static initialiser.
 */
#include "cmd/TovikProxyMenu/testing/qt_testing.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdlib>
#include <memory>

#include "internal/base/utf8.h"

namespace tovik::menu::testing {
namespace {

class QtApplication : public ::testing::Environment {
 public:
  void SetUp() override {
    // Each test program stores its settings apart, so programs running side by side never see
    // each other's language choice.
    settings_ = std::make_unique<QTemporaryDir>();
    ::setenv("XDG_CONFIG_HOME", settings_->path().toLocal8Bit().constData(), 1);
    app_ = std::make_unique<QCoreApplication>(argc_, argv_);
  }
  void TearDown() override {
    // The application goes before the directory that holds its settings.
    app_.reset();
    settings_.reset();
  }

 private:
  // QCoreApplication keeps references to these, so they are members that outlive it.
  int argc_ = 1;
  char name_[16] = "menu_test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QTemporaryDir> settings_;
  std::unique_ptr<QCoreApplication> app_;
};

// Registered during static initialisation; GoogleTest takes ownership and deletes the environment.
[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtApplication);

}  // namespace

bool TurnEventLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    QEventLoop loop;
    // Ends the inner loop after 20 ms, so `done` is asked again even when no event arrives.
    QTimer::singleShot(std::chrono::milliseconds(20), &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

bool ContainsHan(std::string_view text) {
  bool found = false;
  base::ForEachCodePoint(text, [&](std::int32_t c, std::string_view) {
    found = found || (c >= 0x3400 && c <= 0x9fff) || (c >= 0xf900 && c <= 0xfaff);
  });
  return found;
}

}  // namespace tovik::menu::testing
