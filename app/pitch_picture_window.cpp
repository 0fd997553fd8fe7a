/*
 * Paints the last answer and shows it in a dialog that can save it. paintEvent works out its
 * scales from picture_ and the current widget size at each call, then paints from back to front:
 * rows, second lines, bars, attacks, pitch curves. The dialog owns the picture and the view only
 * refers to it, which is why the picture is declared ahead of the view. Saving grabs the view
 * through the same painting code, so the file follows the size the window has at that moment.
 */
#include "app/pitch_picture_window.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/dialogs.h"
#include "controls/tr.h"

namespace kelvoro {

// Early and late share one colour. Missed leaves the switch for the grey at the end, which also
// serves a value outside the listed ones.
QColor VerdictColour(TVerdict verdict) {
    switch (verdict) {
        case vdRight:
            return {67, 160, 71};
        case vdWrong:
            return {229, 57, 53};
        case vdEarly:
        case vdLate:
            return {255, 202, 40};
        case vdMissed:
            break;
    }
    return {158, 158, 158};
}

void TPitchPictureView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(250, 250, 246));
    const int low = picture_.LowWritten;
    // Both spans are kept above zero because the scales divide by them: a picture with the single
    // note 60 gets the rows 60 and 61.
    const int high = std::max(picture_.HighWritten, low + 1);
    const double from = picture_.FromMs;
    const double to = std::max(picture_.ToMs, from + 1);
    constexpr int kLeft = 34;  // room for the C names
    constexpr int kBottom = 16;
    const double width = std::max(1, this->width() - kLeft - 6);
    // The rows share the height left by the margins: 320 pixels and the notes 60 to 71 give 300 /
    // 12 = 25 pixels each.
    const double rowHeight = (height() - kBottom - 4) / static_cast<double>(high - low + 1);
    // Time runs linearly across the width: in a view 720 wide, with 0 to 4000 ms shown, width is
    // 680 and 1000 ms lands at 34 + 170 = 204.
    auto x = [&](double ms) { return kLeft + (ms - from) / (to - from) * width; };
    auto y = [&](double written) { return 4 + (high - written) * rowHeight; };

    // Rows of the written notes, the black keys' rows tinted, the C rows named.
    painter.save();
    QFont small = painter.font();
    small.setPixelSize(std::clamp(static_cast<int>(rowHeight * 0.9), 8, 12));
    painter.setFont(small);
    for (int note = low; note <= high; ++note) {
        const int semitone = note % 12;
        const bool black =
            semitone == 1 || semitone == 3 || semitone == 6 || semitone == 8 || semitone == 10;
        // The row reaches half a semitone to either side, so a pitch played in tune runs along its
        // middle.
        const QRectF row(kLeft, y(note + 0.5), width, rowHeight);
        if (black) painter.fillRect(row, QColor(236, 236, 230));
        // Octaves are numbered so that note 60 reads C4. The line under the row marks the border
        // to the B below.
        if (semitone == 0) {
            painter.setPen(QColor(120, 120, 120));
            painter.drawText(QRectF(0, row.top(), kLeft - 4, rowHeight),
                             Qt::AlignRight | Qt::AlignVCenter,
                             QStringLiteral("C%1").arg(note / 12 - 1));
            painter.setPen(QColor(210, 210, 204));
            painter.drawLine(QPointF(kLeft, row.bottom()), QPointF(kLeft + width, row.bottom()));
        }
    }
    // A line a second.
    painter.setPen(QColor(120, 120, 120));
    // Starts at the first whole second inside the picture: with from at 1500 the first line is at
    // 2000 and reads 2, not 0.
    for (double second = std::ceil(from / 1000) * 1000; second <= to; second += 1000) {
        painter.drawLine(QPointF(x(second), 4), QPointF(x(second), height() - kBottom));
        painter.drawText(QPointF(x(second) + 2, height() - 3),
                         Tr(N_("%1 s")).arg(second / 1000, 0, 'f', 0));
    }
    painter.restore();

    // The notes owed, by their verdicts.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // A bar takes 0.8 of its row, which leaves a gap between neighbouring notes.
    for (const TPictureBar& bar : picture_.Bars) {
        const QRectF box(QPointF(x(bar.OnMs), y(bar.Written + 0.4)),
                         QPointF(x(bar.OffMs), y(bar.Written - 0.4)));
        // A note without a verdict gets a lighter grey than a missed one.
        QColor fill = bar.Judged ? VerdictColour(bar.Verdict) : QColor(190, 190, 190);
        fill.setAlpha(150);
        painter.setPen(QPen(fill.darker(140), 1));
        painter.setBrush(fill);
        painter.drawRoundedRect(box, 3, 3);
    }
    // The attacks heard, then the pitch played over the bars.
    painter.setPen(QPen(QColor(30, 30, 30, 120), 1, Qt::DashLine));
    for (double onset : picture_.Onsets)
        painter.drawLine(QPointF(x(onset), 4), QPointF(x(onset), height() - kBottom));
    painter.setPen(QPen(QColor(25, 90, 200), 2));
    // Without this, drawPath would fill the curves with the last bar's colour.
    painter.setBrush(Qt::NoBrush);
    // Each curve is a path of its own, so no line bridges the gap between two of them. Empty ones
    // are skipped because front() needs a point.
    for (const std::vector<TPicturePoint>& curve : picture_.Curves) {
        if (curve.empty()) continue;
        QPainterPath path(QPointF(x(curve.front().TimeMs), y(curve.front().Written)));
        for (const TPicturePoint& point : curve) path.lineTo(x(point.TimeMs), y(point.Written));
        painter.drawPath(path);
    }
    painter.restore();
}

// The picture is moved in and belongs to the dialog; dialogs is only referred to and must outlive
// it.
TfmPitchPicture::TfmPitchPicture(QWidget* owner, TPitchPicture picture, TDialogs& dialogs)
    : QDialog(owner), picture_(std::move(picture)), dialogs_(dialogs) {
    setWindowTitle(Tr(N_("Your last answer")));
    btnSave.setText(Tr(N_("Save as PNG...")));
    btnClose.setText(Tr(N_("Close")));
    btnClose.setDefault(true);
    connect(&btnSave, &QPushButton::clicked, this, [this] { btnSaveClick(); });
    connect(&btnClose, &QPushButton::clicked, this, &QDialog::reject);
    View.setToolTip(
        Tr(N_("Bars: the notes of the riff, green right, red wrong, yellow early or "
              "late, grey missed. Blue: the pitch you played.")));
    auto buttons = std::make_unique<QHBoxLayout>();
    buttons->addWidget(&btnSave);
    buttons->addStretch(1);
    buttons->addWidget(&btnClose);
    auto column = std::make_unique<QVBoxLayout>();
    column->addWidget(&View, 1);
    column->addLayout(buttons.release());
    setLayout(column.release());  // the dialog owns its layout
}

void TfmPitchPicture::btnSaveClick() {
    const QString chosen = dialogs_.SaveFileName(
        this,
        {Tr(N_("Save the picture")), Tr(N_("PNG pictures (*.png)|*.png")), QStringLiteral(".png")},
        QStringLiteral("kelvoro-answer.png"));
    if (chosen.isEmpty()) return;
    // The format is named, so the file holds PNG data whatever extension was chosen. The window
    // stays open whether or not saving succeeds.
    if (!View.grab().save(chosen, "PNG"))
        dialogs_.ShowError(this, Tr(N_("The picture could not be saved to %1.")).arg(chosen));
}

}  // namespace kelvoro
