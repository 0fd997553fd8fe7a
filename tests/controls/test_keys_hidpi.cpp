// The keyboard on a screen of pixel ratio 2: crisp, with lighting still exact in device pixels.

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/controls/test_keys_support.h"

namespace kelvoro {
namespace {

// Must be set before the application object exists.
const bool kScaledScreen = [] { return setenv("QT_SCALE_FACTOR", "2", 1) == 0; }();

TEST(KeysHiDpi, SurfaceHasTwoDevicePixelsPerPixel) {
    ASSERT_TRUE(kScaledScreen);
    auto keys = test::MainWindowKeys();
    ASSERT_DOUBLE_EQ(keys->devicePixelRatioF(), 2.0);
    const QImage rest = keys->Surface().copy();
    ASSERT_EQ(rest.size(), QSize(578, 50));
    // Outlines are whole device pixels: no blended edge colours anywhere.
    for (int y = 0; y < rest.height(); ++y)
        for (int x = 0; x < rest.width(); ++x) {
            const QRgb pixel = rest.pixel(x, y);
            ASSERT_TRUE(pixel == qRgb(0, 0, 0) || pixel == qRgb(0, 0, 128) || pixel == qRgb(255, 255, 223))
                << x << "," << y;
        }
    EXPECT_EQ(rest.pixel(152, 10), qRgb(0, 0, 0));  // black key outline at 76, twice as wide
    EXPECT_EQ(rest.pixel(153, 10), qRgb(0, 0, 0));
    EXPECT_EQ(rest.pixel(154, 10), qRgb(0, 0, 128));

    keys->NoteOn(61, 100, false);
    const QImage lit = keys->Surface().copy();
    int changed = 0;
    for (int y = 0; y < rest.height(); ++y)
        for (int x = 0; x < rest.width(); ++x)
            if (lit.pixel(x, y) != rest.pixel(x, y)) {
                ++changed;
                EXPECT_TRUE(QRect(154, 2, 10, 26).contains(x, y)) << x << "," << y;
            }
    EXPECT_EQ(changed, 10 * 26);
    keys->NoteOff(61, 0, false);
    EXPECT_EQ(keys->Surface(), rest);
}

TEST(KeysHiDpi, HitTestsUseLogicalPixels) {
    auto keys = test::MainWindowKeys();
    test::TNoteLog log;
    log.Attach(*keys);
    test::SendMouse(*keys, QEvent::MouseButtonPress, {78, 5}, Qt::LeftButton, Qt::LeftButton);
    test::SendMouse(*keys, QEvent::MouseButtonRelease, {78, 5}, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(log.Events, (std::vector<std::string>{"on 61 127", "off 61 0"}));
}

}  // namespace
}  // namespace kelvoro
