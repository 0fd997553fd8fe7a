/*
 * Builds the main window and connects its widgets to the drill, the microphone listener, the
 * settings and the open collection. FormCreate makes the widgets, restores the stored choices and
 * opens the latest collection; FormShow then offers a starter or asks for a file when nothing has
 * been opened yet. User input goes down through thin methods to game_, and what happens there
 * comes back through the subscriptions in observing_, which colour the panel, light the keys and
 * move the list's selection. The list holds only IDs and names, with tblMidis as the cursor behind
 * it. The handlers capture this, so the destructor takes things apart in a fixed order.
 */
#include "app/main_window.h"

#include <strings.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenuBar>
#include <QPainter>
#include <QScrollBar>
#include <QThread>
#include <QVBoxLayout>

#include <chrono>
#include <thread>

#include "app/icons.h"
#include "base/errors.h"
#include "base/i18n.h"
#include "base/settings_store.h"
#include "base/user_dirs.h"
#include "controls/text_codec.h"
#include "controls/tr.h"
#include "riffs/riff_collection.h"

namespace kelvoro {

namespace {

// Holds the saxophone's name under "Sax" and the tick of the replay box under "Repeat".
constexpr const char* kSetupKey = "Software\\Fernwick\\Kelvoro\\Setup";
// Names both the recent list and the remembered Midi Out device in the settings, so changing it
// loses both choices.
constexpr const char* kAppKey = "Kelvoro";
constexpr int kMaxRecent = 5;
// Used when the environment names no folder. Qt knows the application's folder only once a
// QApplication exists, so the window has to be built after it.
std::string FolderOfExecutable() {
    const QString dir = QCoreApplication::applicationDirPath();
    return dir.toStdString();
}

// A recent-menu caption: the file name without its folder and without its last 4 characters.
QString RecentCaption(const std::string& path) {
    // "Blues.kvr" has 9 characters, so the first 5 are kept and the menu shows "Blues". A name of
    // 4 characters or fewer gives an empty caption.
    const QString name = QFileInfo(QString::fromStdString(path)).fileName();
    return name.size() > 4 ? name.left(name.size() - 4) : QString();
}

// The list's background picture: a faint saxophone in its lower right corner, painted before the
// rows so that they stay on top of it.
class TListWatermark : public QObject {
  public:
    using QObject::QObject;
    // The painter lives only in the inner block, so it has ended before the viewport starts
    // painting its rows. Returning false lets the event go on to the viewport; returning true
    // would leave the list without rows.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            auto* viewport = static_cast<QWidget*>(watched);
            constexpr int kSide = 72;
            constexpr int kMargin = 6;
            if (viewport->width() > kSide && viewport->height() > kSide) {
                QPainter painter(viewport);
                painter.setOpacity(0.10);
                // In a viewport of 200 by 300 pixels the picture's top left corner is at 122, 222:
                // the size less 72 for the picture and 6 for the margin.
                PaintAppIcon(painter, QRectF(viewport->width() - kSide - kMargin,
                                             viewport->height() - kSide - kMargin, kSide, kSide));
            }
        }
        return false;
    }
};

}  // namespace

namespace {

// Takes env by reference and copies the factory out of it. The constructor moves other members out
// of the same env, but not this one, so it is still whole when drill_ is made.
TOneShotTimerFactory TimersOf(const TKelvoroEnv& env) {
    return env.TimerFactory ? env.TimerFactory : TOneShotTimerFactory(&MakeQtOneShotTimer);
}

}  // namespace

// The relay's handlers are in place before FormCreate runs, because FormCreate already sets up the
// game and may open a collection.
TfmKelvoro::TfmKelvoro(TKelvoroEnv env)
    : dialogs_(env.Dialogs ? std::move(env.Dialogs) : std::make_unique<TQtDialogs>()),
      executableDir_(env.ExecutableDir.empty() ? FolderOfExecutable() : env.ExecutableDir),
      dataDirs_(std::move(env.DataDirs)),
      userDataDir_(std::move(env.UserDataDir)),
      closeDelayMs_(env.CloseDelayMs),
      drill_(listedRiffs_, relay_, TimersOf(env)) {
    // Whatever is not kMsgNoteOn counts as a note off.
    relay_.OnNote = [this](int message, int note) {
        if (message == kMsgNoteOn)
            WM_NoteOn(note);
        else
            WM_NoteOff(note);
    };
    relay_.OnStop = [this](std::uint32_t generation) { game_.EndOfPass(generation); };
    FormCreate();
}

TfmKelvoro::~TfmKelvoro() {
    // The handler captures this and runs when the soundfont's loader has news, so it is taken away
    // before anything it leads to is destroyed. A message already queued to this window is dropped
    // by Qt together with the window.
    MultimediaServices().SetOnSoundFontProblem(nullptr);
    // Stopped while the widgets it tells are still here; the game then goes before them.
    StopToPlay();
    // Cleared after StopToPlay, so that the stop is still shown, and before the widgets go,
    // because these handlers write to them.
    observing_.clear();
    // The drill holds a bare pointer to ear_, so it must let go of it before the next line
    // destroys it.
    drill_.SetEar(nullptr);
    // Goes before listener_: its destructor resets the listener's callbacks through a reference,
    // which would dangle if the listener were destroyed first.
    ear_.reset();
    listener_.reset();  // its notices reach widgets
    tblMidis.Close();
}

// ---------------------------------------------------------------------------------------------
// Creation

