#pragma once
// TfmPitchPicture: the last answer as a small piano roll: the notes owed as bars in written pitch,
// coloured by their verdicts, the player's pitch drawn over them as curves, the attacks marked;
// it can be saved as a PNG picture. Created for one use and shown modally.
// Not thread-safe: used from the window thread only.

#include <QDialog>
#include <QPushButton>
#include <QWidget>

#include "listen/pitch_picture.h"

namespace kelvoro {

class TDialogs;

// The colour a verdict shows on the keyboard and in the picture.
QColor VerdictColour(TVerdict verdict);

// Paints a pitch picture into its whole rectangle.
class TPitchPictureView : public QWidget {
  public:
    explicit TPitchPictureView(const TPitchPicture& picture, QWidget* parent = nullptr)
        : QWidget(parent), picture_(picture) {}
    QSize sizeHint() const override { return {720, 320}; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    const TPitchPicture& picture_;
};

class TfmPitchPicture : public QDialog {
    // Before the view that draws it.
    TPitchPicture picture_;

  public:
    TfmPitchPicture(QWidget* owner, TPitchPicture picture, TDialogs& dialogs);

    void btnSaveClick();

    TPitchPictureView View{picture_, this};
    QPushButton btnSave{this};
    QPushButton btnClose{this};

  private:
    TDialogs& dialogs_;
};

}  // namespace kelvoro
