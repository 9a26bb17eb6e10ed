/*
 * Builds every colour from two helpers. Greys are white at a given opacity, so they let the
 * surface below show through, while the panel colours are opaque fractions passed to Rgb. The
 * accents start from 8-bit components and then take the caller's alpha through WithAlpha.
 */
#include "cmd/TovikProxyMenu/productui/palette.h"

namespace tovik::menu::palette {

// The colour arrives by value, so the caller's own copy keeps its alpha. The old alpha is
// overwritten, not multiplied.
QColor WithAlpha(QColor color, double alpha) {
  color.setAlphaF(static_cast<float>(alpha));
  return color;
}

QColor Rgb(double red, double green, double blue, double alpha) {
  return QColor::fromRgbF(static_cast<float>(red), static_cast<float>(green),
                          static_cast<float>(blue), static_cast<float>(alpha));
}

QColor Label() { return White(0.85); }
QColor SecondaryLabel() { return White(0.55); }
QColor TertiaryLabel() { return White(0.25); }
QColor DisabledText() { return White(0.25); }
QColor White(double alpha) { return Rgb(1, 1, 1, alpha); }
QColor Blue(double alpha) { return WithAlpha(QColor(10, 132, 255), alpha); }
QColor Mint(double alpha) { return WithAlpha(QColor(99, 230, 226), alpha); }
QColor Orange(double alpha) { return WithAlpha(QColor(255, 159, 10), alpha); }
QColor Teal(double alpha) { return WithAlpha(QColor(64, 200, 224), alpha); }

QColor WindowBackground() { return Rgb(0.035, 0.05, 0.08); }
QColor Sidebar() { return Rgb(0.055, 0.073, 0.115); }
QColor Card() { return Rgb(0.073, 0.093, 0.14); }
QColor ConnectionCard() { return Rgb(0.065, 0.103, 0.18); }
QColor Toast() { return Rgb(0.1, 0.14, 0.21); }

}  // namespace tovik::menu::palette
