/*
 * Converts between WAV bytes and mono float samples. Reading goes from ReadWavFile to DecodeWav,
 * which walks the chunks, checks the format and only then turns each frame into the average of its
 * channels through SampleAt. SampleAt does no checks of its own: it relies on IsSupported having
 * passed the format and on DecodeWav having matched the frame size to the channels. Writing
 * encodes the whole file in memory before the target is replaced.
 */
#include "listen/wav_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/byte_order.h"
#include "base/i18n.h"
#include "base/replace_file.h"
#include "playback/wav_writer.h"

namespace kelvoro {
namespace {

// Format tags of the fmt chunk.
constexpr int kFormatPcm = 1;
constexpr int kFormatFloat = 3;
constexpr int kFormatExtensible = 0xFFFE;

struct TFormat {
    int Tag = 0;
    int Channels = 0;
    int Rate = 0;
    int BlockAlign = 0;
    int Bits = 0;
};

// A float sample far beyond full scale is no sound a microphone gives: bounded, so that the mix
// of the channels and the analysis's squares stay finite. Hot recordings a little over full
// scale pass unchanged.
constexpr double kFloatBound = 8.0;

// NaN and the infinities become silence, since clamp alone would let a NaN through into the
// channel sum.
double BoundedFloat(double value) {
    return std::isfinite(value) ? std::clamp(value, -kFloatBound, kFloatBound) : 0.0;
}

// One stored sample at p as -1..1.
double SampleAt(const std::uint8_t* p, const TFormat& format) {
    // The bits are put together from little-endian bytes and copied into the float, which works on
    // any byte order and at any alignment of p.
    if (format.Tag == kFormatFloat) {
        if (format.Bits == 32) {
            float value;
            const std::uint32_t bits = ReadLE32(p);
            std::memcpy(&value, &bits, sizeof value);
            return BoundedFloat(value);
        }
        // IsSupported lets only 32 and 64 bits through for floats, so this is the 64-bit case.
        const std::uint64_t bits =
            ReadLE32(p) | (static_cast<std::uint64_t>(ReadLE32(p + 4)) << 32);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return BoundedFloat(value);
    }
    switch (format.Bits) {
        case 8:
            return (static_cast<float>(p[0]) - 128.0f) / 128.0f;  // 8-bit PCM is unsigned
        case 16:
            return static_cast<float>(static_cast<std::int16_t>(ReadLE16(p))) / 32768.0f;
        // The three bytes go into the top of a 32-bit word, so that the sign bit lands in its
        // place and the 32-bit divisor applies. FF FF FF becomes FFFFFF00, which is -256, or -1 in
        // 24-bit steps.
        case 24: {
            const std::int32_t value = static_cast<std::int32_t>(
                (static_cast<std::uint32_t>(p[0]) << 8) | (static_cast<std::uint32_t>(p[1]) << 16) |
                (static_cast<std::uint32_t>(p[2]) << 24));
            return static_cast<float>(value) / 2147483648.0f;
        }
        // Only 32-bit PCM arrives here, as IsSupported refuses the other sizes.
        default:
            return static_cast<float>(static_cast<std::int32_t>(ReadLE32(p))) / 2147483648.0f;
    }
}

// Keep this in step with SampleAt: a size accepted here without a case there would be read as
// 32-bit PCM or 64-bit float.
bool IsSupported(const TFormat& format) {
    if (format.Tag == kFormatPcm)
        return format.Bits == 8 || format.Bits == 16 || format.Bits == 24 || format.Bits == 32;
    if (format.Tag == kFormatFloat) return format.Bits == 32 || format.Bits == 64;
    return false;
}

}  // namespace

TWavAudio DecodeWav(const std::vector<std::uint8_t>& bytes, const std::string& name) {
    const std::size_t size = bytes.size();
    const std::uint8_t* data = bytes.data();
    if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0) {
        throw EWavFile(FormatText(_("%s is not a WAV file."), name.c_str()));
    }
    TFormat format;
    bool haveFormat = false;
    const std::uint8_t* samples = nullptr;
    std::size_t sampleBytes = 0;
    // Chunks are walked within the bytes there are; a size that runs past the end (a recorder
    // that stopped before it could fix the header) is cut to what is there.
    std::size_t at = 12;
    while (at + 8 <= size) {
        const std::uint8_t* chunk = data + at;
        const std::size_t declared = ReadLE32(chunk + 4);
        // The loop condition leaves at least 8 bytes from the chunk's start, so the subtraction
        // cannot wrap below zero.
        const std::size_t available = std::min(declared, size - at - 8);
        // A fmt chunk under 16 bytes is passed over like an unknown one, since the fields read
        // here would run past it.
        if (std::memcmp(chunk, "fmt ", 4) == 0 && available >= 16) {
            format.Tag = ReadLE16(chunk + 8);
            format.Channels = ReadLE16(chunk + 10);
            // Capped so that the conversion to int stays positive; a rate that large is then
            // refused by the range check below.
            format.Rate = static_cast<int>(std::min<std::uint32_t>(ReadLE32(chunk + 12), 1u << 30));
            format.BlockAlign = ReadLE16(chunk + 20);
            format.Bits = ReadLE16(chunk + 22);
            // An extensible chunk too short for the sub-format keeps its tag, and IsSupported then
            // turns it down.
            if (format.Tag == kFormatExtensible && available >= 40) {
                // The sub-format GUID starts with the plain format tag; samples keep their
                // container size, whatever the valid bits.
                format.Tag = ReadLE16(chunk + 32);
            }
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            samples = chunk + 8;
            sampleBytes = available;
            // Samples found before the format are remembered and the walk goes on, so the two
            // chunks may come in either order.
            if (haveFormat) break;
        }
        // A size larger than the whole file can only end the walk, and stopping here keeps the sum
        // below from overflowing where size_t is 32 bits wide.
        if (declared > size) break;
        at += 8 + declared + (declared & 1);  // chunks are padded to an even size
    }
    if (!haveFormat || samples == nullptr) {
        throw EWavFile(FormatText(_("%s is not a WAV file."), name.c_str()));
    }
    // The order matters: once the bits and channels are known to be good, the frame size test also
    // proves BlockAlign is above zero, which the division below needs, and that the last channel's
    // sample lies inside its frame. Frames may be wider than their samples; the surplus is
    // skipped.
    if (!IsSupported(format) || format.Channels < 1 ||
        format.BlockAlign < format.Channels * (format.Bits / 8)) {
        throw EWavFile(FormatText(_("%s: this WAV encoding is not supported (format %d, %d bits)."),
                                  name.c_str(), format.Tag, format.Bits));
    }
    if (format.Rate < kMinWavRate || format.Rate > kMaxWavRate) {
        throw EWavFile(FormatText(_("%s: the sample rate %d Hz is outside %d to %d Hz."),
                                  name.c_str(), format.Rate, kMinWavRate, kMaxWavRate));
    }

