// Loads and saves a corpus of generated riffs with our song model and with libsmf, in one run, and
// prints files per second for both and their ratio.
//
//   bench_midi_files [files=300] [rounds=5]
// glib first: smf.h includes it inside its extern "C" block, which C++ headers refuse.
#include <glib.h>
#include <smf.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "midi/midi_data.h"
#include "midi/var_len.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

using kelvoro::AppendBE32;
using kelvoro::AppendVarLen;

// Writes one meta event: a zero delta time, 0xFF, the type, the text's length as a variable-length
// number, then the text. "Track 0" comes out as 00 FF 03 07 and its seven characters.
void PutMeta(Bytes& out, std::uint8_t type, const std::string& text) {
    out.insert(out.end(), {0x00, 0xFF, type});
    AppendVarLen(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// A track of about `bytes` bytes: notes in running status, controllers, pitch bends, on `channels`.
Bytes TrackBody(std::mt19937& rng, std::size_t bytes, int firstChannel, int channels,
                bool withTempo) {
    // The events are appended in file order, because each delta time counts from the event before
    // it. The name and, if asked for, the tempo and time signature come first at delta zero.
    Bytes body;
    PutMeta(body, 0x03, "Track " + std::to_string(firstChannel));
    if (withTempo) {
        // The three data bytes 07 A1 20 are 500000 microseconds a quarter note, which is 120 bpm.
        body.insert(body.end(), {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20});
        body.insert(body.end(), {0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08});
    }
    std::uniform_int_distribution<int> note(40, 90), velocity(30, 120), gap(0, 60), kind(0, 19);
    // Zero is no valid status byte, so the first channel event always writes its status out.
    std::uint8_t lastStatus = 0;
    // The size is tested before each event, and an event takes at most 4 bytes here: a one-byte
    // delta, since gaps stop at 60, a status and two data bytes. With the closing event the body
    // ends at most 7 bytes past the target.
    while (body.size() < bytes) {
        int channel = firstChannel + static_cast<int>(rng() % static_cast<unsigned>(channels));
        int k = kind(rng);
        std::uint8_t status;
        std::uint8_t d1, d2;
        // Of the 20 equally likely kinds, 0 to 8 are note-ons, 9 to 15 note-offs, 16 and 17
        // controllers, 18 and 19 pitch bends. The pitch is drawn afresh for a note-off, so it need
        // not match a note that is sounding.
        if (k < 16) {
            status = static_cast<std::uint8_t>((k < 9 ? 0x90 : 0x80) | channel);
            d1 = static_cast<std::uint8_t>(note(rng));
            d2 = static_cast<std::uint8_t>(k < 9 ? velocity(rng) : 0);
        } else if (k < 18) {
            status = static_cast<std::uint8_t>(0xB0 | channel);
            d1 = static_cast<std::uint8_t>(k == 16 ? 7 : 64);
            d2 = static_cast<std::uint8_t>(velocity(rng));
        } else {
            status = static_cast<std::uint8_t>(0xE0 | channel);
            d1 = 0;
            // With a zero low byte, the bend runs from the centre, 0x40 << 7 = 8192, up to 0x47 <<
            // 7 = 9088.
            d2 = static_cast<std::uint8_t>(0x40 + (rng() % 8));
        }
        AppendVarLen(body, static_cast<std::uint32_t>(gap(rng)));
        // Running status: the status byte is left out when it equals the previous one. It holds
        // the channel too, so a change of channel writes it again.
        if (status != lastStatus) body.push_back(status);
        lastStatus = status;
        body.push_back(d1);
        body.push_back(d2);
    }
    // The end-of-track event counts towards the length the caller writes in the chunk header.
    body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});
    return body;
}

// Builds a whole file in memory. Format 0 gets one track on channels 0 to 3; format 1 gets 4 to 8
// tracks, one channel each, which share the size between them: 12000 bytes over 4 tracks is 3000 a
// track.
Bytes MakeRiff(std::mt19937& rng, std::size_t size, bool format0) {
    int tracks = format0 ? 1 : 4 + static_cast<int>(rng() % 5);
    // The last two bytes, 01 E0, give 480 ticks a quarter note.
    Bytes file{'M',  'T',
               'h',  'd',
               0,    0,
               0,    6,
               0,    static_cast<std::uint8_t>(format0 ? 0 : 1),
               0,    static_cast<std::uint8_t>(tracks),
               0x01, 0xE0};
    for (int t = 0; t < tracks; ++t) {
        Bytes body = format0
                         ? TrackBody(rng, size, 0, 4, true)
                         : TrackBody(rng, size / static_cast<std::size_t>(tracks), t, 1, t == 0);
        file.insert(file.end(), {'M', 'T', 'r', 'k'});
        // The length stands before the data, so the body has to be complete before its header is
        // written.
        AppendBE32(file, static_cast<std::uint32_t>(body.size()));
        file.insert(file.end(), body.begin(), body.end());
    }
    return file;
}

