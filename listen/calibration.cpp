#include "listen/calibration.h"

#include <algorithm>
#include <cmath>

#include "base/i18n.h"

namespace kelvoro {
namespace {

constexpr double kBlockMs = 0.5;    // the envelope's resolution
constexpr double kFloorMs = 40;     // the quiet before a click, measured just before it
constexpr float kRiseDb = 20;       // a click stands this far above the room

}  // namespace

std::optional<TRoundTrip> MeasureRoundTrip(const std::vector<float>& frames, int sampleRate,
                                           const std::vector<double>& sentMs,
                                           double maxSpreadMs) {
    TRoundTrip result;
    result.ClicksSent = static_cast<int>(sentMs.size());
    if (sampleRate <= 0) return std::nullopt;
    // A fine energy envelope in dB: a click rises within a millisecond or two.
    const auto block = std::max<std::size_t>(1, static_cast<std::size_t>(sampleRate * kBlockMs / 1000));
    const double blockMs = 1000.0 * static_cast<double>(block) / sampleRate;
    std::vector<float> envelope(frames.size() / block);
    for (std::size_t b = 0; b < envelope.size(); ++b) {
        double sum = 0;
        for (std::size_t i = b * block; i < (b + 1) * block; ++i) sum += double(frames[i]) * frames[i];
        envelope[b] = static_cast<float>(10 * std::log10(sum / static_cast<double>(block) + 1e-12));
    }
    std::vector<double> delays;
    for (double sent : sentMs) {
        const auto from = static_cast<std::size_t>(std::max(0.0, sent) / blockMs);
        const auto to = std::min(envelope.size(), static_cast<std::size_t>((sent + kMaxRoundTripMs) / blockMs));
        const auto floorBlocks = static_cast<std::size_t>(kFloorMs / blockMs);
        // The first block that stands well above the level just before it.
        for (std::size_t b = std::max(from, floorBlocks); b < to; ++b) {
            float before = -120;
            for (std::size_t k = b - floorBlocks; k + 2 < b; ++k) before = std::max(before, envelope[k]);
            if (envelope[b] >= before + kRiseDb) {
                delays.push_back(static_cast<double>(b) * blockMs - sent);
                break;
            }
        }
    }
    result.ClicksHeard = static_cast<int>(delays.size());
    if (delays.empty() || 2 * delays.size() < sentMs.size()) return std::nullopt;
    std::sort(delays.begin(), delays.end());
    result.Ms = delays[delays.size() / 2];
    // The clicks that agree with the median; an echo or a cough does not spoil the rest.
    std::vector<double> agreeing;
    for (double d : delays) {
        if (std::abs(d - result.Ms) <= maxSpreadMs) agreeing.push_back(d);
    }
    if (2 * agreeing.size() < sentMs.size()) return std::nullopt;
    result.SpreadMs = agreeing.back() - agreeing.front();
    result.ClicksHeard = static_cast<int>(agreeing.size());
    double sum = 0;
    for (double d : agreeing) sum += d;
    result.Ms = sum / static_cast<double>(agreeing.size());
    return result;
}

std::string RoundTripProblem(int clicksHeard, int clicksSent) {
    return FormatText(_("Calibration heard %d of %d clicks clearly; turn the sound up, put the "
                        "microphone near a speaker, and try again."),
                      clicksHeard, clicksSent);
}

}  // namespace kelvoro
