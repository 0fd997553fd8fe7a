// The practice choices of the main window's Parameters panel (tempo, count-in, click, practice
// order, tempo ladder), the player's mark after a response pass, "Play this riff" and the progress
// window. The rules behind them live in practice/ (TPracticeSession, TPracticeHistory).

#include <QHBoxLayout>
#include <QMetaObject>

#include <cmath>

#include "app/main_window.h"
#include "app/progress_window.h"
#include "controls/tr.h"
#include "riffs/pulse.h"

namespace kelvoro {

namespace {

// Shared by the tempo box and both ends of the ladder, which keeps their ranges and steps alike.
void SetUpPercentBox(QSpinBox& box) {
    box.setRange(kTempoMinPercent, kTempoMaxPercent);
    box.setSingleStep(kTempoStepPercent);
    box.setSuffix(QStringLiteral(" %"));
    box.setAccelerated(true);
    // Typed values snap to the 5 % steps once the box is left.
    box.setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
}

}  // namespace

// Fills columns 2 and 3 of the caller's grid, in rows 0 to 2. To be called once: a second call
// would add the orders to the box again and connect the mark buttons and shortcuts twice, so that
// one click would mark twice.
void TfmKelvoro::BuildPracticeControls(QGridLayout& grid) {
    lblTempo.setText(Tr(N_("Tempo :")));
    SetUpPercentBox(spnTempo);
    spnTempo.setToolTip(Tr(N_("The speed of every pass, in percent of the riff's own tempo")));
    // Room for three digits is reserved, so the row does not shift when ShowTempo fills or clears
    // the label.
    lblBpm.setMinimumWidth(lblBpm.fontMetrics().horizontalAdvance(QStringLiteral("= 000 bpm")));
    lblOrder.setText(Tr(N_("Practice order :")));
    // The position in the box stands for the order: 0 is poRandom, 1 is poWeakFirst.
    // ShowPracticeSettings and PracticeChoiceChange rely on these numbers, so a change to this
    // list must be made there too.
    for (TPracticeOrder order : {poRandom, poWeakFirst})
        cbxOrder.addItem(Tr(PracticeOrderName(order)));
    cbxOrder.setToolTip(
        Tr(N_("Weak riffs first: riffs never tried, missed lately or not played for long come "
              "back more often")));
    chkCountIn.setText(Tr(N_("Count-in")));
    chkCountIn.setToolTip(Tr(N_("One bar of sticks before the call, in the riff's tempo")));
    chkClick.setText(Tr(N_("Click")));
    chkClick.setToolTip(Tr(N_("A click on every beat of every pass")));
    chkLadder.setText(Tr(N_("Tempo ladder")));
    chkLadder.setToolTip(
        Tr(N_("Each riff starts slow and climbs 5 % after a clean answer, up to the top; a miss "
              "steps back")));
    SetUpPercentBox(spnLadderStart);
    SetUpPercentBox(spnLadderTop);
    spnLadderStart.setToolTip(Tr(N_("Where each riff starts on the ladder")));
    spnLadderTop.setToolTip(Tr(N_("The top of the ladder")));
    lblLadderTo.setText(QStringLiteral("–"));
    // Text left of the box, as "Replay riff" has it.
    for (QCheckBox* box : {&chkCountIn, &chkClick, &chkLadder})
        box->setLayoutDirection(Qt::RightToLeft);

    auto tempo = std::make_unique<QHBoxLayout>();
    tempo->setSpacing(6);
    tempo->addWidget(&spnTempo);
    tempo->addWidget(&lblBpm);
    tempo->addStretch(1);
    auto ladder = std::make_unique<QHBoxLayout>();
    ladder->setSpacing(4);
    ladder->addWidget(&spnLadderStart);
    ladder->addWidget(&lblLadderTo);
    ladder->addWidget(&spnLadderTop);
    ladder->addStretch(1);
    grid.addWidget(&lblTempo, 0, 2);
    grid.addLayout(tempo.release(), 0, 3);  // the grid owns the row
    grid.addWidget(&lblOrder, 1, 2);
    grid.addWidget(&cbxOrder, 1, 3, Qt::AlignLeft);
    grid.addWidget(&chkLadder, 2, 2);
    grid.addLayout(ladder.release(), 2, 3);
    grid.setColumnStretch(3, 1);

    btnGotIt.setText(Tr(N_("Got it")));
    btnMissed.setText(Tr(N_("Missed")));
    btnGotIt.setToolTip(Tr(N_("You played the riff back right (key G)")));
    btnMissed.setToolTip(Tr(N_("You missed some of it (key M)")));
    // The shortcuts are objects apart from the buttons, and hiding a button does not silence its
    // key. Both start switched off and are switched together when the drill raises MarkWanted.
    shcGotIt.setEnabled(false);
    shcMissed.setEnabled(false);
    connect(&shcGotIt, &QShortcut::activated, this, [this] { btnGotItClick(); });
    connect(&shcMissed, &QShortcut::activated, this, [this] { btnMissedClick(); });
    btnGotIt.setIcon(style()->standardIcon(QStyle::SP_DialogApplyButton));
    btnMissed.setIcon(style()->standardIcon(QStyle::SP_DialogCancelButton));
    btnGotIt.setVisible(false);
    btnMissed.setVisible(false);
    connect(&btnGotIt, &QPushButton::clicked, this, [this] { btnGotItClick(); });
    connect(&btnMissed, &QPushButton::clicked, this, [this] { btnMissedClick(); });
}

void TfmKelvoro::ShowPracticeSettings(const TPracticeSettings& settings) {
    // The controls are muted until this method returns: a change handler running midway would read
    // a mix of new and old values from them.
    const QSignalBlocker blockers[] = {QSignalBlocker(spnTempo),    QSignalBlocker(cbxOrder),
                                       QSignalBlocker(chkCountIn),  QSignalBlocker(chkClick),
                                       QSignalBlocker(chkLadder),   QSignalBlocker(spnLadderStart),
                                       QSignalBlocker(spnLadderTop)};
    spnTempo.setValue(settings.TempoPercent);
    // An order other than poWeakFirst shows as the first item.
    cbxOrder.setCurrentIndex(settings.Order == poWeakFirst ? 1 : 0);
    chkCountIn.setChecked(settings.CountIn);
    chkClick.setChecked(settings.Click);
    chkLadder.setChecked(settings.Ladder);
    spnLadderStart.setValue(settings.LadderRange.StartPercent);
    spnLadderTop.setValue(settings.LadderRange.TopPercent);
    // On the ladder the tempo box only displays the current riff's tempo, so it cannot be edited;
    // the two range boxes work only then.
    spnTempo.setEnabled(!settings.Ladder);
    spnLadderStart.setEnabled(settings.Ladder);
    spnLadderTop.setEnabled(settings.Ladder);
    lblLadderTo.setEnabled(settings.Ladder);
}

// Starts from a copy of the session's settings, so a field without a control here keeps its value.
void TfmKelvoro::PracticeChoiceChange() {
    TPracticeSettings settings = session_.Settings();
    settings.TempoPercent = SnapTempoPercent(spnTempo.value());
    settings.Order = cbxOrder.currentIndex() == 1 ? poWeakFirst : poRandom;
    settings.CountIn = chkCountIn.isChecked();
    settings.Click = chkClick.isChecked();
    settings.Ladder = chkLadder.isChecked();
    settings.LadderRange = SnapLadder(
        {SnapTempoPercent(spnLadderStart.value()), SnapTempoPercent(spnLadderTop.value())});
    // Must come before SetSettings: the second argument points to the settings the session still
    // holds, and afterwards both arguments would describe the new ones.
    WritePracticeSettings(settings, &session_.Settings());
    session_.SetSettings(settings);
    // Shown again from the session, so typed values give way to the snapped ones, and the boxes
    // are enabled to suit the ladder choice.
    ShowPracticeSettings(session_.Settings());
}

// The handlers capture this window, so they must not run once it is gone; their subscriptions are
// held in observing_.
void TfmKelvoro::ObservePractice() {
    observing_.push_back(drill_.TempoChanged.Subscribe([this](int percent) {
        // On the ladder the box shows the tempo of the riff that plays.
        if (session_.Settings().Ladder) {
            // Muted so that a tempo set by the ladder is not taken for one chosen by the user.
            const QSignalBlocker blocker(spnTempo);
            spnTempo.setValue(percent);
        }
        // Needed off the ladder as well, since the beats per minute follow the percentage in both
        // cases.
        ShowTempo();
    }));
    observing_.push_back(drill_.MarkWanted.Subscribe([this](bool wanted) {
        btnGotIt.setVisible(wanted);
        btnMissed.setVisible(wanted);
        shcGotIt.setEnabled(wanted);
        shcMissed.setEnabled(wanted);
        UpdatePassHint();
    }));
    observing_.push_back(drill_.Recorded.Subscribe([this](const TPracticePass& pass) {
        stbMain.showMessage(
            pass.Clean() ? Tr(N_("Recorded: a clean answer.")) : Tr(N_("Recorded: a miss.")), 4000);
    }));
    // The history's problem may come from its writer thread: shown on this one.
    history_.OnProblem = [this](TPracticeHistory&, const std::string& message) {
        // Copied before queueing, because the string behind the reference may be gone when the
        // queued call runs.
        const QString text = QString::fromStdString(message);
        QMetaObject::invokeMethod(
            this, [this, text] { stbMain.showMessage(text); }, Qt::QueuedConnection);
    };
}

// "= 96 bpm" beside the tempo while a riff plays: its own tempo at the percentage chosen.
void TfmKelvoro::ShowTempo() {
    // Cleared when no riff plays, so that the figure of the last one does not linger.
    if (!game_.Running() || !game_.Song().Active()) {
        lblBpm.clear();
        return;
    }
    const double bpm = RiffBeatsPerMinute(game_.Song(), game_.TempoPercent());
    // Rounded to the nearest whole beat: 95.6 shows as 96.
    lblBpm.setText(Tr(N_("= %1 bpm")).arg(static_cast<int>(std::lround(bpm))));
}

// Reached from both the button and its shortcut. The buttons are not hidden here; that happens
// when MarkWanted reports false.
void TfmKelvoro::btnGotItClick() {
    session_.Mark(pmGotIt);
}

void TfmKelvoro::btnMissedClick() {
    session_.Mark(pmMissed);
}

void TfmKelvoro::actPlayRiffExecute() {
    QTreeWidgetItem* item = FocusedEntry();
    // Entry needs an item, so without a focused row the action does nothing.
    if (item == nullptr) return;
    game_.PlayRiff(Entry(item).ID);
}

void TfmKelvoro::actProgressExecute() {
    std::optional<std::vector<std::int32_t>> practise;
    {
        // The inner block destroys the dialog before practice starts, so the chosen riffs are
        // copied out first.
        TfmProgress progress(this, history_, SaxIndex(), session_.Collection(), *dialogs_);
        dialogs_->Exec(progress);
        practise = progress.Practise();
    }
    // No choice and an empty list are treated alike. The test comes before StopToPlay, so closing
    // the progress window without a choice leaves a running game alone.
    if (!practise || practise->empty()) return;
    StopToPlay();
    // Set between stopping and starting, so that the focus is in place before play begins.
    session_.FocusOn(*practise);
    BeginToPlay();
    // Play may not have started, and the message would then be untrue.
    if (game_.Running())
        stbMain.showMessage(Tr(N_("Practising the weakest riffs, until you press Stop.")));
}

}  // namespace kelvoro
