#pragma once
// TKeys: a drawn piano keyboard that lights keys on request and turns mouse presses into note
// events. It knows nothing of MIDI devices: it draws, keeps the set of lit keys and reports
// presses. Not thread-safe: used from the window thread only.
//
// The picture lives in an off-screen surface at the screen's pixel ratio. A key is lit or darkened
// by inverting its visible face on that surface at once, so lighting twice restores the picture; a
// full repaint draws the keys at rest and then lights the lit set again.
//
// Options for a keyboard that is read while playing, all off by default (the picture is then the
// plain one above): keys that fit the width the layout gives, names on the C keys, shading of the
// keys outside a playable range, and lit keys filled with a colour of their own instead of
// inverted (their face is then painted afresh when lit or darkened).

#include <QBrush>
#include <QImage>
#include <QPen>
#include <QWidget>

#include <array>
#include <bitset>
#include <functional>

#include "controls/keys_geometry.h"

namespace kelvoro {

class TKeys;
using TKeyboardNoteEvent = std::function<void(TKeys* sender, int note, int velocity)>;

class TKeys : public QWidget {
  public:
    explicit TKeys(QWidget* parent = nullptr);

    TKeyboardOrientation Orientation() const { return geometry_.Orientation; }
    void SetOrientation(TKeyboardOrientation orientation);
    int NoteWidth() const { return geometry_.NoteWidth; }
    // Values below 1 are taken as 1: the geometry divides by the key width.
    void SetNoteWidth(int noteWidth);
    int BaseOctave() const { return geometry_.BaseOctave; }
    void SetBaseOctave(int baseOctave);
    int Width() const { return width(); }
    void SetWidth(int width);
    int Height() const { return height(); }
    void SetHeight(int height);
    const QBrush& BlackBrush() const { return blackBrush_; }
    void SetBlackBrush(const QBrush& brush);
    const QBrush& WhiteBrush() const { return whiteBrush_; }
    void SetWhiteBrush(const QBrush& brush);
    const QPen& Pen() const { return pen_; }
    void SetPen(const QPen& pen);
    bool ShowHint() const { return showHint_; }
    void SetShowHint(bool show);
    bool VelocityMode() const { return velocityMode_; }
    void SetVelocityMode(bool velocityMode) { velocityMode_ = velocityMode; }

    // Keys that take the width the layout gives: NoteWidth becomes width / whiteKeys (never below
    // minNoteWidth) and the height follows as NoteWidth * depthPerNoteWidth. whiteKeys 0: off.
    void SetFitWidth(double whiteKeys, double depthPerNoteWidth, int minNoteWidth);
    // Names on the C keys: "C4" on note 60.
    void SetShowNoteNames(bool show);
    bool ShowNoteNames() const { return showNoteNames_; }
    // Keys outside low..high are shaded; low > high shades none.
    void SetPlayableRange(int low, int high);
    bool IsPlayable(int note) const {
        return playableLow_ > playableHigh_ || (note >= playableLow_ && note <= playableHigh_);
    }
    // Lit keys are filled with this brush; Qt::NoBrush (the default) inverts them.
    void SetLitBrush(const QBrush& brush);
    const QBrush& LitBrush() const { return litBrush_; }
    // A key marked with a colour (a verdict on a note played) shows it while not lit; outlined, it
    // is framed as well (the key that was played instead). An invalid colour with no outline
    // removes the mark.
    void SetKeyMark(int note, const QColor& fill, bool outline = false);
    void ClearKeyMarks();
    QColor KeyMark(int note) const;
    bool KeyOutlined(int note) const;

    TKeyboardNoteEvent OnNoteOn;
    TKeyboardNoteEvent OnNoteOff;

    // Lights the key unless lit; reports (this, note, velocity) when notify, lit before or not.
    void NoteOn(int note, int velocity, bool notify);
    // Darkens the key if lit; reports (this, note, 0) when notify.
    void NoteOff(int note, int velocity, bool notify);
    void AllNotesOff(bool notify);
    bool IsNoteOn(int note) const;
    TNoteHit NoteAtPoint(int x, int y) const;

    TKeyboardGeometry Geometry() const;
    // The picture as shown, one image pixel per device pixel.
    const QImage& Surface();

    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return fitWhiteKeys_ > 0; }
    int heightForWidth(int width) const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    void Invalidate();
    void RenderSurface();
    void InvertKey(int note);
    // Paints the visible face of a note's key at rest or lit, with the options' shading and name.
    void PaintFace(QPainter& painter, int note, bool lit) const;
    void RepaintFace(int note);
    bool FacesPainted() const;
    int FittedNoteWidth(int width) const;

    TKeyboardGeometry geometry_;
    QBrush blackBrush_{Qt::black};
    QBrush whiteBrush_{Qt::white};
    QPen pen_{Qt::black};
    bool showHint_ = true;
    bool velocityMode_ = true;
    std::bitset<128> lit_;
    int lastPressedNote_ = -1;
    double fitWhiteKeys_ = 0;
    double depthPerNoteWidth_ = 2.5;
    int minNoteWidth_ = 1;
    bool showNoteNames_ = false;
    int playableLow_ = 1;
    int playableHigh_ = 0;
    QBrush litBrush_{Qt::NoBrush};
    struct TKeyMark {
        QColor Fill;
        bool Outline = false;
    };
    std::array<TKeyMark, 128> marks_{};
    int markCount_ = 0;
    QImage surface_;
    bool surfaceStale_ = true;
};

}  // namespace kelvoro
