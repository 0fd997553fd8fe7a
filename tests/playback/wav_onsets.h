#pragma once
// The built-in synthesizer's WAV files read back, and the onsets of notes that start from silence
// found in them: where the signal first reaches a threshold after 20 ms below a quarter of it.

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kelvoro::test {

// The left channel of a 16-bit stereo PCM WAV file, and its sample rate.
inline std::vector<float> ReadWavLeft(const std::string& path, int& rate) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> left;
    if (bytes.size() < 44) return left;
    rate = static_cast<std::uint8_t>(bytes[24]) | (static_cast<std::uint8_t>(bytes[25]) << 8) |
           (static_cast<std::uint8_t>(bytes[26]) << 16);
    left.reserve((bytes.size() - 44) / 4);
    for (std::size_t at = 44; at + 4 <= bytes.size(); at += 4) {
        const auto lo = static_cast<std::uint8_t>(bytes[at]);
        const auto hi = static_cast<std::uint8_t>(bytes[at + 1]);
        left.push_back(static_cast<float>(static_cast<std::int16_t>(lo | (hi << 8))) / 32768.0f);
    }
    return left;
}

// Onsets, as frames.
inline std::vector<std::int64_t> FindOnsets(const std::vector<float>& s, int rate,
                                            float threshold = 0.01f) {
    std::vector<std::int64_t> onsets;
    const std::size_t quiet = static_cast<std::size_t>(rate / 50);
    std::size_t quietSince = 0;
    bool armed = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const float level = std::fabs(s[i]);
        if (level < threshold / 4) {
            if (!armed && i - quietSince >= quiet) armed = true;
            continue;
        }
        quietSince = i + 1;
        if (armed && level >= threshold) {
            onsets.push_back(static_cast<std::int64_t>(i));
            armed = false;
        }
    }
    return onsets;
}

}  // namespace kelvoro::test
