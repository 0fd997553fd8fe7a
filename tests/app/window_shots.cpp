// Runs the real main window on a collection of a few riffs (or on COLLECTION), presses Play, and
// saves a picture of the window during the call, the response and the reveal, and with the
// verdicts of an answer as a microphone would give them (heard):
// window_shots OUTDIR [SCALE [COLLECTION]].
// Meant for a look under Xvfb (xvfb-run), with the real services; built on request only.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/main_window.h"
#include "base/i18n.h"
#include "listen/pass_notes.h"
#include "riffs/riff_collection.h"
#include "tests/playback/playback_song.h"

namespace {

using namespace kelvoro;
using namespace kelvoro::test;

// Sets up a throwaway settings folder and, unless a collection is given, one of generated riffs,
// then plays it in the main window and saves pictures as PNG files. ShotRiff makes each riff from
// a tempo track and sax, bass and drum tracks that move in step, one quarter per note. A first
// timer takes the idle picture and starts play; a poll every 10 ms then watches the pass count and
// game state to time the others. The fifth picture or a 30-second limit ends the event loop.
Bytes ShotRiff(const std::vector<int>& notes, int quarterTicks) {
    std::vector<TimedEvent> conductor{TempoEvent(0, 500000)};
    std::vector<TimedEvent> sax{Program(0, 0, 65)};
    std::vector<TimedEvent> bass{Program(0, 1, 33)};
    std::vector<TimedEvent> drums;
    std::int32_t t = 0;
    for (int note : notes) {
        sax.push_back(NoteOn(t, 0, note));
        sax.push_back(NoteOff(t + quarterTicks - 10, 0, note));
        bass.push_back(NoteOn(t, 1, 36 + (note % 5)));
        bass.push_back(NoteOff(t + quarterTicks - 10, 1, 36 + (note % 5)));
        drums.push_back(NoteOn(t, 9, 42));
        drums.push_back(NoteOff(t + 20, 9, 42));
        t += quarterTicks;
    }
    Bytes file = Header(1, 4, 96);
    for (const auto& events : {conductor, sax, bass, drums}) {
        Bytes track = Track(TrackBody(events));
        file.insert(file.end(), track.begin(), track.end());
    }
    return file;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const QString out = QString::fromLocal8Bit(argv[1]);
    // Qt reads the scale factor when the application object is made, so it must be set before
    // that.
    if (argc > 2) qputenv("QT_SCALE_FACTOR", argv[2]);
    const std::string temp = QDir::tempPath().toStdString() + "/kelvoro-shots";
    std::filesystem::remove_all(temp);
    std::filesystem::create_directories(temp + "/config");
    // Points the settings at the temporary folder, so the run neither reads nor changes the user's
    // own.
    setenv("XDG_CONFIG_HOME", (temp + "/config").c_str(), 1);

    InitTranslations();
    QApplication app(argc, argv);
    QDir().mkpath(out);

    const std::string path = argc > 3 ? std::string(argv[3]) : temp + "/Shots.kvr";
    if (argc <= 3) {
        CreateCollection(path);
        TKvrTable cursor;
        OpenRiffTable(cursor, path);
        const char* names[] = {"Blues in F - call 1",   "Bossa in C - call 2", "Funk in E - call 3",
                               "Ballad in Bb - call 1", "Swing in G - call 4", "Rock in A - call 2",
                               "Minor blues - call 5",  "Be-bop lick - call 6"};
        int i = 0;
        for (const char* name : names) {
            // The notes vary with i but stay within 61 to 68, the range given to the import below.
            // For i = 5 they are 63, 65, 66, 67, 64, 61.
            const std::vector<int> notes{61 + i % 3, 64 + i % 4, 66, 68 - i % 2, 64, 61};
            // The sax is on channel 0 and is the second track written, hence track 1. The 96 ticks
            // must match the division in the header for a note to last a quarter.
            TRiffImport riff{name, ShotRiff(notes, 96), 0, 1, 68, 61};
            AppendRiffRecord(cursor, riff);
            ++i;
        }
    }

    TfmKelvoro window;
    window.OpenCollection(path);
    window.show();

    QElapsedTimer sincePass;
    int lastPass = -1;
    QStringList taken;
    auto shoot = [&](const QString& name) {
        // The poll's conditions stay true over many ticks, so each name is taken only once.
        if (taken.contains(name)) return;
        taken << name;
        window.grab().save(out + QLatin1Char('/') + name + QStringLiteral(".png"));
    };
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // Starting from -1, the first tick always counts as a change and starts the clock before
        // its elapsed time is read. Later changes restart it, so 1100 ms is measured from the new
        // pass.
        if (window.PassCount() != lastPass) {
            lastPass = window.PassCount();
            sincePass.restart();
        }
        const bool playing = window.GameState() == gsPlaying;
        if (playing && window.PassCount() == 1 && sincePass.elapsed() > 1100) shoot("call");
        if (playing && window.PassCount() == 2 && sincePass.elapsed() > 1100) shoot("response");
        if (window.GameState() == gsWaiting && window.PanelColour() == QColor(255, 191, 191) &&
            !taken.contains(QStringLiteral("reveal"))) {
            // Taken before the verdicts are sent, so that this picture shows the reveal without
            // them.
            shoot("reveal");
            // An answer as the listener judges it: most notes right, one late, one wrong, one
            // missed, and the line under the keys.
            TListener& listener = *window.Listener();
            const TPassNotes notes = PassNotesFromSong(window.Game().Song(), window.SaxTrack(),
                                                       window.Game().SaxProfile());
            const TVerdict kinds[] = {vdRight, vdRight, vdLate, vdWrong, vdRight, vdMissed};
            TAnswerSummary summary;
            for (std::size_t i = 0; i < notes.Expected.size(); ++i) {
                TNoteVerdict verdict;
                verdict.Index = static_cast<int>(i);
                verdict.Expected = notes.Expected[i];
                // The six kinds repeat. A generated riff of six notes gets three right, one late,
                // one wrong and one missed.
                verdict.Verdict = kinds[i % 6];
                // A wrong note is shown a semitone above the expected one; the other kinds carry
                // -1.
                verdict.Played = verdict.Verdict == vdWrong ? verdict.Expected.Sounding + 1 : -1;
                listener.OnVerdict(listener, verdict);
                ++summary.Notes;
                summary.Right += verdict.Verdict == vdRight;
                summary.Wrong += verdict.Verdict == vdWrong;
                summary.Late += verdict.Verdict == vdLate;
                summary.Missed += verdict.Verdict == vdMissed;
            }
            summary.MeanOnsetMs = 35;
            summary.MeanCents = 12;
            listener.OnPassEnd(listener, summary);
            shoot("heard");
        }
        // The five are idle, call, response, reveal and heard.
        if (taken.size() == 5) QApplication::quit();
    });
    QTimer::singleShot(600, [&] {
        shoot("idle");
        window.BeginToPlay();
        poll.start(10);
    });
    QTimer::singleShot(30000, [] { QApplication::quit(); });
    const int result = QApplication::exec();
    window.close();
    return result;
}
