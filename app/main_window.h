#pragma once
// TfmKelvoro: the main window, the desktop shell around the game. It holds the open collection (one
// cursor on tblMidi), the list of the riffs that suit the chosen saxophone, the keyboard, the
// choice of saxophone and MIDI output, the recent collections, and the menus and tool bar of the
// collection commands. The game itself (riffs/game.h) runs the passes; the window shows what the
// game tells it and forwards the game's handlers under their form names.
//
// Threads: the window thread only. The game's timer-thread news arrives through a TNoteRelay.

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QSplitter>
#include <QStatusBar>
#include <QToolBar>
#include <QTreeWidget>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dialogs.h"
#include "app/listener_ear.h"
#include "app/mru.h"
#include "app/note_relay.h"
#include "app/qt_one_shot_timer.h"
#include "controls/keys.h"
#include "drill/drill.h"
#include "listen/listener.h"
#include "playback/device_reg.h"
#include "practice/history.h"
#include "practice/practice_session.h"
#include "riffs/game.h"
#include "riffs/riff_collection.h"
#include "riffs/sax_profiles.h"
#include "store/kvr_table.h"

namespace kelvoro {

// What the window needs from around it; tests replace the parts that would wait for a person or
// for time to pass.
struct TKelvoroEnv {
    std::unique_ptr<TDialogs> Dialogs;  // Qt's dialogs when empty
    TOneShotTimerFactory TimerFactory;  // Qt's timers when empty
    std::string ExecutableDir;          // the running program's folder when empty
    std::vector<std::string> DataDirs;  // installed data folders searched for a collection
    std::string UserDataDir;            // where read-only collections are copied to
    int CloseDelayMs = 100;             // lets released notes ring out before devices close
};

// The riffs the game draws from: the list's entries, in list order, read through the window's
// cursor.
class TListedRiffs : public TRiffSource {
  public:
    TListedRiffs(QTreeWidget& list, TKvrTable& cursor) : list_(list), cursor_(cursor) {}
    int RiffCount() const override;
    TRiffEntry RiffAt(int position) const override;
    std::int32_t RiffIdAt(int position) const override;
    std::optional<TRiffRecord> LoadRiff(std::int32_t id) override;

  private:
    QTreeWidget& list_;
    TKvrTable& cursor_;
};

class TfmKelvoro : public QMainWindow {
  public:
    static constexpr int kMaxRiffFileSize = 4 * 1024 * 1024;
    static constexpr int kDefaultWidth = 920;
    static constexpr int kDefaultHeight = 440;
    static constexpr int kDefaultListWidth = 290;
    static constexpr double kKeyboardWhiteKeys = 28.9;

    explicit TfmKelvoro(TKelvoroEnv env = {});
    ~TfmKelvoro() override;

    // Start-up and shut-down.
    void FormShow();
    bool FormCloseQuery();

    // Main window.
    void SelSaxTone();
    void cbxMidiOutSelect();
    void chkReplayClick();
    void OpenCollection(const std::string& fileName);
    void FillRiffList();
    void vtMidiRiffsChange();
    void RebuildRecentMenu();
    void RecentMenuClick(int tag);

    // Game loop: the game's handlers under their form names.
    void BeginToPlay();
    void StopToPlay();
    void playRandom();
    void midPlayerPlay();
    void midPlayerStop();
    void timPlayTimer();
    void btnReplayClick();
    void ResetPlayback();
    void SetSaxTrackMuted(bool muted);
    void WM_NoteOn(int note);
    void WM_NoteOff(int note);
    void Keys1NoteOn(int note);
    void Keys1NoteOff(int note, int velocity);

    // Collection commands.
    void actNewFileExecute();
    void actOpenExecute();
    void actAddExecute();
    void actAddFolderExecute();
    void actDeleteExecute();
    void actCloneExecute();
    void actEditMidiExecute();
    void actExtractExecute();
    void actMergeExecute();
    void actPackExecute();
    void actOnlineExecute();
    void actAboutExecute();
    // Practice: the choices of the Parameters panel, the player's mark, one riff again and
    // again, the progress window.
    void PracticeChoiceChange();
    void btnGotItClick();
    void btnMissedClick();
    void actPlayRiffExecute();
    void actProgressExecute();
    TPracticeSession& Practice() { return session_; }
    // Listening: the microphone, its strictness and calibration, the answer's picture and sound.
    void cbxMicrophoneSelect();
    void cbxStrictnessSelect();
    void btnCalibrateClick();
    void actPitchPictureExecute();
    void actSaveAnswerExecute();
    TListener* Listener() { return listener_.get(); }
    TPracticeHistory& History() { return history_; }
    // Reads, analyses and stores one riff; refusals in an error box.
    void ImportRiffFile(const std::string& path);
    // Adds many files: the chooser only where needed, a progress dialog, one summary.
    void ImportRiffFiles(const std::vector<std::string>& paths);
    // The MIDI files of folders and their subfolders, in name order; nothing when cancelled.
    std::optional<std::vector<std::string>> FindMidiFiles(const QStringList& folders);
    // The new entry, or nullptr when the riff does not fit the chosen saxophone.
    QTreeWidgetItem* AppendRiff(const std::string& name, const std::vector<std::uint8_t>& data,
                                int channel, int track, int high, int low);