void TfmKelvoro::BuildActions() {
    // One row for each action. A null Hint sets no tool tip, and Icon -1 means that MainImage has
    // no picture for it; those actions get one from the widget style further down.
    struct TActionSpec {
        QAction* Action;
        const char* Caption;
        const char* Hint;
        int Icon;
        bool Enabled;
    };
    // The actions that start disabled wait for one of three things: an open collection
    // (EnableCollectionCommands), a selected row (vtMidiRiffsChange) or a judged answer
    // (ObserveListener). A new action that starts disabled needs a place in one of them, or it
    // stays grey.
    const TActionSpec specs[] = {
        {&actOpen, N_("Open..."), N_("Open a collection of riffs"), 0, true},
        {&actNewFile, N_("New..."), N_("Create a collection of riffs"), 16, true},
        {&actMerge, N_("Merge"), N_("Import riffs from another collection"), 12, false},
        {&actPack, N_("Pack"), N_("Compact current collection"), 9, false},
        {&actAdd, N_("Add"), N_("Add a riff"), 13, false},
        {&actAddFolder, N_("Add a Folder..."), N_("Add every riff of a folder"), 13, false},
        {&actDelete, N_("Delete"), N_("Delete this riff"), 5, false},
        {&actClone, N_("Clone"), N_("Make a copy of the selected riff"), 15, false},
        {&actEditMidi, N_("Edit"), N_("Edit the selected riff"), 1, false},
        {&actExtract, N_("Extract"), nullptr, 20, false},
        {&actOnline, N_("Online"), nullptr, 19, false},
        {&actClose, N_("Close"), N_("Bye bye :-)"), 6, true},
        {&actAbout, N_("About..."), nullptr, 17, true},
        {&actPlayRiff, N_("Play this riff"),
         N_("Play the selected riff again and again, until Stop"), -1, false},
        {&actProgress, N_("Progress..."), N_("Your practice over days and weeks"), -1, true},
        {&actPitchPicture, N_("Pitch picture..."),
         N_("Your last answer as the microphone heard it"), -1, false},
        {&actSaveAnswer, N_("Save my answer..."), N_("Save the last answer heard as a WAV file"),
         -1, false},
    };
    for (const TActionSpec& spec : specs) {
        spec.Action->setText(Tr(spec.Caption));
        if (spec.Hint != nullptr) spec.Action->setToolTip(Tr(spec.Hint));
        if (spec.Icon >= 0) spec.Action->setIcon(MainImage(spec.Icon));
        spec.Action->setEnabled(spec.Enabled);
    }
    for (QAction* action : {&actOpen, &actNewFile, &actMerge, &actPack})
        action->setProperty("category", QStringLiteral("collection"));
    actPlayRiff.setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
    actProgress.setIcon(style()->standardIcon(QStyle::SP_FileDialogDetailedView));
    actPitchPicture.setIcon(style()->standardIcon(QStyle::SP_FileDialogContentsView));
    actSaveAnswer.setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
    for (QAction* action : {&actAdd, &actAddFolder, &actDelete, &actClone, &actEditMidi,
                            &actExtract, &actOnline, &actPlayRiff})
        action->setProperty("category", QStringLiteral("midifile"));
    // Close shows its picture on the tool bar and in the rebuilt recent menu only.
    actClose.setIconVisibleInMenu(false);
    // A disabled action's shortcut does nothing, so Delete, Ctrl+E and Ctrl+P work only while a
    // riff is selected, and Ctrl+D only with a collection open.
    actOpen.setShortcut(QKeySequence::Open);
    actNewFile.setShortcut(QKeySequence::New);
    actAdd.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_D));
    actDelete.setShortcut(QKeySequence::Delete);
    actEditMidi.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
    actClose.setShortcut(QKeySequence::Quit);
    actPlayRiff.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_P));

    connect(&actOpen, &QAction::triggered, this, [this] { actOpenExecute(); });
    connect(&actNewFile, &QAction::triggered, this, [this] { actNewFileExecute(); });
    connect(&actMerge, &QAction::triggered, this, [this] { actMergeExecute(); });
    connect(&actPack, &QAction::triggered, this, [this] { actPackExecute(); });
    connect(&actAdd, &QAction::triggered, this, [this] { actAddExecute(); });
    connect(&actAddFolder, &QAction::triggered, this, [this] { actAddFolderExecute(); });
    connect(&actDelete, &QAction::triggered, this, [this] { actDeleteExecute(); });
    connect(&actClone, &QAction::triggered, this, [this] { actCloneExecute(); });
    connect(&actEditMidi, &QAction::triggered, this, [this] { actEditMidiExecute(); });
    connect(&actExtract, &QAction::triggered, this, [this] { actExtractExecute(); });
    connect(&actOnline, &QAction::triggered, this, [this] { actOnlineExecute(); });
    // Goes through closeEvent like the window frame's own button, so the collection is closed and
    // the recent list saved either way.
    connect(&actClose, &QAction::triggered, this, [this] { close(); });
    connect(&actAbout, &QAction::triggered, this, [this] { actAboutExecute(); });
    connect(&actPlayRiff, &QAction::triggered, this, [this] { actPlayRiffExecute(); });
    connect(&actProgress, &QAction::triggered, this, [this] { actProgressExecute(); });
    connect(&actPitchPicture, &QAction::triggered, this, [this] { actPitchPictureExecute(); });
    connect(&actSaveAnswer, &QAction::triggered, this, [this] { actSaveAnswerExecute(); });
}

void TfmKelvoro::BuildMenus() {
    mnuFile.setTitle(Tr(N_("&File")));
    mnuFile.addAction(&actOpen);
    mnuFile.addAction(&actNewFile);
    mnuFile.addSeparator();
    mnuFile.addAction(&actMerge);
    mnuFile.addAction(&actPack);
    // Everything after this separator belongs to RebuildRecentMenu, which removes it and fills it
    // again. An entry that is to stay must be added before it.
    mnuMruSep = mnuFile.addSeparator();
    mnuFile.addAction(&actClose);

    mnuRiff.setTitle(Tr(N_("Midi Riff")));
    mnuRiff.addAction(&actAdd);
    mnuRiff.addAction(&actAddFolder);
    mnuRiff.addAction(&actDelete);
    mnuRiff.addAction(&actClone);
    mnuRiff.addAction(&actEditMidi);
    mnuRiff.addAction(&actExtract);
    mnuRiff.addSeparator();
    mnuRiff.addAction(&actPlayRiff);
    mnuRiff.addSeparator();
    mnuRiff.addAction(&actOnline);

    mnuPractice.setTitle(Tr(N_("&Practice")));
    mnuPractice.addAction(&actProgress);
    mnuPractice.addSeparator();
    mnuPractice.addAction(&actPitchPicture);
    mnuPractice.addAction(&actSaveAnswer);

    mnuHelp.setTitle(QStringLiteral("?"));
    mnuHelp.addAction(&actAbout);

    menuBar()->addMenu(&mnuFile);
    menuBar()->addMenu(&mnuRiff);
    menuBar()->addMenu(&mnuPractice);
    menuBar()->addMenu(&mnuHelp);

    // The same action objects as in the menu bar, so texts, pictures and enabled states need no
    // second upkeep here.
    popRiffs.addAction(&actPlayRiff);
    popRiffs.addSeparator();
    popRiffs.addAction(&actEditMidi);
    popRiffs.addAction(&actDelete);
    popRiffs.addAction(&actClone);
    popRiffs.addAction(&actExtract);
    popRiffs.addSeparator();
    popRiffs.addAction(&actAdd);

    tlbMain.setObjectName(QStringLiteral("tlbMain"));
    tlbMain.setMovable(false);
    tlbMain.setFloatable(false);
    tlbMain.setIconSize(QSize(16, 16));
    tlbMain.setToolButtonStyle(Qt::ToolButtonIconOnly);
    tlbMain.addAction(&actOpen);
    tlbMain.addAction(&actAdd);
    tlbMain.addAction(&actDelete);
    tlbMain.addAction(&actEditMidi);
    tlbMain.addSeparator();
    tlbMain.addAction(&actClose);
    addToolBar(Qt::TopToolBarArea, &tlbMain);
    setStatusBar(&stbMain);
}

