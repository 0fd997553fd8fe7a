// The keyboard: geometry, pixel-exact lighting on its surface, hit tests and mouse gestures.

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QResizeEvent>

#include <set>

#include "controls/keys.h"
#include "controls/keys_geometry.h"
#include "tests/controls/test_keys_support.h"

namespace kelvoro {
namespace {

using test::MainWindowKeys;
using test::SendMouse;

// Checks the keyboard in three layers: the geometry functions alone, the picture that TKeys keeps
// in its surface, and the note events that calls and mouse input produce. Picture tests copy the
// surface at rest first, change something, then compare pixel by pixel, with expected areas either
// worked out by hand or taken from LitAreas. Many of the figures rest on one keyboard of 289 x 25
// pixels with white keys 10 wide and base octave 4. Its first key is therefore note 48, and note
// 60, seven white keys further on, starts at 70.
TKeyboardGeometry MainGeometry() {
    TKeyboardGeometry geometry;
    geometry.BaseOctave = 4;
    geometry.ControlWidth = 289;
    geometry.ControlHeight = 25;
    return geometry;
}

// Swaps the two extents along with the orientation, so 289 x 25 becomes 25 x 289 and the keys keep
// their length and width. The argument is a copy, so the caller's geometry stays horizontal.
TKeyboardGeometry Turned(TKeyboardGeometry geometry) {
    geometry.Orientation = kbVertical;
    std::swap(geometry.ControlWidth, geometry.ControlHeight);
    return geometry;
}

// Pixels that differ between two pictures of the same size.
std::vector<QPoint> ChangedPixels(const QImage& before, const QImage& after) {
    std::vector<QPoint> changed;
    for (int y = 0; y < before.height(); ++y)
        for (int x = 0; x < before.width(); ++x)
            if (before.pixel(x, y) != after.pixel(x, y)) changed.emplace_back(x, y);
    return changed;
}

// The rest picture with the given areas inverted inside the outline, as lighting must leave it.
QImage Inverted(QImage picture, const std::vector<TKeyArea>& areas) {
    // Leaves out the outermost pixel on each side, so an area that reaches the keyboard's outline
    // does not invert it. The exclusive or below flips the three colour bytes and keeps alpha, and
    // applying it twice gives the old colour back.
    const QRect inside = picture.rect().adjusted(1, 1, -1, -1);
    for (const TKeyArea& area : areas)
        for (int y = area.Top; y < area.Top + area.Height; ++y)
            for (int x = area.Left; x < area.Left + area.Width; ++x)
                if (inside.contains(x, y))
                    picture.setPixel(x, y, picture.pixel(x, y) ^ 0x00FFFFFFu);
    return picture;
}

// The expected widths are all odd, so a black key has a middle column with Half() pixels on either
// side: a width of 7 is 3 + 1 + 3.
TEST(KeysGeometry, BlackKeySizesFollowTheKeyWidth) {
    struct Case {
        int noteWidth;
        int blackWidth;
    };
    // Widths 10, 11 and 12 share one black width, which pins the rounding: the black key grows in
    // steps of two and stays odd. A width of 1 must still give a black key of one pixel.
    for (Case c : {Case{10, 7}, Case{11, 7}, Case{12, 7}, Case{15, 9}, Case{5, 3}, Case{1, 1}}) {
        TKeyboardGeometry geometry;
        geometry.NoteWidth = c.noteWidth;
        EXPECT_EQ(geometry.BlackWidth(), c.blackWidth) << "NoteWidth " << c.noteWidth;
        EXPECT_EQ(geometry.Half(), c.blackWidth / 2);
    }
    // The depth is measured across the keys, so it comes from the height when horizontal and from
    // the width when vertical. Both are 25 here, hence the same 15.
    EXPECT_EQ(MainGeometry().BlackDepth(), 15);
    EXPECT_EQ(Turned(MainGeometry()).BlackDepth(), 15);
}

TEST(KeysGeometry, WorkedExampleOfTheMainWindow) {
    const TKeyboardGeometry geometry = MainGeometry();
    auto key = KeyOfNote(geometry, 60);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->Start, 70);
    // C is lit as two rectangles that do not overlap: the full-width lower part in rows 16 to 22,
    // and the strip beside C sharp in rows 2 to 15. C sharp is painted from column 76, so the
    // strip ends at 74 and leaves one column between them.
    EXPECT_EQ(LitAreas(geometry, 60), (std::vector<TKeyArea>{{72, 16, 7, 7}, {72, 2, 3, 14}}));
    // The painted C sharp spans columns 76 to 82 and rows 0 to 14. Taking its one-pixel outline
    // away leaves columns 77 to 81 and rows 1 to 13.
    EXPECT_EQ(LitAreas(geometry, 61), (std::vector<TKeyArea>{{77, 1, 5, 13}}));
    // Note 47 is one below the first key. Notes without a key give an empty optional and an empty
    // list, so callers can loop over the areas without a check of their own.
    EXPECT_FALSE(KeyOfNote(geometry, 47));
    EXPECT_TRUE(LitAreas(geometry, 47).empty());
    EXPECT_TRUE(LitAreas(geometry, 128).empty());
}

TEST(KeysGeometry, PaintedShapesOfTheFirstOctave) {
    auto shapes = KeyboardShapes(MainGeometry());
    // An assertion that stops the test, because the lines below index the first four shapes.
    ASSERT_GE(shapes.size(), 4u);
    // Shapes come in order along the keyboard, each separator ahead of the black key that lies
    // over it. Drawing them in this order puts the black key on top of the line.
    EXPECT_EQ(shapes[0], (TKeyShape{{10, 0, 1, 25}, false}));
    // Columns 6 to 12 have their middle at 9, one below the separator at 10. D sharp covers 18 to
    // 24 with its middle at 21, one above the separator at 20.
    EXPECT_EQ(shapes[1], (TKeyShape{{6, 0, 7, 15}, true}));  // C sharp leans low
    EXPECT_EQ(shapes[2], (TKeyShape{{20, 0, 1, 25}, false}));
    EXPECT_EQ(shapes[3], (TKeyShape{{18, 0, 7, 15}, true}));  // D sharp leans high
    // On a vertical keyboard low notes are at the bottom, so positions count back from the last
    // row, 288. The separator at 10 moves to 288 - 10 = 278, and the black key's rows 6 to 12
    // become 276 to 282.
    auto vertical = KeyboardShapes(Turned(MainGeometry()));
    EXPECT_EQ(vertical[0], (TKeyShape{{0, 278, 25, 1}, false}));
    EXPECT_EQ(vertical[1], (TKeyShape{{0, 276, 15, 7}, true}));
}

TEST(KeysGeometry, BaseOctaveThreeOnTwoHundredPixelsShowsNotes36To69Whole) {
    TKeyboardGeometry geometry;  // defaults: BaseOctave 3, 200 x 50
    // Note 69 is white key number 19 counted from zero, so it starts at 190 and is the last white
    // key to fit whole in 200 pixels.
    for (int note = 36; note <= 69; ++note)
        for (const TKeyArea& area : LitAreas(geometry, note))
            EXPECT_LE(area.Left + area.Width, 200) << note;
    // Note 71 is the next white key and starts at 200, the first column past the edge.
    EXPECT_GE(KeyOfNote(geometry, 71)->Start, 200);
}

TEST(KeysGeometry, HitTests) {
    struct Case {
        int x, y;
        bool velocityMode;
        int note, velocity;
        const char* what;
    };
    // Velocity is the depth of the point scaled to 127 by the depth of the zone it hits, rounded
    // down: 15 for a black key, 25 for a white one. So row 5 on C sharp gives 42 and row 20 on C
    // gives 101. With velocity mode off it is 127.
    const Case cases[] = {
        {78, 5, true, 61, 42, "black-key zone right of C: C sharp, velocity 5*127/15"},
        {78, 5, false, 61, 127, "velocity mode off"},
        {78, 20, true, 60, 101, "lower part of C: C, velocity 20*127/25"},
        {98, 5, false, 64, 127, "upper right of E: E, no black key follows"},
        {95, 5, false, 64, 127, "upper left of E, just past D sharp"},
        {94, 5, false, 63, 127, "D sharp's last column lies over E"},
        {71, 5, false, 60, 127, "upper left of C: B carries no black key"},
        {100, 5, false, 65, 127, "F"},
        {0, 0, false, 48, 127, "first pixel"},
        {288, 24, false, 96, 127, "last pixel: the partly shown C"},
    };
    for (const Case& c : cases) {
        // The turned point swaps the axes and counts back from row 288, so (78, 5) becomes (5,
        // 210). Depth is then read from x, which is why note and velocity must both stay the same.
        EXPECT_EQ(NoteAtPoint(MainGeometry(), c.x, c.y, c.velocityMode),
                  (TNoteHit{c.note, c.velocity}))
            << c.what;
        // The same point of a keyboard turned on its side.
        EXPECT_EQ(NoteAtPoint(Turned(MainGeometry()), c.y, 288 - c.x, c.velocityMode),
                  (TNoteHit{c.note, c.velocity}))
            << "vertical: " << c.what;
    }
}

// Wherever the keyboard is cut off, a point on a black key's face is answered with a black note and
// a point on a white key's face with a white note: no black key that painting left out at the end.
TEST(KeysGeometry, HitTestAnswersThePaintedKey) {
    // QImage::pixel returns an alpha byte as well. It is masked off here and in the loop so that
    // only the colours are compared.
    const QRgb navy = qRgb(0, 0, 128) & 0xFFFFFF;
    const QRgb ivory = qRgb(255, 255, 223) & 0xFFFFFF;
    for (bool vertical : {false, true}) {
        // These lengths move the cut one pixel at a time through the white keys that start at 280
        // and 290, notes 96 and 98, so each way of cutting either key is tried.
        for (int length = 281; length <= 300; ++length) {
            auto keys = MainWindowKeys();
            if (vertical) {
                keys->SetOrientation(kbVertical);
                keys->SetWidth(25);
                keys->SetHeight(length);
            } else {
                keys->SetWidth(length);
            }
            const QImage rest = keys->Surface().copy();
            const TKeyboardGeometry geometry = keys->Geometry();
            for (int y = 0; y < rest.height(); ++y)
                for (int x = 0; x < rest.width(); ++x) {
                    const QRgb colour = rest.pixel(x, y) & 0xFFFFFF;
                    // Black lines belong to no single key by colour, so only face pixels can say
                    // which kind of key was painted there.
                    if (colour != navy && colour != ivory) continue;  // outlines and separators
                    const int note = NoteAtPoint(geometry, x, y, false).Note;
                    ASSERT_EQ(KeyOfNote(geometry, note)->Black, colour == navy)
                        << "note " << note << " at " << x << "," << y << ", length " << length
                        << (vertical ? " vertical" : "");
                }
        }
    }
}

// Every visible key, in both orientations: its lit areas cover only its own face (the key's own
// fill colour), never overlap another key's, and a press in them finds the key again.
TEST(KeysGeometry, LitAreasCoverExactlyTheirOwnKey) {
    for (bool vertical : {false, true}) {
        auto keys = MainWindowKeys();
        if (vertical) {
            keys->SetOrientation(kbVertical);
            keys->SetWidth(25);
            keys->SetHeight(289);
        }
        const QImage rest = keys->Surface().copy();
        const TKeyboardGeometry geometry = keys->Geometry();
        // One cell for each pixel, row after row, holding the note that has claimed it, or -1
        // while it is free. A second claim means that two keys' lit areas overlap.
        std::vector<int> owner(static_cast<std::size_t>(rest.width() * rest.height()), -1);
        // Stops at 95, the last key that is shown whole. Note 96 is cut off by the right edge.
        for (int note = 48; note <= 95; ++note) {
            const bool black = KeyOfNote(geometry, note)->Black;
            const QRgb face = black ? qRgb(0, 0, 128) : qRgb(255, 255, 223);
            for (const TKeyArea& area : LitAreas(geometry, note)) {
                ASSERT_GT(area.Width, 0) << note;
                ASSERT_GT(area.Height, 0) << note;
                for (int y = area.Top; y < area.Top + area.Height; ++y)
                    for (int x = area.Left; x < area.Left + area.Width; ++x) {
                        ASSERT_TRUE(rest.rect().contains(x, y)) << note;
                        // Compared with the picture at rest, so an area that touches an outline, a
                        // separator or a neighbour of the other colour fails here.
                        ASSERT_EQ(rest.pixel(x, y) & 0xFFFFFF, face & 0xFFFFFF)
                            << "note " << note << " at " << x << "," << y
                            << (vertical ? " vertical" : "");
                        int& cell = owner[static_cast<std::size_t>(y * rest.width() + x)];
                        ASSERT_EQ(cell, -1) << "notes " << cell << " and " << note << " overlap";
                        cell = note;
                        ASSERT_EQ(NoteAtPoint(geometry, x, y, false).Note, note)
                            << x << "," << y << (vertical ? " vertical" : "");
                    }
            }
        }
    }
}

TEST(Keys, Defaults) {
    // A widget needs the application object to exist first. MainWindowKeys makes this call itself,
    // but here the control is built directly to see its defaults.
    test::App();
    TKeys keys;
    EXPECT_EQ(keys.Orientation(), kbHorizontal);
    EXPECT_EQ(keys.NoteWidth(), 10);
    EXPECT_EQ(keys.BaseOctave(), 3);
    EXPECT_EQ(keys.Width(), 200);
    EXPECT_EQ(keys.Height(), 50);
    EXPECT_EQ(keys.BlackBrush().color(), QColor(Qt::black));
    EXPECT_EQ(keys.WhiteBrush().color(), QColor(Qt::white));
    EXPECT_EQ(keys.Pen().color(), QColor(Qt::black));
    EXPECT_TRUE(keys.VelocityMode());
    for (int note = 0; note < 128; ++note) EXPECT_FALSE(keys.IsNoteOn(note));
    // Zero is accepted and raised to 1, not stored as it is.
    keys.SetNoteWidth(0);  // the geometry divides by it
    EXPECT_EQ(keys.NoteWidth(), 1);
    EXPECT_EQ(keys.NoteAtPoint(5, 40).Note, 36 + 9);  // one pixel per white key: x 5 is A
}

TEST(Keys, RestPictureOfTheMainWindow) {
    auto keys = MainWindowKeys();
    const QImage& picture = keys->Surface();
    ASSERT_EQ(picture.size(), QSize(289, 25));
    EXPECT_EQ(picture.pixel(0, 12), qRgb(0, 0, 0));  // outline
    EXPECT_EQ(picture.pixel(288, 20), qRgb(0, 0, 0));
    EXPECT_EQ(picture.pixel(150, 24), qRgb(0, 0, 0));
    EXPECT_EQ(picture.pixel(10, 20), qRgb(0, 0, 0));       // separator
    EXPECT_EQ(picture.pixel(5, 20), qRgb(255, 255, 223));  // white key
    EXPECT_EQ(picture.pixel(76, 5), qRgb(0, 0, 0));        // black key outline
    EXPECT_EQ(picture.pixel(79, 5), qRgb(0, 0, 128));      // black key face
    // Row 14 is the last of C sharp's 15 rows, so this is the lower edge of its outline. Without
    // the black key, column 80 would show a separator, which has the same colour.
    EXPECT_EQ(picture.pixel(80, 14), qRgb(0, 0, 0));
    // What the widget shows is its surface.
    EXPECT_EQ(keys->grab().toImage().convertToFormat(QImage::Format_RGB32), picture);
}

TEST(Keys, LightingInvertsExactlyTheKeyFaceAndTwiceRestores) {
    auto keys = MainWindowKeys();
    const QImage rest = keys->Surface().copy();
    keys->NoteOn(60, 100, false);
    // 49 pixels of the lower part and 42 of the strip, 91 in all. The count would also reveal
    // changes elsewhere in the picture.
    EXPECT_EQ(ChangedPixels(rest, keys->Surface()).size(), 7u * 7u + 3u * 14u);
    EXPECT_EQ(keys->Surface(), Inverted(rest, {{72, 16, 7, 7}, {72, 2, 3, 14}}));
    // The inverse of the white key's (255, 255, 223). The black key's (0, 0, 128) becomes (255,
    // 255, 127) in the same way.
    EXPECT_EQ(keys->Surface().pixel(75, 20), qRgb(0, 0, 32));

    keys->NoteOn(61, 100, false);
    EXPECT_EQ(keys->Surface(), Inverted(rest, {{72, 16, 7, 7}, {72, 2, 3, 14}, {77, 1, 5, 13}}));
    EXPECT_EQ(keys->Surface().pixel(79, 5), qRgb(255, 255, 127));

    keys->NoteOff(60, 0, false);
    keys->NoteOff(61, 0, false);
    EXPECT_EQ(keys->Surface(), rest);
    EXPECT_FALSE(keys->IsNoteOn(60));
}

// Lit keys are part of the surface, so a full repaint has to light them again. If it did not, the
// picture would disagree with the notes that are still on.
TEST(Keys, RepaintKeepsLitKeysLit) {
    auto keys = MainWindowKeys();
    const QImage rest = keys->Surface().copy();
    keys->NoteOn(64, 100, false);
    keys->NoteOn(70, 100, false);
    const QImage lit = keys->Surface().copy();
    keys->SetPen(QPen(Qt::black));  // asks for a full repaint
    EXPECT_EQ(keys->Surface(), lit);
    // The octave is already 4, so the geometry stays the same and the picture can be compared with
    // the earlier one.
    keys->SetBaseOctave(4);  // repaints at once
    EXPECT_EQ(keys->Surface(), lit);
    // Comparing with the rest picture also shows that the repaints did not light a key twice or
    // leave one behind.
    keys->AllNotesOff(false);
    EXPECT_EQ(keys->Surface(), rest);
}

TEST(Keys, VerticalLightingTwiceRestoresEveryNote) {
    auto keys = MainWindowKeys();
    keys->SetOrientation(kbVertical);
    keys->SetWidth(25);
    keys->SetHeight(289);
    const QImage rest = keys->Surface().copy();
    EXPECT_EQ(rest.pixel(20, 278), qRgb(0, 0, 0));   // first separator, 1 above the first key
    EXPECT_EQ(rest.pixel(5, 279), qRgb(0, 0, 128));  // C sharp, leaning low
    // Includes notes that have no key. For those LitAreas is empty, Inverted returns the rest
    // picture as it was, and the same check demands that nothing is drawn.
    for (int note = 0; note < 128; ++note) {
        keys->NoteOn(note, 1, false);
        const QImage lit = keys->Surface().copy();
        EXPECT_EQ(lit, Inverted(rest, LitAreas(keys->Geometry(), note))) << note;
        keys->NoteOff(note, 0, false);
        EXPECT_EQ(keys->Surface(), rest) << note;
    }
}

TEST(Keys, NotesOffTheKeyboardAreKeptButNotDrawn) {
    auto keys = MainWindowKeys();
    const QImage rest = keys->Surface().copy();
    // Both sides of the keyboard: 47 lies just before the first key, and 97 just after the partly
    // shown C.
    for (int note : {0, 47, 97, 110, 127}) {
        keys->NoteOn(note, 100, false);
        EXPECT_TRUE(keys->IsNoteOn(note)) << note;
        EXPECT_EQ(keys->Surface(), rest) << note;
    }
    // Partly shown: its visible face lights, the keyboard's outline stays.
    keys->NoteOn(96, 100, false);
    // Note 96 starts at 280, so its face would cover columns 282 to 288. Column 288 is the
    // outline, which leaves 6 of the 7 columns in the lower part.
    EXPECT_EQ(keys->Surface(), Inverted(rest, {{282, 16, 6, 7}, {282, 2, 3, 14}}));
    // Numbers outside 0 to 127 are ignored, and asking about them answers false.
    keys->NoteOn(128, 100, false);
    keys->NoteOn(-1, 100, false);
    EXPECT_FALSE(keys->IsNoteOn(128));
    EXPECT_FALSE(keys->IsNoteOn(-1));
}

TEST(Keys, ReportsFollowTheNotifyFlag) {
    auto keys = MainWindowKeys();
    test::TNoteLog log;
    log.Attach(*keys);
    keys->NoteOn(60, 90, false);
    keys->NoteOn(60, 80, true);   // already lit: draws nothing, still reports
    keys->NoteOff(62, 70, true);  // not lit: still reports, with velocity 0
    keys->NoteOn(50, 1, false);
    keys->NoteOn(72, 1, false);
    // Reports come in ascending note order, 50, 60, 72, though 60 was lit first. Note 62 is not
    // among them because it was never on.
    keys->AllNotesOff(true);
    EXPECT_EQ(log.Events, (std::vector<std::string>{"on 60 80", "off 62 0", "off 50 0", "off 60 0",
                                                    "off 72 0"}));
    for (int note = 0; note < 128; ++note) EXPECT_FALSE(keys->IsNoteOn(note));
}

// Gliding releases the old note before it starts the new one, and staying within a key reports
// nothing more.
TEST(Keys, MouseGlidesFromKeyToKey) {
    struct Case {
        int y;
        std::vector<std::string> events;
    };
    // At row 5 the pointer crosses C sharp in columns 76 to 82 and reaches D at 83. Row 20 lies
    // below the black keys, so C passes straight to D at 80.
    const Case cases[] = {
        {5, {"on 60 127", "off 60 0", "on 61 127", "off 61 0", "on 62 127", "off 62 0"}},
        {20, {"on 60 127", "off 60 0", "on 62 127", "off 62 0"}},
    };
    for (const Case& c : cases) {
        auto keys = MainWindowKeys();
        test::TNoteLog log;
        log.Attach(*keys);
        // A press names the button that changed and the buttons now held. The moves below change
        // no button but still hold the left one, which is what keeps the glide going.
        SendMouse(*keys, QEvent::MouseButtonPress, {71, c.y}, Qt::LeftButton, Qt::LeftButton);
        EXPECT_TRUE(keys->IsNoteOn(60));
        for (int x = 72; x <= 85; ++x)
            SendMouse(*keys, QEvent::MouseMove, {x, c.y}, Qt::NoButton, Qt::LeftButton);
        EXPECT_TRUE(keys->IsNoteOn(62));
        SendMouse(*keys, QEvent::MouseButtonRelease, {85, c.y}, Qt::LeftButton, Qt::NoButton);
        EXPECT_EQ(log.Events, c.events) << "y " << c.y;
        EXPECT_FALSE(keys->IsNoteOn(62));
    }
}

TEST(Keys, MouseEdgesAndOtherButtons) {
    auto keys = MainWindowKeys();
    test::TNoteLog log;
    log.Attach(*keys);
    // Before any press there is no note to release.
    SendMouse(*keys, QEvent::MouseButtonPress, {75, 20}, Qt::RightButton, Qt::RightButton);
    // The release is sent although nothing was pressed with the left button, so a remembered note
    // from nowhere would show up in the log.
    SendMouse(*keys, QEvent::MouseButtonRelease, {75, 20}, Qt::RightButton, Qt::NoButton);
    EXPECT_TRUE(log.Events.empty());

    keys->SetVelocityMode(true);
    SendMouse(*keys, QEvent::MouseButtonPress, {78, 5}, Qt::LeftButton, Qt::LeftButton);
    // Moves without the left button, or onto the last column or row, change nothing.
    SendMouse(*keys, QEvent::MouseMove, {95, 20}, Qt::NoButton, Qt::RightButton);
    SendMouse(*keys, QEvent::MouseMove, {78, 24}, Qt::NoButton, Qt::LeftButton);
    SendMouse(*keys, QEvent::MouseMove, {288, 5}, Qt::NoButton, Qt::LeftButton);
    // Positions outside the widget can arrive while a button is held. C sharp must keep sounding
    // until the release.
    SendMouse(*keys, QEvent::MouseMove, {-3, 5}, Qt::NoButton, Qt::LeftButton);
    SendMouse(*keys, QEvent::MouseButtonRelease, {78, 5}, Qt::LeftButton, Qt::NoButton);
    // A right click plays nothing but releases the last pressed note again.
    SendMouse(*keys, QEvent::MouseButtonPress, {20, 20}, Qt::RightButton, Qt::RightButton);
    // The last pressed note is still remembered after its release, so a second off for 61 is
    // reported although the key is already dark.
    SendMouse(*keys, QEvent::MouseButtonRelease, {20, 20}, Qt::RightButton, Qt::NoButton);
    EXPECT_EQ(log.Events, (std::vector<std::string>{"on 61 42", "off 61 0", "off 61 0"}));
}

TEST(Keys, PressBeyondNote127PlaysNothing) {
    auto keys = MainWindowKeys();
    keys->SetBaseOctave(10);  // first key 120: G at 210, notes past 127 to the right
    test::TNoteLog log;
    log.Attach(*keys);
    // Column 85 is white key number 8 counted from zero, a D one octave above the first: 120 + 12
    // + 2 = 134, which is no valid note.
    SendMouse(*keys, QEvent::MouseButtonPress, {85, 20}, Qt::LeftButton, Qt::LeftButton);
    SendMouse(*keys, QEvent::MouseButtonRelease, {85, 20}, Qt::LeftButton, Qt::NoButton);
    EXPECT_TRUE(log.Events.empty());
    SendMouse(*keys, QEvent::MouseButtonPress, {5, 20}, Qt::LeftButton, Qt::LeftButton);
    // Gliding onto a key beyond 127 starts nothing, and by the end of the gesture note 120 has
    // been released exactly once.
    SendMouse(*keys, QEvent::MouseMove, {85, 20}, Qt::NoButton, Qt::LeftButton);
    SendMouse(*keys, QEvent::MouseButtonRelease, {85, 20}, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(log.Events, (std::vector<std::string>{"on 120 127", "off 120 0"}));
}

// The options the main window turns on: keys that fit the width, names on the C keys, the range
// shading and lit keys filled with a colour of their own.
// A keyboard fitted to a width, as a layout would resize it.
std::unique_ptr<TKeys> FittedKeys(int width) {
    auto keys = MainWindowKeys();
    // 28.9 white keys share the width, a key is 2.5 times as long as it is wide, and no key gets
    // narrower than 10.
    keys->SetFitWidth(28.9, 2.5, 10);
    keys->resize(width, 25);
    // Qt holds back the resize event of a widget that is not shown, so it is delivered by hand to
    // make the keyboard fit itself.
    QResizeEvent resized(keys->size(), QSize());
    QApplication::sendEvent(keys.get(), &resized);
    return keys;
}

TEST(KeysOptions, KeysFitTheWidthTheyAreGivenButNeverNarrowerThanTheMinimum) {
    struct Case {
        int Width;
        int NoteWidth;
        int Height;
    };
    // 500 / 28.9 is 17.3, so keys are 17 wide and 42.5 high, rounded to 43. 463 is just enough for
    // 16. 200 would give 6, so the minimum of 10 applies and the height is 25.
    for (Case c : {Case{500, 17, 43}, Case{463, 16, 40}, Case{200, 10, 25}}) {
        auto keys = FittedKeys(c.Width);
        EXPECT_EQ(keys->NoteWidth(), c.NoteWidth) << c.Width;
        EXPECT_EQ(keys->heightForWidth(c.Width), c.Height) << c.Width;
        EXPECT_EQ(keys->height(), c.Height) << c.Width;
    }
}

TEST(KeysOptions, ALitColourFillsTheFaceAndDarkeningRestoresThePicture) {
    auto keys = MainWindowKeys();
    keys->SetLitBrush(QBrush(QColor(255, 120, 0)));
    const QImage rest = keys->Surface().copy();
    EXPECT_EQ(rest, MainWindowKeys()->Surface());  // a lit colour alone changes no key at rest
    for (int note : {60, 61, 64, 70}) {
        keys->NoteOn(note, 127, false);
        const QImage lit = keys->Surface().copy();
        std::vector<QPoint> expected;
        for (const TKeyArea& area : LitAreas(keys->Geometry(), note))
            for (int y = area.Top; y < area.Top + area.Height; ++y)
                for (int x = area.Left; x < area.Left + area.Width; ++x)
                    expected.emplace_back(x, y);
        const std::vector<QPoint> changed = ChangedPixels(rest, lit);
        // Equal counts, together with the colour check on each expected pixel, prove that no pixel
        // outside the lit areas changed.
        EXPECT_EQ(changed.size(), expected.size()) << note;
        for (const QPoint& p : expected) EXPECT_EQ(lit.pixel(p), qRgb(255, 120, 0)) << note;
        keys->NoteOff(note, 0, false);
        EXPECT_EQ(keys->Surface(), rest) << note;
    }
}

TEST(KeysOptions, KeysOutsideThePlayableRangeAreShadedAndStillLight) {
    auto plain = MainWindowKeys();
    auto shaded = MainWindowKeys();
    // Both ends belong to the range: 58 and 90 keep their plain colour, 57 and 91 are shaded.
    shaded->SetPlayableRange(58, 90);
    shaded->SetLitBrush(QBrush(QColor(255, 120, 0)));
    const QImage before = plain->Surface().copy();
    const QImage after = shaded->Surface().copy();
    for (int note = 48; note <= 95; ++note) {
        // One pixel of each face is enough to tell whether it is shaded. All these notes have a
        // key, so the list is not empty.
        const TKeyArea face = LitAreas(plain->Geometry(), note).front();
        const QPoint inside(face.Left, face.Top);
        EXPECT_EQ(before.pixel(inside) != after.pixel(inside), note < 58 || note > 90) << note;
    }
    shaded->NoteOn(50, 127, false);
    const TKeyArea face = LitAreas(shaded->Geometry(), 50).front();
    EXPECT_EQ(shaded->Surface().pixel(face.Left, face.Top), qRgb(255, 120, 0));
    shaded->NoteOff(50, 0, false);
    // Darkening has to bring back the shaded face, not the plain one.
    EXPECT_EQ(shaded->Surface(), after);
    EXPECT_TRUE(shaded->IsPlayable(58));
    EXPECT_FALSE(shaded->IsPlayable(91));
}

TEST(KeysOptions, NamesAreWrittenOnTheCKeysOnly) {
    auto keys = FittedKeys(500);
    auto named = FittedKeys(500);
    named->SetShowNoteNames(true);
    const QImage plain = keys->Surface().copy();
    const QImage withNames = named->Surface().copy();
    const TKeyboardGeometry geometry = keys->Geometry();
    // Each name changes many pixels, and the set reduces them to the keys they lie on. At 17
    // pixels a key, note 96 starts at 476 and fits whole in 500, so it is named too.
    std::set<int> keysWithInk;
    for (const QPoint& p : ChangedPixels(plain, withNames)) {
        const TNoteHit hit = NoteAtPoint(geometry, p.x(), p.y(), false);
        keysWithInk.insert(hit.Note);
        EXPECT_GE(p.y(), geometry.BlackDepth()) << "ink above the white key's lower part";
    }
    EXPECT_EQ(keysWithInk, (std::set<int>{48, 60, 72, 84, 96}));
}

TEST(KeysOptions, AMarkShowsWhileTheKeyIsNotLitAndClearingRestoresThePicture) {
    auto keys = MainWindowKeys();
    keys->SetLitBrush(QBrush(QColor(255, 120, 0)));
    const QImage rest = keys->Surface().copy();
    const QColor green(76, 175, 80);
    keys->SetKeyMark(62, green);
    keys->SetKeyMark(64, QColor(229, 57, 53), true);
    const TKeyArea face = LitAreas(keys->Geometry(), 62).front();
    // One pixel in from the corner of the face, where a mark without an outline shows its own
    // colour.
    EXPECT_EQ(keys->Surface().pixel(face.Left + 1, face.Top + 1), green.rgb());
    keys->NoteOn(62, 127, false);  // lit over the mark, then the mark again
    EXPECT_EQ(keys->Surface().pixel(face.Left + 1, face.Top + 1), qRgb(255, 120, 0));
    keys->NoteOff(62, 0, false);
    EXPECT_EQ(keys->Surface().pixel(face.Left + 1, face.Top + 1), green.rgb());
    // The outlined key is framed: its face has two colours.
    std::set<QRgb> colours;
    for (const TKeyArea& area : LitAreas(keys->Geometry(), 64))
        for (int y = area.Top; y < area.Top + area.Height; ++y)
            for (int x = area.Left; x < area.Left + area.Width; ++x)
                colours.insert(keys->Surface().pixel(x, y));
    EXPECT_GE(colours.size(), 2u);
    keys->ClearKeyMarks();
    EXPECT_EQ(keys->Surface(), rest);
}

}  // namespace
}  // namespace kelvoro
