// Figures of the application, each against its goal:
//   latency  key light against the sound: the moment a note is heard (its time plus the built-in
//            synthesizer's output latency) to its key repainted on the window thread, real
//            services, the other core kept busy (goal p99 < 16 ms)
//   memory   resident memory of a new process with the window on the starter collection, idle,
//            then after ten riffs drawn and played (goal idle <= 80 MB); needs the collection's
//            path
//   startup  process start to the shown main window on a 10,000-riff collection (goal 400 ms), and
//            FillRiffList on it
//   import   adding 1,000 riff files through the Add command's analysis (goal under 2 s)
//   online   listing 10,000 riffs of the riff server in the download window
//   practice the weak-first draw through the window on 10,000 riffs (goal 5 ms), a mark recorded
//            on the window thread (goal p99 5 ms), and the progress window opening on a history of
//            100,000 passes (goal 300 ms)
// Usage: bench_game [latency|startup|import|online|all] (all by default), or bench_game memory
// PATH/Starter.kvr. Run it under Xvfb (xvfb-run) or with QT_QPA_PLATFORM=offscreen.

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "app/progress_window.h"
#include "base/i18n.h"
#include "base/settings_store.h"
#include "online/update_window.h"
#include "practice/riff_key.h"
#include "server/riff_server.h"
#include "tests/app/window_doubles.h"
#include "tests/bench/bench_stats.h"

