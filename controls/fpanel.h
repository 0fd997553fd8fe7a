#pragma once
// TFPanel: a panel that fills itself with a two-colour gradient of 100 bands, then draws its bevels
// and its caption, optionally with a shadow. The band table and the band placement are pure
// functions, so the picture can be checked without painting.
// Not thread-safe: used from the window thread only.

#include <QColor>
#include <QRect>
#include <QString>
#include <QWidget>

#include <array>
#include <vector>

namespace kelvoro {

enum TDirection {
    drTopToBottom,
    drBottomToTop,
    drRightToLeft,
    drLeftToRight,
    drNone,
    drUpDownToCenter,
    drCenterToUpDown,
    drLeftRightToCenter,
    drCenterToLeftRight,
};

enum TTextStyle { tsShadow, tsNone, ts3D };
enum TAlignmentVertical { avTop, avCenter, avBottom };
enum TAlignment { taLeftJustify, taRightJustify, taCenter };
enum TBevelCut { bvNone, bvLowered, bvRaised };

inline constexpr int kGradientBands = 100;
using TGradient = std::array<QRgb, kGradientBands>;

// Band i runs from a towards b by i hundredths, each channel truncated towards zero: band 0 is a,
// band 99 stops one step short of b.
TGradient CreateGradient(QColor a, QColor b);

// a * b / c rounded half away from zero.
int MulDiv(int a, int b, int c);

struct TGradientBand {
    QRect Area;
    int Colour = 0;  // index into the gradient table
    bool operator==(const TGradientBand&) const = default;
};

// Where the 100 bands of a width x height panel go; none for drNone.
std::vector<TGradientBand> GradientBands(TDirection direction, int width, int height);

class TFPanel : public QWidget {
public:
    explicit TFPanel(QWidget* parent = nullptr);

    QColor ColorStart() const { return colorStart_; }
    void SetColorStart(QColor color);
    QColor ColorEnd() const { return colorEnd_; }
    void SetColorEnd(QColor color);
    QColor ColorShadow() const { return colorShadow_; }
    void SetColorShadow(QColor color);
    QColor Color3D() const { return color3D_; }
    void SetColor3D(QColor color);
    int ShadowSize() const { return shadowSize_; }
    // Also switches the caption to tsShadow.
    void SetShadowSize(int size);
    TDirection Direction() const { return direction_; }
    void SetDirection(TDirection direction);
    TTextStyle TextStyle() const { return textStyle_; }
    void SetTextStyle(TTextStyle style);
    TAlignmentVertical AlignmentVertical() const { return alignmentVertical_; }
    void SetAlignmentVertical(TAlignmentVertical alignment);

    // The usual panel properties.
    QString Caption() const { return caption_; }
    void SetCaption(const QString& caption);
    TAlignment Alignment() const { return alignment_; }
    void SetAlignment(TAlignment alignment);
    QColor Color() const { return color_; }
    void SetColor(QColor color);
    QColor FontColor() const { return fontColor_; }
    void SetFontColor(QColor color);
    TBevelCut BevelOuter() const { return bevelOuter_; }
    void SetBevelOuter(TBevelCut cut);
    TBevelCut BevelInner() const { return bevelInner_; }
    void SetBevelInner(TBevelCut cut);
    int BevelWidth() const { return bevelWidth_; }
    void SetBevelWidth(int width);
    int BorderWidth() const { return borderWidth_; }
    void SetBorderWidth(int width);

    // The band colours as last computed, and the colours they were computed from.
    const TGradient& Gradient() const { return gradient_; }
    QColor GradientFrom() const { return gradientFrom_; }
    QColor GradientTo() const { return gradientTo_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void RecomputeGradient();

    QColor colorStart_{0, 128, 128};
    QColor colorEnd_{Qt::white};
    QColor colorShadow_{Qt::black};
    QColor color3D_{Qt::white};
    int shadowSize_ = 1;
    TDirection direction_ = drTopToBottom;
    TTextStyle textStyle_ = tsNone;
    TAlignmentVertical alignmentVertical_ = avCenter;
    QString caption_;
    TAlignment alignment_ = taCenter;
    QColor color_;
    QColor fontColor_;
    TBevelCut bevelOuter_ = bvRaised;
    TBevelCut bevelInner_ = bvNone;
    int bevelWidth_ = 1;
    int borderWidth_ = 0;
    TGradient gradient_{};
    QColor gradientFrom_;
    QColor gradientTo_;
};

}  // namespace kelvoro
