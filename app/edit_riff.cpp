/*
 * The command fills the byte stream and sets the track and the name, Prepare loads the bytes into
 * the song, the handlers change that song in place, and Validate writes it back to the same
 * stream; Cancel leaves the stream as it was. A successful shift recolours the category labels and
 * decides again whether Validate is enabled. The preview plays the same song, so it is heard with
 * the edits made so far. Track and name must be set before Prepare, and Prepare must run before
 * the handlers that edit or play.
 */
#include "app/edit_riff.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <limits>

#include "app/main_window.h"
#include "base/i18n.h"
#include "controls/text_codec.h"
#include "controls/tr.h"
#include "riffs/pulse.h"
#include "riffs/sax_profiles.h"

namespace kelvoro {

namespace {

const QColor kFitsColour(0, 255, 0);

// The colour shows only on a label with autoFillBackground on, which BuildLayout sets for the four
// categories. Black text stays readable on the green whatever the desktop's theme.
void SetBackground(QLabel& label, const QColor& colour) {
    QPalette palette = label.palette();
    palette.setColor(QPalette::Window, colour);
    palette.setColor(QPalette::WindowText, Qt::black);
    label.setPalette(palette);
}

}  // namespace

TfmEditRiff::TfmEditRiff(QWidget* owner)
    : QDialog(owner, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowCloseButtonHint) {
    ShowMessage = [this](const QString& text) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Kelvoro"), text, QMessageBox::Ok,
                        this);
        box.exec();
    };
    BuildLayout();
    MidiData1.SetPPQN(180);
    TrackOutputs1.SetMidiData(&MidiData1);
    MidiPlayer1.SetTimerPeriod(1);
    MidiPlayer1.SetTimerResolution(4);
    MidiPlayer1.SetTrackOutputs(&TrackOutputs1);
    // The end of the song comes from the timer thread: handed over, then handled here.
    relay_.OnStop = [this](std::uint32_t generation) {
        if (generation == previewGeneration_.load(std::memory_order_acquire)) MidiPlayer1Stop();
    };
}

// The end callback uses relay_, which is declared after the player and therefore destroyed before
// it, so the callback must be detached while both exist. done() does the same, but it does not run
// for a dialog destroyed without being closed.
TfmEditRiff::~TfmEditRiff() {
    MidiPlayer1.SetOnStop(nullptr);
    MidiPlayer1.Stop();
    TrackOutputs1.SetActive(false);
}

std::array<QLabel*, 4> TfmEditRiff::CategoryLabels() {
    // Left to right: Baritone, Tenor, Alto, Soprano, i.e. profiles 3, 2, 1, 0.
    return {&lblBaritone, &lblTenor, &lblAlto, &lblSoprano};
}

