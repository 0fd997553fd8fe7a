// Pictures of the dialogs as a user meets them: the riff editor on a riff that suits two
// saxophones, the refusal of Add, the track chooser reached from Add, and the download window on a
// riff server, and the progress window on six weeks of practice: dialog_shots OUTDIR [SCALE]. For a
// look under Xvfb; built on request only.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPixmap>

#include <cmath>
#include <filesystem>
#include <random>

#include "app/dialogs.h"
#include "app/edit_riff.h"
#include "app/icons.h"
#include "app/midi_tracks.h"
#include "app/pitch_picture_window.h"
#include "app/progress_window.h"
#include "base/i18n.h"
#include "base/settings_store.h"
#include "online/update_window.h"
#include "server/riff_server.h"
#include "tests/app/window_doubles.h"

using namespace kelvoro;
using namespace kelvoro::test;

namespace {

// Renders one window after another and saves each picture as a PNG in the folder given as first
// argument. main points the XDG folders at a fresh temporary tree before the QApplication is made,
// then builds each window in a block of its own from data made on the spot, so a window and what
// it uses are gone before the next one. Shoot shows, activates, settles and grabs; Settle keeps
// the event loop running so that late painting and focus changes reach the picture. Fixed random
// seeds keep the drawn data alike between runs.
void Settle(int ms = 300) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The widget stays shown afterwards, which lets main shoot the same window again for another tab.
// Settling comes before the grab because showing and activating leave work in the event queue.
void Shoot(QWidget& widget, const QString& file) {
    widget.show();
    // Active as a window manager would make it, so that the focus lands where a user sees it.
    QApplication::setActiveWindow(&widget);
    Settle();
    widget.grab().save(file);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const QString out = QString::fromLocal8Bit(argv[1]);
    // Qt reads the scale factor when the application object is built, so it has to be in the
    // environment by then.
    if (argc > 2) qputenv("QT_SCALE_FACTOR", argv[2]);
    const std::string temp = QDir::tempPath().toStdString() + "/kelvoro-dialog-shots";
    // Collections and practice data left by an earlier run would otherwise mix into the pictures.
    std::filesystem::remove_all(temp);
    std::filesystem::create_directories(temp + "/config");
    setenv("XDG_CONFIG_HOME", (temp + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", temp.c_str(), 1);
    InitTranslations();
    QApplication app(argc, argv);
    QDir().mkpath(out);

    TRiffSpec twoSaxes;  // 60..80 suits the soprano and the alto
    twoSaxes.Notes = {60, 67, 72, 80, 75, 68};
    {
        TfmEditRiff editor;
        const Bytes bytes = RiffBytes(twoSaxes);
        editor.RiffData().Write(bytes.data(), bytes.size());
        editor.SetSaxTrack(1);
        editor.SetRiffName("Blues in F - call 3");
        editor.Prepare();
        Shoot(editor, out + QStringLiteral("/editor.png"));
    }
    {
        // The box is shot without exec(), which would wait here for a click.
        auto box = MakeErrorBox(nullptr, QString::fromUtf8(_("This riff is out of tessiture")));
        Shoot(*box, out + QStringLiteral("/add-refusal.png"));
    }
    {
        TMidiData song;
        TMemoryStream stream(RiffBytes(twoSaxes));
        song.LoadFromStream(stream);
        TfmMidiTracks chooser(nullptr, song);
        Shoot(chooser, out + QStringLiteral("/track-chooser.png"));
    }
    {
        const std::string served = temp + "/class.kvr";
        std::vector<TRiffImport> riffs;
        const char* names[] = {"Blues in F - call 1", "Bossa in C - call 2",
                               "Funk in E - call 3",  "Ballad in Bb - call 1",
                               "Swing in G - call 4", "Rock in A - call 2"};
        int i = 0;
        for (const char* name : names) {
            TRiffSpec spec;
            // The first note climbs by 3 per riff and the last by 2, so the ranges differ: i = 0
            // gives 50, 62, 70 and i = 5 gives 65, 62, 80, where 62 has become the lowest.
            spec.Notes = {50 + 3 * i, 62, 70 + 2 * i};
            riffs.push_back(StoredRiff(name, spec));
            ++i;
        }
        MakeCollectionWith(served, riffs);
        const std::string target = temp + "/mine.kvr";
        MakeCollectionWith(target, {});
        TKvrTable cursor;
        OpenRiffTable(cursor, target);
        TRiffServerOptions options;
        options.CollectionPath = served;
        // Port 0 leaves the choice of a free port to the system; the address is then read back
        // from Url().
        options.Port = 0;
        options.Author = "Ann";
        TRiffServer server(options);
        RegWriteString(rrCurrentUser, "Software\\Fernwick\\Kelvoro", "RiffServer", server.Url());
        TfmUpdate online(nullptr, [](int index) { return MainImage(index); });
        online.RiffTable = &cursor;
        online.show();
        QElapsedTimer clock;
        // The wait ends when Busy() turns false, or after five seconds, so a server that does not
        // answer cannot hang the run.
        clock.start();
        while (online.Busy() && clock.elapsed() < 5000) QCoreApplication::processEvents();
        online.Entry(1)->setSelected(true);
        // As the local network would list it.
        online.AddFoundServer(QStringLiteral("Ann \u2014 Lessons, 6 riffs"),
                              QString::fromStdString(server.Url()));
        Shoot(online, out + QStringLiteral("/online.png"));
        online.close();
    }
    {
        // An answer of eight notes: a late one, a wrong one, a missed one, the pitch wavering.
        TPitchPicture picture;
        const int written[] = {70, 73, 75, 77, 75, 73, 72, 70};
        const TVerdict kinds[] = {vdRight, vdRight, vdLate,   vdRight,
                                  vdWrong, vdRight, vdMissed, vdRight};
        std::mt19937 random(3);
        for (int i = 0; i < 8; ++i) {
            const double on = 250.0 * i;
            // A bar begins each 250 ms and lasts 220, so the last one runs from 1750 to 1970,
            // inside the 2100 shown.
            picture.Bars.push_back({written[i], on, on + 220, kinds[i], true});
            // A missed note keeps its written bar but gets no onset and no curve.
            if (kinds[i] == vdMissed) continue;
            // The late note, index 2, is written at 500 and starts at 590; the wrong one, index 4,
            // is written 75 and drawn around 76.
            const double start = on + (kinds[i] == vdLate ? 90 : 15);
            const float pitch = static_cast<float>(written[i] + (kinds[i] == vdWrong ? 1 : 0));
            picture.Onsets.push_back(start);
            std::vector<TPicturePoint> curve;
            for (double t = start; t < on + 230; t += 5)
                curve.push_back({t, pitch + 0.12f * std::sin(static_cast<float>(t) / 18.0f) +
                                        static_cast<float>(random() % 100) / 2000.0f});
            picture.Curves.push_back(curve);
        }
        // The written notes run from 70 to 77, so these limits leave room on both sides.
        picture.LowWritten = 66;
        picture.HighWritten = 80;
        picture.FromMs = 0;
        picture.ToMs = 2100;
        TQtDialogs dialogs;
        TfmPitchPicture window(nullptr, picture, dialogs);
        Shoot(window, out + QStringLiteral("/pitch-picture.png"));
    }
    {
        // Six weeks of an alto player: twenty riffs, answers getting cleaner, the ladder climbing.
        TPracticeHistory history;
        history.Open(temp + "/practice.sqlite3");
        std::mt19937 random(5);
        const std::int64_t now = PracticeNowMs();
        const char* styles[] = {"Blues", "Swing", "Bossa", "Funk", "Ballad"};
        for (int day = 42; day >= 0; --day) {
            if (random() % 7 == 3) continue;  // a day off now and then
            const int passes = 4 + static_cast<int>(random() % 18);
            for (int p = 0; p < passes; ++p) {
                const int riff = static_cast<int>(random() % 20);
                TPracticePass pass;
                pass.Collection = "/home/ann/lessons.kvr";
                pass.RiffId = riff + 1;
                pass.Hash[0] = static_cast<std::uint8_t>(riff);
                pass.RiffName = std::string(styles[riff % 5]) + " in F (concert) - call " +
                                std::to_string(riff / 5 + 1);
                pass.Sax = 1;
                pass.Ladder = TTempoLadder{};
                // The tempo step grows by one a week and by up to two with the riff, capped at 6:
                // riff 0 has 70 percent on day 42, and on day 0 each riff has reached 100.
                pass.TempoPercent = 70 + 5 * std::min(6, (42 - day) / 7 + riff % 3);
                // The chance of a clean pass, out of 100, grows with time and riff number: 35 for
                // riff 0 on the first day, 77 on the last, and 96 for riff 19 then.
                pass.Mark = random() % 100 < static_cast<unsigned>(35 + (42 - day) + riff)
                                ? pmGotIt
                                : pmMissed;
                // The passes of a day lie a minute apart going backwards, so p = 0 is the latest.
                pass.TimeMs = now - static_cast<std::int64_t>(day) * 86400000 - p * 60000;
                history.Record(pass);
            }
        }
        // Flushed before the window is built, so that the recorded passes are there to be drawn.
        history.Flush(std::chrono::seconds(10));
        TQtDialogs dialogs;
        TfmProgress progress(nullptr, history, 1, "/home/ann/lessons.kvr", dialogs);
        for (int tab = 0; tab < progress.tabs.count(); ++tab) {
            progress.tabs.setCurrentIndex(tab);
            Shoot(progress, out + QStringLiteral("/progress-%1.png").arg(tab));
        }
    }
    return 0;
}
