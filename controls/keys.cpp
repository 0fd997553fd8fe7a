/*
 * Keeps the keyboard's picture in an off-screen image and copies it to the widget on each paint.
 * Changes of look usually just mark the image stale, so several in a row cost one redraw at the
 * next paint. Lighting or darkening a key patches the current image instead, by inverting or
 * repainting its face. The bitset of lit notes outlives the image, so a full redraw can restore
 * them. Mouse presses and drags are turned into notes by position and go through the same NoteOn
 * and NoteOff as calls from outside.
 */
#include "controls/keys.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace kelvoro {

namespace {

// A logical area on a surface of the given pixel ratio, edges rounded the way QPainter fills them.
QRect DeviceRect(const TKeyArea& area, qreal ratio) {
    // Edges are rounded, not sizes, so areas that touch still touch after scaling. At ratio 1.5,
    // columns 1 and 2 become device columns 2 to 2 and 3 to 4, with no gap or overlap.
    const int left = static_cast<int>(std::lround(area.Left * ratio));
    const int top = static_cast<int>(std::lround(area.Top * ratio));
    const int right = static_cast<int>(std::lround((area.Left + area.Width) * ratio));
    const int bottom = static_cast<int>(std::lround((area.Top + area.Height) * ratio));
    return QRect(left, top, right - left, bottom - top);
}

QRect LogicalRect(const TKeyArea& area) {
    return QRect(area.Left, area.Top, area.Width, area.Height);
}

// The pixel under the pointer: positions are fractional on scaled screens.
QPoint PixelAt(const QMouseEvent* event) {
    // A cast alone would turn -0.5 into 0, a point on the keyboard; floor gives -1, which
    // mouseMoveEvent rejects.
    const QPointF position = event->position();
    return QPoint(static_cast<int>(std::floor(position.x())),
                  static_cast<int>(std::floor(position.y())));
}

}  // namespace

TKeys::TKeys(QWidget* parent) : QWidget(parent) {
    // The surface covers the whole widget, so Qt need not clear the background before each paint.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    resize(200, 50);
}

void TKeys::SetOrientation(TKeyboardOrientation orientation) {
    geometry_.Orientation = orientation;
    Invalidate();
}

void TKeys::SetNoteWidth(int noteWidth) {
    geometry_.NoteWidth = noteWidth < 1 ? 1 : noteWidth;
    Invalidate();
}

void TKeys::SetBaseOctave(int baseOctave) {
    geometry_.BaseOctave = baseOctave;
    // Redraws at once instead of marking the surface stale. Lit keys are stored by note number, so
    // they reappear at their new places.
    RenderSurface();
    update();
}

void TKeys::SetWidth(int width) {
    resize(width, height());
    // With fitting off, sizeHint returns the current size, so layouts must be told that it
    // changed.
    updateGeometry();
}

void TKeys::SetHeight(int height) {
    resize(width(), height);
    updateGeometry();
}

void TKeys::SetBlackBrush(const QBrush& brush) {
    blackBrush_ = brush;
    Invalidate();
}

void TKeys::SetWhiteBrush(const QBrush& brush) {
    whiteBrush_ = brush;
    Invalidate();
}

void TKeys::SetPen(const QPen& pen) {
    pen_ = pen;
    Invalidate();
}

void TKeys::SetShowHint(bool show) {
    showHint_ = show;
}

void TKeys::SetFitWidth(double whiteKeys, double depthPerNoteWidth, int minNoteWidth) {
    fitWhiteKeys_ = whiteKeys > 0 ? whiteKeys : 0;
    depthPerNoteWidth_ = depthPerNoteWidth;
    minNoteWidth_ = std::max(1, minNoteWidth);
    QSizePolicy policy(fitWhiteKeys_ > 0 ? QSizePolicy::Expanding : QSizePolicy::Fixed,
                       QSizePolicy::Fixed);
    // Layouts ask for heightForWidth only when the policy carries this flag.
    policy.setHeightForWidth(fitWhiteKeys_ > 0);
    setSizePolicy(policy);
    if (fitWhiteKeys_ > 0) {
        geometry_.NoteWidth = FittedNoteWidth(width());
        // Room for every key at its smallest: 52 white keys of at least 10 pixels need 520.
        setMinimumWidth(static_cast<int>(std::ceil(minNoteWidth_ * fitWhiteKeys_)));
    }
    updateGeometry();
    Invalidate();
}