namespace {

using namespace kelvoro;
using namespace kelvoro::test;
using kelvoro::bench::MonotonicNs;
using kelvoro::bench::Percentile;

// Prints one line of figures from times in milliseconds, in any order. The maximum of an empty
// list is shown as 0, since max_element would have nothing to point at.
void Report(const char* what, const std::vector<double>& ms) {
    std::printf("%-44s n=%-5zu p50 %8.3f ms  p99 %8.3f ms  max %8.3f ms\n", what, ms.size(),
                Percentile(ms, 0.5), Percentile(ms, 0.99),
                ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
}

// Keeps the other core busy in a process of its own until stopped.
class TBusyCore {
  public:
    TBusyCore() {
        // The child never leaves this constructor: it spins until the destructor kills it. The
        // volatile counter keeps the compiler from removing the loop.
        child_ = fork();
        if (child_ == 0) {
            volatile std::uint64_t spin = 0;
            for (;;) spin = spin + 1;
        }
    }
    ~TBusyCore() {
        // When fork fails, child_ is -1, and kill with -1 would signal every process the user may
        // signal, so only a real child is killed. waitpid then reaps it, leaving no zombie.
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
    }

  private:
    pid_t child_ = -1;
};

// The directory has a fixed name and outlives the run. Callers that need a fresh state delete
// their files themselves; BigCollection and Practice rely on finding what an earlier run built.
std::string TempDir(const char* name) {
    const std::string dir = "/tmp/kelvoro-bench-" + std::string(name);
    std::filesystem::create_directories(dir);
    return dir;
}

// A riff of 16th notes at 120 bpm: bars × 16 notes over the alto's middle range.
Bytes BusyRiff(int bars) {
    // 500,000 microseconds per quarter is 120 bpm. With the header's 96 ticks per quarter, a 16th
    // is 24 ticks or 125 ms, so four bars last 8 seconds.
    std::vector<TimedEvent> conductor{TempoEvent(0, 500000)};
    std::vector<TimedEvent> sax{Program(0, 0, 65)};
    std::vector<TimedEvent> bass{Program(0, 1, 33)};
    std::int32_t t = 0;
    for (int i = 0; i < bars * 16; ++i) {
        // Steps of 5 modulo 14 run 60, 65, 70, 61, 66 and so on. As 5 and 14 share no factor, all
        // 14 pitches from 60 to 73 come up before one repeats, and neighbouring notes always
        // differ.
        const int note = 60 + (i * 5) % 14;
        sax.push_back(NoteOn(t, 0, note));
        // Ends 4 ticks before the next note starts, so each key goes dark before another lights.
        sax.push_back(NoteOff(t + 20, 0, note));
        // One bass note per quarter, held for 90 of its 96 ticks.
        if (i % 4 == 0) {
            bass.push_back(NoteOn(t, 1, 36 + i % 7));
            bass.push_back(NoteOff(t + 90, 1, 36 + i % 7));
        }
        t += 24;
    }
    Bytes file = Header(1, 3, 96);
    // The track count in the header above must match the number of lists here.
    for (const auto& events : {conductor, sax, bass}) {
        Bytes track = Track(TrackBody(events));
        file.insert(file.end(), track.begin(), track.end());
    }
    return file;
}

// An environment in which no message box waits for a click and closing takes no delay, so a bench
// runs unattended.
TKelvoroEnv QuietEnv() {
    TKelvoroEnv env;
    env.Dialogs = std::make_unique<TScriptedDialogs>();
    env.CloseDelayMs = 0;
    return env;
}

// ---------------------------------------------------------------------------------------------

void Latency(int seconds) {
    const std::string dir = TempDir("latency");
    const std::string path = dir + "/latency.kvr";
    // The directory is kept between runs, so an older collection has to go first.
    std::filesystem::remove(path);
    MakeCollectionWith(path, {TRiffImport{"Busy", BusyRiff(4), 0, 1, 73, 60}});

    TfmKelvoro window(QuietEnv());
    window.OpenCollection(path);
    window.show();

    constexpr std::size_t kMax = 1 << 16;
    // Notes are matched by position only: the n-th event recorded in sent is taken to be the n-th
    // one handed to the window thread. The counts printed at the end (sent, handed over, dropped)
    // show whether that pairing held.
    static std::array<std::int64_t, kMax> sent{};
    static std::atomic<std::size_t> sentCount{0};
    std::size_t drained = 0;
    std::size_t painted = 0;
    std::vector<double> latencies;

    // When each note the game's own hook sees is heard, the same test it makes.
    const TOnEvent hook = window.Game().Outputs().OnEvent();
    TTrackOutputs& outputs = window.Game().Outputs();
    window.Game().Outputs().SetOnEvent([hook, &outputs](void* sender, int port, TEventData& data) {
        // The high half of a MIDI status byte is the kind, 8 for note off and 9 for note on; the
        // low half is the channel. Only channel 0, where BusyRiff puts the saxophone, is counted,
        // so the bass on channel 1 is left out.
        const int kind = data.Status >> 4;
        if ((data.Status & 0x0F) == 0 && (kind == 8 || kind == 9)) {
            const std::size_t at = sentCount.load(std::memory_order_relaxed);
            // Past kMax notes the time is not stored though the count goes on; the paint watcher
            // stops at the same bound and so never reads beyond the array.
            if (at < kMax) sent[at] = outputs.EventHeardNs();
            sentCount.store(at + 1, std::memory_order_release);
        }
        // The game's hook runs last, so a note's time is already stored when the note is passed on
        // to the window.
        hook(sender, port, data);
    });
    // Wraps the existing handler, which must run first: a note counts as drained only once the
    // window has handled it and the next repaint can show it.
    const auto onNote = window.Relay().OnNote;
    window.Relay().OnNote = [&](int message, int note) {
        onNote(message, note);
        ++drained;
    };
    // A repaint of the keyboard shows every note handled before it.
    struct TPaintWatch : QObject {
        std::function<void()> OnPaint;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint && OnPaint) OnPaint();
            // Returning false lets the event go on to the keyboard. The filter sees it before the
            // widget does, so the time taken is that of the repaint's start.
            return false;
        }
    } watch;
    watch.OnPaint = [&] {
        const std::int64_t now = MonotonicNs();
        // One repaint settles every note drained since the last. With painted at 3 and drained at
        // 5, notes 3 and 4 both get this repaint's time.
        for (; painted < drained && painted < kMax; ++painted)
            latencies.push_back(static_cast<double>(now - sent[painted]) / 1e6);
    };
    // The filter has to be in place before playing starts, or the first notes would be charged to
    // a later repaint.
    window.Keys1.installEventFilter(&watch);

