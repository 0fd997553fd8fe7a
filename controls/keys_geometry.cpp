#include "controls/keys_geometry.h"

#include <array>

namespace kelvoro {

namespace {

constexpr std::array<int, 7> kShift = {-1, +1, 0, -1, 0, +1, 0};
constexpr std::array<int, 7> kWhiteSemitone = {0, 2, 4, 5, 7, 9, 11};

int PreviousWhiteKey(int whiteKey) {
    return whiteKey == 0 ? 6 : whiteKey - 1;
}

// Division rounding down, so that points left of or below the first key stay below it.
int FloorDiv(int a, int b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// Painting draws the line after white key whiteIndex (counted from the first key), and the black
// key on it, only while the line lies inside the control: the key is cut off past the last line.
bool BlackKeyAbovePainted(const TKeyboardGeometry& geometry, int whiteIndex) {
    const int line = (whiteIndex + 1) * geometry.NoteWidth;
    return whiteIndex >= 0 &&
           line < geometry.Length() - (geometry.Orientation == kbVertical ? 1 : 0);
}

}  // namespace

bool CarriesBlackKey(int whiteKey) {
    return whiteKey != 2 && whiteKey != 6;
}

int BlackKeyShift(int whiteKey) {
    return kShift[static_cast<std::size_t>(whiteKey)];
}

std::optional<TKeyPosition> KeyOfNote(const TKeyboardGeometry& geometry, int note) {
    int fromFirst = note - geometry.BaseOctave * 12;
    if (fromFirst < 0) return std::nullopt;
    int semitone = fromFirst % 12;
    if (semitone >= 5) ++semitone;  // no black key between E and F
    TKeyPosition key;
    key.Octave = fromFirst / 12;
    key.WhiteKey = semitone / 2;
    key.Black = semitone % 2 == 1;
    key.Start = (key.Octave * 7 + key.WhiteKey) * geometry.NoteWidth;
    return key;
}

std::vector<TKeyShape> KeyboardShapes(const TKeyboardGeometry& geometry) {
    std::vector<TKeyShape> shapes;
    const int noteWidth = geometry.NoteWidth;
    const int length = geometry.Length();
    const int depth = geometry.Depth();
    const int blackWidth = geometry.BlackWidth();
    const int blackDepth = geometry.BlackDepth();
    const int half = geometry.Half();
    int whiteKey = 0;
    if (geometry.Orientation == kbHorizontal) {
        for (int x = noteWidth; x < length; x += noteWidth, whiteKey = (whiteKey + 1) % 7) {
            shapes.push_back({{x, 0, 1, depth}, false});
            if (CarriesBlackKey(whiteKey))
                shapes.push_back(
                    {{x - half + BlackKeyShift(whiteKey), 0, blackWidth, blackDepth}, true});
        }
    } else {
        for (int y = length - noteWidth - 1; y > 0; y -= noteWidth, whiteKey = (whiteKey + 1) % 7) {
            shapes.push_back({{0, y, depth, 1}, false});
            if (CarriesBlackKey(whiteKey))
                shapes.push_back(
                    {{0, y - half - BlackKeyShift(whiteKey), blackDepth, blackWidth}, true});
        }
    }
    return shapes;
}

std::vector<TKeyArea> LitAreas(const TKeyboardGeometry& geometry, int note) {
    if (note < 0 || note > 127) return {};
    std::optional<TKeyPosition> key = KeyOfNote(geometry, note);
    if (!key) return {};
    const int noteWidth = geometry.NoteWidth;
    const int depth = geometry.Depth();
    const int blackWidth = geometry.BlackWidth();
    const int blackDepth = geometry.BlackDepth();
    const int half = geometry.Half();
    const int k = key->WhiteKey;
    const int x0 = key->Start;
    const int shiftHere = BlackKeyShift(k);
    const int shiftBelow = BlackKeyShift(PreviousWhiteKey(k));
    const bool lowerEdgeFree = k == 0 || k == 3;  // C, F: no black key on the low side
    const bool upperEdgeFree = k == 2 || k == 6;  // E, B: no black key on the high side

    // A black key past the last painted line is off screen: lighting it would mark a white key.
    if (key->Black && !BlackKeyAbovePainted(geometry, key->Octave * 7 + k)) return {};

    if (geometry.Orientation == kbHorizontal) {
        const int nextBlack = x0 + noteWidth - half + shiftHere;
        const int prevBlack = x0 - half + shiftBelow;
        if (key->Black) return {{nextBlack + 1, 1, blackWidth - 2, blackDepth - 2}};
        std::vector<TKeyArea> areas{
            {x0 + 2, blackDepth + 1, noteWidth - 3, depth - blackDepth - 3}};
        if (lowerEdgeFree)
            areas.push_back({x0 + 2, 2, nextBlack - x0 - 3, blackDepth - 1});
        else if (upperEdgeFree)
            areas.push_back({prevBlack + blackWidth + 1, 2,
                             x0 + noteWidth - prevBlack - blackWidth - 2, blackDepth - 1});
        else
            areas.push_back({prevBlack + blackWidth + 1, 2, nextBlack - prevBlack - blackWidth - 2,
                             blackDepth - 1});
        return areas;
    }

    const int y0 = geometry.Length() - x0 - noteWidth;
    const int upperBlack = y0 + half - shiftHere - blackWidth;
    const int lowerBlack = y0 + noteWidth + half - shiftBelow - blackWidth;
    if (key->Black) return {{1, upperBlack + 1, blackDepth - 2, blackWidth - 2}};
    std::vector<TKeyArea> areas{{blackDepth + 1, y0 + 1, depth - blackDepth - 3, noteWidth - 3}};
    if (lowerEdgeFree)
        areas.push_back({2, upperBlack + blackWidth + 1, blackDepth - 1, noteWidth - half - 4});
    else if (upperEdgeFree)
        areas.push_back({2, y0 + 1, blackDepth - 1, lowerBlack - y0 - 2});
    else
        areas.push_back({2, upperBlack + blackWidth + 1, blackDepth - 1,
                         lowerBlack - upperBlack - blackWidth - 2});
    return areas;
}

TNoteHit NoteAtPoint(const TKeyboardGeometry& geometry, int x, int y, bool velocityMode) {
    const bool horizontal = geometry.Orientation == kbHorizontal;
    const int along = horizontal ? x : geometry.Length() - y - 1;
    const int across = horizontal ? y : x;
    const int noteWidth = geometry.NoteWidth;
    const int blackWidth = geometry.BlackWidth();
    const int blackDepth = geometry.BlackDepth();
    const int half = geometry.Half();

    const int whiteIndex = FloorDiv(along, noteWidth);
    const int offset = along - whiteIndex * noteWidth;
    const int octave = FloorDiv(whiteIndex, 7);
    int k = whiteIndex - octave * 7;
    const int previous = PreviousWhiteKey(k);
    bool black = false;
    // Only a black key that painting drew answers: past the cut-off end the white key is on screen.
    if (across < blackDepth) {
        if (offset >= noteWidth - half + BlackKeyShift(k)) {
            black = CarriesBlackKey(k) && BlackKeyAbovePainted(geometry, whiteIndex);
        } else if (offset < blackWidth - half + BlackKeyShift(previous) &&
                   CarriesBlackKey(previous) && BlackKeyAbovePainted(geometry, whiteIndex - 1)) {
            black = true;
            k = previous;
        }
    }
    // The key below a C is B, which carries no black key: k never leaves the octave.
    TNoteHit hit;
    hit.Note = (geometry.BaseOctave + octave) * 12 + kWhiteSemitone[static_cast<std::size_t>(k)] +
               (black ? 1 : 0);
    if (!velocityMode)
        hit.Velocity = 127;
    else if (black)
        hit.Velocity = across * 127 / blackDepth;  // black implies 0 <= across < blackDepth
    else
        hit.Velocity = geometry.Depth() > 0 ? across * 127 / geometry.Depth() : 0;
    return hit;
}

}  // namespace kelvoro