// Needs fitWhiteKeys_ above zero, which each caller checks first. The quotient is cut to whole
// pixels: width 1000 for 52 keys gives 19, and at 2.5 depth per note width heightForWidth rounds
// 47.5 to 48.
int TKeys::FittedNoteWidth(int width) const {
    return std::max(minNoteWidth_, static_cast<int>(width / fitWhiteKeys_));
}

int TKeys::heightForWidth(int width) const {
    if (fitWhiteKeys_ <= 0) return -1;
    return static_cast<int>(std::lround(FittedNoteWidth(width) * depthPerNoteWidth_));
}

QSize TKeys::sizeHint() const {
    if (fitWhiteKeys_ <= 0) return size();
    const int width = static_cast<int>(std::ceil(minNoteWidth_ * fitWhiteKeys_));
    return QSize(width, heightForWidth(width));
}

void TKeys::SetShowNoteNames(bool show) {
    showNoteNames_ = show;
    Invalidate();
}

void TKeys::SetPlayableRange(int low, int high) {
    playableLow_ = low;
    playableHigh_ = high;
    Invalidate();
}

void TKeys::SetLitBrush(const QBrush& brush) {
    litBrush_ = brush;
    Invalidate();
}

// Tells whether any option needs the keys' faces painted one by one. The default range 1..0 is
// empty and so does not count.
bool TKeys::FacesPainted() const {
    return showNoteNames_ || playableLow_ <= playableHigh_ || litBrush_.style() != Qt::NoBrush ||
           markCount_ > 0;
}

void TKeys::SetKeyMark(int note, const QColor& fill, bool outline) {
    if (note < 0 || note > 127) return;
    TKeyMark& mark = marks_[static_cast<std::size_t>(note)];
    const bool had = mark.Fill.isValid() || mark.Outline;
    mark = {fill, outline};
    const bool has = fill.isValid() || outline;
    // markCount_ is the number of keys with a colour or an outline. Replacing one mark with
    // another leaves it unchanged; only setting on a bare key or removing moves it by one.
    markCount_ += (has ? 1 : 0) - (had ? 1 : 0);
    if (had && !has && markCount_ == 0 && !FacesPainted()) {
        Invalidate();  // back to the plain picture
        return;
    }
    if (!had && markCount_ == 1) {
        Invalidate();  // faces are painted from now on
        return;
    }
    RepaintFace(note);
}

void TKeys::ClearKeyMarks() {
    if (markCount_ == 0) return;
    marks_.fill({});
    markCount_ = 0;
    Invalidate();
}

QColor TKeys::KeyMark(int note) const {
    return note >= 0 && note <= 127 ? marks_[static_cast<std::size_t>(note)].Fill : QColor();
}

bool TKeys::KeyOutlined(int note) const {
    return note >= 0 && note <= 127 && marks_[static_cast<std::size_t>(note)].Outline;
}

TKeyboardGeometry TKeys::Geometry() const {
    // The stored geometry's control size is not kept up to date; the widget's present size is
    // filled in on each call, so pass this copy to the geometry functions, not geometry_.
    TKeyboardGeometry geometry = geometry_;
    geometry.ControlWidth = width();
    geometry.ControlHeight = height();
    return geometry;
}