// The widgets are members, yet adding them to layouts makes them Qt children of their container,
// and a container deletes the children it still has. Members are destroyed in reverse order of
// declaration, so a widget must be declared after the one that holds it. Layouts are made on the
// heap and handed over with release().
void TfmKelvoro::BuildLayout() {
    setWindowTitle(QStringLiteral("Kelvoro"));
    setWindowIcon(AppIcon());
    // Wider than the first window's 446 × 348: riff names such as "Ballad in Ab (concert) - call 1
    // (easy)" show whole, and the keyboard's keys are 17 pixels wide, readable at a glance while
    // playing.
    resize(kDefaultWidth, kDefaultHeight);
    setAcceptDrops(true);

    vtMidiRiffs.setColumnCount(1);
    vtMidiRiffs.setHeaderLabels({Tr(N_("Available Midi Riffs"))});
    vtMidiRiffs.header()->setStretchLastSection(true);
    vtMidiRiffs.header()->setSectionsMovable(false);
    vtMidiRiffs.setColumnWidth(0, 135);
    vtMidiRiffs.setRootIsDecorated(false);
    vtMidiRiffs.setUniformRowHeights(true);
    vtMidiRiffs.setItemsExpandable(false);
    // With one row at most selected, the current item that FocusedEntry returns stands for the
    // whole selection.
    vtMidiRiffs.setSelectionMode(QAbstractItemView::SingleSelection);
    vtMidiRiffs.setSelectionBehavior(QAbstractItemView::SelectRows);
    vtMidiRiffs.setAllColumnsShowFocus(true);
    vtMidiRiffs.setContextMenuPolicy(Qt::CustomContextMenu);
    vtMidiRiffs.setStyleSheet(QStringLiteral("QTreeView { outline: 0; }"));
    vtMidiRiffs.setMinimumWidth(120);
    // A scroll area's paint events go to its viewport, so a filter on the list itself would not
    // see them.
    vtMidiRiffs.viewport()->installEventFilter(
        new TListWatermark(&vtMidiRiffs));  // owned by the list
    // The picture stays in its corner: a scroll moves the rows' pixels, so the whole viewport is
    // painted again instead of smearing the picture along.
    for (QScrollBar* bar : {vtMidiRiffs.verticalScrollBar(), vtMidiRiffs.horizontalScrollBar()})
        connect(bar, &QScrollBar::valueChanged, vtMidiRiffs.viewport(),
                qOverload<>(&QWidget::update));
    // For a scroll area the reported point is relative to the viewport, not to the widget, so it
    // has to be mapped from there or the menu opens beside the mouse by the height of the header.
    connect(&vtMidiRiffs, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { popRiffs.popup(vtMidiRiffs.viewport()->mapToGlobal(at)); });
    connect(&vtMidiRiffs, &QTreeWidget::currentItemChanged, this, [this] { vtMidiRiffsChange(); });
    connect(&vtMidiRiffs, &QTreeWidget::itemDoubleClicked, this, [this] { actEditMidiExecute(); });

    GroupBox1.setTitle(Tr(N_("Parameters : ")));
    Label2.setText(Tr(N_("Midi Out : ")));
    Label1.setText(Tr(N_("Saxophone :")));
    cbxMidiOut.setEditable(false);
    cbxMidiOut.setFixedWidth(169);
    cbxSaxTone.setEditable(false);
    cbxSaxTone.setFixedWidth(97);
    // Filled in the order of SaxProfiles, so that the box's index is also the profile's index;
    // SaxIndex relies on this, and sorting the box would break it.
    for (const TSaxProfile& profile : SaxProfiles)
        cbxSaxTone.addItem(QString::fromLatin1(profile.Name));
    chkReplay.setText(Tr(N_("Replay riff")));
    chkReplay.setLayoutDirection(Qt::RightToLeft);  // the text on the left of its box

    // Rows 0 and 1 hold the device and the saxophone, row 2 the ticks and row 3 the microphone and
    // strictness. BuildPracticeControls puts its controls into the same grid, so a new row has to
    // avoid the cells taken there too. The pointer owns the grid until setLayout takes it.
    auto grid = std::make_unique<QGridLayout>();
    grid->setContentsMargins(8, 6, 8, 8);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(8);
    grid->addWidget(&Label2, 0, 0);
    grid->addWidget(&cbxMidiOut, 0, 1, Qt::AlignLeft);
    grid->addWidget(&Label1, 1, 0);
    grid->addWidget(&cbxSaxTone, 1, 1, Qt::AlignLeft);
    auto ticks = std::make_unique<QHBoxLayout>();
    ticks->setSpacing(12);
    ticks->addWidget(&chkReplay);
    ticks->addWidget(&chkCountIn);
    ticks->addWidget(&chkClick);
    ticks->addStretch(1);
    grid->addLayout(ticks.release(), 2, 0, 1, 2);  // the grid owns the row
    grid->setColumnMinimumWidth(2, 0);
    BuildPracticeControls(*grid);
    BuildListenControls(*grid);
    // The extra width goes to the column of the choices, so the labels stay as narrow as their
    // texts.
    grid->setColumnStretch(1, 1);
    GroupBox1.setLayout(grid.release());  // the group owns its layout
    GroupBox1.setMinimumHeight(129);

    // 28.9 white keys across the panel: notes 48 to 95 whole and most of 96, as on the first
    // window's 289 pixels; never narrower than its 10-pixel keys, and as deep in proportion.
    Keys1.SetFitWidth(kKeyboardWhiteKeys, 2.5, 10);
    Keys1.SetShowNoteNames(true);
    Keys1.SetLitBrush(QBrush(QColor(255, 120, 0)));
    Keys1.SetBaseOctave(4);
    Keys1.SetBlackBrush(QBrush(QColor(0, 0, 128)));
    Keys1.SetWhiteBrush(QBrush(QColor(255, 255, 223)));
    Keys1.SetVelocityMode(false);
    // Keys the user presses go to the game, which sounds them; the notes of a riff arrive the
    // other way, through drill_.Key.
    Keys1.OnNoteOn = [this](TKeys*, int note, int) { Keys1NoteOn(note); };
    Keys1.OnNoteOff = [this](TKeys*, int note, int velocity) { Keys1NoteOff(note, velocity); };

    btnPlay.setText(Tr(N_("Play")));
    // FillRiffList enables Play once a riff is listed, and the Replay button follows
    // game_.Running() at each change of the panel.
    btnPlay.setEnabled(false);
    btnStop.setText(Tr(N_("Stop")));
    btnReplay.setText(Tr(N_("1 More Time")));
    btnReplay.setEnabled(false);
    btnPlay.setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
    btnStop.setIcon(style()->standardIcon(QStyle::SP_MediaStop));
    btnPlay.setToolTip(Tr(N_("Plays riffs drawn at random, call and response (F5)")));
    btnStop.setToolTip(Tr(N_("Stops the game (Esc)")));
    connect(&btnPlay, &QPushButton::clicked, this, [this] { BeginToPlay(); });
    connect(&btnStop, &QPushButton::clicked, this, [this] { StopToPlay(); });
    // As the buttons are: Play only when there is a riff to draw.
    for (QShortcut* play : {&shcPlay, &shcMediaPlay})
        connect(play, &QShortcut::activated, this, [this] {
            if (btnPlay.isEnabled()) btnPlay.click();
        });
    for (QShortcut* stop : {&shcStop, &shcMediaStop})
        connect(stop, &QShortcut::activated, this, [this] { btnStop.click(); });
    connect(&btnReplay, &QPushButton::clicked, this, [this] { btnReplayClick(); });

    auto buttons = std::make_unique<QHBoxLayout>();
    buttons->setSpacing(6);
    buttons->addWidget(&btnPlay);
    buttons->addWidget(&btnStop);
    buttons->addWidget(&btnReplay);

    // A quarter larger than the default, so 9 points become 11.25. UpdatePassHint later changes
    // only the weight of this font and keeps the size.
    QFont hint = lblPass.font();
    hint.setPointSizeF(hint.pointSizeF() * 1.25);
    lblPass.setFont(hint);
    lblPass.setAlignment(Qt::AlignCenter);
    lblPass.setWordWrap(true);
    // The words wrap inside the panel and never widen it.
    lblPass.setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    auto right = std::make_unique<QVBoxLayout>();
    right->setContentsMargins(3, 3, 4, 4);
    right->setSpacing(10);
    right->addWidget(&GroupBox1);
    right->addWidget(&Keys1);
    auto heard = std::make_unique<QHBoxLayout>();
    heard->setSpacing(6);
    heard->addWidget(&lblVerdict, 1);
    heard->addWidget(&btnPitchPicture);
    right->addLayout(heard.release());
    right->addLayout(buttons.release());
    auto marks = std::make_unique<QHBoxLayout>();
    marks->setSpacing(6);
    marks->addStretch(1);
    marks->addWidget(&btnGotIt);
    marks->addWidget(&btnMissed);
    marks->addStretch(1);
    right->addLayout(marks.release());
    // The only item of the column with a stretch factor, so spare height goes to the hint and the
    // buttons above keep their places.
    right->addWidget(&lblPass, 1);
    pnlRight.setLayout(right.release());
    pnlRight.setMinimumWidth(296);
    // Without this a plain widget does not paint its own background, and the colours set by
    // SetPanelColour would not show.
    pnlRight.setAutoFillBackground(true);
    // Also writes the first hint, because SetPanelColour ends with UpdatePassHint. That reads the
    // game, the table and the session, so all three must be usable at this point.
    SetPanelColour(ButtonFaceColour());

    splitLeft.addWidget(&vtMidiRiffs);
    splitLeft.addWidget(&pnlRight);
    // The width the user gives the window goes to the panel and its keyboard.
    splitLeft.setStretchFactor(0, 0);
    splitLeft.setStretchFactor(1, 1);
    splitLeft.setSizes({kDefaultListWidth, kDefaultWidth - kDefaultListWidth});
    // Neither side can be dragged to nothing: the list stops at its minimum of 120 pixels and the
    // panel at 296.
    splitLeft.setChildrenCollapsible(false);
    auto outer = std::make_unique<QHBoxLayout>();
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(&splitLeft);
    central.setLayout(outer.release());
    setCentralWidget(&central);
}

