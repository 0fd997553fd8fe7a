#pragma once
// WAV files out, the program's one writer of them: 16-bit PCM, channels interleaved. The built-in
// synthesizer streams its rendering into a file whose sizes are written when it is closed; the
// listening code encodes whole buffers with the same header and samples. TWavWriter belongs to the
// thread that renders; the functions are plain.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kelvoro {

inline constexpr std::size_t kWavHeaderSize = 44;

// The RIFF header of a 16-bit PCM file holding dataBytes of samples.
std::array<std::uint8_t, kWavHeaderSize> WavHeader16(int channels, int sampleRate,
                                                     std::uint32_t dataBytes);
// One sample as 16-bit PCM: clipped to -1..1, rounded to the nearest step.
std::int16_t Pcm16(float sample);

// A 16-bit stereo file written as it renders. A file that cannot be opened takes nothing.
class TWavWriter {
  public:
    TWavWriter(const std::string& path, int sampleRate);
    ~TWavWriter();
    TWavWriter(const TWavWriter&) = delete;
    TWavWriter& operator=(const TWavWriter&) = delete;

    void Write(const float* left, const float* right, int frames);

  private:
    void WriteHeader();

    std::FILE* file_;
    int rate_;
    std::uint32_t frames_ = 0;
};

}  // namespace kelvoro