// The controls are members, not heap objects: the layouts only place them, and the members are
// destroyed before QWidget would delete its remaining children.
void TfmEditRiff::BuildLayout() {
    setWindowTitle(Tr(N_("Riff Edition")));
    resize(302, 215);

    Label1.setText(Tr(N_("This riff will appear in the highlight categories :")));
    // Same order as CategoryLabels(), because n walks both lists in step.
    const char* names[] = {N_("Baritone"), N_("Tenor"), N_("Alto"), N_("Soprano")};
    auto categories = std::make_unique<QHBoxLayout>();
    categories->setSpacing(2);
    int n = 0;
    for (QLabel* label : CategoryLabels()) {
        label->setText(Tr(names[n++]));
        label->setFrameStyle(QFrame::Box | QFrame::Plain);
        label->setAlignment(Qt::AlignCenter);
        QFont bold = label->font();
        bold.setBold(true);
        label->setFont(bold);
        label->setFixedSize(73, 25);
        label->setAutoFillBackground(true);
        SetBackground(*label, TfmKelvoro::ButtonFaceColour());
        categories->addWidget(label);
    }

    Label2.setText(Tr(N_("Transpose :")) + QLatin1Char('\n') + Tr(N_("(semitones)")));
    btnDownTone.setText(QStringLiteral("-"));
    btnDownTone.setToolTip(Tr(N_("Transpose -")));
    btnDownTone.setAutoRaise(true);
    btnUpTone.setText(QStringLiteral("+"));
    btnUpTone.setToolTip(Tr(N_("Transpose +")));
    btnUpTone.setAutoRaise(true);
    QFont big = btnUpTone.font();
    big.setBold(true);
    btnUpTone.setFont(big);
    btnDownTone.setFont(big);
    edtTranspose.setText(QStringLiteral("0"));
    edtTranspose.setFixedWidth(30);
    edtTranspose.setAlignment(Qt::AlignCenter);
    // Digits only: any other key is refused as it is typed.
    edtTranspose.setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[0-9]*")), &edtTranspose));
    ShowShift();
    btnPlay.setText(Tr(N_("Play")));
    btnStop.setText(Tr(N_("Stop")));
    // Push buttons in a QDialog are auto-default, so a focused one would take the Enter key;
    // switching that off here and on Cancel leaves Enter to Validate.
    btnPlay.setAutoDefault(false);
    btnStop.setAutoDefault(false);

    Label4.setText(Tr(N_("Patch :")));
    cbxPatchs.setEditable(false);
    cbxPatchs.setFixedWidth(193);
    // The row index serves as the patch number in Prepare and cbxPatchsSelect, so the names must
    // be added in patch order.
    for (const char* name : GeneralMidiPatchNames) cbxPatchs.addItem(FromWindows1252(name));
    Label3.setText(Tr(N_("Riff name :")));
    edtName.setFixedWidth(193);
    edtName.setMaxLength(50);

    btnValidate.setText(Tr(N_("Validate")));
    btnValidate.setDefault(true);
    btnCancel.setText(Tr(N_("Cancel")));
    btnCancel.setAutoDefault(false);

    auto transpose = std::make_unique<QHBoxLayout>();
    transpose->setSpacing(3);
    transpose->addWidget(&Label2);
    transpose->addSpacing(4);
    transpose->addWidget(&btnDownTone);
    transpose->addWidget(&edtTranspose);
    transpose->addWidget(&btnUpTone);
    transpose->addSpacing(6);
    transpose->addWidget(&lblShift);
    transpose->addStretch(1);
    transpose->addWidget(&btnPlay);
    transpose->addWidget(&btnStop);

    auto fields = std::make_unique<QGridLayout>();
    fields->setHorizontalSpacing(6);
    fields->setVerticalSpacing(4);
    fields->addWidget(&Label4, 0, 0);
    fields->addWidget(&cbxPatchs, 0, 1, Qt::AlignLeft);
    fields->addWidget(&Label3, 1, 0);
    fields->addWidget(&edtName, 1, 1, Qt::AlignLeft);
    fields->setColumnStretch(1, 1);

    auto buttons = std::make_unique<QHBoxLayout>();
    buttons->addStretch(1);
    buttons->addWidget(&btnValidate);
    buttons->addWidget(&btnCancel);

    auto column = std::make_unique<QVBoxLayout>();
    column->setContentsMargins(5, 5, 5, 5);
    column->setSpacing(6);
    column->addWidget(&Label1);
    column->addLayout(categories.release());
    column->addLayout(transpose.release());
    column->addLayout(fields.release());
    column->addStretch(1);
    column->addLayout(buttons.release());
    setLayout(column.release());  // the dialog owns its layout and, through it, the rows

    // Keys reach the dialog before its controls: Escape closes from anywhere.
    for (QWidget* child : findChildren<QWidget*>()) child->installEventFilter(this);

    connect(&btnDownTone, &QToolButton::clicked, this, [this] { btnDownToneClick(); });
    connect(&btnUpTone, &QToolButton::clicked, this, [this] { btnUpToneClick(); });
    connect(&edtTranspose, &QLineEdit::editingFinished, this, [this] { edtTransposeExit(); });
    connect(&btnPlay, &QPushButton::clicked, this, [this] { btnPlayClick(); });
    connect(&btnStop, &QPushButton::clicked, this, [this] { btnStopClick(); });
    // activated fires only for a choice made by the user. Prepare's setCurrentIndex does not
    // trigger it, so merely opening the editor does not write a patch into the track.
    connect(&cbxPatchs, &QComboBox::activated, this, [this] { cbxPatchsSelect(); });
    connect(&btnValidate, &QPushButton::clicked, this, [this] { btnValidateClick(); });
    connect(&btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TfmEditRiff::SetRiffName(const std::string& name) {
    riffName_ = name;
    edtName.setText(FromWindows1252(name));
}

void TfmEditRiff::Prepare() {
    if (prepared_) return;
    riffData_.SetPosition(0);
    MidiData1.LoadFromStream(riffData_);
    MidiData1.SetActive(true);
    // Set only once the load has succeeded: if LoadFromStream throws, a later call tries again.
    prepared_ = true;
    UpdateCategories();
    setWindowTitle(FromWindows1252(riffName_));
    const TMidiTrackStream* track = MidiData1.Track(saxTrack_);
    const int patch = track != nullptr && track->HasPatch() ? track->Patch() : 0;
    // A track without a patch, or with one outside 0..127, shows the first entry; the track itself
    // stays unchanged until the user picks a sound.
    cbxPatchs.setCurrentIndex(patch >= 0 && patch < 128 ? patch : 0);
}

void TfmEditRiff::showEvent(QShowEvent* event) {
    Prepare();
    QDialog::showEvent(event);
}

// Runs after the load and after each shift, since both can change the range. LowNote() and
// HighNote() return what was stored here last.
void TfmEditRiff::UpdateCategories() {
    TNoteRange range;
    if (const TMidiTrackStream* track = MidiData1.Track(saxTrack_)) range = TrackNoteRange(*track);
    highNote_ = range.High;
    lowNote_ = range.Low;
    const std::array<QLabel*, 4> labels = CategoryLabels();
    bool any = false;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // Labels run opposite to profiles: with four of each, label 0 (Baritone) takes profile 4 -
        // 1 - 0 = 3 and label 3 (Soprano) takes profile 0.
        const TSaxProfile& profile = SaxProfiles[SaxProfiles.size() - 1 - i];
        const bool fits = FitsSaxProfile(profile, range);
        SetBackground(*labels[i], fits ? kFitsColour : TfmKelvoro::ButtonFaceColour());
        any = any || fits;
    }
    // A riff that suits no saxophone cannot be validated; shifting it into some profile's range
    // enables the button again.
    btnValidate.setEnabled(any);
}

bool TfmEditRiff::ReadAmount(int& amount) {
    const QString text = edtTranspose.text().trimmed();
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    // The bound is checked on the 64-bit value, before the cast to int could cut it. Digits too
    // many for 64 bits fail the conversion and get the same message.
    if (!ok || value > std::numeric_limits<int>::max()) {
        ShowMessage(Tr(N_("'%1' is not a valid integer value")).arg(text));
        return false;
    }
    amount = static_cast<int>(value);
    return true;
}

// "60" becomes "48" and an empty box becomes "0". Text that does not parse is left as typed, so
// that ReadAmount can report it.
void TfmEditRiff::edtTransposeExit() {
    const QString text = edtTranspose.text().trimmed();
    if (text.isEmpty()) {
        edtTranspose.setText(QStringLiteral("0"));
        return;
    }
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    if (ok && value > kMaxShift) edtTranspose.setText(QString::number(kMaxShift));
}

// The box is corrected first, so the handler works on the amount the user then sees. The box holds
// no sign; the button supplies it, which keeps one click within -48..+48.
void TfmEditRiff::Shift(int sign) {
    edtTransposeExit();
    int amount = 0;
    if (!ReadAmount(amount)) return;
    if (amount == 0) return;
    if (!ShiftNotes(sign * amount))
        ShowMessage(Tr(N_("This shift would take notes outside the MIDI range.")));
}

void TfmEditRiff::btnUpToneClick() {
    Shift(+1);
}

void TfmEditRiff::btnDownToneClick() {
    Shift(-1);
}

bool TfmEditRiff::ShiftNotes(int semitones) {
    auto isNote = [](const TMidiEvent& event) {
        // The low four bits are the channel: 0x93 & 0xF0 gives 0x90, a note-on for any channel.
        // Note-offs (0x80) must move with their note-ons, or the moved notes would not be ended.
        const std::uint8_t kind = event.Data.Status & 0xF0;
        return event.Data.Status < 0xF0 && (kind == 0x80 || kind == 0x90);
    };
    // Checked first, so that a refused shift changes nothing.
    for (int t = 0; t < MidiData1.TrackCount(); ++t) {
        const TMidiTrackStream* track = MidiData1.Track(t);
        if (track->Channel() == kDrumChannel) continue;
        for (int e = 0; e < track->EventCount(); ++e) {
            const TMidiEvent* event = track->Event(e);
            if (!isNote(*event)) continue;
            // Note 120 shifted by +12 gives 132, which refuses the whole shift. This check also
            // makes the cast to uint8_t in the second pass lossless.
            const int moved = event->Data.Data1 + semitones;
            if (moved < 0 || moved > 127) return false;
        }
    }
    for (int t = 0; t < MidiData1.TrackCount(); ++t) {
        TMidiTrackStream* track = MidiData1.Track(t);
        if (track->Channel() == kDrumChannel) continue;
        for (int e = 0; e < track->EventCount(); ++e) {
            TMidiEvent* event = track->Event(e);
            if (isNote(*event))
                event->Data.Data1 = static_cast<std::uint8_t>(event->Data.Data1 + semitones);
        }
    }
    // Reached only when all notes have moved, so the displayed total matches the song.
    totalShift_ += semitones;
    ShowShift();
    UpdateCategories();
    return true;
}

void TfmEditRiff::ShowShift() {
    if (totalShift_ == 0) {
        lblShift.setText(Tr(N_("unchanged")));
        return;
    }
    lblShift.setText(Tr(N_("%1 semitones"))
                         .arg(totalShift_ > 0 ? QStringLiteral("+%1").arg(totalShift_)
                                              : QString::number(totalShift_)));
}

void TfmEditRiff::cbxPatchsSelect() {
    if (TMidiTrackStream* track = MidiData1.Track(saxTrack_))
        track->SetPatch(cbxPatchs.currentIndex());
}

// Opening the outputs may throw; they are then switched off again, the error is shown and no
// preview starts.
void TfmEditRiff::btnPlayClick() {
    try {
        TrackOutputs1.SetActive(true);
    } catch (const std::exception& error) {
        TrackOutputs1.SetActive(false);
        ShowMessage(QString::fromUtf8(error.what()));
        return;
    }
    // A preview plays the riff from its start, also right after the last one ended.
    if (!MidiPlayer1.Play()) {
        MidiPlayer1.Reload();
        MidiPlayer1.Rewind();
    }
    // The first preview gets 2, as the counter starts at 1, and its callback keeps that 2. If Stop
    // raises the counter to 3 before the report is handled, 2 no longer matches and the report is
    // ignored.
    const std::uint32_t generation = previewGeneration_.fetch_add(1, std::memory_order_acq_rel) + 1;
    MidiPlayer1.SetOnStop([this, generation](void*) { relay_.PostStop(generation); });
    // Started last, with the callback already in place, so that even a very short riff reports its
    // end.
    MidiPlayer1.SetPlay(true);
}

void TfmEditRiff::btnStopClick() {
    MidiPlayer1Stop();
}

// Serves both the Stop button and the natural end of the song. The generation is raised first, so
// a report already on its way counts as old, and Discard comes last, after the player has stopped.
void TfmEditRiff::MidiPlayer1Stop() {
    previewGeneration_.fetch_add(1, std::memory_order_acq_rel);
    MidiPlayer1.Stop();
    MidiPlayer1.Reload();
    MidiPlayer1.Rewind();
    TrackOutputs1.SetActive(false);
    relay_.Discard();
}

void TfmEditRiff::btnValidateClick() {
    if (!btnValidate.isEnabled()) return;
    // A blank name keeps the previous one; any other is stored as typed, including blanks at its
    // ends.
    if (!edtName.text().trimmed().isEmpty()) riffName_ = ToWindows1252(edtName.text());
    // Cleared first, so that no bytes of the loaded riff remain beside the saved ones.
    riffData_.Clear();
    MidiData1.SaveToStream(riffData_);
    accept();
}

void TfmEditRiff::keyPressEvent(QKeyEvent* event) {
    // Escape closes when it is released, wherever the focus is.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TfmEditRiff::keyReleaseEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        reject();
        return;
    }
    QDialog::keyReleaseEvent(event);
}

// Handles Escape for the child controls, which would otherwise receive it before the dialog. Both
// press and release are swallowed, so a control never sees half of the pair; only the release
// closes, as in the dialog's own key handlers.
bool TfmEditRiff::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape) {
            if (event->type() == QEvent::KeyRelease) reject();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TfmEditRiff::done(int result) {
    // A preview still playing ends with the dialog.
    MidiPlayer1.SetOnStop(nullptr);
    // Stopped only after the callback is detached, and before QDialog::done hides the dialog, so
    // accepting, cancelling and Escape all end the preview here.
    MidiPlayer1.Stop();
    TrackOutputs1.SetActive(false);
    relay_.Discard();
    QDialog::done(result);
}

}  // namespace kelvoro
