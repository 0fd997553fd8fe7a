/*
 * Captures the microphone on one thread, analyses it on a second and reports to the window thread,
 * with one TShared per opening holding all that the three exchange. Sound flows from
 * TCaptureSide::Read through the frame ring to RunAnalysis, whose events come back through Drain
 * to the callbacks. Commands go the other way: StartPass, EndPass and the calibration methods
 * leave them under a mutex and bump a signal to wake the analysis. Moments on the steady clock
 * become frame indexes through a clock estimate that Read keeps up to date, so passes and clicks
 * are placed by frame. Open must succeed before passes or calibration have any effect, and Close
 * ends the capture before the analysis.
 */
#include "listen/listener.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QCoreApplication>
#include <QMediaDevices>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/i18n.h"
#include "base/mutex.h"
#include "base/spsc_ring.h"
#include "listen/wav_file.h"

namespace kelvoro {
namespace {

// Asked for first; an input that does not support it gets its own preferred format instead, so the
// rest of the code reads Rate rather than this.
constexpr int kPreferredRate = 48000;
// Two seconds of frames between the capture and the analysis: the analysis thread can be held up
// that long (a busy machine) before a buffer is lost.
constexpr std::size_t kFrameRingSeconds = 2;
// Level events alone come about 20 times a second, so 1024 places last some 50 seconds of a busy
// window thread, less what the verdicts take.
constexpr std::size_t kEventRing = 1024;
// The audio system's buffer for the input.
constexpr qint64 kBufferUs = 40000;
constexpr double kLevelEveryMs = 50;
// The span of buffers whose earliest arrival places the capture on the steady clock.
constexpr std::int64_t kClockWindowNs = 1000000000;
// How often the list of inputs is looked at for the one in use.
constexpr int kInputWatchMs = 500;
// After the pass's last tick the player's last note is still on its way.
constexpr double kPassTailMs = 100;

using Nanoseconds = std::chrono::nanoseconds;

std::int64_t SinceEpochNs(TListenClock::time_point t) {
    return std::chrono::duration_cast<Nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::vector<TAudioInput> AudioInputs() {
    std::vector<TAudioInput> inputs;
    const QAudioDevice preferred = QMediaDevices::defaultAudioInput();
    for (const QAudioDevice& device : QMediaDevices::audioInputs()) {
        TAudioInput input{device.id().toStdString(), device.description().toStdString()};
        // The default input goes to the front and the others keep the system's order; if the
        // default matches none of the listed devices, the list is simply in that order.
        if (device == preferred)
            inputs.insert(inputs.begin(), input);
        else
            inputs.push_back(input);
    }
    return inputs;
}

// What crosses from the analysis thread to the window thread.
struct TListenEvent {
    // Kind tells which fields count: Verdict for leVerdict, LevelDb for leLevel. Pass is filled in
    // for leVerdict and lePassEnd, so that the window thread can tell events of a replaced pass
    // from those of the present one.
    enum TKind { leVerdict, leLevel, lePassEnd, leCalibrated, leStopped } Kind = leLevel;
    TNoteVerdict Verdict;
    float LevelDb = -120;
    std::uint32_t Pass = 0;
};

// The state of one opening, made in Open and given up in Close. Each group below has one
// direction, and the rings rely on it: one thread pushes, one other thread pops. Rate and Frames
// are set before the threads start and not changed while they run, so they need no lock.
struct TListener::TShared {
    // Capture thread -> analysis thread.
    std::unique_ptr<TSpscRing<float>> Frames;
    // Counts the frames that found no room in the ring as well, since it measures elapsed capture
    // time and not what the analysis received.
    std::atomic<std::uint64_t> Captured{0};
    std::atomic<std::uint64_t> Dropped{0};
    std::atomic<std::int64_t> ClockOffsetNs{0};  // steady time of frame 0, as the buffers show
    std::atomic<bool> ClockKnown{false};
    std::atomic<std::uint32_t> Signal{0};  // bumped for new frames, commands and the end
    std::atomic<bool> Quit{false};
    std::atomic<bool> DeviceFailed{false};
    int Rate = kPreferredRate;

    // Window thread -> analysis thread, under the mutex (neither is an audio thread).
    TMutex Commands;
    // A slot for one command: the analysis thread takes it and empties it, and a second StartPass
    // before that replaces the first.
    std::optional<TPassNotes> StartNotes GUARDED_BY(Commands);
    TStrictness StartStrictness GUARDED_BY(Commands) = stEasy;
    std::uint64_t StartFrame GUARDED_BY(Commands) = 0;  // the pass's first sound
    std::optional<std::uint64_t> EndFrame GUARDED_BY(Commands);
    std::uint32_t PassNumber GUARDED_BY(Commands) = 0;
    std::optional<std::uint64_t> RecordFrom GUARDED_BY(Commands);  // calibration recording
    std::optional<std::uint64_t> RecordTo GUARDED_BY(Commands);
    std::vector<double> ClickMs GUARDED_BY(Commands);

    // Analysis thread -> window thread: the events, and what is too big for them.
    TSpscRing<TListenEvent> Events{kEventRing};
    std::atomic<bool> WakePending{false};
    // Set in Open before the analysis thread exists and cleared in Close after that thread is
    // joined, so Post can read it without a lock.
    std::function<void()> Wake;
    TMutex Results;
    // Filled before lePassEnd is posted, so that the window thread finds the result in place when
    // it reads the event.
    std::unique_ptr<TAnswerAnalysis> FinishedPass GUARDED_BY(Results);
    std::vector<float> FinishedAnswer GUARDED_BY(Results);
    std::optional<TRoundTrip> RoundTrip GUARDED_BY(Results);
    int ClicksHeard GUARDED_BY(Results) = 0;
    int ClicksSent GUARDED_BY(Results) = 0;

    // Members are destroyed in reverse order, so CaptureSide goes before the thread object it
    // belongs to. The thread must have been stopped by then: a QThread may not be destroyed while
    // it runs.
    std::unique_ptr<QThread> CaptureThread;
    std::unique_ptr<QObject> CaptureSide;  // lives on the capture thread
    std::thread Analysis;

    // The pass the window thread last began (it alone changes it, so this is only a read).
    std::uint32_t CurrentPass() EXCLUDES(Commands) {
        TMutexLock lock(Commands);
        return PassNumber;
    }

    // Turns a moment into a capture index. With frame 0 at 9 s and a rate of 48000, the moment
    // 10.5 s gives frame 72000; moments before frame 0 give 0, as the index is unsigned. The
    // answer may shift a little from call to call as the clock estimate moves.
    std::uint64_t FrameAt(TListenClock::time_point t) const {
        const double seconds =
            static_cast<double>(SinceEpochNs(t) - ClockOffsetNs.load(std::memory_order_acquire)) /
            1e9;
        return seconds <= 0 ? 0 : static_cast<std::uint64_t>(seconds * Rate);
    }

    // The value itself changes, and the analysis waits on the value it last saw, so a bump that
    // comes just before the wait is not lost.
    void Bump() {
        Signal.fetch_add(1, std::memory_order_release);
        Signal.notify_one();
    }

    // The event goes into the ring before the flag is tested. While a wake is pending, further
    // events ask for no other, so a burst of verdicts and levels costs one queued call to Drain.
    void Post(const TListenEvent& event) {
        Events.Push(event);
        if (!WakePending.exchange(true, std::memory_order_acq_rel) && Wake) Wake();
    }

    void RunAnalysis();
};

namespace {

// Converts what the audio system delivers to mono floats, a bounded chunk at a time, into the
// ring. Runs on the capture thread: fixed buffers only.
class TCaptureSide : public QObject {
  public:
    TCaptureSide(TListener::TShared& shared, QAudioDevice device, QAudioFormat format)
        : shared_(shared), device_(std::move(device)), format_(format) {}

    // Has to run on the capture thread, so that the audio source is created there and its
    // notifications are handled there. Open waits for this call and then looks at DeviceFailed to
    // learn how it went.
    void Start() {
        source_ = std::make_unique<QAudioSource>(device_, format_);
        // Set before start, when the size is still taken into account. For mono floats at 48000
        // Hz, 40 ms are 1920 frames or 7680 bytes.
        source_->setBufferSize(format_.bytesForDuration(kBufferUs));
        io_ = source_->start();
        if (io_ == nullptr || source_->error() != QAudio::NoError) {
            shared_.DeviceFailed.store(true, std::memory_order_release);
            shared_.Bump();
            return;
        }
        QObject::connect(io_, &QIODevice::readyRead, this, [this] { Read(); });
        QObject::connect(
            source_.get(), &QAudioSource::stateChanged, this, [this](QAudio::State state) {
                // An ordinary Stop also leads to the stopped state, but without an error; only a
                // stop with an error counts as a failed device.
                if (state == QAudio::StoppedState && source_->error() != QAudio::NoError) {
                    shared_.DeviceFailed.store(true, std::memory_order_release);
                    shared_.Bump();
                }
            });
    }

    // Also on the capture thread, like Start. The device behind io_ belongs to the source and goes
    // with it, so the pointer is cleared, which also ends the loop in Read. Calling it after a
    // failed start does no harm, as both steps allow for a missing source.
    void Stop() {
        if (source_) source_->stop();
        source_.reset();
        io_ = nullptr;
    }

  private:
    void Read() {
        const int frameBytes = format_.bytesPerFrame();
        const int channels = format_.channelCount();
        while (io_ != nullptr) {
            // Asks for whole frames only, or the channels would slip at the next read: with 6-byte
            // frames, 32768 bytes hold 5461 frames, so 32766 bytes are requested. mono_ has as
            // many places as bytes_ has bytes, so even one-byte frames fit.
            const qint64 got = io_->read(
                bytes_.data(),
                static_cast<qint64>(bytes_.size() / static_cast<std::size_t>(frameBytes)) *
                    frameBytes);
            if (got <= 0) break;
            const std::size_t frames = static_cast<std::size_t>(got / frameBytes);
            for (std::size_t f = 0; f < frames; ++f) {
                const char* frame = bytes_.data() + f * static_cast<std::size_t>(frameBytes);
                float sum = 0;
                for (int c = 0; c < channels; ++c)
                    sum += format_.normalizedSampleValue(frame + c * format_.bytesPerSample());
                // The channels are averaged, not just added, so that the result stays in the range
                // of a single channel.
                mono_[f] = sum / static_cast<float>(channels);
            }
            const std::size_t pushed = shared_.Frames->Push(mono_.data(), frames);
            // Frames that find no room are lost, but time goes on: the count keeps the clock.
            if (pushed < frames)
                shared_.Dropped.fetch_add(frames - pushed, std::memory_order_relaxed);
            const std::uint64_t total =
                shared_.Captured.fetch_add(frames, std::memory_order_acq_rel) + frames;
            const std::int64_t now = SinceEpochNs(TListenClock::now());
            // If 48000 frames at 48000 Hz have arrived by 10 s, frame 0 lies at 9 s. A buffer
            // delivered 5 ms late gives 9.005 s, so lateness only ever raises the figure and the
            // smallest one is the closest.
            const std::int64_t offset =
                now - static_cast<std::int64_t>(static_cast<double>(total) * 1e9 / shared_.Rate);
            // Where frame 0 lies on the steady clock: the buffer that arrived soonest after its
            // frames shows it best. Over the last second only, so that the estimate follows the
            // sound card's drift and jumps with frames the audio system lost before us.
            offsets_[nextOffset_ % offsets_.size()] = {now, offset};
            ++nextOffset_;
            std::int64_t best = offset;
            // Before the array has filled once, only the entries written so far are looked at. The
            // one just stored always qualifies, so best is never left without a value.
            for (std::size_t k = 0; k < std::min(nextOffset_, offsets_.size()); ++k) {
                if (now - offsets_[k].first <= kClockWindowNs)
                    best = std::min(best, offsets_[k].second);
            }
            shared_.ClockOffsetNs.store(best, std::memory_order_release);
            shared_.ClockKnown.store(true, std::memory_order_release);
            // Comes last, so that the woken analysis thread finds the frames and the clock already
            // updated.
            shared_.Bump();
        }
    }

    TListener::TShared& shared_;
    QAudioDevice device_;
    QAudioFormat format_;
    std::unique_ptr<QAudioSource> source_;
    QIODevice* io_ = nullptr;
    std::array<std::pair<std::int64_t, std::int64_t>, 256> offsets_{};  // (arrival, offset) ns
    std::size_t nextOffset_ = 0;
    std::array<char, 32768> bytes_{};
    std::array<float, 32768> mono_{};
};

}  // namespace

// Each turn takes waiting commands, pops one chunk, then measures the level, feeds the pass and
// adds to the calibration recording. All of these place the chunk by position, so it moves on only
// at the end of the turn. The loop ends on Quit or once a failed device has nothing left in the
// ring.
void TListener::TShared::RunAnalysis() {
    std::vector<float> chunk(4096);
    std::uint64_t position = 0;  // the capture index of the next frame popped
    std::unique_ptr<TAnswerAnalysis> analysis;
    std::vector<float> answer;
    std::uint32_t pass = 0;
    std::uint64_t skipUntil = 0;
    // Frame indexes; kNever until a command sets them (optional<> here upsets GCC 12's -O2 flow
    // analysis).
    constexpr std::uint64_t kNever = ~std::uint64_t{0};
    std::uint64_t endFrame = kNever;
    std::vector<float> recording;
    std::uint64_t recordFrom = 0;
    std::uint64_t recordTo = kNever;
    bool recordingOn = false;
    double levelEnergy = 0;
    std::size_t levelFrames = 0;
    // At 48000 Hz this is 2400 frames. The sum and the count live outside the loop, because a
    // block usually straddles two chunks.
    const auto levelBlock = static_cast<std::size_t>(Rate * kLevelEveryMs / 1000);
    std::uint32_t seen = Signal.load(std::memory_order_acquire);

    while (!Quit.load(std::memory_order_acquire)) {
        std::optional<TPassNotes> startNotes;
        TAnswerOptions options;
        std::uint64_t from = 0;
        {
            TMutexLock lock(Commands);
            if (StartNotes) {
                // A new pass: frames from its first sound on; a little earlier, for an early
                // first note.
                startNotes = std::move(StartNotes);
                StartNotes.reset();
                options.Strictness = StartStrictness;
                const std::uint64_t lead = static_cast<std::uint64_t>(0.4 * Rate);
                from = StartFrame > lead ? StartFrame - lead : 0;
                // Tells the analysis how far into its own input the first sound comes. With
                // StartFrame 96000 at 48000 Hz the lead is 19200 frames, so feeding starts at
                // 76800 and this is 400 ms. If position has already reached 86400, only 200 ms of
                // lead are left.
                options.FirstSoundMs = 1000.0 *
                                       (static_cast<double>(StartFrame) -
                                        static_cast<double>(std::max(from, position))) /
                                       Rate;
                pass = PassNumber;
                // Forgets the end of the previous pass. EndFrame is read after this, so a start
                // and an end that arrive in the same turn both take effect.
                endFrame = kNever;
            }
            if (EndFrame) {
                endFrame = *EndFrame;
                EndFrame.reset();
            }
            if (RecordFrom) {
                recordFrom = *RecordFrom;
                RecordFrom.reset();
                recording.clear();
                recordingOn = true;
                recordTo = kNever;
            }
            if (RecordTo) {
                recordTo = *RecordTo;
                RecordTo.reset();
            }
        }
        if (startNotes) {
            // Made outside the lock: setting up the analysis takes a while, and the window
            // thread takes that lock to start and end passes.
            analysis = std::make_unique<TAnswerAnalysis>(Rate, std::move(*startNotes), options);
            answer.clear();
            analysis->OnVerdict = [this, &pass](TAnswerAnalysis&, const TNoteVerdict& verdict) {
                TListenEvent event;
                event.Kind = TListenEvent::leVerdict;
                event.Verdict = verdict;
                event.Pass = pass;
                Post(event);
            };
            // Frames before the lead are not the answer.
            skipUntil = std::max(from, position);
        }

        const std::size_t got = Frames->Pop(chunk.data(), chunk.size());
        if (got == 0) {
            // Tested only when the ring is empty, so frames captured before the failure are still
            // analysed. The event's task is to wake the window thread, where Drain sees
            // DeviceFailed.
            if (DeviceFailed.load(std::memory_order_acquire)) {
                TListenEvent event;
                event.Kind = TListenEvent::leStopped;
                Post(event);
                break;
            }
            // Returns at once if the signal has moved since seen was read, which covers frames or
            // commands that came after they were looked for above. A stale seen costs one extra
            // turn of the loop, not a missed wake.
            Signal.wait(seen, std::memory_order_acquire);
            seen = Signal.load(std::memory_order_acquire);
            continue;
        }
        for (std::size_t i = 0; i < got; ++i) {
            levelEnergy += double(chunk[i]) * chunk[i];
            if (++levelFrames == levelBlock) {
                TListenEvent event;
                event.Kind = TListenEvent::leLevel;
                // The mean square in decibels: a steady full-scale value of 1 gives 0 dB. The
                // small addend keeps the logarithm finite, so digital silence gives -120.
                event.LevelDb = static_cast<float>(
                    10 * std::log10(levelEnergy / static_cast<double>(levelBlock) + 1e-12));
                Post(event);
                levelEnergy = 0;
                levelFrames = 0;
            }
        }
        if (analysis && !analysis->Finished()) {
            const std::uint64_t first = std::max(position, skipUntil);
            if (first < position + got) {
                const std::size_t skip = static_cast<std::size_t>(first - position);
                // Cuts the chunk to the pass. With position 100000, 4096 frames and skipUntil
                // 102000, skip is 2000 and take 2096; an endFrame of 103000 lowers take to 1000.
                std::size_t take = got - skip;
                if (first + take > endFrame)
                    take = endFrame > first ? static_cast<std::size_t>(endFrame - first) : 0;
                analysis->Feed(chunk.data() + skip, take);
                answer.insert(answer.end(), chunk.begin() + static_cast<std::ptrdiff_t>(skip),
                              chunk.begin() + static_cast<std::ptrdiff_t>(skip + take));
            }
            // Outside the test above, so a pass whose end falls before any usable frame still
            // finishes. The end is reached by captured frames, not by the clock: without further
            // frames the pass stays open.
            if (endFrame != kNever && position + got >= endFrame) {
                analysis->Finish();
                {
                    TMutexLock lock(Results);
                    // Leaves analysis null, so later chunks are fed to nothing until the next pass
                    // starts.
                    FinishedPass = std::move(analysis);
                    FinishedAnswer = std::move(answer);
                }
                // A moved-from vector has no promised content; this makes it empty again.
                answer = {};
                TListenEvent event;
                event.Kind = TListenEvent::lePassEnd;
                event.Pass = pass;
                Post(event);
            }
        }
        if (recordingOn) {
            for (std::size_t i = 0; i < got; ++i) {
                if (position + i >= recordFrom) recording.push_back(chunk[i]);
            }
            if (recordTo != kNever && position + got >= recordTo) {
                std::vector<double> clicks;
                {
                    TMutexLock lock(Commands);
                    clicks = ClickMs;
                }
                // Worked out with neither lock held, from a copy of the click times, so the window
                // thread can go on giving commands meanwhile.
                const std::optional<TRoundTrip> roundTrip =
                    MeasureRoundTrip(recording, Rate, clicks);
                {
                    TMutexLock lock(Results);
                    RoundTrip = roundTrip;
                    ClicksSent = static_cast<int>(clicks.size());
                    ClicksHeard = roundTrip ? roundTrip->ClicksHeard : 0;
                }
                recordingOn = false;
                recording = {};
                TListenEvent event;
                event.Kind = TListenEvent::leCalibrated;
                Post(event);
            }
        }
        position += got;
    }
}

TListener::TListener()
    : windowSide_(std::make_unique<QObject>()),
      devices_(std::make_unique<QMediaDevices>()),
      watch_(std::make_unique<QTimer>()) {
    // An input that goes away mid-pass stops the listening with a word; the game goes on. The
    // audio system may quietly move the stream to another input, so the list is watched, on its
    // change notice and twice a second.
    auto checkInput = [this] {
        // The change notice also comes while nothing is open.
        if (!shared_) return;
        for (const QAudioDevice& device : QMediaDevices::audioInputs()) {
            if (device.id().toStdString() == inputId_) return;
        }
        Stop(FormatText(_("The microphone \"%s\" went away; listening is off."),
                        inputName_.c_str()));
    };
    QObject::connect(devices_.get(), &QMediaDevices::audioInputsChanged, windowSide_.get(),
                     checkInput);
    QObject::connect(watch_.get(), &QTimer::timeout, windowSide_.get(), checkInput);
}

TListener::~TListener() {
    Close();
}

bool TListener::IsOpen() const {
    return shared_ != nullptr;
}

std::uint64_t TListener::CapturedFrames() const {
    return shared_ ? shared_->Captured.load(std::memory_order_relaxed) : 0;
}

std::uint64_t TListener::DroppedFrames() const {
    return shared_ ? shared_->Dropped.load(std::memory_order_relaxed) : 0;
}

// Whatever was open is closed first, even if the new input then fails. shared_ is set only once
// the device has started, so after a false return the listener is closed.
bool TListener::Open(const std::string& input, std::string& problem) {
    Close();
    std::optional<QAudioDevice> chosen;
    for (const QAudioDevice& device : QMediaDevices::audioInputs()) {
        if (device.description().toStdString() == input || device.id().toStdString() == input) {
            chosen = device;
            break;
        }
    }
    if (!chosen) {
        problem =
            FormatText(_("The microphone \"%s\" is not there; listening is off."), input.c_str());
        return false;
    }
    QAudioFormat format;
    format.setSampleRate(kPreferredRate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Float);
    if (!chosen->isFormatSupported(format)) format = chosen->preferredFormat();
    // Read divides by the bytes per frame, so a format without a usable frame size has to be
    // refused here.
    if (format.sampleRate() < kMinWavRate || format.bytesPerFrame() <= 0) {
        problem = FormatText(_("The microphone \"%s\" cannot be opened; listening is off."),
                             input.c_str());
        return false;
    }

    auto shared = std::make_shared<TShared>();
    shared->Rate = format.sampleRate();
    shared->Frames = std::make_unique<TSpscRing<float>>(static_cast<std::size_t>(shared->Rate) *
                                                        kFrameRingSeconds);
    QObject* windowSide = windowSide_.get();
    TShared* raw = shared.get();
    shared->Wake = [windowSide, this] {
        QMetaObject::invokeMethod(
            windowSide, [this] { Drain(); }, Qt::QueuedConnection);
    };
    shared->CaptureThread = std::make_unique<QThread>();
    auto capture = std::make_unique<TCaptureSide>(*raw, *chosen, format);
    capture->moveToThread(shared->CaptureThread.get());
    TCaptureSide* captureRaw = capture.get();
    shared->CaptureSide = std::move(capture);
    shared->CaptureThread->start();
    // Blocks until Start has run on the capture thread, so the device's success or failure is
    // known on the next line.
    QMetaObject::invokeMethod(
        captureRaw, [captureRaw] { captureRaw->Start(); }, Qt::BlockingQueuedConnection);
    if (shared->DeviceFailed.load()) {
        QMetaObject::invokeMethod(
            captureRaw, [captureRaw] { captureRaw->Stop(); }, Qt::BlockingQueuedConnection);
        // The thread must be finished before the local shared goes out of scope and destroys it.
        shared->CaptureThread->quit();
        shared->CaptureThread->wait();
        problem = FormatText(_("The microphone \"%s\" cannot be opened; listening is off."),
                             input.c_str());
        return false;
    }
    // Events may be posted before shared_ is set below, but the wake is queued to this same thread
    // and cannot run until Open has returned.
    shared->Analysis = std::thread([raw] { raw->RunAnalysis(); });
    shared_ = std::move(shared);
    inputName_ = chosen->description().toStdString();
    inputId_ = chosen->id().toStdString();
    sampleRate_ = format.sampleRate();

    watch_->start(kInputWatchMs);
    return true;
}

// The order matters. The source is stopped on its own thread, then that thread ends, and only then
// is the analysis told to quit and joined, so nothing pushes or bumps any more. CaptureSide can be
// deleted from here because its thread has finished. Wakes still queued find shared_ empty and do
// nothing.
void TListener::Close() {
    if (!shared_) return;
    std::shared_ptr<TShared> shared = std::move(shared_);
    auto* capture = static_cast<TCaptureSide*>(shared->CaptureSide.get());
    QMetaObject::invokeMethod(
        capture, [capture] { capture->Stop(); }, Qt::BlockingQueuedConnection);
    shared->CaptureThread->quit();
    shared->CaptureThread->wait();
    shared->Quit.store(true, std::memory_order_release);
    shared->Bump();
    if (shared->Analysis.joinable()) shared->Analysis.join();
    shared->CaptureSide.reset();
    shared->Wake = nullptr;
    watch_->stop();
    inPass_ = false;
    calibrating_ = false;
}

// Closes before notifying, so the handler sees the listener closed and may open another input from
// inside the call.
void TListener::Stop(const std::string& message) {
    Close();
    if (OnStopped) OnStopped(*this, message);
}

// The first sound reaches the capture after both latencies: with 30 ms of output and 50 ms of
// input it is looked for 80 ms after firstTick. A pass already running is replaced.
void TListener::StartPass(TPassNotes notes, TListenClock::time_point firstTick,
                          double outputLatencyMs) {
    if (!shared_) return;
    const auto firstSound =
        firstTick +
        std::chrono::duration_cast<TListenClock::duration>(
            std::chrono::duration<double, std::milli>(outputLatencyMs + inputLatencyMs_));
    {
        TMutexLock lock(shared_->Commands);
        shared_->StartNotes = std::move(notes);
        shared_->StartStrictness = strictness_;
        shared_->StartFrame = shared_->FrameAt(firstSound);
        shared_->EndFrame.reset();
        // From here on, events still queued for the previous pass no longer match CurrentPass and
        // Drain drops their callbacks.
        ++shared_->PassNumber;
    }
    // Kept for EndPass, so that a latency changed during the pass does not move its end against
    // its start.
    passLatencyMs_ = outputLatencyMs + inputLatencyMs_;
    inPass_ = true;
    shared_->Bump();
}

// Gives only the frame at which to stop; InPass stays true until Drain handles the pass's end.
// With a latency of 80 ms the end lies 180 ms after lastTick.
void TListener::EndPass(TListenClock::time_point lastTick) {
    if (!shared_ || !inPass_) return;
    const auto heardUntil =
        lastTick + std::chrono::duration_cast<TListenClock::duration>(
                       std::chrono::duration<double, std::milli>(passLatencyMs_ + kPassTailMs));
    {
        TMutexLock lock(shared_->Commands);
        shared_->EndFrame = shared_->FrameAt(heardUntil);
    }
    shared_->Bump();
}

// With the defaults the clicks are due at 300, 700 and so on up to 2300 ms, and the recording is
// closed one interval plus kMaxRoundTripMs after the last, so that its echo is still caught.
// Nothing blocks: it all runs from timers on the window thread. A call while calibrating is
// ignored.
void TListener::Calibrate(std::function<void()> sendClick, double outputLatencyMs, int clicks,
                          int intervalMs) {
    if (!shared_ || calibrating_) return;
    calibrating_ = true;
    calibrationOutputMs_ = outputLatencyMs;
    clicksSent_.clear();
    const auto start = TListenClock::now();
    {
        TMutexLock lock(shared_->Commands);
        shared_->RecordFrom = shared_->FrameAt(start);
        shared_->ClickMs.clear();
    }
    calibrationStart_ = start;
    shared_->Bump();
    QObject* windowSide = windowSide_.get();
    for (int k = 0; k < clicks; ++k) {
        QTimer::singleShot(300 + k * intervalMs, windowSide, [this, sendClick] {
            // The real time of sending, since a timer may fire late; the planned time would add
            // that delay to the measured round trip.
            clicksSent_.push_back(TListenClock::now());
            if (sendClick) sendClick();
        });
    }
    QTimer::singleShot(300 + clicks * intervalMs + static_cast<int>(kMaxRoundTripMs), windowSide,
                       [this] { FinishCalibration(); });
}

// Turns the sending times into milliseconds from the start of the recording: a start at frame
// 48000 and a click at frame 62400 give 300 ms at 48000 Hz. The clicks and RecordTo are set under
// one lock, so the analysis cannot see the end of the recording without its clicks.
void TListener::FinishCalibration() {
    if (!shared_) return;
    const std::uint64_t from = shared_->FrameAt(calibrationStart_);
    TMutexLock lock(shared_->Commands);
    shared_->ClickMs.clear();
    for (const auto& sent : clicksSent_) {
        shared_->ClickMs.push_back(
            1000.0 * (static_cast<double>(shared_->FrameAt(sent)) - static_cast<double>(from)) /
            shared_->Rate);
    }
    shared_->RecordTo = shared_->FrameAt(TListenClock::now());
    shared_->Bump();
}

// Runs on the window thread for each wake and empties the ring. The local copy of shared_ keeps
// the state alive even if a callback closes the listener.
void TListener::Drain() {
    if (!shared_) return;
    std::shared_ptr<TShared> shared = shared_;
    // Cleared before the events are read, by a read-modify-write like Post's, so that one of the
    // two comes first: either Post sees it cleared and wakes us, or the reads below see its event
    // (a plain store could pass those reads, and an event would wait for the next wake).
    shared->WakePending.exchange(false, std::memory_order_acq_rel);
    if (shared->DeviceFailed.load(std::memory_order_acquire)) {
        Stop(FormatText(_("The microphone \"%s\" stopped working; listening is off."),
                        inputName_.c_str()));
        return;
    }
    TListenEvent event;
    // A callback may close or reopen the listener; the comparison then ends the loop, so events of
    // the old opening are not reported as the new one's.
    while (shared_ == shared && shared->Events.Pop(event)) {
        switch (event.Kind) {
            case TListenEvent::leLevel:
                if (OnLevel) OnLevel(*this, event.LevelDb);
                break;
            case TListenEvent::leVerdict:
                if (event.Pass == shared->CurrentPass() && OnVerdict)
                    OnVerdict(*this, event.Verdict);
                break;
            case TListenEvent::lePassEnd: {
                {
                    TMutexLock lock(shared->Results);
                    lastPass_ = std::move(shared->FinishedPass);
                    lastAnswer_ = std::move(shared->FinishedAnswer);
                }
                if (event.Pass != shared->CurrentPass() || !lastPass_) break;
                inPass_ = false;
                if (OnPassEnd) OnPassEnd(*this, lastPass_->Summary());
                break;
            }
            case TListenEvent::leStopped:
                break;  // DeviceFailed was seen above
            case TListenEvent::leCalibrated: {
                std::optional<TRoundTrip> roundTrip;
                int heard = 0;
                int sent = 0;
                {
                    // Copied out under the lock and reported after it is released, so the callback
                    // does not run with Results held.
                    TMutexLock lock(shared->Results);
                    roundTrip = shared->RoundTrip;
                    heard = shared->ClicksHeard;
                    sent = shared->ClicksSent;
                }
                calibrating_ = false;
                if (roundTrip)
                    inputLatencyMs_ = std::max(0.0, roundTrip->Ms - calibrationOutputMs_);
                if (OnCalibrated)
                    OnCalibrated(*this, roundTrip,
                                 roundTrip ? std::string() : RoundTripProblem(heard, sent));
                break;
            }
        }
    }
}

// An exception while writing becomes the problem text, so callers have just the return value to
// check.
bool TListener::SaveLastAnswer(const std::string& path, std::string& problem) const {
    if (lastAnswer_.empty()) {
        problem = _("There is no answer to save yet.");
        return false;
    }
    try {
        WriteWavFile(path, lastAnswer_.data(), lastAnswer_.size(), sampleRate_);
        return true;
    } catch (const Exception& e) {
        problem = e.what();
        return false;
    }
}

}  // namespace kelvoro
