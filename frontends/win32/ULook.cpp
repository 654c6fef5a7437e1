/*
 * Builds the pictures from GDI shapes and also supplies the two shared fonts, the child controls
 * and their hints. PictureIcon asks PictureBitmap for pixels; that paints a canvas four times too
 * large through DrawOnGrid and a TCanvas, then averages blocks of 4 x 4 pixels into colour and
 * alpha. A key colour stands for uncovered canvas from the first fill to the averaging, so a
 * picture must use it only for holes. The drawing has to be finished and flushed before the pixels
 * are read. The only state kept between calls is the pair of fonts.
 */
#include "frontends/win32/ULook.h"

#include <commctrl.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace kelvo::win32 {

namespace {

constexpr COLORREF kOutline = RGB(40, 48, 64);
constexpr COLORREF kSky = RGB(70, 130, 200);
constexpr COLORREF kGround = RGB(150, 100, 50);
constexpr COLORREF kAccent = RGB(255, 196, 0);
constexpr COLORREF kRed = RGB(200, 60, 50);
constexpr COLORREF kGreen = RGB(60, 150, 80);
constexpr COLORREF kPaper = RGB(236, 240, 246);
constexpr COLORREF kWhite = RGB(255, 255, 255);
// Never drawn by a picture: marks what stays transparent.
constexpr COLORREF kKey = RGB(255, 0, 255);

// GDI draws without smoothing, so each picture is drawn this many times larger and averaged down.
constexpr int kSuper = 4;
// Pictures are drawn on a 24 x 24 grid in tenths, so coordinates stay integers.
constexpr int kGrid = 240;
constexpr double kPi = 3.14159265358979323846;

// The negative height asks for the height of the characters without their internal leading; the
// swiss family lets GDI pick a similar face where Tahoma is absent.
HFONT MakeFont(int weight) {
    return CreateFontA(-11, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                       DEFAULT_PITCH | FF_SWISS, "Tahoma");
}

// One drawing session on the enlarged canvas: pens and brushes made on use and freed after.
class TCanvas {
  public:
    // The device context is borrowed and must outlive this object, whose destructor still selects
    // into it.
    explicit TCanvas(HDC dc) : dc_(dc) {}
    ~TCanvas() { Release(); }
    TCanvas(const TCanvas&) = delete;
    TCanvas& operator=(const TCanvas&) = delete;

    // width in tenths of a grid unit; 0 draws no outline.
    void Pen(COLORREF colour, int width) {
        // A geometric pen is measured in world units, so it scales with the picture: width 16 at
        // size 24 is 6.4 canvas pixels, or 1.6 in the result.
        LOGBRUSH lb{BS_SOLID, colour, 0};
        HPEN pen = width > 0
                       ? ExtCreatePen(PS_GEOMETRIC | PS_SOLID | PS_ENDCAP_ROUND | PS_JOIN_ROUND,
                                      static_cast<DWORD>(width), &lb, 0, nullptr)
                       : nullptr;
        HGDIOBJ old = SelectObject(dc_, pen ? static_cast<HGDIOBJ>(pen) : GetStockObject(NULL_PEN));
        // The first selection returns the context's original pen, kept for Release. Later ones
        // return our previous pen, which may be deleted now because the new one has taken its
        // place; a stock pen leaves pen_ null and is not deleted.
        if (!oldPen_)
            oldPen_ = old;
        else if (pen_)
            DeleteObject(pen_);
        pen_ = pen;
    }
    void Brush(COLORREF colour) { SetBrush(CreateSolidBrush(colour)); }
    void NoBrush() { SetBrush(nullptr); }
    HDC Dc() const { return dc_; }

