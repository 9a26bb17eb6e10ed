// The window tests run with a QApplication on the offscreen platform, created once before the
// first test, with settings in a directory of the test program's own.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QImage>
#include <QLabel>
#include <QString>
#include <QWidget>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::menu::testing {

// Delivers what the last changes set off: the deferred deletions and the layout passes that a
// shown, hidden or resized view posts one after another up the window's tree.
void Settle();

// Every label or button shown inside `root` whose text does not fit its width, as
// "text (width)".
std::vector<std::string> ClippedLabels(const QWidget& root);

// Every text of a label or button shown inside `root` that holds a Chinese character.
std::vector<std::string> ChineseTexts(const QWidget& root);

// Saves `widget` as a PNG named `name` in the build tree's folder for window screenshots and
// returns the file's path.
std::string SaveScreenshot(QWidget& widget, std::string_view name);

// Fills `widget` with the main window's background, so a page shot on its own reads as it does
// inside the window.
void PaintWindowBackground(QWidget& widget);

// Switches the interface language for the tests that follow.
void UseLanguage(std::string_view code);

// What a label or button shows, and the colour a label draws its text in.
std::string Text(const QLabel* label);
std::string Text(const QAbstractButton* button);
QColor TextColor(const QLabel* label);

// A `tovik-cli` in `directory` whose behaviour a page's test writes as shell (where the stub tool's
// fixed answers per command do not suffice): a script that runs in that directory,
// appends each command line it is given (without "-user-view") to the file "log", then runs
// `body` with the command line as its arguments.
class ScriptedTool {
 public:
  ScriptedTool(std::string directory, std::string_view body);
  // The logged command lines, in order.
  std::vector<std::string> Runs() const;
  // Forgets the logged command lines.
  void ClearLog() const;

 private:
  std::string directory_;
};

}  // namespace tovik::menu::testing
