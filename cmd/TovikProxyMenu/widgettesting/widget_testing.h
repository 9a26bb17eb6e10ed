// The window tests run with a QApplication on the offscreen platform, created once before the
// first test, with settings in a directory of the test program's own.
#pragma once

#include <QImage>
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

// Switches the interface language for the tests that follow.
void UseLanguage(std::string_view code);

}  // namespace tovik::menu::testing