// The order matters. Widgets come first, then the subscriptions, then the stored choices, and each
// choice is put into its control before the control's signal is connected. The saxophone is
// settled before the collection opens, because it decides which riffs are listed.
void TfmKelvoro::FormCreate() {
    BuildActions();
    BuildMenus();
    BuildLayout();

    ObserveGame();
    ObservePractice();
    tblMidis.SetName("tblMidis");
    Mru1.SetKeyName(kAppKey);
    Mru1.SetMaxEntries(kMaxRecent);
    Mru1.Loaded();

    // The saxophone: a missing value gives Alto, an unknown one Tenor.
    const std::string sax = RegReadString(rrCurrentUser, kSetupKey, "Sax", "Alto");
    // Also the index SaxIndex falls back to. The comparison ignores case, so a stored "alto" finds
    // "Alto".
    int saxIndex = 2;
    for (int i = 0; i < cbxSaxTone.count(); ++i) {
        if (strcasecmp(cbxSaxTone.itemText(i).toStdString().c_str(), sax.c_str()) == 0) {
            saxIndex = i;
            break;
        }
    }
    cbxSaxTone.setCurrentIndex(saxIndex);
    // A missing value counts as 1 and ticks the box; a stored value other than 1 leaves it clear.
    chkReplay.setChecked(RegReadInteger(rrCurrentUser, kSetupKey, "Repeat", 1) == 1);
    game_.SetRevealRiff(chkReplay.isChecked());
    // Attached only now, so that restoring the box writes nothing.
    connect(&chkReplay, &QCheckBox::clicked, this, [this] { chkReplayClick(); });
    // activated comes only from a choice by the user, not from setCurrentIndex. That is why
    // SelSaxTone is called by hand further down, to pass the restored saxophone on.
    connect(&cbxSaxTone, &QComboBox::activated, this, [this] { SelSaxTone(); });

    // The practice history and choices; a history that cannot be opened costs the history only.
    history_.Open();
    const TPracticeSettings practice = ReadPracticeSettings();
    session_.SetSettings(practice);
    // Filled from the session and not from the values just read, so the controls show what the
    // session really uses.
    ShowPracticeSettings(session_.Settings());
    // Unlike clicked and activated, valueChanged also fires when code sets the value. Connected
    // any earlier, filling the first box would report a change while the others still held their
    // defaults.
    for (QSpinBox* box : {&spnTempo, &spnLadderStart, &spnLadderTop})
        connect(box, &QSpinBox::valueChanged, this, [this] { PracticeChoiceChange(); });
    for (QCheckBox* box : {&chkCountIn, &chkClick, &chkLadder})
        connect(box, &QCheckBox::clicked, this, [this] { PracticeChoiceChange(); });
    connect(&cbxOrder, &QComboBox::activated, this, [this] { PracticeChoiceChange(); });

    // The microphone, off unless the user chose one; none at all leaves only "Off".
    listener_ = std::make_unique<TListener>();
    // Sets the callbacks and hands the ear to the drill before an input can open, so that nothing
    // the listener reports is lost.
    ObserveListener();
    // Only chooses the remembered input, with the box's signals blocked; the input is opened by
    // cbxMicrophoneSelect below.
    FillMicrophones();
    // The value stored after the last successful calibration, in milliseconds; 0 when there has
    // been none.
    listener_->SetInputLatencyMs(
        RegReadInteger(rrCurrentUser, "Software\\Fernwick\\Kelvoro\\Listen", "Latency", 0));
    // Called before the microphone's handler, so the listener already has its strictness when the
    // input opens.
    cbxStrictnessSelect();
    cbxMicrophoneSelect();
    connect(&cbxMicrophone, &QComboBox::activated, this, [this] { cbxMicrophoneSelect(); });
    connect(&cbxStrictness, &QComboBox::activated, this, [this] { cbxStrictnessSelect(); });
    connect(&btnCalibrate, &QPushButton::clicked, this, [this] { btnCalibrateClick(); });

    // Must come before OpenCollection: FillRiffList filters by the profile this sets in the game.
    // With no collection open yet, its own call of FillRiffList returns at once.
    SelSaxTone();
    RebuildRecentMenu();
    // Passes a copy, because OpenCollection takes a reference and changes the recent list while it
    // still uses the name.
    if (!Mru1.Files().empty()) OpenCollection(std::string(Mru1.Files().front()));

    // The names are added in the registry's order, so that the box's index is the device number
    // handed to SetRiffDevice.
    MidiDeviceReg1.Loaded();
    for (const std::string& name : MidiDeviceReg1.OutputDevices())
        cbxMidiOut.addItem(QString::fromStdString(name));
    const std::string remembered = TMidiDeviceReg::ReadDeviceChoice(kAppKey, false);
    // The remembered name wins, compared without regard to case; failing that, the first software
    // synthesizer. With devices "USB Out" and "Synth", the second being software, and a remembered
    // "Old Box", the first loop finds nothing and the second gives 1. With neither, -1 leaves the
    // box without a choice.
    int device = -1;
    const auto& devices = MidiDeviceReg1.OutputDevices();
    for (std::size_t i = 0; i < devices.size() && !remembered.empty(); ++i) {
        if (strcasecmp(devices[i].c_str(), remembered.c_str()) == 0) {
            device = static_cast<int>(i);
            break;
        }
    }
    if (device < 0) {
        for (std::size_t i = 0; i < devices.size(); ++i) {
            if (MidiDeviceReg1.OutputDeviceKind(devices[i]) == dkSoftwareSynth) {
                device = static_cast<int>(i);
                break;
            }
        }
    }
    cbxMidiOut.setCurrentIndex(device);
    connect(&cbxMidiOut, &QComboBox::activated, this, [this] { cbxMidiOutSelect(); });

    // The soundfont loads in the background; a problem is told once it is known, on this thread.
    MultimediaServices().SetOnSoundFontProblem([this](const std::string& problem) {
        // Copied here, since the reference is good only during the callback, while the queued call
        // runs later. With this as its context, that call is dropped if the window is destroyed
        // first.
        const QString text = QString::fromStdString(problem);
        QMetaObject::invokeMethod(
            this, [this, text] { ShowSoundProblem(text); }, Qt::QueuedConnection);
    });
}

