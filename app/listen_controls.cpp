// The microphone at the main window: the choice of input beside Midi Out with its level meter and
// Calibrate, the strictness, the verdicts of the answer on the keyboard and the summary under it,
// the pitch picture and "Save my answer". The listening itself lives in listen/ (TListener).

#include <QHBoxLayout>

#include <chrono>

#include "app/main_window.h"
#include "app/pitch_picture_window.h"
#include "base/settings_store.h"
#include "controls/tr.h"

namespace kelvoro {

namespace {

constexpr const char* kListenKey = "Software\\Fernwick\\Kelvoro\\Listen";
// The microphone choice's first item, and the setting's value for it (as shown, untranslated).
constexpr const char* kMicrophoneOff = N_("Off");

double NsToMs(std::int64_t ns) {
    return static_cast<double>(ns) / 1e6;
}

}  // namespace

void TfmKelvoro::BuildListenControls(QGridLayout& grid) {
    lblMicrophone.setText(Tr(N_("Microphone :")));
    cbxMicrophone.setEditable(false);
    // Narrower than Midi Out: the meter and Calibrate share its column. Long input names are
    // elided; the list shows them whole.
    cbxMicrophone.setFixedWidth(118);
    cbxMicrophone.setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    cbxMicrophone.setToolTip(
        Tr(N_("Kelvoro listens to your answer and says which notes were right. Headphones help: "
              "the band then stays out of the microphone.")));
    pbLevel.setRange(-60, 0);
    pbLevel.setValue(-60);
    pbLevel.setTextVisible(false);
    pbLevel.setFixedSize(36, 10);
    pbLevel.setToolTip(Tr(N_("What the microphone hears")));
    btnCalibrate.setText(Tr(N_("Calibrate")));
    btnCalibrate.setToolTip(
        Tr(N_("Plays a few clicks and hears them, to learn how late the microphone hears the "
              "speakers")));
    lblStrictness.setText(Tr(N_("Strictness :")));
    for (TStrictness strictness : {stEasy, stStrict})
        cbxStrictness.addItem(Tr(StrictnessName(strictness)));
    cbxStrictness.setToolTip(
        Tr(N_("Easy: within 150 ms and 50 cents. Strict: 80 ms and 30 cents.")));

    auto microphone = std::make_unique<QHBoxLayout>();
    microphone->setSpacing(4);
    microphone->addWidget(&cbxMicrophone);
    microphone->addWidget(&pbLevel);
    microphone->addWidget(&btnCalibrate);
    microphone->addStretch(1);
    grid.addWidget(&lblMicrophone, 3, 0);
    grid.addLayout(microphone.release(), 3, 1);  // the grid owns the row
    grid.addWidget(&lblStrictness, 3, 2);
    grid.addWidget(&cbxStrictness, 3, 3, Qt::AlignLeft);

    lblVerdict.setAlignment(Qt::AlignCenter);
    lblVerdict.setWordWrap(true);
    lblVerdict.setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    btnPitchPicture.setText(Tr(N_("Pitch picture...")));
    btnPitchPicture.setEnabled(false);
    connect(&btnPitchPicture, &QPushButton::clicked, this, [this] { actPitchPictureExecute(); });
}

// The inputs as the machine has them now, the remembered one chosen; "Off" when it is gone.
void TfmKelvoro::FillMicrophones() {
    const QSignalBlocker blocker(cbxMicrophone);
    cbxMicrophone.clear();
    cbxMicrophone.addItem(Tr(kMicrophoneOff));
    for (const TAudioInput& input : AudioInputs())
        cbxMicrophone.addItem(QString::fromStdString(input.Name), QString::fromStdString(input.Id));
    const std::string remembered =
        RegReadString(rrCurrentUser, kListenKey, "Microphone", kMicrophoneOff);
    const int found = cbxMicrophone.findText(QString::fromStdString(remembered));
    cbxMicrophone.setCurrentIndex(found > 0 ? found : 0);
    const QString strictness =
        QString::fromStdString(RegReadString(rrCurrentUser, kListenKey, "Strictness", "Easy"));
    cbxStrictness.setCurrentIndex(strictness == QLatin1String(StrictnessName(stStrict)) ? 1 : 0);
}

void TfmKelvoro::ObserveListener() {
    listener_->OnLevel = [this](TListener&, float levelDb) {
        pbLevel.setValue(std::clamp(static_cast<int>(levelDb), -60, 0));
    };
    // The ears' passes go through the drill, which records what they hear.
    ear_ = std::make_unique<TListenerEar>(*listener_);
    drill_.SetEar(ear_.get());
    observing_.push_back(
        drill_.Verdict.Subscribe([this](const TNoteVerdict& verdict) { ShowVerdict(verdict); }));
    observing_.push_back(drill_.AnswerJudged.Subscribe([this](const TAnswerSummary& summary) {
        lblVerdict.setText(QString::fromStdString(SummaryText(summary)));
        btnPitchPicture.setEnabled(listener_->LastPass() != nullptr);
        actPitchPicture.setEnabled(listener_->LastPass() != nullptr);
        actSaveAnswer.setEnabled(!listener_->LastAnswer().empty());
    }));
    observing_.push_back(drill_.EarStopped.Subscribe([this](const std::string& message) {
        // The game goes on without ears; the choice is kept for when the input comes back.
        stbMain.showMessage(QString::fromStdString(message));
        const QSignalBlocker blocker(cbxMicrophone);
        cbxMicrophone.setCurrentIndex(0);
        pbLevel.setValue(-60);
    }));
    listener_->OnCalibrated = [this](TListener& listener,
                                     const std::optional<TRoundTrip>& roundTrip,
                                     const std::string& problem) {
        btnCalibrate.setEnabled(true);
        calibrationPort_.reset();
        if (!roundTrip) {
            stbMain.showMessage(QString::fromStdString(problem));
            return;
        }
        RegWriteInteger(rrCurrentUser, kListenKey, "Latency",
                        static_cast<int>(std::lround(listener.InputLatencyMs())));
        stbMain.showMessage(
            Tr(N_("Calibrated: the microphone hears the speakers %1 ms after a note "
                  "is sent."))
                .arg(std::lround(roundTrip->Ms)));
    };
}

void TfmKelvoro::cbxMicrophoneSelect() {
    const bool off = cbxMicrophone.currentIndex() <= 0;
    RegWriteString(rrCurrentUser, kListenKey, "Microphone",
                   off ? kMicrophoneOff : cbxMicrophone.currentText().toStdString());
    if (!listener_) return;
    listener_->Close();
    pbLevel.setValue(-60);
    if (!off) {
        std::string problem;
        if (!listener_->Open(cbxMicrophone.currentText().toStdString(), problem)) {
            ShowError(QString::fromStdString(problem));
            const QSignalBlocker blocker(cbxMicrophone);
            cbxMicrophone.setCurrentIndex(0);
        }
    }
    drill_.EarChanged();
    btnCalibrate.setEnabled(listener_->IsOpen());
}

void TfmKelvoro::cbxStrictnessSelect() {
    const TStrictness strictness = cbxStrictness.currentIndex() == 1 ? stStrict : stEasy;
    RegWriteString(rrCurrentUser, kListenKey, "Strictness", StrictnessName(strictness));
    if (listener_) listener_->SetStrictness(strictness);
}

// Clicks through the riff's own output, heard by the microphone: the round trip, of which what
// the synthesizer adds is known and the rest is kept.
void TfmKelvoro::btnCalibrateClick() {
    if (!listener_ || !listener_->IsOpen() || listener_->Calibrating()) return;
    StopToPlay();
    calibrationPort_ = std::make_unique<TMidiOutputPort>();
    calibrationPort_->SetPortId(game_.RiffDevice());
    try {
        calibrationPort_->SetActive(true);
    } catch (const std::exception& error) {
        calibrationPort_.reset();
        ShowError(error);
        return;
    }
    btnCalibrate.setEnabled(false);
    stbMain.showMessage(Tr(N_("Calibrating: listen to the clicks...")));
    TMidiOutputPort* port = calibrationPort_.get();
    listener_->Calibrate(
        [port] {
            // A woodblock on the drum channel: a sharp attack and no tail.
            port->SendEvent(0x99, 76, 127);
            port->SendEvent(0x89, 76, 0);
        },
        NsToMs(port->LatencyNs()));
}

// The keys' verdict marks and the summary line as a pass begins (the drill hands the pass to
// the ears).
void TfmKelvoro::ListenPassBegan(TPassKind kind) {
    // A new call: the last answer's verdicts go; they stay through the response and the reveal.
    if (kind == pkCall) {
        Keys1.ClearKeyMarks();
        lblVerdict.clear();
    }
    if (kind != pkResponse || !drill_.Listening()) return;
    Keys1.ClearKeyMarks();
    lblVerdict.setText(Tr(N_("Listening...")));
}

// A verdict on the key of the written note owed; a wrong note also frames the key played.
void TfmKelvoro::ShowVerdict(const TNoteVerdict& verdict) {
    Keys1.SetKeyMark(verdict.Expected.Written, VerdictColour(verdict.Verdict));
    if (verdict.Verdict == vdWrong && verdict.Played >= 0) {
        const int written = verdict.Played + SaxTransposition();
        Keys1.SetKeyMark(written, Keys1.KeyMark(written), true);
    }
}

void TfmKelvoro::actPitchPictureExecute() {
    if (!listener_ || listener_->LastPass() == nullptr) return;
    TfmPitchPicture picture(this, MakePitchPicture(*listener_->LastPass()), *dialogs_);
    dialogs_->Exec(picture);
}

void TfmKelvoro::actSaveAnswerExecute() {
    if (!listener_ || listener_->LastAnswer().empty()) return;
    const QString chosen = dialogs_->SaveFileName(
        this, {Tr(N_("Save my answer")), Tr(N_("WAV sound (*.wav)|*.wav")), QStringLiteral(".wav")},
        QStringLiteral("my-answer.wav"));
    if (chosen.isEmpty()) return;
    std::string problem;
    if (!listener_->SaveLastAnswer(chosen.toStdString(), problem))
        ShowError(QString::fromStdString(problem));
}

}  // namespace kelvoro