    // State, for the tests and the commands.
    TGame& Game() { return game_; }
    TGameState GameState() const { return game_.State(); }
    int PassCount() const { return game_.PassCount(); }
    // The list entry of the riff being played.
    QTreeWidgetItem* CurrentNode() const { return currentNode_; }
    int SaxChannel() const { return game_.SaxChannel(); }
    int SaxTrack() const { return game_.SaxTrack(); }
    int SaxTransposition() const { return game_.SaxTransposition(); }
    const TSaxProfile& SaxProfile() const;
    int SaxIndex() const;
    TRiffEntry Entry(const QTreeWidgetItem* item) const;
    QTreeWidgetItem* FocusedEntry() const;
    int EntryCount() const { return vtMidiRiffs.topLevelItemCount(); }
    QColor PanelColour() const;
    static QColor ButtonFaceColour();
    TDialogs& Dialogs() { return *dialogs_; }
    TNoteRelay& Relay() { return relay_; }
    TOneShotTimer& PlayTimer() { return game_.PlayTimer(); }
    TOneShotTimer& NextRiffTimer() { return game_.NextRiffTimer(); }
    TMru& Mru() { return Mru1; }
    // Runs what the timer thread has handed over (the event loop does it on its own).
    void ProcessPending() { relay_.Drain(); }
    // Tells the user why the built-in synthesizer is silent or plays another soundfont.
    void ShowSoundProblem(const QString& text);

    // The window's parts, under the names they have always had. Declared parents first: children go
    // before their parents when the window is destroyed.
    QWidget central{this};
    QSplitter splitLeft{Qt::Horizontal, &central};
    QTreeWidget vtMidiRiffs{&splitLeft};
    QWidget pnlRight{&splitLeft};
    QGroupBox GroupBox1{&pnlRight};
    QLabel Label2{&GroupBox1};
    QComboBox cbxMidiOut{&GroupBox1};
    QLabel Label1{&GroupBox1};
    QComboBox cbxSaxTone{&GroupBox1};
    QCheckBox chkReplay{&GroupBox1};
    QCheckBox chkCountIn{&GroupBox1};
    QCheckBox chkClick{&GroupBox1};
    QLabel lblTempo{&GroupBox1};
    QSpinBox spnTempo{&GroupBox1};
    // The riff's beats per minute at that tempo, while it plays.
    QLabel lblBpm{&GroupBox1};
    QLabel lblOrder{&GroupBox1};
    QComboBox cbxOrder{&GroupBox1};
    QCheckBox chkLadder{&GroupBox1};
    QSpinBox spnLadderStart{&GroupBox1};
    QLabel lblLadderTo{&GroupBox1};
    QSpinBox spnLadderTop{&GroupBox1};
    QLabel lblMicrophone{&GroupBox1};
    QComboBox cbxMicrophone{&GroupBox1};
    // What the microphone hears, in dB from -60 to 0.
    QProgressBar pbLevel{&GroupBox1};
    QPushButton btnCalibrate{&GroupBox1};
    QLabel lblStrictness{&GroupBox1};
    QComboBox cbxStrictness{&GroupBox1};
    TKeys Keys1{&pnlRight};
    QPushButton btnPlay{&pnlRight};
    QPushButton btnStop{&pnlRight};
    QPushButton btnReplay{&pnlRight};
    // What the player is asked to do now, in words, under the buttons.
    QLabel lblPass{&pnlRight};
    // The answer heard, in one line ("7 of 8 notes - ..."), and its picture.
    QLabel lblVerdict{&pnlRight};
    QPushButton btnPitchPicture{&pnlRight};
    // The player's own verdict on the answer just played; shown after a response pass.
    QPushButton btnGotIt{&pnlRight};
    QPushButton btnMissed{&pnlRight};
    // Their keys, G and M, on while they show.
    // Play and Stop from the keyboard (and a keyboard's or pedal's media keys): the hands are on
    // the horn.
    QShortcut shcPlay{QKeySequence(Qt::Key_F5), this};
    QShortcut shcMediaPlay{QKeySequence(Qt::Key_MediaPlay), this};
    QShortcut shcStop{QKeySequence(Qt::Key_Escape), this};
    QShortcut shcMediaStop{QKeySequence(Qt::Key_MediaStop), this};
    QShortcut shcGotIt{QKeySequence(Qt::Key_G), this};
    QShortcut shcMissed{QKeySequence(Qt::Key_M), this};
    QToolBar tlbMain{this};
    QStatusBar stbMain{this};