    TBusyCore busy;
    // Playing starts 300 ms into the event loop, after the window has had time to settle, and
    // lasts until the quit timer fires.
    QTimer::singleShot(300, [&] { window.BeginToPlay(); });
    QTimer::singleShot(seconds * 1000, [] { QApplication::quit(); });
    QApplication::exec();
    // Stops the player before the figures are read, so that the counts belong to a finished run.
    window.StopToPlay();
    Report("key light: note heard to repainted key", latencies);
    std::printf("  earliest key against its sound %.3f ms (negative: lit before it sounds)\n",
                latencies.empty() ? 0.0 : *std::min_element(latencies.begin(), latencies.end()));
    std::printf("  notes sent %zu, handed over %zu, dropped %llu\n", sentCount.load(), drained,
                static_cast<unsigned long long>(window.Relay().Dropped()));
}

// ---------------------------------------------------------------------------------------------

std::string BigCollection(int riffs) {
    const std::string dir = TempDir("startup");
    const std::string path = dir + "/big-" + std::to_string(riffs) + ".kvr";
    // Building the collection is slow, so one made by an earlier run or an earlier bench is used
    // again. The riff count is part of the name, so sizes do not mix.
    if (std::filesystem::exists(path)) return path;
    // Built under another name and renamed when complete: an interrupted run leaves only a .part
    // file, which the next run deletes, and never a short collection that the check above would
    // accept.
    const std::string partial = path + ".part";
    std::filesystem::remove(partial);
    CreateCollection(partial);
    TKvrTable cursor;
    OpenRiffTable(cursor, partial);
    for (int i = 0; i < riffs; ++i) {
        TRiffSpec spec;
        // Four notes whose cycles are 20, 17, 13 and 11 long, so riffs differ in pitch and range.
        // Riff 0 has 50, 55, 60, 62 and riff 25 has 55, 63, 72, 65.
        spec.Notes = {50 + i % 20, 55 + i % 17, 60 + i % 13, 62 + i % 11};
        TRiffImport riff = StoredRiff("Riff number " + std::to_string(i), spec);
        AppendRiffRecord(cursor, riff);
    }
    // The table is closed before the rename, so the final name only ever refers to a finished
    // file.
    cursor.Close();
    std::filesystem::rename(partial, path);
    return path;
}

// In a child: the steps of the program's start, then the time the window first paints.
int StartupChild(const std::string& path) {
    InitTranslations();
    // QApplication keeps references to argc and argv, so both are declared before it and outlive
    // it.
    int argc = 1;
    char name[] = "kelvoro";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    TfmKelvoro window(QuietEnv());
    window.OpenCollection(path);
    struct TFirstPaint : QObject {
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint) {
                // The time goes to the parent through stdout. That is a pipe here and therefore
                // buffered, and _Exit does not flush it, hence the explicit fflush. Leaving at
                // once keeps the closing of the window out of the run.
                std::printf("%lld\n", static_cast<long long>(MonotonicNs()));
                std::fflush(stdout);
                std::_Exit(0);
            }
            return false;
        }
    } first;
    // The list is a scroll area, whose content is painted on its viewport; a filter on the list
    // itself would miss those paints. It is installed before show, so the first one cannot slip
    // by.
    window.vtMidiRiffs.viewport()->installEventFilter(&first);
    window.show();
    return QApplication::exec();
}

// Times ten complete program starts. Each run starts this same binary again in "startup-child"
// mode, which prints the clock at its first paint; the parent subtracts the clock it read before
// the fork. Afterwards the list filling is timed alone in this process.
void Startup(const char* self) {
    const std::string path = BigCollection(10000);
    std::vector<double> starts;
    for (int run = 0; run < 10; ++run) {
        int out[2];
        if (pipe(out) != 0) return;
        // Read before the fork, so process creation, program loading and library start-up are all
        // part of the figure.
        const std::int64_t begin = MonotonicNs();
        const pid_t child = fork();
        if (child == 0) {
            dup2(out[1], STDOUT_FILENO);
            // A fresh exec rather than a plain fork, as a forked copy would already have Qt and
            // its libraries loaded. If exec fails, the child exits without writing a time.
            execl("/proc/self/exe", self, "startup-child", path.c_str(), nullptr);
            std::_Exit(127);
        }
        // The parent has to drop its own write end, or the read below would wait forever when the
        // child dies without output.
        close(out[1]);
        char buffer[64] = {};
        const ssize_t got = read(out[0], buffer, sizeof buffer - 1);
        close(out[0]);
        waitpid(child, nullptr, 0);
        // A run without a time is left out, so a failed start shows as n below 10 in the report.
        if (got > 0) starts.push_back(static_cast<double>(std::atoll(buffer) - begin) / 1e6);
    }
    Report("start to shown window, 10,000 riffs", starts);

    // A single window filled 20 times: opening the collection stays outside the clock.
    TfmKelvoro window(QuietEnv());
    window.OpenCollection(path);
    std::vector<double> fills;
    for (int run = 0; run < 20; ++run) {
        QElapsedTimer clock;
        clock.start();
        window.FillRiffList();
        fills.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }
    Report("FillRiffList, 10,000 riffs", fills);
    std::printf("  listed for the alto: %d\n", window.EntryCount());
}