  private:
    // Takes ownership of the brush, with the same replace-then-delete order as Pen; null selects
    // the hollow stock brush.
    void SetBrush(HBRUSH brush) {
        HGDIOBJ old =
            SelectObject(dc_, brush ? static_cast<HGDIOBJ>(brush) : GetStockObject(NULL_BRUSH));
        if (!oldBrush_)
            oldBrush_ = old;
        else if (brush_)
            DeleteObject(brush_);
        brush_ = brush;
    }
    // The originals go back first, since a pen or brush must not be deleted while it is selected.
    void Release() {
        if (oldPen_)
            SelectObject(dc_, oldPen_);
        if (oldBrush_)
            SelectObject(dc_, oldBrush_);
        if (pen_)
            DeleteObject(pen_);
        if (brush_)
            DeleteObject(brush_);
    }
    HDC dc_;
    HPEN pen_ = nullptr;
    HBRUSH brush_ = nullptr;
    HGDIOBJ oldPen_ = nullptr;
    HGDIOBJ oldBrush_ = nullptr;
};

// Converts grid units to tenths, so At(2.5, 21.5) is (25, 215).
POINT At(double x, double y) {
    return POINT{static_cast<LONG>(std::lround(x * 10)), static_cast<LONG>(std::lround(y * 10))};
}

void Ellipse(TCanvas& c, double cx, double cy, double r) {
    const POINT a = At(cx - r, cy - r), b = At(cx + r, cy + r);
    ::Ellipse(c.Dc(), a.x, a.y, b.x, b.y);
}

void Rect(TCanvas& c, double x, double y, double w, double h) {
    const POINT a = At(x, y), b = At(x + w, y + h);
    ::Rectangle(c.Dc(), a.x, a.y, b.x, b.y);
}

void Line(TCanvas& c, double x0, double y0, double x1, double y1) {
    const POINT pts[2] = {At(x0, y0), At(x1, y1)};
    ::Polyline(c.Dc(), pts, 2);
}

void Polygon(TCanvas& c, const std::vector<POINT>& pts) {
    ::Polygon(c.Dc(), pts.data(), static_cast<int>(pts.size()));
}

// Point on a circle at `degrees`, counted anticlockwise from three o'clock as seen on screen.
POINT OnCircle(double cx, double cy, double r, double degrees) {
    const double a = degrees * kPi / 180.0;
    // Screen y grows downwards, hence the minus: 90 degrees at radius 5.5 around (12, 12) gives
    // (12, 6.5), above the centre.
    return At(cx + r * std::cos(a), cy - r * std::sin(a));
}

void DrawOnGrid(TCanvas& c, TPicture picture) {
    const int outline = 16;
    c.Pen(kOutline, outline);
    switch (picture) {
        case TPicture::Settings: {
            std::vector<POINT> gear;
            const int teeth = 8;
            for (int i = 0; i < teeth * 2; ++i) {
                // Sixteen steps of 22.5 degrees, each adding two corners 11.25 degrees either side
                // of its middle. Even steps lie on radius 10.5 and odd ones on 8, which gives
                // eight teeth from 32 points.
                const double a0 = (i - 0.5) * kPi / teeth, a1 = (i + 0.5) * kPi / teeth;
                const double r = (i % 2 == 0) ? 10.5 : 8.0;
                gear.push_back(At(12 + r * std::cos(a0), 12 + r * std::sin(a0)));
                gear.push_back(At(12 + r * std::cos(a1), 12 + r * std::sin(a1)));
            }
            c.Brush(kSky);
            Polygon(c, gear);
            // Filling with the key colour cuts the hole: the averaging counts these pixels as
            // uncovered, while the outline around them stays.
            c.Brush(kKey);
            Ellipse(c, 12, 12, 3.2);
            break;
        }
        case TPicture::Close: {
            c.Brush(kRed);
            Ellipse(c, 12, 12, 10.5);
            c.Pen(kWhite, 24);
            c.NoBrush();
            const POINT a = At(6.5, 6.5), b = At(17.5, 17.5);
            // Arc runs anticlockwise by default, so from 120 to 60 degrees it covers 300 degrees
            // and leaves a gap at the top for the upright stroke.
            const POINT from = OnCircle(12, 12, 5.5, 120), to = OnCircle(12, 12, 5.5, 60);
            ::Arc(c.Dc(), a.x, a.y, b.x, b.y, from.x, from.y, to.x, to.y);
            Line(c, 12, 4.5, 12, 11.5);
            break;
        }
        case TPicture::Save: {
            c.Brush(kSky);
            Polygon(c, {At(2.5, 2.5), At(18, 2.5), At(21.5, 6), At(21.5, 21.5), At(2.5, 21.5)});
            c.Brush(kPaper);
            Rect(c, 6, 2.5, 11, 6.5);
            Rect(c, 5.5, 13, 13, 8.5);
            c.Brush(kOutline);
            Rect(c, 13, 4, 2.5, 3.5);
            break;
        }
        case TPicture::Cancel: {
            c.Brush(kPaper);
            Ellipse(c, 12, 12, 10.5);
            c.Pen(kRed, 30);
            Line(c, 8, 8, 16, 16);
            Line(c, 16, 8, 8, 16);
            break;
        }
        case TPicture::Restore: {
            c.Brush(kPaper);
            // The third value is the size of the corner ellipse, not a position.
            const POINT a = At(2.5, 4.5), b = At(21.5, 19.5), r = At(3, 3);
            ::RoundRect(c.Dc(), a.x, a.y, b.x, b.y, r.x, r.y);
            c.Brush(kSky);
            Rect(c, 2.5, 4.5, 19, 4);
            c.Pen(kGreen, 24);
            Line(c, 12, 17.5, 12, 11);
            Line(c, 9, 13.5, 12, 10.5);
            Line(c, 15, 13.5, 12, 10.5);
            break;
        }
        case TPicture::Link: {
            c.Brush(kSky);
            Ellipse(c, 12, 12, 10.5);
            c.Brush(kGround);
            const POINT a = At(1.5, 1.5), b = At(22.5, 22.5);
            // Anticlockwise from left to right passes the bottom, so the lower half is filled;
            // swapping the two would fill the upper half.
            const POINT left = At(1.5, 12), right = At(22.5, 12);
            ::Chord(c.Dc(), a.x, a.y, b.x, b.y, left.x, left.y, right.x, right.y);
            c.Pen(kAccent, 22);
            Line(c, 6.5, 12, 10, 12);
            Line(c, 14, 12, 17.5, 12);
            Line(c, 12, 12, 12, 12);
            c.Pen(kOutline, outline);
            // With a brush still selected, the closing ellipse would paint over everything inside
            // the rim.
            c.NoBrush();
            Ellipse(c, 12, 12, 10.5);
            break;
        }
    }
}

// A top-down 32-bit DIB section of the given size; `bits` receives its pixels.
HBITMAP MakeDib(HDC dc, int width, int height, std::uint32_t** bits) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    // A negative height puts row 0 at the top, and 32-bit rows have no padding, so pixel (x, y) is
    // at y * width + x.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* pixels = nullptr;
    // The pixels belong to the bitmap and go with it.
    HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &pixels, nullptr, 0);
    *bits = static_cast<std::uint32_t*>(pixels);
    return bitmap;
}

}  // namespace