void TfmKelvoro::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Qt sends a show event each time the window appears again, for instance after it was hidden,
    // but the welcome belongs to the first one only.
    if (shown_) return;
    shown_ = true;
    // Asked once the window is on screen, so that the welcome question has a window behind it.
    QMetaObject::invokeMethod(
        this, [this] { FormShow(); }, Qt::QueuedConnection);
}

// Does nothing visible once the recent list has an entry, be it from an earlier run or from a
// collection named on the command line, which main opens before the window is shown.
void TfmKelvoro::FormShow() {
    if (Mru1.Files().empty()) {
        const std::string starter = FindStarterCollection();
        if (!starter.empty()) OpenCollection(starter);
    }
    // Asked a second time on purpose: OpenCollection adds a file to the list only when it opened.
    // A starter that failed leaves the list empty, and the user still gets the questions.
    if (!Mru1.Files().empty()) return;
    const QString welcome = Tr(N_("Welcome to Kelvoro.")) + QLatin1Char('\n') +
                            Tr(N_("You can download recent riffs from menu ")) + QLatin1Char('"') +
                            Tr(N_("Riffs / Online")) + QLatin1Char('"') + QStringLiteral("\n\n") +
                            Tr(N_("Do you want to create a file now ?"));
    // Two refusals leave the window without a collection; the hint in the panel then says how to
    // open or create one.
    if (dialogs_->AskYesNo(this, welcome)) {
        actNewFileExecute();
    } else if (dialogs_->AskYesNo(this, Tr(N_("Do you want to open a file ?")))) {
        actOpenExecute();
    }
}

namespace {

// The first collection of a folder, by name; empty when there is none.
std::string FirstCollectionIn(const std::string& folder) {
    // A folder that does not exist gives an empty list, so callers need not check first. Qt
    // matches the pattern without regard to case, so "BLUES.KVR" is found as well.
    const QStringList found = QDir(QString::fromStdString(folder))
                                  .entryList({QStringLiteral("*.kvr")},
                                             QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    if (found.isEmpty()) return {};
    return QDir(QString::fromStdString(folder)).absoluteFilePath(found.first()).toStdString();
}

std::string DefaultUserDataDir() {
    return UserDataHome() + "/Kelvoro";
}

}  // namespace

// A collection beside the program (the build tree), else in the installed data folders. One found
// in an installed folder (the package's, even where root may write), or beside the program where
// the user may not write, is copied to the per-user data folder first, so that the user's edits
// have a place to live; a copy made before is opened as it is.
std::string TfmKelvoro::FindStarterCollection() {
    // The program's own folder is tried first, and a folder without a collection, or one whose
    // collection cannot be copied, is passed over for the next.
    std::vector<std::string> folders{executableDir_};
    if (dataDirs_.empty()) {
        // For a program in /usr/bin this is /usr/bin/../share/kelvoro, that is /usr/share/kelvoro,
        // and it follows the program to another prefix.
        folders.push_back(executableDir_ + "/../share/kelvoro");
    } else {
        folders.insert(folders.end(), dataDirs_.begin(), dataDirs_.end());
    }
    for (const std::string& folder : folders) {
        const std::string found = FirstCollectionIn(folder);
        if (found.empty()) continue;
        const bool beside = folder == executableDir_;
        if (beside && access(folder.c_str(), W_OK) == 0 && access(found.c_str(), W_OK) == 0)
            return found;
        const std::string userDir = userDataDir_.empty() ? DefaultUserDataDir() : userDataDir_;
        const QString copy =
            QDir(QString::fromStdString(userDir))
                .absoluteFilePath(QFileInfo(QString::fromStdString(found)).fileName());
        if (!QFileInfo::exists(copy)) {
            QDir().mkpath(QString::fromStdString(userDir));
            // Written under another name and renamed when complete. A copy broken off halfway
            // therefore never has the final name, which the check above would take for a finished
            // collection on the next start.
            const QString partial = copy + QStringLiteral(".part");
            // QFile::copy does not overwrite, so a partial file left by an earlier attempt would
            // make each later one fail.
            QFile::remove(partial);
            if (!QFile::copy(QString::fromStdString(found), partial)) continue;
            // The copy inherits the permissions of its source, and an installed file is often
            // read-only. The owner needs write access for edits to be stored.
            QFile(partial).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                          QFile::ReadOther);
            if (!QFile::rename(partial, copy)) {
                QFile::remove(partial);
                continue;
            }
        }
        return copy.toStdString();
    }
    // Tells FormShow that there is no starter, which leads it to its questions.
    return {};
}

// ---------------------------------------------------------------------------------------------
// Settings, saxophone and device

const TSaxProfile& TfmKelvoro::SaxProfile() const {
    return game_.SaxProfile();
}

int TfmKelvoro::SaxIndex() const {
    // The box gives -1 while nothing is chosen, so the range is checked before the value can index
    // SaxProfiles.
    const int index = cbxSaxTone.currentIndex();
    return index < 0 || index >= static_cast<int>(SaxProfiles.size()) ? 2 : index;
}

