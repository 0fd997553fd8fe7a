// The built-in synthesizer for real: a riff played by the player through FluidSynth into a WAV
// file, rendered in step with the fake clock, must sound its sustained note at the right pitch
// (skipped when the machine has no General MIDI soundfont); a soundfont that does not load falls
// back to the system's and is reported.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "playback/builtin_synth.h"
#include "playback/output_port.h"
#include "playback/player.h"
#include "playback/services_fake.h"
#include "tests/playback/playback_song.h"

namespace kelvoro {
namespace {

using namespace kelvoro::test;

constexpr int kRate = 48000;

// Left channel of a 16-bit stereo PCM WAV file as written by the synthesizer.
std::vector<float> ReadLeftChannel(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> left;
    if (bytes.size() < 44 || std::string(bytes.data(), 4) != "RIFF") return left;
    for (std::size_t at = 44; at + 4 <= bytes.size(); at += 4) {
        const auto lo = static_cast<std::uint8_t>(bytes[at]);
        const auto hi = static_cast<std::uint8_t>(bytes[at + 1]);
        left.push_back(static_cast<float>(static_cast<std::int16_t>(lo | (hi << 8))) / 32768.0f);
    }
    return left;
}

double Rms(const std::vector<float>& s, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
    return std::sqrt(sum / double(to - from));
}

// The fundamental by autocorrelation: the shortest lag whose correlation is near the best one, so
// that neither strong overtones nor multiples of the period mislead it.
double Pitch(const std::vector<float>& s, std::size_t from, std::size_t length) {
    const int minLag = kRate / 1500;
    const int maxLag = kRate / 60;
    std::vector<double> r(static_cast<std::size_t>(maxLag) + 1, 0.0);
    double best = 0;
    for (int lag = minLag; lag <= maxLag; ++lag) {
        double sum = 0;
        for (std::size_t i = from; i < from + length; ++i)
            sum += double(s[i]) * s[i + static_cast<std::size_t>(lag)];
        r[static_cast<std::size_t>(lag)] = sum;
        best = std::max(best, sum);
    }
    for (int lag = minLag + 1; lag < maxLag; ++lag) {
        const double v = r[static_cast<std::size_t>(lag)];
        if (v >= 0.9 * best && v >= r[static_cast<std::size_t>(lag) - 1] &&
            v >= r[static_cast<std::size_t>(lag) + 1]) {
            return double(kRate) / lag;
        }
    }
    return 0;
}

TEST(BuiltinSynth, PlaysARiffAtTheRightPitchIntoAWavFile) {
    const std::string wav = std::filesystem::temp_directory_path() /
                            ("kelvoro-riff-" + std::to_string(::getpid()) + ".wav");
    {
        TSynthConfig config;
        config.Sink = ssManual;
        config.WavPath = wav;
        config.SampleRate = kRate;
        auto synth = TBuiltinSynth::Create(config);
        if (!synth->HasSoundFont()) GTEST_SKIP() << "no General MIDI soundfont installed";
        EXPECT_LE(synth->LatencyMs(), 12.0);

        TFakeServices fake;
        fake.Forward = [&](int) { return synth->Open(); };
        TScopedServices scope(fake);
        TMidiData song;
        // Tenor sax; three short notes, then A3 (220 Hz) held from 1.0 s to 3.0 s at 500 ms a
        // quarter.
        LoadSong(song, 180,
                 {{TempoEvent(0, 500000), Program(0, 0, 66), NoteOn(0, 0, 62), NoteOff(80, 0, 62),
                   NoteOn(90, 0, 64), NoteOff(170, 0, 64), NoteOn(180, 0, 66), NoteOff(260, 0, 66),
                   NoteOn(360, 0, 57, 110), NoteOff(1080, 0, 57)}});
        TTrackOutputs outputs;
        outputs.SetMidiData(&song);
        outputs.SetActive(true);
        TMidiPlayer player;
        player.SetTrackOutputs(&outputs);
        player.SetPlay(true);
        for (int ms = 0; ms < 3600; ms += 4) {
            fake.Run(4);
            synth->Render(kRate * 4 / 1000);
        }
        EXPECT_EQ(player.State(), psStopped);
        EXPECT_EQ(synth->Dropped(), 0u);
        outputs.SetActive(false);
    }
    const std::vector<float> left = ReadLeftChannel(wav);
    std::filesystem::remove(wav);
    ASSERT_GE(left.size(), std::size_t{3 * kRate});
    const double held = Rms(left, 3 * kRate / 2, 5 * kRate / 2);
    EXPECT_GT(held, 0.01) << "the held note is silent";
    const double pitch = Pitch(left, 3 * kRate / 2, kRate / 4);
    EXPECT_NEAR(pitch, 220.0, 220.0 * 0.03);
}

// A file of the given text in the temporary folder, removed with the object.
class TTempFile {
  public:
    TTempFile(const std::string& name, const std::string& text)
        : path_(std::filesystem::temp_directory_path() /
                ("kelvoro-" + std::to_string(::getpid()) + "-" + name)) {
        std::ofstream(path_, std::ios::binary) << text;
    }
    ~TTempFile() { std::filesystem::remove(path_); }
    TTempFile(const TTempFile&) = delete;
    TTempFile& operator=(const TTempFile&) = delete;
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

std::string FirstSystemSoundFont() {
    for (const std::string& path : SystemSoundFonts()) {
        if (std::filesystem::exists(path)) return path;
    }
    return std::string();
}

// A soundfont that is missing or no soundfont at all falls back to the system's, and whatever is
// not what the user chose is told in words that name the file.
TEST(BuiltinSynth, AnUnusableSoundFontFallsBackAndIsReported) {
    const TTempFile notAFont("not-a-font.sf2", "these are not the samples you are looking for\n");
    const std::string system = FirstSystemSoundFont();
    struct Case {
        const char* what;
        std::string chosen;
        std::vector<std::string> fallbacks;
        std::string plays;                 // "" for silence
        std::vector<std::string> problem;  // words the message holds; none: no message
    };
    std::vector<Case> cases = {
        {"not a soundfont, no fallback", notAFont.Path(), {}, "", {notAFont.Path(), "silent"}},
        {"missing, no fallback", "/nonexistent/font.sf2", {}, "", {"/nonexistent/font.sf2"}},
        {"nothing chosen, no fallback loads", "", {notAFont.Path()}, "", {"silent"}},
    };
    if (!system.empty()) {
        cases.push_back({"not a soundfont",
                         notAFont.Path(),
                         {notAFont.Path(), system},
                         system,
                         {notAFont.Path(), system, "instead"}});
        cases.push_back({"nothing chosen", "", {system}, system, {}});
        cases.push_back({"the system's chosen", system, {}, system, {}});
    }
    for (const Case& c : cases) {
        TSynthConfig config;
        config.Sink = ssManual;
        config.SoundFont = c.chosen;
        config.Fallbacks = c.fallbacks;
        auto synth = TBuiltinSynth::Create(config);
        EXPECT_EQ(synth->SoundFontPath(), c.plays) << c.what;
        EXPECT_EQ(synth->HasSoundFont(), !c.plays.empty()) << c.what;
        const std::string problem = synth->SoundFontProblem();
        EXPECT_EQ(problem.empty(), c.problem.empty()) << c.what << ": " << problem;
        for (const std::string& word : c.problem) {
            EXPECT_NE(problem.find(word), std::string::npos) << c.what << ": " << problem;
        }
        EXPECT_NE(synth->Open(), nullptr) << c.what;  // a silent synthesizer still opens
    }
}

TEST(BuiltinSynth, RealServicesOpenTheSynthesizerWithOrWithoutASoundCard) {
    TMidiOutputPort port;
    port.SetPortId(kMidiMapper);
    port.SetActive(true);  // never fails: a null sink stands in for a missing sound card
    port.SendEvent(0x90, 60, 100);
    EXPECT_EQ(port.NoteCount(0, 60), 1);
    port.SetActive(false);
    EXPECT_EQ(port.NoteCount(0, 60), 0);
}

}  // namespace
}  // namespace kelvoro