void TKeys::NoteOn(int note, int velocity, bool notify) {
    // The test for an already lit key matters: inverting it a second time would darken it while
    // its bit stays set.
    if (note >= 0 && note <= 127 && !lit_.test(static_cast<std::size_t>(note))) {
        lit_.set(static_cast<std::size_t>(note));
        if (litBrush_.style() == Qt::NoBrush)
            InvertKey(note);
        else
            RepaintFace(note);
    }
    // Called after the bit and picture have changed, so a handler sees the key as lit. A note
    // outside 0..127 lights nothing but is still reported.
    if (notify && OnNoteOn) OnNoteOn(this, note, velocity);
}

void TKeys::NoteOff(int note, int /*velocity*/, bool notify) {
    if (IsNoteOn(note)) {
        lit_.reset(static_cast<std::size_t>(note));
        if (litBrush_.style() == Qt::NoBrush)
            InvertKey(note);
        else
            RepaintFace(note);
    }
    if (notify && OnNoteOff) OnNoteOff(this, note, 0);
}

void TKeys::AllNotesOff(bool notify) {
    // Runs through NoteOff so that each lit note, from low to high, gets its own event; dark notes
    // are not reported.
    for (int note = 0; note < 128; ++note)
        if (IsNoteOn(note)) NoteOff(note, 0, notify);
}

bool TKeys::IsNoteOn(int note) const {
    return note >= 0 && note <= 127 && lit_.test(static_cast<std::size_t>(note));
}

TNoteHit TKeys::NoteAtPoint(int x, int y) const {
    // The namespace is spelled out because the member of the same name hides the free function.
    return kelvoro::NoteAtPoint(Geometry(), x, y, velocityMode_);
}

const QImage& TKeys::Surface() {
    // The ratio changes when the window moves to a screen with another scale. Sizes are compared
    // after rounding, because a scaled image rarely divides back exactly: 201 at 1.25 gives 251
    // pixels, or 200.8.
    if (surfaceStale_ || surface_.devicePixelRatio() != devicePixelRatioF() ||
        surface_.deviceIndependentSize().toSize() != size())
        RenderSurface();
    return surface_;
}

void TKeys::Invalidate() {
    surfaceStale_ = true;
    update();
}

void TKeys::RenderSurface() {
    const qreal ratio = devicePixelRatioF();
    surface_ = QImage((QSizeF(size()) * ratio).toSize(), QImage::Format_RGB32);
    surface_.setDevicePixelRatio(ratio);
    {
        // The inner block ends this painter before InvertKey writes to the image's pixels
        // directly.
        QPainter painter(&surface_);
        // Only the pen's style and brush are used; its width has no effect.
        const bool outlined = pen_.style() != Qt::NoPen;
        const QBrush outline = pen_.brush();
        // One-pixel outlines are filled, not stroked, so that every edge lands on whole pixels at
        // any scale.
        auto drawOutline = [&](const QRect& r) {
            if (!outlined || r.isEmpty()) return;
            painter.fillRect(QRect(r.left(), r.top(), r.width(), 1), outline);
            painter.fillRect(QRect(r.left(), r.bottom(), r.width(), 1), outline);
            painter.fillRect(QRect(r.left(), r.top(), 1, r.height()), outline);
            painter.fillRect(QRect(r.right(), r.top(), 1, r.height()), outline);
        };
        const QRect whole = rect();
        painter.fillRect(whole, whiteBrush_);
        drawOutline(whole);
        // White keys have no shape of their own: they are the background between separator lines.
        // Without a pen those lines are skipped, and each black key is painted over the line it
        // sits on.
        for (const TKeyShape& shape : KeyboardShapes(Geometry())) {
            const QRect area = LogicalRect(shape.Area);
            if (shape.BlackKey) {
                painter.fillRect(area, blackBrush_);
                drawOutline(area);
            } else if (outlined) {
                painter.fillRect(area, outline);
            }
        }
        if (FacesPainted()) {
            // Keeps the face of a key cut off at the far end from painting over the keyboard's
            // outline.
            painter.setClipRect(QRect(1, 1, width() - 2, height() - 2));
            const bool filledWhenLit = litBrush_.style() != Qt::NoBrush;
            for (int note = 0; note < 128; ++note)
                PaintFace(painter, note,
                          filledWhenLit && lit_.test(static_cast<std::size_t>(note)));
        }
    }
    // Must come before the loop below, since InvertKey does nothing while the surface is stale.
    surfaceStale_ = false;
    if (litBrush_.style() != Qt::NoBrush) return;
    for (int note = 0; note < 128; ++note)
        if (lit_.test(static_cast<std::size_t>(note))) InvertKey(note);
}