    TWavAudio audio;
    audio.SampleRate = format.Rate;
    audio.Channels = format.Channels;
    audio.BitsPerSample = format.Bits;
    audio.Float = format.Tag == kFormatFloat;
    // An incomplete last frame is dropped: 10 bytes of 16-bit stereo, 4 bytes a frame, give 2
    // frames.
    const std::size_t frames = sampleBytes / static_cast<std::size_t>(format.BlockAlign);
    const std::size_t width = static_cast<std::size_t>(format.Bits / 8);
    audio.Samples.resize(frames);
    // The channels are averaged, not added up, so a full-scale signal on all of them stays at full
    // scale.
    const double scale = 1.0 / static_cast<double>(format.Channels);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const std::uint8_t* p = samples + frame * static_cast<std::size_t>(format.BlockAlign);
        double sum = 0;
        for (int channel = 0; channel < format.Channels; ++channel) {
            sum += SampleAt(p + static_cast<std::size_t>(channel) * width, format);
        }
        audio.Samples[frame] = static_cast<float>(sum * scale);
    }
    return audio;
}

TWavAudio ReadWavFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw EWavFile(FormatText(_("%s cannot be read: %s"), path.c_str(), std::strerror(errno)));
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw EWavFile(FormatText(_("%s cannot be read: %s"), path.c_str(), std::strerror(errno)));
    }
    return DecodeWav(bytes, path);
}

// The header states the data size, so that is worked out first, at two bytes a sample.
std::vector<std::uint8_t> EncodeWav16(const float* samples, std::size_t count, int sampleRate) {
    const auto dataBytes = static_cast<std::uint32_t>(count * 2);
    const auto header = WavHeader16(1, sampleRate, dataBytes);
    std::vector<std::uint8_t> out;
    out.reserve(header.size() + dataBytes);
    out.insert(out.end(), header.begin(), header.end());
    for (std::size_t i = 0; i < count; ++i)
        AppendLE16(out, static_cast<std::uint16_t>(Pcm16(samples[i])));
    return out;
}

void WriteWavFile(const std::string& path, const float* samples, std::size_t count,
                  int sampleRate) {
    const std::vector<std::uint8_t> bytes = EncodeWav16(samples, count, sampleRate);
    std::string error;
    if (!ReplaceFile(path, bytes.data(), bytes.size(), error))
        throw EWavFile(FormatText(_("%s cannot be written: %s"), path.c_str(), error.c_str()));
}

}  // namespace kelvoro
