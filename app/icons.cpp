/*
 * Draws the application's icons as vector shapes at the moment they are needed, so no image files
 * are involved. MainImage turns a number into a drawing function and wraps it in an icon engine;
 * when Qt asks for a picture, the engine centres and scales the painter to the drawing's grid and
 * calls the function. The small pictures are built from shared helpers on a 16-unit grid, while
 * the application icon uses the same engine with a 64-unit grid. The drawings set their own pens
 * and brushes and work in grid units, never in pixels.
 */
#include "app/icons.h"

#include <QIconEngine>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRadialGradient>

#include <functional>

namespace kelvoro {

namespace {

// Every picture is drawn on a 16 × 16 grid; lines lie on half pixels so that they fall on whole
// device pixels at 1× and 2×.
constexpr qreal kGrid = 16.0;

const QColor kInk(43, 58, 74);
const QColor kPaper(252, 252, 248);
const QColor kGold(242, 193, 78);
const QColor kGoldDark(201, 146, 30);
const QColor kGreen(46, 160, 67);
const QColor kRed(214, 69, 69);
const QColor kBlue(52, 120, 198);
const QColor kOrange(240, 140, 40);

using TDraw = std::function<void(QPainter&)>;

// Widths are in grid units and scale with the painter: the default 1.0 is one pixel in a 16-pixel
// icon and two in a 32-pixel one.
QPen Ink(qreal width = 1.0) {
    QPen pen(kInk, width);
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setCapStyle(Qt::RoundCap);
    return pen;
}

QPen Stroke(const QColor& colour, qreal width) {
    QPen pen(colour, width);
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setCapStyle(Qt::RoundCap);
    return pen;
}

// The top right corner is cut by 3 units and the fold drawn inside the cut. For x = 1.5, y = 1.5,
// w = 8 the cut runs from (6.5, 1.5) to (9.5, 4.5). Width and height must therefore exceed 3.
void Sheet(QPainter& p, qreal x, qreal y, qreal w, qreal h) {
    const QPolygonF sheet({{x, y}, {x + w - 3, y}, {x + w, y + 3}, {x + w, y + h}, {x, y + h}});
    p.setPen(Ink());
    p.setBrush(kPaper);
    p.drawPolygon(sheet);
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(QPolygonF({{x + w - 3, y}, {x + w - 3, y + 3}, {x + w, y + 3}}));
}

// An eighth note whose head sits at (x, y).
void Note(QPainter& p, qreal x, qreal y, const QColor& colour) {
    // The stem rises 7 units from the head, so y needs at least that much room above it: a head at
    // (9.5, 12) has its stem at x = 11.1, from 12 up to 5.
    p.setPen(Stroke(colour, 1.2));
    p.drawLine(QPointF(x + 1.6, y), QPointF(x + 1.6, y - 7));
    p.drawLine(QPointF(x + 1.6, y - 7), QPointF(x + 4.2, y - 4.8));
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.save();
    p.translate(x, y);
    // A negative angle turns anticlockwise, which lifts the right side of the head. The save and
    // restore around it keep the rotation from reaching later shapes.
    p.rotate(-20);
    p.drawEllipse(QPointF(0, 0), 2.1, 1.5);
    p.restore();
}

// A round badge with a white plus, bottom right.
void PlusBadge(QPainter& p, qreal cx, qreal cy) {
    // The white rim sets the badge off from the picture beneath. At centre 11.5 the disc reaches
    // 11.5 + 3.6 + 0.5 = 15.6, just inside the 16-unit grid.
    p.setPen(Stroke(Qt::white, 1));
    p.setBrush(kGreen);
    p.drawEllipse(QPointF(cx, cy), 3.6, 3.6);
    p.setPen(Stroke(Qt::white, 1.4));
    p.drawLine(QPointF(cx - 1.9, cy), QPointF(cx + 1.9, cy));
    p.drawLine(QPointF(cx, cy - 1.9), QPointF(cx, cy + 1.9));
}

void Arrow(QPainter& p, QPointF from, QPointF to, const QColor& colour, qreal width) {
    p.setPen(Stroke(colour, width));
    p.drawLine(from, to);
    const QPointF d = to - from;
    const qreal length = std::sqrt(d.x() * d.x() + d.y() * d.y());
    // Without a length there is no direction, and the division below would be by zero.
    if (length <= 0) return;
    const QPointF u = d / length;
    const QPointF n(-u.y(), u.x());
    // The head grows with the line. Width 2 gives 2 * 1.9 + 1.2 = 5, so an arrow ending at (14.5,
    // 8) and pointing right has its barbs at (9.5, 13) and (9.5, 3).
    const qreal head = width * 1.9 + 1.2;
    p.drawPolyline(QPolygonF({to - u * head + n * head, to, to - u * head - n * head}));
}

// The back is painted first, so that the front flap covers its lower part.
void DrawOpen(QPainter& p) {
    const QPolygonF back({{1.5, 3.5}, {6, 3.5}, {7.5, 5}, {13.5, 5}, {13.5, 13.5}, {1.5, 13.5}});
    p.setPen(Ink());
    p.setBrush(kGoldDark);
    p.drawPolygon(back);
    const QPolygonF front({{1.5, 13.5}, {4, 7.5}, {15.5, 7.5}, {13.5, 13.5}});
    p.setBrush(kGold);
    p.drawPolygon(front);
}

void DrawEdit(QPainter& p) {
    p.save();
    // The pencil is laid out horizontally around the origin, then turned about the centre of the
    // grid. Its point at (-8, 0) lands near (2.3, 13.7), the lower left.
    p.translate(8, 8);
    p.rotate(-45);
    // Body, tip and eraser of a pencil lying from lower left to upper right.
    p.setPen(Ink());
    p.setBrush(kOrange);
    p.drawRect(QRectF(-4.5, -2, 9, 4));
    p.setBrush(QColor(236, 120, 150));
    p.drawRect(QRectF(4.5, -2, 2.5, 4));
    const QPolygonF tip({{-4.5, -2}, {-8, 0}, {-4.5, 2}});
    p.setBrush(QColor(238, 214, 170));
    p.drawPolygon(tip);
    p.setPen(Qt::NoPen);
    p.setBrush(kInk);
    // The lead ends exactly on the edges of the tip: those close from 2 to 0 over 3.5 units, so at
    // x = -6.6, 1.4 from the point, the half-width is 0.8.
    const QPolygonF lead({{-6.6, -0.8}, {-8, 0}, {-6.6, 0.8}});
    p.drawPolygon(lead);
    p.restore();
}

void DrawDelete(QPainter& p) {
    // The wider dark cross leaves a rim of (3.6 - 2.2) / 2 = 0.7 around the red one. Both dark
    // strokes come first, or the second would cut across the red.
    p.setPen(Stroke(kRed.darker(130), 3.6));
    p.drawLine(QPointF(4, 4), QPointF(12, 12));
    p.drawLine(QPointF(12, 4), QPointF(4, 12));
    p.setPen(Stroke(kRed, 2.2));
    p.drawLine(QPointF(4, 4), QPointF(12, 12));
    p.drawLine(QPointF(12, 4), QPointF(4, 12));
}

void DrawClose(QPainter& p) {
    // An open door and an arrow leaving through it.
    p.setPen(Ink());
    p.setBrush(QColor(170, 190, 205));
    p.drawRect(QRectF(1.5, 1.5, 8, 13));
    const QPolygonF door({{1.5, 1.5}, {6.5, 3.5}, {6.5, 15.5}, {1.5, 14.5}});
    p.setBrush(QColor(150, 100, 60));
    p.drawPolygon(door);
    p.setPen(Qt::NoPen);
    p.setBrush(kGold);
    p.drawEllipse(QPointF(5.2, 9), 0.7, 0.7);
    Arrow(p, QPointF(8.5, 8), QPointF(14.5, 8), kGreen, 2);
}

void DrawPack(QPainter& p) {
    // A drum of data squeezed between two arrows.
    p.setPen(Ink());
    p.setBrush(kBlue);
    QPainterPath drum;
    drum.moveTo(3.5, 6);
    drum.lineTo(3.5, 10);
    // The arc starts at the left end (3.5, 10) and sweeps 180 degrees anticlockwise through the
    // bottom at y = 11.5 to (12.5, 10), giving the drum its rounded base.
    drum.arcTo(QRectF(3.5, 8.5, 9, 3), 180, 180);
    drum.lineTo(12.5, 6);
    drum.closeSubpath();
    p.drawPath(drum);
    p.setBrush(kBlue.lighter(140));
    // Centred on y = 6, the lid hides the flat top edge of the path.
    p.drawEllipse(QRectF(3.5, 4.5, 9, 3));
    Arrow(p, QPointF(8, 0.5), QPointF(8, 3.8), kInk, 1.4);
    Arrow(p, QPointF(8, 15.5), QPointF(8, 12.4), kInk, 1.4);
}

void DrawMerge(QPainter& p) {
    p.setPen(Stroke(kBlue, 2));
    p.setBrush(Qt::NoBrush);
    QPainterPath upper;
    upper.moveTo(1.5, 3);
    upper.cubicTo(6, 3, 6, 8, 10, 8);
    QPainterPath lower;
    lower.moveTo(1.5, 13);
    lower.cubicTo(6, 13, 6, 8, 10, 8);
    p.drawPath(upper);
    p.drawPath(lower);
    // Both curves arrive at (10, 8) horizontally, because their last control point is also at y =
    // 8. The arrow starts one unit earlier, so the join shows no gap.
    Arrow(p, QPointF(9, 8), QPointF(14.5, 8), kBlue, 2);
}

void DrawAdd(QPainter& p) {
    Note(p, 5.5, 11.5, kInk);
    PlusBadge(p, 11.5, 11.5);
}

void DrawClone(QPainter& p) {
    Sheet(p, 1.5, 1.5, 8, 10);
    // Sheets are filled, so the second hides the part of the first it overlaps and appears to lie
    // on top.
    Sheet(p, 6.5, 4.5, 8, 10);
    Note(p, 9.5, 12, kBlue);
}

void DrawNew(QPainter& p) {
    Sheet(p, 2.5, 1.5, 10, 13);
    PlusBadge(p, 11.5, 11.5);
}

void DrawAbout(QPainter& p) {
    p.setPen(Stroke(kBlue.darker(130), 1));
    p.setBrush(kBlue);
    p.drawEllipse(QPointF(8, 8), 6.5, 6.5);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(8, 4.8), 1.2, 1.2);
    p.drawRoundedRect(QRectF(7, 7, 2, 5.5), 0.6, 0.6);
}

void DrawTick(QPainter& p) {
    p.setPen(Stroke(kGreen.darker(140), 3.4));
    p.drawPolyline(QPolygonF({{3, 8.5}, {6.5, 12}, {13, 4}}));
    p.setPen(Stroke(kGreen, 2));
    p.drawPolyline(QPolygonF({{3, 8.5}, {6.5, 12}, {13, 4}}));
}

void DrawOnline(QPainter& p) {
    p.setPen(Ink());
    p.setBrush(QColor(120, 180, 230));
    p.drawEllipse(QPointF(7, 7), 5.5, 5.5);
    p.setBrush(Qt::NoBrush);
    p.setPen(Stroke(kInk, 0.8));
    p.drawEllipse(QRectF(4.6, 1.5, 4.8, 11));
    p.drawLine(QPointF(1.5, 7), QPointF(12.5, 7));
    Arrow(p, QPointF(12.5, 7.5), QPointF(12.5, 14.5), kGreen, 2);
}

void DrawExtract(QPainter& p) {
    Sheet(p, 1.5, 1.5, 9, 12);
    Note(p, 4.5, 10.5, kInk);
    Arrow(p, QPointF(9, 9), QPointF(14.5, 14.5), kOrange, 2);
}

// The numbers are the ones MainImage is called with, and they have gaps. A number without a case
// gives an empty function, which MainImage turns into a null icon.
TDraw Drawing(int index) {
    switch (index) {
        case 0:
            return DrawOpen;
        case 1:
            return DrawEdit;
        case 5:
            return DrawDelete;
        case 6:
            return DrawClose;
        case 9:
            return DrawPack;
        case 12:
            return DrawMerge;
        case 13:
            return DrawAdd;
        case 15:
            return DrawClone;
        case 16:
            return DrawNew;
        case 17:
            return DrawAbout;
        case 18:
            return DrawTick;
        case 19:
            return DrawOnline;
        case 20:
            return DrawExtract;
        default:
            return {};
    }
}

// Paints its drawing at whatever size and pixel ratio is asked for; disabled pictures fade.
class TVectorIconEngine : public QIconEngine {
  public:
    explicit TVectorIconEngine(TDraw draw, qreal grid = kGrid)
        : draw_(std::move(draw)), grid_(grid) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->translate(rect.topLeft());
        // The shorter side sets the scale and the rest becomes margin: a 40 × 32 rectangle gives
        // side 32, a shift of 4 to the right and a scale of 2 on the 16-unit grid.
        const qreal side = std::min(rect.width(), rect.height());
        painter->translate((rect.width() - side) / 2.0, (rect.height() - side) / 2.0);
        painter->scale(side / grid_, side / grid_);
        // Set before the drawing runs, so it applies to each shape; a drawing that set its own
        // opacity would undo the fading.
        if (mode == QIcon::Disabled) painter->setOpacity(0.35);
        draw_(*painter);
        painter->restore();
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }

    // size is in device pixels; the drawing is made at that resolution, not scaled up.
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                         qreal scale) override {
        QPixmap pixmap(size);
        // A new pixmap has undefined contents, so it is cleared before anything is painted.
        pixmap.fill(Qt::transparent);
        {
            // The inner block ends the painter before the pixmap is changed and returned.
            QPainter painter(&pixmap);
            paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        }
        // Set after painting, because size is in device pixels. With a ratio of 2 set earlier, a
        // 32-pixel pixmap would measure 16 units to the painter and only a quarter of the picture
        // would fit.
        pixmap.setDevicePixelRatio(scale);
        return pixmap;
    }

    QIconEngine* clone() const override { return new TVectorIconEngine(draw_, grid_); }

    // The desktop's window icons pick from these.
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        return {QSize(16, 16), QSize(24, 24),   QSize(32, 32),  QSize(48, 48),
                QSize(64, 64), QSize(128, 128), QSize(256, 256)};
    }

  private:
    TDraw draw_;
    qreal grid_;
};

}  // namespace

QIcon MainImage(int index) {
    TDraw draw = Drawing(index);
    // An empty function must not reach the engine, where calling it in paint would throw.
    if (!draw) return {};
    return QIcon(new TVectorIconEngine(std::move(draw)));  // the icon owns its engine
}