HWND AddControl(HWND parent, HINSTANCE instance, const char* cls, const char* text, DWORD style,
                int id, int left, int top, int width, int height, DWORD exStyle) {
    // For a child window the menu argument carries the control identifier.
    HWND control = CreateWindowExA(
        exStyle, cls, text, WS_CHILD | WS_VISIBLE | style, left, top, width, height, parent,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
    SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(WindowFont()), FALSE);
    return control;
}

void AddHint(HWND tooltips, HWND parent, HWND control, const char* text) {
    TTTOOLINFOA tool{};
    tool.cbSize = sizeof tool;
    // The tool is the whole control, named by its handle, and the tooltip subclasses it to see the
    // mouse itself, so the parent relays nothing.
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = parent;
    tool.uId = reinterpret_cast<UINT_PTR>(control);
    tool.lpszText = const_cast<char*>(text);
    SendMessageA(tooltips, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&tool));
}

HFONT WindowFont() {
    // Every control shares this handle, so callers must not delete it.
    static HFONT font = MakeFont(FW_NORMAL);
    return font;
}

HFONT WindowFontBold() {
    static HFONT font = MakeFont(FW_BOLD);
    return font;
}

HBITMAP PictureBitmap(TPicture picture, int size, bool premultiplied) {
    const int big = size * kSuper;
    HDC dc = CreateCompatibleDC(nullptr);
    std::uint32_t* bigBits = nullptr;
    HBITMAP canvas = MakeDib(dc, big, big, &bigBits);
    std::uint32_t* bits = nullptr;
    HBITMAP result = MakeDib(dc, size, size, &bits);
    if (!canvas || !result) {
        if (canvas)
            DeleteObject(canvas);
        if (result)
            DeleteObject(result);
        DeleteDC(dc);
        return nullptr;
    }
    HGDIOBJ old = SelectObject(dc, canvas);
    RECT all{0, 0, big, big};
    HBRUSH key = CreateSolidBrush(kKey);
    // Filled before the transform is set, while the rectangle still means pixels; at size 24 the
    // scaled rectangle would cover only about 38 of the 96.
    FillRect(dc, &all, key);
    DeleteObject(key);
    // SetWorldTransform fails unless the context is in advanced mode.
    SetGraphicsMode(dc, GM_ADVANCED);
    // At size 24 this is 96 / 240 = 0.4, so the grid centre 120 lands on pixel 48.
    const float scale = static_cast<float>(big) / kGrid;
    XFORM xf{scale, 0, 0, scale, 0, 0};
    SetWorldTransform(dc, &xf);
    {
        TCanvas c(dc);
        DrawOnGrid(c, picture);
    }
    // GDI may batch its calls; without the flush the loop below could read unfinished pixels.
    GdiFlush();
    SelectObject(dc, old);

    // The DIB holds 0x00RRGGBB; the key colour reads as 0x00FF00FF.
    const std::uint32_t keyPixel = 0x00FF00FF;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            unsigned r = 0, g = 0, b = 0, n = 0;
            for (int sy = 0; sy < kSuper; ++sy) {
                for (int sx = 0; sx < kSuper; ++sx) {
                    const std::uint32_t p =
                        bigBits[(y * kSuper + sy) * big + x * kSuper + sx] & 0x00FFFFFF;
                    // Key pixels stay out of the sums, so no magenta bleeds into the edges.
                    if (p == keyPixel)
                        continue;
                    r += (p >> 16) & 0xFF;
                    g += (p >> 8) & 0xFF;
                    b += p & 0xFF;
                    ++n;
                }
            }
            const unsigned all16 = kSuper * kSuper;
            const unsigned alpha = n * 255 / all16;
            // With 8 of 16 pixels covered by red 200, the sum is 1600 and alpha 127: straight
            // gives 1600 / 8 = 200, premultiplied 1600 / 16 = 100. The divisor 1 avoids dividing
            // by zero in an empty block, which becomes 0.
            const unsigned d = n == 0 ? 1 : (premultiplied ? all16 : n);
            bits[y * size + x] = (alpha << 24) | ((r / d) << 16) | ((g / d) << 8) | (b / d);
        }
    }
    DeleteObject(canvas);
    DeleteDC(dc);
    return result;
}

HICON PictureIcon(TPicture picture, int size) {
    HBITMAP colour = PictureBitmap(picture, size, false);
    if (!colour)
        return nullptr;
    // The mask is ignored for 32-bit colour with alpha, but an icon needs one.
    HBITMAP mask = CreateBitmap(size, size, 1, 1, nullptr);
    ICONINFO info{TRUE, 0, 0, mask, colour};
    // The icon gets copies of both bitmaps, so they are freed here whether or not it was made;
    // null is returned on failure.
    HICON icon = CreateIconIndirect(&info);
    DeleteObject(mask);
    DeleteObject(colour);
    return icon;
}

}  // namespace kelvo::win32