// ---------------------------------------------------------------------------------------------

void Import() {
    const std::string dir = TempDir("import");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/riffs");
    std::vector<std::string> files;
    for (int i = 0; i < 1000; ++i) {
        std::vector<TimedEvent> events{Program(0, 0, 65)};
        for (int n = 0; n < 32; ++n) {
            // 32 notes 48 ticks apart at 96 ticks per quarter make four bars of eighths. File 0
            // begins 55, 62, 69, 56; adding i shifts the pattern from file to file, and pitches
            // stay within 55 to 74.
            events.push_back(NoteOn(n * 48, 0, 55 + (n * 7 + i) % 20));
            events.push_back(NoteOff(n * 48 + 40, 0, 55 + (n * 7 + i) % 20));
        }
        const Bytes bytes = Cat({Header(1, 1, 96), Track(TrackBody(events))});
        const std::string file = dir + "/riffs/riff" + std::to_string(i) + ".mid";
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        files.push_back(file);
    }
    std::vector<double> runs;
    // Every run imports into a new, empty collection, so a later run does not meet the riffs of an
    // earlier one. Creating it and opening the window are not timed.
    for (int run = 0; run < 3; ++run) {
        const std::string path = dir + "/import" + std::to_string(run) + ".kvr";
        std::filesystem::remove(path);
        CreateCollection(path);
        TfmKelvoro window(QuietEnv());
        window.OpenCollection(path);
        QElapsedTimer clock;
        clock.start();
        window.ImportRiffFiles(files);
        runs.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        // Printed once as a check that the files were really stored and not just skipped quickly.
        // The cast holds because QuietEnv installs TScriptedDialogs, and the text is the first
        // line of the last message the import showed.
        if (run == 0) {
            std::printf("  stored %d riffs, listed %d; %s\n", window.tblMidis.RecordCount(),
                        window.EntryCount(),
                        static_cast<TScriptedDialogs&>(window.Dialogs())
                            .Infos.back()
                            .split(QLatin1Char('\n'))
                            .first()
                            .toUtf8()
                            .constData());
        }
    }
    Report("import 1,000 riff files", runs);
}

// ---------------------------------------------------------------------------------------------

