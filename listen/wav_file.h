#pragma once
// WAV files in and out of the listening analysis. The reader takes what FluidSynth, sox and the
// usual recorders write: PCM of 8, 16, 24 or 32 bits, IEEE float of 32 or 64 bits, plain or
// WAVE_FORMAT_EXTENSIBLE, any number of channels (mixed down to one), 8 to 96 kHz and a bit
// beyond. Every size read from the file is checked against the bytes before it is followed.
// The writer makes 16-bit PCM mono, which every program reads. Thread-safety: plain functions.

#include <cstdint>
#include <string>
#include <vector>

#include "base/errors.h"

namespace kelvoro {

class EWavFile : public Exception {
  public:
    using Exception::Exception;
};

struct TWavAudio {
    int SampleRate = 0;
    int Channels = 0;            // as stored; Samples holds their mix
    int BitsPerSample = 0;       // as stored
    bool Float = false;          // stored as IEEE float
    std::vector<float> Samples;  // mono, nominally -1..1

    double DurationMs() const {
        return SampleRate > 0 ? 1000.0 * static_cast<double>(Samples.size()) / SampleRate : 0.0;
    }
};

// The rates the analysis accepts; outside them the pitch range cannot be covered sensibly.
inline constexpr int kMinWavRate = 8000;
inline constexpr int kMaxWavRate = 192000;

// Decodes a whole file's bytes; name only goes into the messages. Raises EWavFile.
TWavAudio DecodeWav(const std::vector<std::uint8_t>& bytes, const std::string& name);
// Reads and decodes a file. Raises EWavFile (also when the file cannot be read).
TWavAudio ReadWavFile(const std::string& path);

// 16-bit PCM mono; samples beyond -1..1 are clipped. Encoding alone, for tests and the writer.
std::vector<std::uint8_t> EncodeWav16(const float* samples, std::size_t count, int sampleRate);
// Writes beside the target and renames over it, so a failed write leaves no half file.
// Raises EWavFile with the system's reason.
void WriteWavFile(const std::string& path, const float* samples, std::size_t count,
                  int sampleRate);

}  // namespace kelvoro
