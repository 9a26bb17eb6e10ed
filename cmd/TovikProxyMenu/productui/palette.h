// Every colour of the main window, chosen for its dark background. The platform's semantic
// colours of a dark window (label, secondary and tertiary label, disabled text, the system
// accents) are fixed here once, so no widget picks a colour of its own.
#pragma once

#include <QColor>

namespace tovik::menu::palette {

QColor Label();
QColor SecondaryLabel();
QColor TertiaryLabel();
QColor DisabledText();
QColor White(double alpha = 1);
QColor Blue(double alpha = 1);
QColor Mint(double alpha = 1);
QColor Orange(double alpha = 1);
QColor Teal(double alpha = 1);
// A colour given by its red, green and blue parts between 0 and 1.
QColor Rgb(double red, double green, double blue, double alpha = 1);

// The window and its panels.
QColor WindowBackground();
QColor Sidebar();
QColor Card();
QColor ConnectionCard();
QColor Toast();

// `color` with its alpha replaced.
QColor WithAlpha(QColor color, double alpha);

}  // namespace tovik::menu::palette