void Online() {
    const std::string served = BigCollection(10000);
    const std::string dir = TempDir("online");
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    TRiffServerOptions options;
    options.CollectionPath = served;
    // Port 0 lets the system pick a free one, so the address has to be taken from server.Url()
    // once the server exists. It is stored as a setting, in the temporary store main has set up.
    options.Port = 0;
    TRiffServer server(options);
    RegWriteString(rrCurrentUser, "Software\\Fernwick\\Kelvoro", "RiffServer", server.Url());
    const std::string target = dir + "/target.kvr";
    std::filesystem::remove(target);
    CreateCollection(target);
    TKvrTable cursor;
    OpenRiffTable(cursor, target);

    std::vector<double> lists;
    std::vector<double> cached;
    for (int run = 0; run < 5; ++run) {
        // The cache and the last riff number are reset together before each run, so the window has
        // to fetch the whole list again and not only what is new.
        std::filesystem::remove(RiffCachePath());
        RegWriteInteger(rrCurrentUser, "Software\\Fernwick\\Kelvoro", "LastRiff", 0);
        {
            TfmUpdate window(nullptr, {}, [](const QString&) {});
            window.RiffTable = &cursor;
            QElapsedTimer clock;
            clock.start();
            // Only starts the listing. The loop after it keeps handling events until the window is
            // no longer busy, so the figure covers the complete list.
            window.GetNewRiffs();
            while (window.Busy()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            lists.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
            // Speaks up only when the list came out short or long, since the time would then be
            // for another amount of work.
            if (window.EntryCount() != 10000) std::printf("  listed %d!\n", window.EntryCount());
        }
        // The first window is gone by now and has left its cache. The list from the cache is built
        // in the constructor, so that alone is timed; closing the window comes after the clock is
        // read.
        QElapsedTimer clock;
        clock.start();
        TfmUpdate fromCache(nullptr, {}, [](const QString&) {});
        cached.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        fromCache.FormCloseQuery();
    }
    Report("download window: list 10,000 riffs (server)", lists);
    Report("download window: 10,000 riffs from the cache", cached);
}

// ---------------------------------------------------------------------------------------------

void Practice() {
    const std::string data = TempDir("practice-data");
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    const std::string historyPath = data + "/Kelvoro/practice.sqlite3";
    const std::string collection = BigCollection(10000);
    {
        // A year of practice on the collection: 100,000 passes over its riffs, once.
        TPracticeHistory history;
        history.Open(historyPath);
        // Counts what earlier runs already stored, so the loop below only adds what is missing up
        // to 100,000. After an interrupted run it goes on from there, and with a full history it
        // does nothing.
        std::int64_t filled = 0;
        for (const TDayPasses& day : history.PassesPerDay(0, 1'000'000)) filled += day.Passes;
        // A fixed seed gives the same passes on every machine, which keeps figures comparable.
        std::mt19937_64 random(17);
        const std::int64_t now = PracticeNowMs();
        const std::string identity = CollectionIdentity(collection);
        for (std::int64_t i = filled; i < 100000; ++i) {
            TPracticePass pass;
            pass.Collection = identity;
            pass.RiffId = static_cast<std::int32_t>(random() % 10000) + 1;
            // The two low bytes of the id stand in for a real hash. Id 300 gives 0x2C and 0x01;
            // ids up to 10,000 fit 16 bits, so no two riffs share one.
            pass.Hash[0] = static_cast<std::uint8_t>(pass.RiffId);
            pass.Hash[1] = static_cast<std::uint8_t>(pass.RiffId >> 8);
            pass.RiffName = "Riff number " + std::to_string(pass.RiffId - 1);
            pass.Sax = static_cast<int>(random() % 4);
            // Seven tempos from 70 to 100 percent in steps of 5.
            pass.TempoPercent = 70 + 5 * static_cast<int>(random() % 7);
            pass.Mark = random() % 3 == 0 ? pmMissed : pmGotIt;
            // Spreads the passes evenly over the last 365 days: one step is 315,360 ms, a little
            // over five minutes, and pass 0 lies a full year back. The LL suffix is needed because
            // a year in milliseconds exceeds 32 bits.
            pass.TimeMs = now - (100000 - i) * (365LL * 86400000 / 100000);
            history.Record(pass);
            // Record only queues a pass, so waiting after each 5,000 keeps the queue from growing
            // to the whole history.
            if (i % 5000 == 4999) history.Flush(std::chrono::seconds(120));
        }
        // The last batch must be written before this history closes, because the window below
        // opens its own and has to see all passes.
        history.Flush(std::chrono::seconds(120));
    }
    TfmKelvoro window(QuietEnv());
    window.OpenCollection(collection);
    std::int64_t passes = 0;
    // Counted again through the window's own history, so the printed number shows that it really
    // opened the filled one.
    for (const TDayPasses& day : window.History().PassesPerDay(0, 1'000'000)) passes += day.Passes;
    std::printf("practice history: %lld passes\n", static_cast<long long>(passes));
    TPracticeSettings settings;
    settings.Order = poWeakFirst;
    window.Practice().SetSettings(settings);
    const int count = window.EntryCount();
    std::vector<double> draws;
    for (int run = 0; run < 200; ++run) {
        QElapsedTimer clock;
        clock.start();
        window.Game().Draw(count);
        draws.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }
    Report("weak-first draw through the window, 10,000 riffs", draws);

    // A mark as the player gives it: the pass built, hashed and queued on this thread.
    std::vector<double> marks;
    for (int run = 0; run < 200; ++run) {
        // A mark needs a riff that was played and a pass that has ended. Both are arranged before
        // the clock starts, and the riff changes from run to run, so only the click itself is
        // measured.
        window.Game().PlayRiff(window.Entry(window.vtMidiRiffs.topLevelItem(run % count)).ID);
        window.Practice().PassEnded(pkResponse);
        QElapsedTimer clock;
        clock.start();
        window.btnGotItClick();
        marks.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }
    window.StopToPlay();
    Report("a mark recorded, window thread", marks);

    std::vector<double> opens;
    TQtDialogs dialogs;
    for (int run = 0; run < 10; ++run) {
        QElapsedTimer clock;
        clock.start();
        // Construction is part of the figure, as that is what the player waits for when opening
        // the window.
        TfmProgress progress(&window, window.History(), 1, CollectionIdentity(collection), dialogs);
        progress.show();
        QCoreApplication::processEvents();  // laid out and painted once
        opens.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }
    Report("progress window shown, 100,000 passes", opens);
}

}  // namespace

