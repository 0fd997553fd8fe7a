// The gradient panel: its band table, where the bands go for every direction, bevels and caption.

#include <gtest/gtest.h>

#include <QImage>

#include "controls/fpanel.h"
#include "tests/controls/test_keys_qt_app.h"

namespace kelvoro {
namespace {

// Grabs the panel without showing it on screen. RGB32 pixels read back with alpha 255, as qRgb
// builds them, so the tests can compare with plain equality.
QImage Render(TFPanel& panel) {
    return panel.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The smallest rectangle holding every pixel where the text of that colour shows on white: the
// colour's channel clearly above the others, whatever the antialiasing left.
QRect PixelsOf(const QImage& image, QRgb colour) {
    // Starts as a null rectangle, which the union ignores, so an image without a match returns an
    // empty one; the caption test asserts on that.
    QRect found;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            // On white, blurred blue text gives pixels like (r, r, 255), which count only while r
            // is below 207. The faintest edge pixels are therefore left out, and the caption
            // checks allow some slack for it.
            const bool blue = qBlue(pixel) > qRed(pixel) + 48;
            const bool red = qRed(pixel) > qBlue(pixel) + 48;
            // The wanted colour is recognised by a channel of exactly 255, so callers must pass
            // pure blue or pure red; white would match both kinds of text.
            if ((qBlue(colour) == 255 && blue) || (qRed(colour) == 255 && red)) found |= QRect(x, y, 1, 1);
        }
    return found;
}

// Each step is a hundredth of the difference, not a ninety-ninth, so entry 99 stops short of the
// end colour. The falling table shows that the finished value is truncated, not the step: 255 -
// 2.55 gives 252, where a truncated step would give 253.
TEST(FPanelGradient, BandsStepAHundredthAtATimeTruncated) {
    const TGradient teal = CreateGradient(QColor(0, 128, 128), QColor(255, 255, 255));
    EXPECT_EQ(teal[0], qRgb(0, 128, 128));
    EXPECT_EQ(teal[1], qRgb(2, 129, 129));     // 2.55, 129.27
    EXPECT_EQ(teal[50], qRgb(127, 191, 191));  // 127.5, 191.5
    EXPECT_EQ(teal[99], qRgb(252, 253, 253));  // one step short of white
    const TGradient down = CreateGradient(QColor(255, 255, 255), QColor(0, 0, 0));
    EXPECT_EQ(down[1], qRgb(252, 252, 252));   // 252.45 truncated
    EXPECT_EQ(down[99], qRgb(2, 2, 2));        // 2.55 truncated
    const TGradient about = CreateGradient(QColor(0, 0, 0), QColor(134, 134, 134));
    EXPECT_EQ(about[50], qRgb(67, 67, 67));
    EXPECT_EQ(about[99], qRgb(132, 132, 132));
    const TGradient flat = CreateGradient(QColor(10, 20, 30), QColor(10, 20, 30));
    for (QRgb band : flat) EXPECT_EQ(band, qRgb(10, 20, 30));
}

// Quotients here are 1.97, 1.5, 1.49 and -1.5; the negative half goes to -2, and a zero divisor
// returns -1.
TEST(FPanelGradient, MulDivRoundsHalfAwayFromZero) {
    EXPECT_EQ(MulDiv(1, 197, 100), 2);
    EXPECT_EQ(MulDiv(1, 150, 100), 2);
    EXPECT_EQ(MulDiv(1, 149, 100), 1);
    EXPECT_EQ(MulDiv(-1, 150, 100), -2);
    EXPECT_EQ(MulDiv(3, 4, 0), -1);
}

TEST(FPanelGradient, BandsTileThePanelInEveryDirection) {
    // rows: the bands are stacked from top to bottom, not side by side. mirrored: the colours run
    // through the table and back. Opposite directions expect the same band list, so the list alone
    // cannot tell them apart.
    struct Case { TDirection direction; bool rows; bool mirrored; };
    const Case cases[] = {
        {drTopToBottom, true, false},        {drBottomToTop, true, false},
        {drRightToLeft, false, false},       {drLeftToRight, false, false},
        {drUpDownToCenter, true, true},      {drCenterToUpDown, true, true},
        {drLeftRightToCenter, false, true},  {drCenterToLeftRight, false, true},
    };
    for (const Case& c : cases) {
        const auto bands = GradientBands(c.direction, 290, 197);
        // Must stop the test on failure, as the loop below indexes 100 bands.
        ASSERT_EQ(bands.size(), 100u) << c.direction;
        const int extent = c.rows ? 197 : 290;
        // The running edge: each band has to start where the previous one ended, so a gap or an
        // overlap fails. Rounding the edge rather than the size keeps errors from adding up: for
        // 197 rows band 0 ends at 2 (1.97) and band 1 at 4 (3.94).
        int next = 0;
        for (int i = 0; i < 100; ++i) {
            const QRect& area = bands[static_cast<std::size_t>(i)].Area;
            EXPECT_EQ(c.rows ? area.top() : area.left(), next) << c.direction << " band " << i;
            EXPECT_EQ(c.rows ? area.width() : area.height(), c.rows ? 290 : 197);
            next += c.rows ? area.height() : area.width();
            EXPECT_EQ(next, MulDiv(i + 1, extent, 100));
        }
        EXPECT_EQ(next, extent);
        auto colour = [&](int i) { return bands[static_cast<std::size_t>(i)].Colour; };
        // The values checked fit a first half rising through the odd entries 1 to 99 and a second
        // half falling through the even ones 98 to 0.
        if (c.mirrored) {
            EXPECT_EQ(colour(0), 1);
            EXPECT_EQ(colour(49), 99);
            EXPECT_EQ(colour(50), 98);
            EXPECT_EQ(colour(99), 0);
        } else {
            for (int i = 0; i < 100; ++i) EXPECT_EQ(colour(i), i);
        }
    }
    EXPECT_TRUE(GradientBands(drNone, 290, 197).empty());
    EXPECT_EQ(GradientBands(drTopToBottom, 290, 197)[0].Area, QRect(0, 0, 290, 2));
}

TEST(FPanel, TableFollowsTheDirectionAndTheColours) {
    test::App();
    TFPanel panel;
    EXPECT_EQ(panel.ColorStart(), QColor(0, 128, 128));
    EXPECT_EQ(panel.ColorEnd(), QColor(Qt::white));
    EXPECT_EQ(panel.Direction(), drTopToBottom);
    EXPECT_EQ(panel.TextStyle(), tsNone);
    EXPECT_EQ(panel.AlignmentVertical(), avCenter);
    EXPECT_EQ(panel.Gradient()[0], qRgb(0, 128, 128));

    panel.SetDirection(drCenterToLeftRight);  // from the end colour to the start colour
    EXPECT_EQ(panel.GradientFrom(), QColor(Qt::white));
    EXPECT_EQ(panel.Gradient()[0], qRgb(255, 255, 255));
    // The direction set above starts the table at the end colour, so entry 0 shows that this
    // setter rebuilds the table.
    panel.SetColorEnd(QColor(200, 0, 0));
    EXPECT_EQ(panel.Gradient()[0], qRgb(200, 0, 0));
    panel.SetColor(QColor(1, 2, 3));
    panel.SetDirection(drNone);
    EXPECT_EQ(panel.GradientFrom(), QColor(1, 2, 3));
    EXPECT_EQ(panel.GradientTo(), QColor(1, 2, 3));

    panel.SetShadowSize(3);
    EXPECT_EQ(panel.TextStyle(), tsShadow);
}

TEST(FPanel, PaintsBandsThenBevels) {
    test::App();
    TFPanel panel;
    panel.resize(290, 197);
    panel.SetColorStart(QColor(0, 0, 0));
    panel.SetColorEnd(QColor(134, 134, 134));
    QImage picture = Render(panel);  // raised outer bevel of one line
    EXPECT_EQ(picture.pixel(0, 0), qRgb(255, 255, 255));
    EXPECT_EQ(picture.pixel(288, 0), qRgb(255, 255, 255));
    // The dark right and bottom lines take both shared corners, so the white top line ends at 288.
    EXPECT_EQ(picture.pixel(289, 0), qRgb(128, 128, 128));
    EXPECT_EQ(picture.pixel(0, 196), qRgb(128, 128, 128));
    // Band 0 covers rows 0 and 1 and the bevel hides only row 0: the bands are laid out over the
    // whole panel, not inside the bevel.
    EXPECT_EQ(picture.pixel(100, 1), qRgb(0, 0, 0));
    EXPECT_EQ(picture.pixel(100, 98), qRgb(65, 65, 65));  // band 49: rows 97 (96.53) to 98 (98.5)
    EXPECT_EQ(picture.pixel(100, 99), qRgb(67, 67, 67));
    EXPECT_EQ(picture.pixel(100, 195), qRgb(132, 132, 132));

    // From the top: row 0 outer bevel, rows 1 and 2 border, row 3 inner bevel; from the bottom the
    // inner bevel is at 196 - 3 = 193.
    panel.SetBevelOuter(bvLowered);
    panel.SetBevelInner(bvRaised);
    panel.SetBorderWidth(2);
    panel.SetColor(QColor(10, 200, 10));
    picture = Render(panel);
    EXPECT_EQ(picture.pixel(5, 0), qRgb(128, 128, 128));
    EXPECT_EQ(picture.pixel(5, 196), qRgb(255, 255, 255));
    EXPECT_EQ(picture.pixel(5, 1), qRgb(10, 200, 10));  // border in the panel's colour
    EXPECT_EQ(picture.pixel(5, 2), qRgb(10, 200, 10));
    EXPECT_EQ(picture.pixel(5, 3), qRgb(255, 255, 255));
    EXPECT_EQ(picture.pixel(5, 193), qRgb(128, 128, 128));

    // The border width is still 2, yet the corner shows band 0 and not the panel's colour.
    panel.SetBevelOuter(bvNone);
    panel.SetBevelInner(bvNone);
    EXPECT_EQ(Render(panel).pixel(0, 0), qRgb(0, 0, 0));
}

TEST(FPanel, CaptionPlacesAndShadows) {
    test::App();
    TFPanel panel;
    panel.resize(200, 100);
    // PixelsOf needs a plain white ground and pure blue and red, hence no gradient and these
    // colours.
    panel.SetDirection(drNone);
    panel.SetColor(QColor(255, 255, 255));
    panel.SetBevelOuter(bvNone);
    panel.SetFontColor(QColor(0, 0, 255));
    panel.SetColorShadow(QColor(255, 0, 0));
    panel.SetCaption(QStringLiteral("Kelvoro"));
    const int lineHeight = QFontMetrics(panel.font()).height();

    struct Case { TAlignment horizontal; TAlignmentVertical vertical; };
    QRect previous;
    // The order matters: each place lies further right and further down than the one before, which
    // the comparison with previous relies on.
    for (Case c : {Case{taLeftJustify, avTop}, Case{taCenter, avCenter}, Case{taRightJustify, avBottom}}) {
        panel.SetAlignment(c.horizontal);
        panel.SetAlignmentVertical(c.vertical);
        panel.SetTextStyle(tsNone);
        const QRect text = PixelsOf(Render(panel), qRgb(0, 0, 255));
        ASSERT_FALSE(text.isEmpty());
        // The expected top of the text line; with a line height of 16 it is 3, 42 or 82. The
        // glyphs fill only part of the line, so the checks ask that they lie within it.
        const int lineTop = c.vertical == avTop ? 3 : c.vertical == avCenter ? 50 - lineHeight / 2
                                                                           : 100 - 1 - lineHeight - 1;
        EXPECT_GE(text.top(), lineTop);
        EXPECT_LT(text.bottom(), lineTop + lineHeight);
        if (c.horizontal == taLeftJustify) {
            EXPECT_LE(text.left(), 3 + 2);
        } else if (c.horizontal == taRightJustify) {
            EXPECT_GE(text.right(), 200 - 3 - 3);
        } else {
            EXPECT_LE(std::abs(text.center().x() - 100), 2);
        }
        if (!previous.isEmpty()) {
            EXPECT_GT(text.left(), previous.left());
            EXPECT_GT(text.top(), previous.top());
        }
        previous = text;
    }
    panel.SetShadowSize(2);  // switches the style to tsShadow
    const QImage shadowed = Render(panel);
    const QRect shadow = PixelsOf(shadowed, qRgb(255, 0, 0));
    const QRect text = PixelsOf(shadowed, qRgb(0, 0, 255));
    // Both rectangles come from one picture, so the check holds wherever the caption sits. The
    // bottom right corner is compared because there the shadow sticks out past the text.
    EXPECT_EQ(shadow.bottomRight(), text.bottomRight() + QPoint(2, 2));
}

// Qt hands a parent's font down to children that set none of their own; tripling the size makes an
// inherited font show.
TEST(FPanel, KeepsItsOwnFont) {
    test::App();
    QWidget parent;
    QFont large = parent.font();
    large.setPointSize(large.pointSize() * 3);
    parent.setFont(large);
    TFPanel panel(&parent);
    EXPECT_NE(panel.font().pointSize(), large.pointSize());
}

}  // namespace
}  // namespace kelvoro
