// The look both windows share: the window font and the pictures of buttons, menu items and the
// application, all drawn here in one style (flat shapes, dark outline, the same few colours) so the
// program ships no picture files. Main thread only (Qt paint devices).
#pragma once

#include <QFont>
#include <QIcon>
#include <QPixmap>

namespace kelvo {

// Tahoma at 11 pixels (8 point at 96 dpi) where it is installed. Elsewhere a condensed sans-serif
// at 10 pixels: the plain DejaVu Sans at 11 pixels clips "NOT CONNECTED" in bold in its 88-pixel
// label and "255.255.255.255" in its 100-pixel column.
QFont WindowFont();

enum class TPicture {
    Settings,  // a gear: the main window's SETTINGS button
    Close,     // a power symbol: the main window's CLOSE button and the tray menu's Exit
    Save,      // a disk: the dialog's SAVE button
    Cancel,    // a cross: the dialog's CLOSE button
    Restore,   // a window: the tray menu's Restore
    Link,      // an attitude indicator: the main window's picture and the application icon
};

QPixmap Picture(TPicture picture, int width, int height);
QIcon PictureIcon(TPicture picture);
QIcon ApplicationIcon();

}  // namespace kelvo
