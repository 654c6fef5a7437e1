/*
 * Paints the pictures as vector shapes at run time and chooses the window font. Picture makes a
 * transparent pixmap, maps a square grid onto its middle and has DrawOnGrid paint one shape there;
 * PictureIcon repeats that at four sizes, and ApplicationIcon uses it for the Link picture.
 * Nothing is cached, so a call paints anew. Pixmaps and the font database need the application
 * object, which therefore has to exist before the first call.
 */
#include "frontends/qt/ULook.h"

#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace kelvo {

namespace {

const QColor kOutline(40, 48, 64);
const QColor kSky(70, 130, 200);
const QColor kGround(150, 100, 50);
const QColor kAccent(255, 196, 0);
const QColor kRed(200, 60, 50);
const QColor kGreen(60, 150, 80);
const QColor kPaper(236, 240, 246);

// Every picture is drawn on a 24 x 24 grid, centred and scaled into the pixmap.
void DrawOnGrid(QPainter& p, TPicture picture) {
    // Pen widths are in grid units and grow with the picture: 1.6 is about 1.1 pixels at size 16
    // and 3.2 at size 48. Half the stroke lies outside a shape's edge, so the shapes keep between
    // 1.5 and 22.5, which leaves 0.7 units to the border.
    QPen outline(kOutline, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(outline);
    switch (picture) {
        case TPicture::Settings: {
            QPainterPath gear;
            const QPointF c(12, 12);
            const int teeth = 8;
            // Sixteen steps of 22.5 degrees alternate between a tooth (radius 10.5) and a gap
            // (radius 8). Step 0 runs from -11.25 to 11.25 degrees, so one tooth points right. The
            // line to p0 is the flank between the two radii, the line to p1 the top or the bottom.
            for (int i = 0; i < teeth * 2; ++i) {
                const double a0 = (i - 0.5) * M_PI / teeth, a1 = (i + 0.5) * M_PI / teeth;
                const double r = (i % 2 == 0) ? 10.5 : 8.0;
                const QPointF p0 = c + QPointF(r * std::cos(a0), r * std::sin(a0));
                const QPointF p1 = c + QPointF(r * std::cos(a1), r * std::sin(a1));
                if (i == 0) {
                    gear.moveTo(p0);
                } else {
                    gear.lineTo(p0);
                }
                gear.lineTo(p1);
            }
            gear.closeSubpath();
            gear.addEllipse(c, 3.2, 3.2);
            // Under this rule the area inside both outlines counts as outside, so the inner circle
            // becomes a hole.
            gear.setFillRule(Qt::OddEvenFill);
            p.setBrush(kSky);
            p.drawPath(gear);
            break;
        }
        case TPicture::Close: {
            p.setBrush(kRed);
            p.drawEllipse(QPointF(12, 12), 10.5, 10.5);
            QPen white(Qt::white, 2.4, Qt::SolidLine, Qt::RoundCap);
            p.setPen(white);
            p.setBrush(Qt::NoBrush);
            // Qt takes angles in sixteenths of a degree, anticlockwise from three o'clock. 120
            // plus 300 ends at 420, which is 60 degrees, so a gap from 60 to 120 stays open at the
            // top for the stroke that follows.
            p.drawArc(QRectF(6.5, 6.5, 11, 11), 120 * 16, 300 * 16);
            p.drawLine(QPointF(12, 4.5), QPointF(12, 11.5));
            break;
        }
        case TPicture::Save: {
            QPainterPath disk;
            disk.moveTo(2.5, 2.5);
            disk.lineTo(18, 2.5);
            disk.lineTo(21.5, 6);
            disk.lineTo(21.5, 21.5);
            disk.lineTo(2.5, 21.5);
            disk.closeSubpath();
            p.setBrush(kSky);
            p.drawPath(disk);
            p.setBrush(kPaper);
            p.drawRect(QRectF(6, 2.5, 11, 6.5));
            p.drawRect(QRectF(5.5, 13, 13, 8.5));
            p.setBrush(kOutline);
            // Has to come after the paper rectangle it lies on, which would otherwise cover it.
            p.drawRect(QRectF(13, 4, 2.5, 3.5));
            break;
        }
        case TPicture::Cancel: {
            p.setBrush(kPaper);
            p.drawEllipse(QPointF(12, 12), 10.5, 10.5);
            QPen red(kRed, 3, Qt::SolidLine, Qt::RoundCap);
            p.setPen(red);
            p.drawLine(QPointF(8, 8), QPointF(16, 16));
            p.drawLine(QPointF(16, 8), QPointF(8, 16));
            break;
        }
        case TPicture::Restore: {
            p.setBrush(kPaper);
            p.drawRoundedRect(QRectF(2.5, 4.5, 19, 15), 1.5, 1.5);
            p.setBrush(kSky);
            p.drawRect(QRectF(2.5, 4.5, 19, 4));
            p.setPen(QPen(kGreen, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.drawLine(QPointF(12, 17.5), QPointF(12, 11));
            p.drawLine(QPointF(9, 13.5), QPointF(12, 10.5));
            p.drawLine(QPointF(15, 13.5), QPointF(12, 10.5));
            break;
        }
        case TPicture::Link: {
            const QRectF dial(1.5, 1.5, 21, 21);
            p.setBrush(kSky);
            p.drawEllipse(dial);
            p.setBrush(kGround);
            // A negative span runs clockwise, so from three o'clock the chord fills the lower half
            // and its straight edge is the horizon at y = 12.
            p.drawChord(dial, 0, -180 * 16);
            p.setPen(QPen(kAccent, 2.2, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(6.5, 12), QPointF(10, 12));
            p.drawLine(QPointF(14, 12), QPointF(17.5, 12));
            p.drawPoint(QPointF(12, 12));
            p.setPen(outline);
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(dial);
            break;
        }
    }
}

}  // namespace

QFont WindowFont() {
    QFont font;
    if (QFontDatabase::hasFamily(QStringLiteral("Tahoma"))) {
        font.setFamily(QStringLiteral("Tahoma"));
        font.setPixelSize(11);
    } else {
        // The families are tried in this order; the style hint below guides the choice when none
        // is installed.
        font.setFamilies({QStringLiteral("DejaVu Sans Condensed"),
                          QStringLiteral("Liberation Sans Narrow"), QStringLiteral("Arial Narrow"),
                          QStringLiteral("DejaVu Sans")});
        font.setPixelSize(10);
    }
    font.setStyleHint(QFont::SansSerif);
    return font;
}

QPixmap Picture(TPicture picture, int width, int height) {
    QPixmap pixmap(width, height);
    // A new pixmap's content is undefined, and the shapes leave the corners unpainted.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const double side = std::min(width, height);
    // The offset is in pixels because it is applied before the scaling. For 49 x 41 the side is
    // 41, the offsets are 4 and 0, and one grid unit is about 1.71 pixels.
    p.translate((width - side) / 2.0, (height - side) / 2.0);
    p.scale(side / 24.0, side / 24.0);
    DrawOnGrid(p, picture);
    return pixmap;
}

QIcon PictureIcon(TPicture picture) {
    QIcon icon;
    // QIcon scales a pixmap down but not up, so the largest size here limits how big an icon can
    // appear.
    for (int size : {16, 24, 32, 48}) {
        icon.addPixmap(Picture(picture, size, size));
    }
    return icon;
}

QIcon ApplicationIcon() {
    return PictureIcon(TPicture::Link);
}

}  // namespace kelvo