void TfmKelvoro::SelSaxTone() {
    // Stopped first, because the list is rebuilt below and a riff still playing might not fit the
    // new saxophone.
    StopToPlay();
    // Stored by name, so the choice survives a change in the order of the profiles.
    RegWriteString(rrCurrentUser, kSetupKey, "Sax", cbxSaxTone.currentText().toStdString());
    // Comes before SaxProfile() is read below, since that returns the profile the game currently
    // has.
    game_.SetSaxIndex(SaxIndex());
    if (tblMidis.Active()) session_.SetCollection(tblMidis.DatabaseName(), SaxIndex());
    // The profile's notes are as they sound, and the keyboard shows written ones. With a range of
    // 49 to 81 and a transposition of 9, for example, keys 58 to 90 would be marked.
    const TSaxProfile& profile = SaxProfile();
    // The written range the saxophone plays; the keys beyond it still sound when clicked.
    Keys1.SetPlayableRange(profile.LowNote + profile.Transposition,
                           profile.HighNote + profile.Transposition);
    // The choice of riffs depends on the saxophone, so the rows are read again.
    FillRiffList();
}

void TfmKelvoro::cbxMidiOutSelect() {
    StopToPlay();
    // The game gets the position and the settings get the name: positions can shift when a device
    // is plugged in or removed, and FormCreate looks the device up by name.
    game_.SetRiffDevice(cbxMidiOut.currentIndex());
    TMidiDeviceReg::WriteDeviceChoice(kAppKey, cbxMidiOut.currentText().toStdString(), false);
}

void TfmKelvoro::chkReplayClick() {
    RegWriteInteger(rrCurrentUser, kSetupKey, "Repeat", chkReplay.isChecked() ? 1 : 0);
    game_.SetRevealRiff(chkReplay.isChecked());
}

// ---------------------------------------------------------------------------------------------
// The collection and the riff list

void TfmKelvoro::EnableCollectionCommands(bool enabled) {
    // These need only an open collection. The commands that work on a selected riff are left to
    // vtMidiRiffsChange.
    for (QAction* action : {&actAdd, &actAddFolder, &actPack, &actMerge, &actOnline})
        action->setEnabled(enabled);
}

void TfmKelvoro::CloseCollection() {
    // A record left pending by a failed command is dropped with the cursor.
    if (tblMidis.State() == dsInsert || tblMidis.State() == dsEdit) tblMidis.Cancel();
    tblMidis.Close();
}

void TfmKelvoro::OpenCollection(const std::string& fileName) {
    // Tried aside first: a file that does not open leaves the collection in use as it was, and
    // never enters the recent list.
    if (tblMidis.Active()) {
        // The probe lives inside this block and is gone before tblMidis opens the same file.
        try {
            TKvrTable probe;
            probe.SetName(tblMidis.Name());
            OpenRiffTable(probe, fileName);
        } catch (const std::exception& error) {
            ShowError(error);
            return;
        }
    }
    // Reached only after the probe succeeded, so picking a bad file does not interrupt a running
    // game.
    StopToPlay();
    CloseCollection();
    tblMidis.SetDatabaseName(fileName);
    tblMidis.SetTableName(kRiffTableName);
    // This can still fail: without a collection in use there was no probe, and a file can change
    // between the two attempts.
    try {
        tblMidis.Open();
    } catch (const std::exception& error) {
        // Nothing half open: no cursor, an empty list, no command that needs a collection.
        CloseCollection();
        vtMidiRiffs.clear();
        // Clearing the list deletes its items, so the pointer to the row of the riff being played
        // must not outlive them.
        currentNode_ = nullptr;
        game_.ForgetRiff();
        btnPlay.setEnabled(false);
        EnableCollectionCommands(false);
        vtMidiRiffsChange();
        UpdatePassHint();
        ShowTitle();
        ShowError(error);
        return;
    }
    // Added only now, when the file is known to open; FormShow takes an empty recent list to mean
    // that nothing was opened.
    Mru1.AddFile(fileName);
    RebuildRecentMenu();
    ShowTitle();
    session_.SetCollection(fileName, SaxIndex());
    FillRiffList();
    EnableCollectionCommands(true);
    vtMidiRiffsChange();
}

// The open collection's name first, as desktop windows name their document.
void TfmKelvoro::ShowTitle() {
    if (!tblMidis.Active()) {
        setWindowTitle(QStringLiteral("Kelvoro"));
        return;
    }
    // Only the last suffix goes: "jazz.easy.kvr" is shown as "jazz.easy".
    const QString name =
        QFileInfo(QString::fromStdString(tblMidis.DatabaseName())).completeBaseName();
    setWindowTitle(Tr(N_("%1 - Kelvoro")).arg(name));
}

void TfmKelvoro::FillRiffList() {
    if (!tblMidis.Active()) return;
    // Stops repainting while the rows change. Both ways out below must turn it on again, or the
    // list stays frozen.
    vtMidiRiffs.setUpdatesEnabled(false);
    vtMidiRiffs.clear();
    currentNode_ = nullptr;
    // The riff in the game may not be listed any more after the refill.
    game_.ForgetRiff();
    const TSaxProfile& profile = SaxProfile();
    // The rows are gathered here and added in one step, so a read error halfway leaves no partly
    // filled list.
    QList<QTreeWidgetItem*> items;
    try {
        for (tblMidis.First(); !tblMidis.Eof(); tblMidis.Next()) {
            const TRiffRecord record = ReadRiffRecord(tblMidis, false);
            // A collection full of riffs can thus give an empty list, for which UpdatePassHint has
            // its own words.
            if (!FitsSaxProfile(profile, {record.Riff.LowNote, record.Riff.HighNote})) continue;
            items.append(NewEntry(record.ID, record.Riff.Name).release());  // the list takes them
        }
    } catch (const std::exception& error) {
        // The list has not taken these items yet, so they have to be deleted here.
        qDeleteAll(items);
        items.clear();
        vtMidiRiffs.setUpdatesEnabled(true);
        btnPlay.setEnabled(false);
        vtMidiRiffsChange();
        ShowError(error);
        return;
    }
    vtMidiRiffs.addTopLevelItems(items);
    // No row is chosen after a refill, so the commands for a single riff start disabled.
    vtMidiRiffs.setCurrentItem(nullptr);
    vtMidiRiffs.setUpdatesEnabled(true);
    btnPlay.setEnabled(vtMidiRiffs.topLevelItemCount() > 0);
    vtMidiRiffsChange();
    UpdatePassHint();
}

std::unique_ptr<QTreeWidgetItem> TfmKelvoro::NewEntry(std::int32_t id, const std::string& name) {
    auto item = std::make_unique<QTreeWidgetItem>();
    // The ID is what ties a row to its record; TListedRiffs and Entry read it back from this role.
    item->setData(0, Qt::UserRole, id);
    SetEntryName(*item, name);
    return item;
}

