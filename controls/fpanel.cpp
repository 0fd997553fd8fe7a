/*
 * Paints a captioned panel over a gradient held as a table of 100 colours. Setters store their
 * value and call update(), so the drawing itself waits for paintEvent; those for the two gradient
 * colours and the direction rebuild the table first. RecomputeGradient decides which colour the
 * table starts from, while GradientBands works out at each paint where the bands lie for the
 * current size. paintEvent then layers background, bands, bevels and caption, each over the one
 * before.
 */
#include "controls/fpanel.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>

#include <cstdlib>

namespace kelvoro {

namespace {

// One channel of one band. From 0 to 255, band 50 gives 127.5, stored as 127; band 99 gives
// 252.45, stored as 252.
int Step(int from, int to, int band) {
    return static_cast<int>(from + (to - from) / 100.0 * band);  // truncated towards zero
}

// Width lines of a bevel from the outside in: top and left in one colour, right and bottom in the
// other, which also takes the two corners where they meet. Shrinks rect by width on every side.
void DrawFrame(QPainter& painter, QRect& rect, QColor topLeft, QColor bottomRight, int width) {
    // Each pass draws one ring and moves rect inwards, so the caller's next frame starts inside
    // this one. The size test ends the loop once a small panel is used up, however large width is.
    for (int line = 0; line < width && rect.width() > 0 && rect.height() > 0; ++line) {
        painter.fillRect(QRect(rect.left(), rect.top(), rect.width() - 1, 1), topLeft);
        painter.fillRect(QRect(rect.left(), rect.top(), 1, rect.height() - 1), topLeft);
        painter.fillRect(QRect(rect.right(), rect.top(), 1, rect.height()), bottomRight);
        painter.fillRect(QRect(rect.left(), rect.bottom(), rect.width(), 1), bottomRight);
        rect.adjust(1, 1, -1, -1);
    }
}

// For bvNone neither test matches: nothing is drawn and rect keeps its size, so an inner bevel
// then starts from the same edge.
void DrawBevel(QPainter& painter, QRect& rect, TBevelCut cut, int width) {
    const QColor light(Qt::white);
    const QColor shadow(128, 128, 128);
    if (cut == bvRaised) DrawFrame(painter, rect, light, shadow, width);
    if (cut == bvLowered) DrawFrame(painter, rect, shadow, light, width);
}

}  // namespace

TGradient CreateGradient(QColor a, QColor b) {
    TGradient gradient{};
    for (int band = 0; band < kGradientBands; ++band)
        gradient[static_cast<std::size_t>(band)] =
            qRgb(Step(a.red(), b.red(), band), Step(a.green(), b.green(), band),
                 Step(a.blue(), b.blue(), band));
    return gradient;
}

// Gives -1 when c is zero. The product is formed in 64 bits, so it cannot overflow before the
// division.
int MulDiv(int a, int b, int c) {
    if (c == 0) return -1;
    const long long product = static_cast<long long>(a) * b;
    long long quotient = product / c;
    const long long remainder = product % c;
    // The sign comes from the operands because a quotient truncated to 0 has lost it. For 1 * 250
    // / 100 the quotient is 2 and the remainder 50; twice 50 reaches 100, so the result is 3.
    if (2 * std::llabs(remainder) >= std::llabs(c)) quotient += ((product < 0) != (c < 0)) ? -1 : 1;
    return static_cast<int>(quotient);
}

std::vector<TGradientBand> GradientBands(TDirection direction, int width, int height) {
    std::vector<TGradientBand> bands;
    if (direction == drNone) return bands;
    const bool horizontalBands = direction == drTopToBottom || direction == drBottomToTop ||
                                 direction == drUpDownToCenter || direction == drCenterToUpDown;
    const bool mirrored = direction == drUpDownToCenter || direction == drCenterToUpDown ||
                          direction == drLeftRightToCenter || direction == drCenterToLeftRight;
    const int extent = horizontalBands ? height : width;
    bands.reserve(kGradientBands);
    for (int band = 0; band < kGradientBands; ++band) {
        const int from = MulDiv(band, extent, kGradientBands);
        // The same formula gives this band's end and the next one's start, so bands meet without
        // gaps or overlap and the last ends exactly at extent. Below 100 pixels some bands are
        // empty: with extent 30, band 0 runs from 0 to 0.
        const int to = MulDiv(band + 1, extent, kGradientBands);
        const QRect area = horizontalBands ? QRect(0, from, width, to - from)
                                           : QRect(from, 0, to - from, height);
        // Mirrored gradients run from the table's start at both edges to its end in the middle.
        const int colour = !mirrored ? band : band < 50 ? 2 * band + 1 : 198 - 2 * band;
        // When mirrored, band 0 takes entry 1, band 49 entry 99, band 50 entry 98 and band 99
        // entry 0: odd entries on the way in, even ones on the way out.
        bands.push_back({area, colour});
    }
    return bands;
}

TFPanel::TFPanel(QWidget* parent) : QWidget(parent) {
    // Qt no longer clears the background for this widget, so paintEvent has to cover the whole
    // rectangle itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // An explicit font is not inherited from the parent.
    setFont(QApplication::font());
    color_ = palette().color(QPalette::Window);
    fontColor_ = palette().color(QPalette::WindowText);
    RecomputeGradient();
}

void TFPanel::SetColorStart(QColor color) {
    colorStart_ = color;
    RecomputeGradient();
    update();
}

void TFPanel::SetColorEnd(QColor color) {
    colorEnd_ = color;
    RecomputeGradient();
    update();
}

void TFPanel::SetColorShadow(QColor color) {
    colorShadow_ = color;
    update();
}

void TFPanel::SetColor3D(QColor color) {
    color3D_ = color;
    update();
}

void TFPanel::SetShadowSize(int size) {
    // paintEvent draws the caption once per pixel of shadow, so the upper bound also limits the
    // work of a repaint.
    shadowSize_ = qBound(0, size, 255);
    textStyle_ = tsShadow;
    update();
}

void TFPanel::SetDirection(TDirection direction) {
    direction_ = direction;
    RecomputeGradient();
    update();
}

void TFPanel::SetTextStyle(TTextStyle style) {
    textStyle_ = style;
    update();
}

void TFPanel::SetAlignmentVertical(TAlignmentVertical alignment) {
    alignmentVertical_ = alignment;
    update();
}

void TFPanel::SetCaption(const QString& caption) {
    caption_ = caption;
    update();
}

void TFPanel::SetAlignment(TAlignment alignment) {
    alignment_ = alignment;
    update();
}

void TFPanel::SetColor(QColor color) {
    color_ = color;
    update();
}

void TFPanel::SetFontColor(QColor color) {
    fontColor_ = color;
    update();
}

void TFPanel::SetBevelOuter(TBevelCut cut) {
    bevelOuter_ = cut;
    update();
}

void TFPanel::SetBevelInner(TBevelCut cut) {
    bevelInner_ = cut;
    update();
}

void TFPanel::SetBevelWidth(int width) {
    bevelWidth_ = qMax(1, width);
    update();
}

void TFPanel::SetBorderWidth(int width) {
    borderWidth_ = qMax(0, width);
    update();
}

// Opposite directions differ only in which colour comes first. GradientBands places both alike, so
// the swap made here is what reverses the picture.
void TFPanel::RecomputeGradient() {
    switch (direction_) {
        case drTopToBottom:
        case drLeftToRight:
        case drUpDownToCenter:
        case drLeftRightToCenter:
            gradientFrom_ = colorStart_;
            gradientTo_ = colorEnd_;
            break;
        case drBottomToTop:
        case drRightToLeft:
        case drCenterToUpDown:
        case drCenterToLeftRight:
            gradientFrom_ = colorEnd_;
            gradientTo_ = colorStart_;
            break;
        case drNone:
            // GradientBands returns no bands for drNone, so paintEvent shows the plain background
            // and does not use this one-colour table.
            gradientFrom_ = color_;
            gradientTo_ = color_;
            break;
    }
    gradient_ = CreateGradient(gradientFrom_, gradientTo_);
}

void TFPanel::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.fillRect(rect(), color_);
    for (const TGradientBand& band : GradientBands(direction_, width(), height()))
        painter.fillRect(band.Area, QColor(gradient_[static_cast<std::size_t>(band.Colour)]));

