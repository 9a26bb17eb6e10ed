/*
 * Gives window tests a QApplication and the means to inspect a widget tree. A test changes a view,
 * calls Settle so that the posted layout passes have run, and then asks ClippedLabels or
 * ChineseTexts for offending texts, where an empty list is a pass, or SaveScreenshot for a
 * picture. ScriptedTool stands apart from the widgets: it writes a shell script as the tool and
 * reads back the command lines that script logged.
 */
#include "cmd/TovikProxyMenu/widgettesting/widget_testing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "cmd/TovikProxyMenu/l10n/language.h"
#include "cmd/TovikProxyMenu/productui/kit.h"
#include "cmd/TovikProxyMenu/productui/palette.h"

namespace tovik::menu::testing {
namespace {

class WidgetApplication : public ::testing::Environment {
 public:
  // Both variables must be set before the QApplication is built, since its constructor picks the
  // platform plugin; the language is selected after it, with the settings directory already in
  // place.
  void SetUp() override {
    settings_ = std::make_unique<QTemporaryDir>();
    ::setenv("XDG_CONFIG_HOME", settings_->path().toLocal8Bit().constData(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    app_ = std::make_unique<QApplication>(argc_, argv_);
    UseLanguage(kChinese);
  }
  void TearDown() override {
    app_.reset();
    settings_.reset();
  }

 private:
  int argc_ = 1;
  char name_[16] = "window_test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QTemporaryDir> settings_;
  std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new WidgetApplication);

// Visibility is judged relative to `root`, so a page that was never shown on screen can still be
// checked.
bool Shown(const QWidget& widget, const QWidget& root) {
  return widget.isVisibleTo(&root) && widget.width() > 0;
}

}  // namespace

void Settle() {
  // A layout pass posts at most one more for each level of the window's tree.
  constexpr int kRounds = 16;
  for (int round = 0; round < kRounds; ++round) {
    // Deferred deletions are asked for by type, because processEvents does not deliver them;
    // taking them first keeps dead widgets out of the layout passes below.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::sendPostedEvents();
    QApplication::processEvents();
  }
}

std::vector<std::string> ClippedLabels(const QWidget& root) {
  std::vector<std::string> clipped;
  for (const QLabel* label : root.findChildren<QLabel*>()) {
    // Cut at the tail by design.
    if (dynamic_cast<const ElidingLabel*>(label) != nullptr) continue;
    if (!Shown(*label, root) || label->text().isEmpty()) continue;
    const int width = label->contentsRect().width();
    // A wrapped label is measured by height, with one pixel of tolerance: text that needs 48
    // pixels fits in 47 but not in 46. A label on one line is measured by the width of its text.
    const bool fits = label->wordWrap()
                          ? label->heightForWidth(width) <= label->contentsRect().height() + 1
                          : label->fontMetrics().horizontalAdvance(label->text()) <= width;
    if (!fits) {
      clipped.push_back(label->text().toStdString() + " (" + std::to_string(width) + ")");
    }
  }
  for (const ActionButton* button : root.findChildren<ActionButton*>()) {
    // A button counts as clipped as soon as it is narrower than its size hint, which covers its
    // padding as well as its text.
    if (Shown(*button, root) && button->width() < button->sizeHint().width()) {
      clipped.push_back(button->text().toStdString() + " (" + std::to_string(button->width()) +
                        ")");
    }
  }
  return clipped;
}

std::vector<std::string> ChineseTexts(const QWidget& root) {
  std::vector<QString> shown;
  for (const QLabel* label : root.findChildren<QLabel*>()) {
    if (Shown(*label, root)) shown.push_back(label->text());
  }
  for (const QAbstractButton* button : root.findChildren<QAbstractButton*>()) {
    if (Shown(*button, root)) shown.push_back(button->text());
  }
  std::vector<std::string> chinese;
  for (const QString& text : shown) {
    // The test looks at single UTF-16 units, so a Han character stored as a surrogate pair is not
    // recognised.
    const bool han = std::any_of(text.begin(), text.end(),
                                 [](QChar c) { return c.script() == QChar::Script_Han; });
    if (han) chinese.push_back(text.toStdString());
  }
  return chinese;
}

std::string SaveScreenshot(QWidget& widget, std::string_view name) {
  const QString folder = QStringLiteral(TOVIK_BINARY_DIR "/artefacts/window-screenshots");
  QDir().mkpath(folder);
  const QString path = folder + "/" + ToQt(name) + ".png";
  widget.grab().save(path);
  return path.toStdString();
}

void PaintWindowBackground(QWidget& widget) {
  QPalette colors = widget.palette();
  colors.setColor(QPalette::Window, palette::WindowBackground());
  widget.setPalette(colors);
  // Without this a child widget does not paint its Window colour, and the palette change above
  // would not show.
  widget.setAutoFillBackground(true);
}

void UseLanguage(std::string_view code) { AppLanguage::Select(code); }

std::string Text(const QLabel* label) { return label->text().toStdString(); }

std::string Text(const QAbstractButton* button) { return button->text().toStdString(); }

QColor TextColor(const QLabel* label) { return label->palette().color(QPalette::WindowText); }

ScriptedTool::ScriptedTool(std::string directory, std::string_view body)
    : directory_(std::move(directory)) {
  const std::string tool = directory_ + "/tovik-cli";
  // `directory_` stands in single quotes in the script, so the path must not contain one. The log
  // line is written before `body` runs, so a run is recorded even when `body` fails.
  std::ofstream(tool) << "#!/bin/sh\ncd '" << directory_ << "'\nshift\necho \"$*\" >> log\n"
                      << body;
  ::chmod(tool.c_str(), 0755);
}

std::vector<std::string> ScriptedTool::Runs() const {
  std::ifstream log(directory_ + "/log");
  std::vector<std::string> runs;
  // Lines are kept whole, not split into arguments; with no log yet the list is empty.
  for (std::string line; std::getline(log, line);) runs.push_back(line);
  return runs;
}

// The script appends with ">>", so its next run creates the file again.
void ScriptedTool::ClearLog() const { ::unlink((directory_ + "/log").c_str()); }

}  // namespace tovik::menu::testing
