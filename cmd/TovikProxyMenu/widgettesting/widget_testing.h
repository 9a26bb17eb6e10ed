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

// Every label or button shown inside `root` whose text does not fit its width, as
// "text (width)".
std::vector<std::string> ClippedLabels(const QWidget& root);

// Every text of a label or button shown inside `root` that holds a Chinese character.
std::vector<std::string> ChineseTexts(const QWidget& root);

// Saves `widget` as a PNG named `name` in the build tree's folder for window screenshots and
// returns the file's path.
std::string SaveScreenshot(QWidget& widget, std::string_view name);

// Delivers what the last changes set off, the deferred deletions and each layout pass that a
// shown, hidden or resized view posts for the next one, until nothing is left to deliver.
void Settle();

// Switches the interface language for the tests that follow.
void UseLanguage(std::string_view code);

}  // namespace tovik::menu::testing