void TKeys::PaintFace(QPainter& painter, int note, bool lit) const {
    const TKeyboardGeometry geometry = Geometry();
    const std::vector<TKeyArea> areas = LitAreas(geometry, note);
    // LitAreas is empty for notes outside 0..127 and below the first key, so past this line both
    // the key position and the index into marks_ are valid.
    if (areas.empty()) return;
    const std::optional<TKeyPosition> key = KeyOfNote(geometry, note);
    const bool black = key->Black;
    const TKeyMark& mark = marks_[static_cast<std::size_t>(note)];
    // A lit brush wins over a mark's colour, and that over the key's ordinary brush.
    const QBrush face =
        lit && litBrush_.style() != Qt::NoBrush
            ? litBrush_
            : (mark.Fill.isValid() ? QBrush(mark.Fill) : (black ? blackBrush_ : whiteBrush_));
    for (const TKeyArea& area : areas) painter.fillRect(LogicalRect(area), face);
    if (mark.Outline) {
        // A frame inside the key's face, whatever else it shows.
        QRect frame;
        for (const TKeyArea& area : areas) frame |= LogicalRect(area);
        painter.save();
        painter.setPen(QPen(QColor(160, 0, 0), 2));
        painter.setBrush(Qt::NoBrush);
        // A pen two pixels wide reaches one pixel to each side of its path, so the inset keeps the
        // frame within the united rectangle.
        painter.drawRect(frame.adjusted(1, 1, -1, -1));
        painter.restore();
    }
    const bool shaded = !lit && !mark.Fill.isValid() && !IsPlayable(note);
    // The alpha of 115 out of 255 mixes in about 45 percent grey: white 255 drops to about 198 and
    // black 0 rises to about 58.
    if (shaded) {
        // Dimmed towards a mid grey: a white key greys, a dark key lightens.
        for (const TKeyArea& area : areas)
            painter.fillRect(LogicalRect(area), QColor(128, 128, 128, 115));
    }
    if (!showNoteNames_ || black || note % 12 != 0) return;
    // Under the black keys: the white key's whole width, the depth below the black keys.
    const QRect below(key->Start + 1, geometry.BlackDepth() + 1, geometry.NoteWidth - 1,
                      geometry.Depth() - geometry.BlackDepth() - 2);
    if (geometry.Orientation != kbHorizontal || below.height() < 6) return;
    QFont font = painter.font();
    // Limited by both height and width: a box 18 high allows 14, but a note width of 10 allows
    // only 6.
    font.setPixelSize(std::max(6, std::min(below.height() * 4 / 5, geometry.NoteWidth * 3 / 5)));
    painter.save();
    painter.setFont(font);
    QColor ink(70, 70, 70);
    if (lit || mark.Fill.isValid())
        ink = face.color().lightness() < 140 ? QColor(Qt::white) : QColor(Qt::black);
    else if (shaded)
        ink = QColor(40, 40, 40);
    painter.setPen(ink);
    painter.drawText(below, Qt::AlignHCenter | Qt::AlignBottom,
                     QStringLiteral("C%1").arg(note / 12 - 1));
    painter.restore();
}

