#pragma once
// Where a moment of the services' clock falls in a stream of audio frames. A sink that renders on
// its own deadlines (a WAV file, a null sink, a test's manual rendering) knows it exactly: frame 0
// at a given time, then the sample rate. A sound card calls us when it wants the next period, a
// little early or late each time; a delay-locked loop (after Fons Adriaensen, "Using a DLL to
// filter time", 2005) follows its own clock through those jittery calls, so that the frame of a
// moment wobbles by microseconds where the calls wobble by milliseconds. Thread-safety: none; used
// by the audio thread only.

#include <cmath>
#include <cstdint>

namespace kelvoro {

class TSampleClock {
  public:
    // Exact: frame 0 plays at frame0Ns, then rate frames a second.
    void StartExact(int rate, std::int64_t frame0Ns) {
        rate_ = rate;
        exact_ = true;
        base_ = frame0Ns;
        t0_ = 0;
        frame0_ = 0;
        nsPerFrame_ = 1e9 / rate;
    }

    // Filtered: the period of `frames` frames that starts at `frame` is being asked for at nowNs.
    void Period(std::int64_t nowNs, std::int64_t frame, int frames) {
        if (exact_ || frames <= 0) return;
        const double periodNs = 1e9 * frames / rate_;
        if (!started_) {
            Restart(nowNs, frame);
            return;
        }
        const double now = static_cast<double>(nowNs - base_);
        // Where this call should have come, from the frames since the last one.
        const double expected = t0_ + static_cast<double>(frame - frame0_) * nsPerFrame_;
        const double error = now - expected;
        if (std::fabs(error) > 4 * periodNs) {
            // An underrun or a stall of the card: the old estimate is no use any more.
            Restart(nowNs, frame);
            return;
        }
        const double omega = 2 * kPi * kBandwidthHz * periodNs * 1e-9;
        const double b = std::sqrt(2.0) * omega;
        const double c = omega * omega;
        t0_ = expected + b * error;
        nsPerFrame_ += c * error / frames;
        frame0_ = frame;
    }

    // The frame that plays at ns (before the sink's own latency), rounded down.
    std::int64_t FrameAt(std::int64_t ns) const {
        return frame0_ + static_cast<std::int64_t>(
                             std::floor((static_cast<double>(ns - base_) - t0_) / nsPerFrame_));
    }
    // When the frame plays.
    std::int64_t TimeOfFrame(std::int64_t frame) const {
        return base_ + static_cast<std::int64_t>(
                           std::llround(t0_ + static_cast<double>(frame - frame0_) * nsPerFrame_));
    }

    void SetRate(int rate) {
        rate_ = rate;
        nsPerFrame_ = 1e9 / rate;
    }

  private:
    static constexpr double kPi = 3.14159265358979323846;
    // Slow enough to ignore the wobble of single calls, quick enough to settle in a few seconds.
    static constexpr double kBandwidthHz = 0.5;

    void Restart(std::int64_t nowNs, std::int64_t frame) {
        base_ = nowNs;
        t0_ = 0;
        frame0_ = frame;
        nsPerFrame_ = 1e9 / rate_;
        started_ = true;
    }

    int rate_ = 44100;
    bool exact_ = false;
    bool started_ = false;
    std::int64_t base_ = 0;  // times are kept as doubles relative to this
    double t0_ = 0;          // when frame0_ plays, relative to base_
    std::int64_t frame0_ = 0;
    double nsPerFrame_ = 1e9 / 44100;
};

}  // namespace kelvoro