template <typename Fn>
double BestSeconds(int rounds, Fn fn) {
    // Keeps the fastest round, since interruptions by other work can only add time. With no
    // rounds, fn never runs and the huge starting value is returned.
    double best = 1e100;
    for (int r = 0; r < rounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        fn();
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count());
    }
    return best;
}

// Drops GLib log messages, so that printing them doesn't cost time inside the measured loop.
void Quiet(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

}  // namespace

int main(int argc, char** argv) {
    int files = argc > 1 ? std::atoi(argv[1]) : 300;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    g_log_set_default_handler(Quiet, nullptr);

    // The process id in the name keeps two runs at the same time out of each other's files.
    fs::path dir = fs::temp_directory_path() / ("kelvoro-bench-midi-" + std::to_string(::getpid()));
    fs::create_directories(dir / "in");
    fs::create_directories(dir / "out");
    // A fixed seed repeats the same corpus from run to run with the same standard library.
    std::mt19937 rng(20261215);
    std::vector<std::string> inputs;
    std::size_t totalBytes = 0;
    // The median of a lognormal distribution is the exponential of its first parameter, so half of
    // the sizes drawn lie below 12000 bytes, with a long tail that the clamp cuts at 200000.
    std::lognormal_distribution<double> sizes(std::log(12000.0), 1.1);
    for (int i = 0; i < files; ++i) {
        auto size = static_cast<std::size_t>(std::clamp(sizes(rng), 1000.0, 200000.0));
        Bytes riff = MakeRiff(rng, size, i % 2 == 0);
        // Counted before the bytes are moved into the stream below.
        totalBytes += riff.size();
        std::string path = (dir / "in" / ("riff" + std::to_string(i) + ".mid")).string();
        kelvoro::TMemoryStream(std::move(riff)).SaveToFile(path);
        inputs.push_back(path);
    }
    std::string ours = (dir / "out" / "ours.mid").string();
    std::string peer = (dir / "out" / "libsmf.mid").string();

    double oursSeconds = BestSeconds(rounds, [&] {
        for (const std::string& path : inputs) {
            kelvoro::TMemoryStream stream;
            stream.LoadFromFile(path);
            kelvoro::TMidiData song;
            song.LoadFromStream(stream);
            song.SaveToStream(stream);
            stream.SaveToFile(ours);
        }
    });
    // The same work without the file system, to show what the model itself costs.
    std::vector<Bytes> contents;
    // Reads the files ahead of the measurement, so that the in-memory rounds do no file access.
    for (const std::string& path : inputs) {
        kelvoro::TMemoryStream stream;
        stream.LoadFromFile(path);
        contents.push_back(stream.TakeBytes());
    }
    double memorySeconds = BestSeconds(rounds, [&] {
        for (const Bytes& bytes : contents) {
            kelvoro::TMemoryStream stream(bytes);
            kelvoro::TMidiData song;
            song.LoadFromStream(stream);
            song.SaveToStream(stream);
        }
    });
    int peerFailures = 0;
    double peerSeconds = BestSeconds(rounds, [&] {
        // Starts again in each round, so the count at the end is that of the last round, not a sum
        // over rounds.
        peerFailures = 0;
        for (const std::string& path : inputs) {
            smf_t* smf = smf_load(path.c_str());
            // The null test comes first, so a file that failed to load is never passed to smf_save
            // and counts as one failure.
            if (smf == nullptr || smf_save(smf, peer.c_str()) != 0) ++peerFailures;
            if (smf != nullptr) smf_delete(smf);
        }
    });
    fs::remove_all(dir);

    double oursRate = files / oursSeconds;
    double peerRate = files / peerSeconds;
    std::printf("corpus: %d files, %.1f MB, 1 KB to 200 KB, format 0 and 1 (best of %d rounds)\n",
                files, totalBytes / 1e6, rounds);
    std::printf("kelvoro  load+save: %9.0f files/s\n", oursRate);
    std::printf("libsmf   load+save: %9.0f files/s%s\n", peerRate,
                peerFailures ? " (with failures)" : "");
    std::printf("ratio kelvoro/libsmf: %.1f\n", oursRate / peerRate);
    std::printf("kelvoro  load+save in memory, no files: %9.0f files/s, %.0f MB/s\n",
                files / memorySeconds, totalBytes / 1e6 / memorySeconds);
    return peerFailures == 0 ? 0 : 1;
}
