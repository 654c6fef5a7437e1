// The look of the Windows front-end's windows: the window font and the pictures of buttons, menu
// items and the main window, drawn here with GDI in the same shapes and colours as the Qt
// front-end's, so the program ships no picture files. Main thread only.
#pragma once

#include <windows.h>

namespace kelvo::win32 {

// Tahoma at a height of -11 (8 points at 96 dpi); the bold one for the link caption. Made once,
// kept for the life of the program.
HFONT WindowFont();
HFONT WindowFontBold();

enum class TPicture {
    Settings,  // a gear: the main window's SETTINGS button
    Close,     // a power symbol: the main window's CLOSE button and the tray menu's Exit
    Save,      // a disk: the dialog's SAVE button
    Cancel,    // a cross: the dialog's CLOSE button
    Restore,   // a window: the tray menu's Restore
    Link,      // an attitude indicator: the main window's picture and the application icon
};

// A child control of `parent` in the window font, at the given place and size.
HWND AddControl(HWND parent, HINSTANCE instance, const char* cls, const char* text, DWORD style,
                int id, int left, int top, int width, int height, DWORD exStyle = 0);
// A hint that `tooltips` shows while the mouse rests on `control` (a child of `parent`).
void AddHint(HWND tooltips, HWND parent, HWND control, const char* text);

// A size x size picture as a 32-bit top-down bitmap with alpha: premultiplied for menus and
// AlphaBlend, straight for icons and image lists. The caller owns it (DeleteObject).
HBITMAP PictureBitmap(TPicture picture, int size, bool premultiplied);
// The same picture as an icon; the caller owns it (DestroyIcon).
HICON PictureIcon(TPicture picture, int size);

}  // namespace kelvo::win32