    // Shrinks with each frame drawn, which nests the outer bevel, the border and the inner bevel.
    QRect inside = rect();
    DrawBevel(painter, inside, bevelOuter_, bevelWidth_);
    if (bevelInner_ != bvNone) {
        // The border is painted over the gradient in the panel colour, and only when there is an
        // inner bevel to set apart.
        DrawFrame(painter, inside, color_, color_, borderWidth_);
        DrawBevel(painter, inside, bevelInner_, bevelWidth_);
    }

    if (caption_.isEmpty()) return;
    // Counts the border and bevel widths even when neither is drawn, so the caption stays put when
    // a bevel is switched on or off.
    const int margin = borderWidth_ + bevelWidth_ + 2;
    const int lineHeight = QFontMetrics(font()).height();
    int top = 0;
    switch (alignmentVertical_) {
        case avTop: top = margin; break;
        case avCenter: top = height() / 2 - lineHeight / 2; break;
        case avBottom: top = height() - borderWidth_ - bevelWidth_ - lineHeight - 1; break;
    }
    QRect textArea(margin, top, width() - 2 * margin, lineHeight);
    int flags = Qt::AlignTop | Qt::TextSingleLine;
    if (alignment_ == taLeftJustify) flags |= Qt::AlignLeft;
    if (alignment_ == taRightJustify) flags |= Qt::AlignRight;
    if (alignment_ == taCenter) {
        flags |= Qt::AlignHCenter;
        // A centred caption gets the full width rather than the margins. setLeft keeps the right
        // edge and so changes the width, which is why setWidth comes second.
        textArea.setLeft(0);
        textArea.setWidth(width());
    }
    painter.setFont(font());
    if (textStyle_ == tsShadow) {
        painter.setPen(colorShadow_);
        // Copies one pixel further apart join into a solid diagonal shadow; size 0 draws none.
        for (int offset = 1; offset <= shadowSize_; ++offset)
            painter.drawText(textArea.translated(offset, offset), flags, caption_);
    } else if (textStyle_ == ts3D) {
        // Embossed: a highlight above and left, a shadow below and right.
        painter.setPen(color3D_);
        painter.drawText(textArea.translated(-1, -1), flags, caption_);
        painter.setPen(colorShadow_);
        painter.drawText(textArea.translated(1, 1), flags, caption_);
    }
    // The caption itself goes last, on top of its shadow or highlight copies.
    painter.setPen(fontColor_);
    painter.drawText(textArea, flags, caption_);
}

}  // namespace kelvoro
