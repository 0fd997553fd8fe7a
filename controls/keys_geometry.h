#pragma once
// Geometry of the on-screen piano keyboard as pure functions: where keys are drawn, which areas a
// lit key inverts and which note lies under a point. The widget (keys.h) only paints what these
// give.
//
// Horizontal keyboards run from low notes on the left with the black keys along the top edge;
// vertical ones from low notes at the bottom with the black keys along the left edge. "Length" is
// the extent along the keys, "depth" the extent across them. Areas are (left, top, width, height)
// in pixels.

#include <optional>
#include <vector>

namespace kelvoro {

enum TKeyboardOrientation { kbHorizontal, kbVertical };

struct TKeyArea {
    int Left = 0;
    int Top = 0;
    int Width = 0;
    int Height = 0;
    bool operator==(const TKeyArea&) const = default;
};

struct TKeyboardGeometry {
    TKeyboardOrientation Orientation = kbHorizontal;
    int NoteWidth = 10;  // one white key along the keyboard, at least 1
    int BaseOctave = 3;  // the first key is the C numbered BaseOctave * 12
    int ControlWidth = 200;
    int ControlHeight = 50;

    int Length() const { return Orientation == kbHorizontal ? ControlWidth : ControlHeight; }
    int Depth() const { return Orientation == kbHorizontal ? ControlHeight : ControlWidth; }
    int BlackDepth() const { return Depth() * 3 / 5; }
    // Odd, so that a black key sits centred on the line between two white keys.
    int BlackWidth() const {
        int width = NoteWidth * 3 / 5;
        return width % 2 == 0 ? width + 1 : width;
    }
    int Half() const { return BlackWidth() / 2; }
};

// White keys of an octave are numbered 0..6 for C, D, E, F, G, A, B.
bool CarriesBlackKey(int whiteKey);
// How far the black key above a white key leans off the centre line (towards higher notes when
// positive), which gives the uneven spacing of a real keyboard.
int BlackKeyShift(int whiteKey);

struct TKeyPosition {
    int Octave = 0;    // from BaseOctave
    int WhiteKey = 0;  // 0..6; a black note belongs to the white key below it
    bool Black = false;
    int Start = 0;  // start of the white key along the keyboard
};

// Empty for notes below the first key.
std::optional<TKeyPosition> KeyOfNote(const TKeyboardGeometry& geometry, int note);

// What painting draws over the white keyboard, in order: one-pixel separator lines between white
// keys and the black keys' rectangles (outline included).
struct TKeyShape {
    TKeyArea Area;
    bool BlackKey = false;
    bool operator==(const TKeyShape&) const = default;
};
std::vector<TKeyShape> KeyboardShapes(const TKeyboardGeometry& geometry);

// The areas whose colours are inverted to light or darken a note's key, leaving outlines and a
// one-pixel margin untouched. Empty for notes outside 0..127, below the first key, or black keys
// that painting leaves out at the far end; areas reaching the control's outline are the caller's to
// clip.
std::vector<TKeyArea> LitAreas(const TKeyboardGeometry& geometry, int note);

struct TNoteHit {
    int Note = 0;
    int Velocity = 0;
    bool operator==(const TNoteHit&) const = default;
};

// The note of the key painted under (x, y) and the velocity of a press there: 127 outside velocity
// mode, otherwise growing towards the front edge of the key. The note may lie outside 0..127.
TNoteHit NoteAtPoint(const TKeyboardGeometry& geometry, int x, int y, bool velocityMode);

}  // namespace kelvoro