    QAction actOpen{this};
    QAction actNewFile{this};
    QAction actMerge{this};
    QAction actPack{this};
    QAction actAdd{this};
    QAction actAddFolder{this};
    QAction actDelete{this};
    QAction actClone{this};
    QAction actEditMidi{this};
    QAction actExtract{this};
    QAction actOnline{this};
    QAction actClose{this};
    QAction actAbout{this};
    QAction actPlayRiff{this};
    QAction actProgress{this};
    QAction actPitchPicture{this};
    QAction actSaveAnswer{this};
    QMenu mnuFile{this};
    QMenu mnuRiff{this};
    QMenu mnuPractice{this};
    QMenu mnuHelp{this};
    QMenu popRiffs{this};
    QAction* mnuMruSep = nullptr;

    TKvrTable tblMidis;
    TMru Mru1;
    TMidiDeviceReg MidiDeviceReg1;

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    void FormCreate();
    void BuildLayout();
    void BuildActions();
    void BuildMenus();
    void ObserveGame();
    void BuildPracticeControls(QGridLayout& grid);
    void ObservePractice();
    void ShowPracticeSettings(const TPracticeSettings& settings);
    void ShowTempo();
    void BuildListenControls(QGridLayout& grid);
    void FillMicrophones();
    void ObserveListener();
    void ListenPassBegan(TPassKind kind);
    void ShowVerdict(const TNoteVerdict& verdict);
    void SetPanelColour(const QColor& colour);
    void UpdatePassHint();
    void ShowTitle();
    void CloseCollection();
    void EnableCollectionCommands(bool enabled);
    // A list entry for the riff with key id; its shown name is the stored name cut as the list
    // cuts names.
    static std::unique_ptr<QTreeWidgetItem> NewEntry(std::int32_t id, const std::string& name);
    static void SetEntryName(QTreeWidgetItem& item, const std::string& name);
    void RemoveEntry(QTreeWidgetItem* item);
    void SelectOnly(QTreeWidgetItem* item);
    void ShowError(const QString& text, const QString& details = {});
    // An error caught at a command: its message, and what failed beneath it as the box's details.
    void ShowError(const std::exception& error, const QString& context = {});
    // Runs a command; a failure of the store or the song model is shown in an error box and the
    // cursor is taken back to browsing, so the window stays usable.
    template <typename Command>
    void Guarded(Command command);
    void EditEntry(QTreeWidgetItem* item);
    QString WhereItShows(TNoteRange range) const;
    std::optional<std::string> ChooseCollectionFile(bool forSaving);
    std::string FindStarterCollection();

    std::unique_ptr<TDialogs> dialogs_;
    std::string executableDir_;
    std::vector<std::string> dataDirs_;
    std::string userDataDir_;
    int closeDelayMs_;

    TListedRiffs listedRiffs_{vtMidiRiffs, tblMidis};
    TNoteRelay relay_;
    // After the widgets and the relay it talks to: it goes first when the window is destroyed.
    // The game, the practice and the ears' hand-offs; the window observes it.
    TDrill drill_;
    TGame& game_ = drill_.Game();
    TPracticeHistory& history_ = drill_.History();
    TPracticeSession& session_ = drill_.Session();
    std::unique_ptr<TListener> listener_;
    std::unique_ptr<TListenerEar> ear_;
    // What the window observes of the drill, for as long as the window lives.
    std::vector<TSubscription> observing_;
    // Sends Calibrate's clicks to the riff's device while it runs.
    std::unique_ptr<TMidiOutputPort> calibrationPort_;
    QTreeWidgetItem* currentNode_ = nullptr;
    bool shown_ = false;
    bool closing_ = false;
};

}  // namespace kelvoro
