#pragma once
// TfmEditRiff: the riff editor of Edit and Clone. It loads one riff into a song of its own, shows
// which saxophones the riff suits, transposes the whole riff (drums aside), sets the sax track's
// sound, renames the riff, previews it with a player of its own, and hands back the edited bytes,
// name and note range. Created for one riff, shown modally once, released.
// Threads: the window thread, but for the preview player's end-of-song report, which comes from
// the timer thread and is handed over through a TNoteRelay.

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include <array>
#include <atomic>
#include <functional>
#include <string>

#include "app/note_relay.h"
#include "base/memory_stream.h"
#include "midi/midi_data.h"
#include "playback/player.h"
#include "playback/track_outputs.h"

namespace kelvoro {

class TfmEditRiff : public QDialog {
  public:
    static constexpr int kMaxShift = 48;

    explicit TfmEditRiff(QWidget* owner = nullptr);
    ~TfmEditRiff() override;

    // Exchanged with the command.
    TMemoryStream& RiffData() { return riffData_; }
    int SaxTrack() const { return saxTrack_; }
    void SetSaxTrack(int track) { saxTrack_ = track; }
    const std::string& RiffName() const { return riffName_; }
    void SetRiffName(const std::string& name);
    int LowNote() const { return lowNote_; }
    int HighNote() const { return highNote_; }

    // Loads the riff and fills the controls; raises the song model's error for bytes it rejects.
    // Runs when the dialog is shown, unless it ran before.
    void Prepare();

    // Handlers.
    void btnValidateClick();
    void btnUpToneClick();
    void btnDownToneClick();
    // The box's amount made valid: empty gives 0, above kMaxShift gives kMaxShift.
    void edtTransposeExit();
    void btnPlayClick();
    void btnStopClick();
    void MidiPlayer1Stop();
    void cbxPatchsSelect();
    void UpdateCategories();
    // Moves every note of every track but the drums; false, with nothing changed, when a note
    // would leave 0..127.
    bool ShiftNotes(int semitones);

    // How errors and notices are shown; a message box unless a test replaces it.
    std::function<void(const QString& text)> ShowMessage;

    // The dialog's parts, under the names they have always had.
    QLabel Label1{this};
    QLabel lblBaritone{this};
    QLabel lblTenor{this};
    QLabel lblAlto{this};
    QLabel lblSoprano{this};
    QLabel Label2{this};
    QToolButton btnDownTone{this};
    QLineEdit edtTranspose{this};
    QToolButton btnUpTone{this};
    // The riff's shift since the editor opened: "+2 semitones".
    QLabel lblShift{this};
    QPushButton btnPlay{this};
    QPushButton btnStop{this};
    QLabel Label4{this};
    QComboBox cbxPatchs{this};
    QLabel Label3{this};
    QLineEdit edtName{this};
    QPushButton btnValidate{this};
    QPushButton btnCancel{this};

    TMidiData MidiData1;
    TTrackOutputs TrackOutputs1;
    TMidiPlayer MidiPlayer1;

    // The four category labels from left to right, and the profile each stands for.
    std::array<QLabel*, 4> CategoryLabels();

  protected:
    void showEvent(QShowEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void done(int result) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void BuildLayout();
    void Shift(int sign);
    bool ReadAmount(int& amount);
    void ShowShift();

    TMemoryStream riffData_;
    int saxTrack_ = 0;
    std::string riffName_;
    int lowNote_ = 127;
    int highNote_ = 0;
    bool prepared_ = false;
    int totalShift_ = 0;
    // Raised at every preview's start and stop: the end report of an older preview does nothing.
    std::atomic<std::uint32_t> previewGeneration_{1};
    TNoteRelay relay_;
};

}  // namespace kelvoro
