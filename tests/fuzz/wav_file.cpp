// The WAV reader takes the files users hand to kelvoro-listen: any bytes must be refused with
// EWavFile or read into finite samples, within full scale for integer formats.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "listen/wav_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    try {
        const kelvoro::TWavAudio audio = kelvoro::DecodeWav(bytes, "fuzz.wav");
        for (float sample : audio.Samples) {
            if (!std::isfinite(sample)) std::abort();
            if (!audio.Float && std::fabs(sample) > 1.0f + 1e-6f) std::abort();
        }
    } catch (const kelvoro::EWavFile&) {
    }
    return 0;
}