void TKeys::RepaintFace(int note) {
    // A stale surface is redrawn whole, lit set included, before it is next shown.
    if (surfaceStale_ || surface_.isNull()) return;
    QPainter painter(&surface_);
    painter.setClipRect(QRect(1, 1, width() - 2, height() - 2));
    PaintFace(painter, note, IsNoteOn(note));
    for (const TKeyArea& area : LitAreas(Geometry(), note)) update(LogicalRect(area));
    // The name's box starts outside the lit areas, so updating those alone could leave part of the
    // name old on screen.
    if (showNoteNames_ && note % 12 == 0) update();
}

void TKeys::InvertKey(int note) {
    // A stale surface is redrawn whole, lit set included, before it is next shown.
    if (surfaceStale_ || surface_.isNull()) return;
    const qreal ratio = surface_.devicePixelRatio();
    // Clipped inside the keyboard's outline, which a key cut off at the far end would otherwise
    // reach.
    const QRect inside = DeviceRect({1, 1, width() - 2, height() - 2}, ratio);
    for (const TKeyArea& area : LitAreas(Geometry(), note)) {
        // The two areas of a white key meet edge to edge. A row belonging to both would be
        // inverted twice and stay as it was, so rounding must not make them overlap.
        const QRect device = DeviceRect(area, ratio).intersected(inside);
        if (device.isEmpty()) continue;
        for (int y = device.top(); y <= device.bottom(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(surface_.scanLine(y));
            // Flips red, green and blue and leaves the top byte as it is: 0xFFFF0000 becomes
            // 0xFF00FFFF, and a second pass brings it back.
            for (int x = device.left(); x <= device.right(); ++x) line[x] ^= 0x00FFFFFFu;
        }
        update(LogicalRect(area));
    }
}

void TKeys::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.drawImage(QPoint(0, 0), Surface());
}

void TKeys::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (fitWhiteKeys_ > 0) {
        geometry_.NoteWidth = FittedNoteWidth(width());
        // Layouts in splitters do not ask for the height of a width: the keyboard sets its own.
        const int depth = heightForWidth(width());
        // Setting the height causes another resize event; that one finds the height already right,
        // so it goes no deeper.
        if (height() != depth) setFixedHeight(depth);
    }
    Invalidate();
}

bool TKeys::event(QEvent* event) {
    // Returning true marks the tooltip event as handled, so no hint appears.
    if (event->type() == QEvent::ToolTip && !showHint_) return true;
    return QWidget::event(event);
}

void TKeys::mousePressEvent(QMouseEvent* event) {
    // Qt grabs the mouse for the widget on any press until the last button is released.
    if (event->button() != Qt::LeftButton) return;
    const QPoint point = PixelAt(event);
    const TNoteHit hit = NoteAtPoint(point.x(), point.y());
    if (hit.Note < 0 || hit.Note > 127) return;
    lastPressedNote_ = hit.Note;
    NoteOn(hit.Note, hit.Velocity, true);
}

void TKeys::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return;
    const QPoint point = PixelAt(event);
    // The last column and row are left out: they are the keyboard's outline.
    if (point.x() < 0 || point.x() >= width() - 1 || point.y() < 0 || point.y() >= height() - 1)
        return;
    const TNoteHit hit = NoteAtPoint(point.x(), point.y());
    if (hit.Note < 0 || hit.Note > 127 || hit.Note == lastPressedNote_) return;
    // Dragging onto another key ends the old note before starting the new one. Moves within one
    // key return above, so they do not strike it again, and a drag off the keyboard leaves the
    // last note on.
    if (lastPressedNote_ >= 0) NoteOff(lastPressedNote_, 0, true);
    lastPressedNote_ = hit.Note;
    NoteOn(hit.Note, hit.Velocity, true);
}

void TKeys::mouseReleaseEvent(QMouseEvent* /*event*/) {
    // Uses the remembered note, not the pointer's position, so letting go outside the keyboard
    // still ends it.
    if (lastPressedNote_ >= 0) NoteOff(lastPressedNote_, 0, true);
}

}  // namespace kelvoro