void TfmKelvoro::SetEntryName(QTreeWidgetItem& item, const std::string& name) {
    // Cut in bytes. Windows-1252 uses one byte for each character, so the cut cannot split one.
    const std::string shown = name.substr(0, kEntryNameLength);
    item.setText(0, FromWindows1252(shown));
    item.setToolTip(0, item.text(0));  // readable whole where the column is narrower
    // Keeps the name's original bytes beside the text shown, so Entry returns them without
    // converting back. They are the shortened name, not the full one of the record.
    item.setData(0, Qt::UserRole + 1, QByteArray::fromStdString(shown));
}

TRiffEntry TfmKelvoro::Entry(const QTreeWidgetItem* item) const {
    TRiffEntry entry;
    if (item == nullptr) return entry;
    entry.ID = item->data(0, Qt::UserRole).toInt();
    entry.Name = item->data(0, Qt::UserRole + 1).toByteArray().toStdString();
    return entry;
}

QTreeWidgetItem* TfmKelvoro::FocusedEntry() const {
    return vtMidiRiffs.currentItem();
}

void TfmKelvoro::vtMidiRiffsChange() {
    // Called directly after the list is refilled or a row removed, as well as by the list's own
    // signal, so the commands are right whichever way the selection changed.
    const bool focused = FocusedEntry() != nullptr;
    actDelete.setEnabled(focused);
    actClone.setEnabled(focused);
    actEditMidi.setEnabled(focused);
    actExtract.setEnabled(focused);
    actPlayRiff.setEnabled(focused);
}

void TfmKelvoro::RemoveEntry(QTreeWidgetItem* item) {
    if (item == nullptr) return;
    // This and the ID in the next line are dealt with while the item still exists; it is deleted
    // right after.
    if (item == currentNode_) currentNode_ = nullptr;
    game_.ForgetRiff(Entry(item).ID);
    // takeTopLevelItem hands ownership to the caller, so the row must be deleted here.
    delete vtMidiRiffs.takeTopLevelItem(vtMidiRiffs.indexOfTopLevelItem(item));
    if (vtMidiRiffs.topLevelItemCount() == 0) btnPlay.setEnabled(false);
    vtMidiRiffsChange();
    UpdatePassHint();
}

void TfmKelvoro::RebuildRecentMenu() {
    // Without recent files the menu keeps the plain Close entry from BuildMenus.
    if (Mru1.Files().empty()) return;
    // A copy of the menu's list, so removing actions in the loop does not disturb it.
    const QList<QAction*> actions = mnuFile.actions();
    const qsizetype separator = actions.indexOf(mnuMruSep);
    // A click on a recent file leads here through OpenCollection while that item is still sending
    // its signal. The items are therefore deleted later, from the event loop, and not at once.
    for (qsizetype i = separator + 1; i < actions.size(); ++i) {
        mnuFile.removeAction(actions[i]);
        // Items made here are this menu's; the shared actions live on.
        if (actions[i]->parent() == &mnuFile) actions[i]->deleteLater();
    }
    const auto& files = Mru1.Files();
    for (std::size_t i = 0; i < files.size(); ++i) {
        QAction* item = mnuFile.addAction(RecentCaption(files[i]));
        // The parent marks the item as made here, which the loop above tests the next time round.
        item->setParent(&mnuFile);
        item->setData(static_cast<int>(i));
        item->setToolTip(QString::fromStdString(files[i]));
        // The position in Files(). OpenCollection rebuilds the menu after reordering the list, so
        // the two stay in step.
        const int tag = static_cast<int>(i);
        connect(item, &QAction::triggered, this, [this, tag] { RecentMenuClick(tag); });
    }
    mnuFile.addSeparator()->setParent(&mnuFile);
    // A separate action, since actClose hides its picture in menus. It passes the click on, so
    // both close the window by the same path.
    QAction* close = mnuFile.addAction(MainImage(6), actClose.text());
    close->setParent(&mnuFile);
    connect(close, &QAction::triggered, &actClose, &QAction::trigger);
}

void TfmKelvoro::RecentMenuClick(int tag) {
    const auto& files = Mru1.Files();
    if (tag < 0 || tag >= static_cast<int>(files.size())) return;
    const std::string path = files[static_cast<std::size_t>(tag)];  // OpenCollection reorders
    OpenCollection(path);
}

// ---------------------------------------------------------------------------------------------
// Closing

bool TfmKelvoro::FormCloseQuery() {
    // Playback draws on the riffs behind the table, so it is stopped before the table is closed.
    StopToPlay();
    CloseCollection();
    // Blocks the window's thread, so the window does not respond for this long; a delay of 0 or
    // less is skipped.
    if (closeDelayMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(closeDelayMs_));
    return true;
}

void TfmKelvoro::closeEvent(QCloseEvent* event) {
    if (FormCloseQuery()) {
        // The recent list is written here, so files opened in this session are stored when the
        // window closes.
        Mru1.Save();
        event->accept();
    } else {
        event->ignore();
    }
}

// ---------------------------------------------------------------------------------------------
// The game

QColor TfmKelvoro::ButtonFaceColour() {
    return QApplication::palette().color(QPalette::Window);
}

QColor TfmKelvoro::PanelColour() const {
    return pnlRight.palette().color(QPalette::Window);
}

void TfmKelvoro::SetPanelColour(const QColor& colour) {
    // Changes a copy and sets it back, which keeps the other roles of the panel's palette as they
    // were.
    QPalette palette = pnlRight.palette();
    palette.setColor(QPalette::Window, colour);
    pnlRight.setPalette(palette);
    // Panel colour and words are changed together, so a hint never stays behind from the previous
    // pass.
    UpdatePassHint();
}

namespace {

QColor ColourOf(TGamePanel panel) {
    // There is no default case, so a compiler that warns about switches can point out a new panel
    // value without a colour. The idle panel takes its colour from the palette and follows the
    // desktop's theme.
    switch (panel) {
        case gpDrawn:
            return {68, 171, 193};
        case gpCallDone:
            return {255, 106, 106};
        case gpReveal:
            return {255, 191, 191};
        case gpIdle:
            break;
    }
    return TfmKelvoro::ButtonFaceColour();
}

}  // namespace

