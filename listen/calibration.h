#pragma once
// The round trip from a sent click to the microphone: given the frames heard and when each click
// was sent (in ms from the first frame), finds each click's attack in the frames and gives the
// typical delay. Qt-free; the capture edge records, this measures.

#include <optional>
#include <string>
#include <vector>

namespace kelvoro {

struct TRoundTrip {
    double Ms = 0;           // median delay from sending to hearing
    double SpreadMs = 0;     // between the earliest and latest click counted
    int ClicksHeard = 0;
    int ClicksSent = 0;
};

// Clicks are looked for up to this long after they were sent.
inline constexpr double kMaxRoundTripMs = 800;

// Nothing when fewer than half the clicks were heard or their delays disagree by more than
// maxSpreadMs (echoes, other sounds): then the user is asked to try again.
std::optional<TRoundTrip> MeasureRoundTrip(const std::vector<float>& frames, int sampleRate,
                                           const std::vector<double>& sentMs,
                                           double maxSpreadMs = 25);

// Translated: why calibration failed, for the status bar.
std::string RoundTripProblem(int clicksHeard, int clicksSent);

}  // namespace kelvoro
