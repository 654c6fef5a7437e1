// Where the settings dialog puts its boxes, and the size they give it: one form, drawn alike by
// every front-end.
#pragma once

#include <algorithm>

#include "settings/PanelCatalogue.h"

namespace kelvo {

// The kinds' boxes in tab order with their places in the dialog's client area.
struct TKindPlace {
    TPanelKind Kind;
    int Left;
    int Top;
};
inline constexpr TKindPlace kKindPlaces[] = {
    {pkEngine, 8, 8},      {pkAltimeter, 168, 8}, {pkPfd, 8, 64},
    {pkVertical, 168, 64}, {pkSpeed, 8, 120},     {pkEhsi, 168, 120},
    {pkOilFuel, 9, 175},   {pkVorAdf, 168, 175},  {pkClock, 8, 227},
};
// The buttons' box comes after the sixth kind in tab order.
inline constexpr int kButtonsAfter = 6;

// Every kind's box has the same size.
inline constexpr int kKindBoxWidth = 153;
inline constexpr int kKindBoxHeight = 49;

// A box in the dialog's client area.
struct TLayoutBox {
    int Left;
    int Top;
    int Width;
    int Height;
};
// The buttons' box below the kinds' boxes, SAVE at its left and CLOSE at its right (places
// within the box).
inline constexpr TLayoutBox kButtonsBox{8, 280, 313, 81};
inline constexpr TLayoutBox kSaveButton{11, 13, 97, 59};
inline constexpr TLayoutBox kCloseButton{203, 13, 97, 59};

// The status bar runs the whole width along the bottom.
inline constexpr int kStatusBarHeight = 17;
// The space right of the rightmost box, and between the lowest box and the status bar.
inline constexpr int kRightMargin = 8;
inline constexpr int kStatusBarGap = 15;

// The dialog's client area, as large as the boxes make it: a box moved in the tables above moves
// the dialog's edge with it.
constexpr TLayoutBox SettingDialogArea() {
    int right = kButtonsBox.Left + kButtonsBox.Width;
    int bottom = kButtonsBox.Top + kButtonsBox.Height;
    for (const TKindPlace& place : kKindPlaces) {
        right = std::max(right, place.Left + kKindBoxWidth);
        bottom = std::max(bottom, place.Top + kKindBoxHeight);
    }
    return {0, 0, right + kRightMargin, bottom + kStatusBarGap + kStatusBarHeight};
}

}  // namespace kelvo