// Resident memory in kB, from the line "VmRSS:" of the process status; 6 is the length of that
// label, and atol skips the blanks after it. It gives 0 when the line is missing, which Memory
// also takes to mean "not measured yet".
long ResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// In a process of its own: the window on the collection, idle once the synthesizer has loaded,
// then after ten riffs, each drawn, its presets loaded, played for a while and stopped.
int Memory(const std::string& path) {
    if (!std::filesystem::exists(path)) {
        std::fprintf(stderr, "no collection at %s\n", path.c_str());
        return 1;
    }
    PreloadBuiltinSynth();  // as the application does at its start
    TfmKelvoro window(QuietEnv());
    window.OpenCollection(path);
    window.show();
    long idle = 0;
    std::vector<long> afterRiff;
    int riffs = 0;
    // Three seconds let the synthesizer finish loading before the idle figure is taken; the first
    // riff starts only after that.
    QTimer::singleShot(3000, [&] {
        idle = ResidentKb();
        window.BeginToPlay();
    });
    QTimer timer;
    timer.setInterval(1500);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        // The timer already ticks while the window is still settling; ticks before the idle figure
        // exists are ignored.
        if (idle == 0) return;
        window.StopToPlay();
        afterRiff.push_back(ResidentKb());
        // The tenth riff has been stopped and measured here, so the loop ends without starting an
        // eleventh.
        if (++riffs == 10) {
            QApplication::quit();
            return;
        }
        window.BeginToPlay();
    });
    timer.start();
    QApplication::exec();
    std::printf("resident memory: idle %.1f MB; after riffs 1..10:", idle / 1024.0);
    for (long kb : afterRiff) std::printf(" %.1f", kb / 1024.0);
    std::printf(" MB\n");
    return 0;
}

// Picks the benches by the first argument. The settings go to a temporary directory before any
// window exists, so a run neither reads nor changes the user's own.
int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "all";
    // Has to come first: the child creates its own QApplication, and a process may have only one.
    // It inherits XDG_CONFIG_HOME from the parent that started it.
    if (mode == "startup-child") return StartupChild(argv[2]);
    const std::string config = TempDir("config");
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    InitTranslations();
    QApplication app(argc, argv);
    // Not part of "all", because memory taken by other benches in the same process would be
    // counted as the window's.
    if (mode == "memory") return Memory(argc > 2 ? argv[2] : "Starter.kvr");
    // The second argument is the number of seconds to play, 20 if it is not given.
    if (mode == "latency" || mode == "all") Latency(argc > 2 ? std::atoi(argv[2]) : 20);
    if (mode == "startup" || mode == "all") Startup(argv[0]);
    if (mode == "import" || mode == "all") Import();
    if (mode == "online" || mode == "all") Online();
    if (mode == "practice" || mode == "all") Practice();
    return 0;
}
