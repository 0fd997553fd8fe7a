/*
 * Encodes float samples as 16-bit PCM behind a 44-byte WAV header. TWavWriter writes the header
 * twice: on opening, for no frames, to hold the place, and on closing, with the sizes that follow
 * from the frames Write has counted.
 */
#include "playback/wav_writer.h"

#include <algorithm>
#include <cmath>

#include "base/byte_order.h"

namespace kelvoro {

std::array<std::uint8_t, kWavHeaderSize> WavHeader16(int channels, int sampleRate,
                                                     std::uint32_t dataBytes) {
    constexpr std::uint16_t kFormatPcm = 1;
    const auto blockAlign = static_cast<std::uint16_t>(channels * 2);
    std::array<std::uint8_t, kWavHeaderSize> header{'R', 'I', 'F', 'F', 0,   0,   0,   0,
                                                    'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    std::uint8_t* p = header.data();
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples. One second of
    // stereo at 44100 Hz has 176400 bytes, which gives 176436.
    PutLE32(p + 4, 36 + dataBytes);
    PutLE32(p + 16, 16);  // the fmt chunk's size
    PutLE16(p + 20, kFormatPcm);
    PutLE16(p + 22, static_cast<std::uint16_t>(channels));
    PutLE32(p + 24, static_cast<std::uint32_t>(sampleRate));
    PutLE32(p + 28, static_cast<std::uint32_t>(sampleRate) * blockAlign);
    PutLE16(p + 32, blockAlign);
    PutLE16(p + 34, 16);
    std::copy_n("data", 4, p + 36);
    PutLE32(p + 40, dataBytes);
    return header;
}

std::int16_t Pcm16(float sample) {
    // One scale for both signs, so -1 gives -32767 and 1 cannot overflow; 0.5 gives 16383.5, which
    // lround takes away from zero to 16384.
    return static_cast<std::int16_t>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f));
}

TWavWriter::TWavWriter(const std::string& path, int sampleRate)
    : file_(std::fopen(path.c_str(), "wb")), rate_(sampleRate) {
    WriteHeader();
}

TWavWriter::~TWavWriter() {
    if (file_ == nullptr) return;
    WriteHeader();
    std::fclose(file_);
}

void TWavWriter::Write(const float* left, const float* right, int frames) {
    if (file_ == nullptr) return;
    for (int i = 0; i < frames; ++i) {
        std::uint8_t pair[4];
        PutLE16(pair, static_cast<std::uint16_t>(Pcm16(left[i])));
        PutLE16(pair + 2, static_cast<std::uint16_t>(Pcm16(right[i])));
        std::fwrite(pair, sizeof pair, 1, file_);
    }
    frames_ += static_cast<std::uint32_t>(frames);
}

void TWavWriter::WriteHeader() {
    if (file_ == nullptr) return;
    const auto header = WavHeader16(2, rate_, frames_ * 4);
    std::fseek(file_, 0, SEEK_SET);
    std::fwrite(header.data(), header.size(), 1, file_);
    // Leaves the position at the end, where Write appends.
    std::fseek(file_, 0, SEEK_END);
}

}  // namespace kelvoro