// Width and height are scaled separately to 64 units, so a rectangle that is not square stretches
// the picture. The painter gets its state back at the end.
void PaintAppIcon(QPainter& p, const QRectF& rect) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(rect.topLeft());
    p.scale(rect.width() / 64.0, rect.height() / 64.0);

    // A teal tile.
    QLinearGradient tile(0, 0, 0, 64);
    tile.setColorAt(0, QColor(34, 128, 140));
    tile.setColorAt(1, QColor(14, 70, 88));
    p.setPen(Qt::NoPen);
    p.setBrush(tile);
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);

    // A saxophone: the neck and mouthpiece at the top, the body down to the bow, the bell
    // opening up and to the right.
    QLinearGradient brass(10, 0, 54, 0);
    // The gradient is fixed in grid coordinates from x = 10 to x = 54, so the brass darkens from
    // left to right across the whole instrument.
    brass.setColorAt(0, QColor(255, 226, 130));
    brass.setColorAt(0.5, QColor(236, 178, 52));
    brass.setColorAt(1, QColor(176, 118, 20));
    QPainterPath body;
    body.moveTo(22, 14);
    // The outline goes down the outer side, round the bow and up to the bell's rim at (56, 30) and
    // (52, 26), then back along the inner side to (28, 12).
    body.cubicTo(24, 24, 24, 34, 24, 42);
    body.cubicTo(24, 52, 36, 56, 42, 48);
    body.lineTo(48, 34);
    body.lineTo(56, 30);
    body.lineTo(52, 26);
    body.lineTo(38, 26);
    body.lineTo(40, 30);
    body.lineTo(35, 42);
    body.cubicTo(33, 45, 31, 44, 31, 40);
    body.cubicTo(31, 32, 30, 22, 28, 12);
    body.closeSubpath();
    p.setPen(QPen(QColor(90, 56, 10), 1.4));
    p.setBrush(brass);
    p.drawPath(body);
    // Neck and mouthpiece.
    QPainterPath neck;
    // Starts at the body's last point, so the two must be moved together; the mouthpiece likewise
    // starts at (14, 8), where the neck ends.
    neck.moveTo(28, 12);
    neck.cubicTo(26, 7, 20, 5, 14, 8);
    p.setPen(QPen(QColor(236, 178, 52), 3.4, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawPath(neck);
    p.setPen(QPen(QColor(30, 30, 30), 3.4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(14, 8), QPointF(10, 10));
    // Keys.
    p.setPen(QPen(QColor(120, 80, 20), 0.8));
    p.setBrush(QColor(250, 240, 210));
    for (const QPointF& key :
         {QPointF(27.5, 20), QPointF(28, 26), QPointF(28.2, 32), QPointF(28.2, 38)})
        p.drawEllipse(key, 2.1, 2.1);
    p.restore();
}

// Drawn at whatever size the desktop asks for, when it asks.
QIcon AppIcon() {
    // The rectangle matches the engine's grid of 64, so PaintAppIcon scales by 1 here and the
    // engine does all the resizing.
    return QIcon(new TVectorIconEngine(
        [](QPainter& painter) { PaintAppIcon(painter, QRectF(0, 0, 64, 64)); }, 64.0));
}

}  // namespace kelvoro
