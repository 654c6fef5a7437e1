// Where the settings dialog puts each kind's box: one form, drawn alike by every front-end.
#pragma once

#include "settings/PanelCatalogue.h"

namespace kelvo {

// The kinds' boxes in tab order with their places in the dialog's client area.
struct TKindPlace {
    TPanelKind kind;
    int left;
    int top;
};
inline constexpr TKindPlace kKindPlaces[] = {
    {pkEngine, 8, 8},      {pkAltimeter, 168, 8}, {pkPfd, 8, 64},
    {pkVertical, 168, 64}, {pkSpeed, 8, 120},     {pkEhsi, 168, 120},
    {pkOilFuel, 9, 175},   {pkVorAdf, 168, 175},  {pkClock, 8, 227},
};
// The buttons' box comes after the sixth kind in tab order.
inline constexpr int kButtonsAfter = 6;

}  // namespace kelvo