// What the drill tells, shown: the panel, the list's selection, the keys.
void TfmKelvoro::ObserveGame() {
    // Each subscription lives as long as its entry in observing_; one that is not stored there
    // would not be ended by the destructor.
    observing_.push_back(drill_.PanelChanged.Subscribe([this](TGamePanel panel) {
        btnReplay.setEnabled(game_.Running());
        SetPanelColour(ColourOf(panel));
    }));
    observing_.push_back(drill_.Drawn.Subscribe([this](const TRiffEntry& riff) {
        if (currentNode_ != nullptr) currentNode_->setSelected(false);
        // Reset before the search, so that a riff without a row leaves null here and not the row
        // of the riff before.
        currentNode_ = nullptr;
        for (int i = 0; i < vtMidiRiffs.topLevelItemCount(); ++i) {
            if (listedRiffs_.RiffIdAt(i) == riff.ID) {
                currentNode_ = vtMidiRiffs.topLevelItem(i);
                break;
            }
        }
    }));
    observing_.push_back(drill_.PassBegan.Subscribe([this](TPassKind kind) {
        btnReplay.setFocus();  // the space bar replays
        ListenPassBegan(kind);
        ShowTempo();
        UpdatePassHint();
    }));
    // The list never shows which riff is playing.
    observing_.push_back(drill_.PassEnded.Subscribe([this](TPassKind) {
        if (currentNode_ != nullptr) currentNode_->setSelected(false);
        vtMidiRiffs.clearSelection();
        vtMidiRiffs.setCurrentItem(nullptr);
        vtMidiRiffsChange();
    }));
    observing_.push_back(drill_.Revealed.Subscribe([this](const TRiffEntry&) {
        // Null when the draw found no row, or when the row was removed or the list refilled since.
        if (currentNode_ == nullptr) return;
        vtMidiRiffs.scrollToItem(currentNode_, QAbstractItemView::PositionAtTop);
        currentNode_->setSelected(true);
        vtMidiRiffs.setCurrentItem(currentNode_);
        vtMidiRiffsChange();
    }));
    observing_.push_back(drill_.Stopped.Subscribe([this] {
        ShowTempo();
        UpdatePassHint();
    }));
    // The notes arrive in written pitch, so they go to the keyboard without transposing.
    observing_.push_back(drill_.Key.Subscribe([this](int written, bool lit) {
        if (lit)
            Keys1.NoteOn(written, 127, false);
        else
            Keys1.NoteOff(written, 0, false);
    }));
    observing_.push_back(drill_.AllKeysOff.Subscribe([this] { Keys1.AllNotesOff(false); }));
    observing_.push_back(drill_.RiffMissing.Subscribe([this] {
        // The table is read anew before the list is refilled, so that the row of the vanished riff
        // goes too.
        tblMidis.Refresh();
        FillRiffList();
        ShowError(Tr(N_("This riff is no longer in the collection.")));
    }));
    observing_.push_back(drill_.Error.Subscribe(
        [this](const std::string& message) { ShowError(QString::fromUtf8(message.c_str())); }));
}

// The panel's colour tells the pass; these words tell a newcomer what the colour means.
void TfmKelvoro::UpdatePassHint() {
    QString text;
    switch (game_.Panel()) {
        case gpIdle:
            // Tested before the row count, because the list is empty without a collection as well,
            // and advice to add riffs would then lead nowhere.
            if (!tblMidis.Active())
                text = Tr(N_("Open or create a collection of riffs (menu File)."));
            else if (vtMidiRiffs.topLevelItemCount() == 0)
                text =
                    Tr(N_("No riff of this collection suits this saxophone: add riffs (menu Midi "
                          "Riff) or choose another saxophone."));
            else
                text =
                    Tr(N_("Press Play: listen to the riff, then play it back on your saxophone."));
            break;
        case gpDrawn:
            text = Tr(N_("Listen..."));
            break;
        case gpCallDone:
            text = Tr(N_("Your turn: play it back!"));
            break;
        case gpReveal:
            text = Tr(N_("Once more with the saxophone: the riff is shown in the list."));
            break;
    }
    // Added below the words for the panel, whichever they are, for as long as the session waits
    // for the user's own mark.
    if (session_.AwaitingMark())
        text += QLatin1Char('\n') + Tr(N_("How was your answer? Got it (G) or Missed (M)"));
    QFont font = lblPass.font();
    font.setBold(game_.Running());  // the passes speak up; the idle advice does not
    lblPass.setFont(font);
    lblPass.setText(text);
}

int TListedRiffs::RiffCount() const {
    // The drill draws from the rows of the list and not from the table, so it offers only riffs
    // that suit the chosen saxophone. A closed table counts as no riffs.
    return cursor_.Active() ? list_.topLevelItemCount() : 0;
}

std::int32_t TListedRiffs::RiffIdAt(int position) const {
    const QTreeWidgetItem* item = list_.topLevelItem(position);
    // A position outside the list gives the ID 0 instead of failing.
    return item == nullptr ? 0 : item->data(0, Qt::UserRole).toInt();
}

TRiffEntry TListedRiffs::RiffAt(int position) const {
    const QTreeWidgetItem* item = list_.topLevelItem(position);
    if (item == nullptr) return {};
    return {item->data(0, Qt::UserRole).toInt(),
            item->data(0, Qt::UserRole + 1).toByteArray().toStdString()};
}

std::optional<TRiffRecord> TListedRiffs::LoadRiff(std::int32_t id) {
    // The row knows only ID and name; the record itself is fetched now, and an empty result means
    // there was none to give.
    return LocateRiffRecord(cursor_, id);
}

void TfmKelvoro::ResetPlayback() {
    // From here to Keys1NoteOff the methods only hand on to game_. What comes of it reaches the
    // widgets through the subscriptions made in ObserveGame, so nothing needs updating here.
    game_.ResetPlayback();
}
void TfmKelvoro::StopToPlay() {
    game_.Stop();
}
void TfmKelvoro::BeginToPlay() {
    game_.Start();
}
void TfmKelvoro::playRandom() {
    game_.DrawNextRiff();
}
void TfmKelvoro::midPlayerPlay() {
    game_.BeginPass();
}
void TfmKelvoro::midPlayerStop() {
    game_.FinishPass();
}
void TfmKelvoro::timPlayTimer() {
    game_.PlayNextPass();
}
void TfmKelvoro::btnReplayClick() {
    game_.ReplayRiff();
}
void TfmKelvoro::SetSaxTrackMuted(bool muted) {
    game_.SetSaxTrackMuted(muted);
}
void TfmKelvoro::WM_NoteOn(int note) {
    // A note from the relay goes to the game and not straight to Keys1, which is lit by the Key
    // subscription.
    game_.LightNote(note);
}
void TfmKelvoro::WM_NoteOff(int note) {
    game_.DarkenNote(note);
}
void TfmKelvoro::Keys1NoteOn(int note) {
    game_.PlayKeyOn(note);
}
void TfmKelvoro::Keys1NoteOff(int note, int velocity) {
    game_.PlayKeyOff(note, velocity);
}

// ---------------------------------------------------------------------------------------------
// Messages

void TfmKelvoro::ShowError(const QString& text, const QString& details) {
    dialogs_->ShowError(this, text, details);
}

void TfmKelvoro::ShowError(const std::exception& error, const QString& context) {
    const QString text = QString::fromUtf8(error.what());
    // Both arguments go in with one call of arg, so a "%1" inside the file name or message is not
    // taken for a placeholder. Context "Merge" and error "disk full" give "Merge: disk full".
    ShowError(context.isEmpty() ? text : Tr(N_("%1: %2")).arg(context, text),
              QString::fromStdString(CauseText(error)));
}

// Said once in a box, and kept in the status bar for as long as it holds.
void TfmKelvoro::ShowSoundProblem(const QString& text) {
    // An empty text means that the problem is over, and takes the old message away.
    if (text.isEmpty()) {
        stbMain.clearMessage();
        return;
    }
    // Shown without a time limit, so it stays until it is cleared or another message replaces it.
    stbMain.showMessage(text);
    ShowError(text);
}

}  // namespace kelvoro
