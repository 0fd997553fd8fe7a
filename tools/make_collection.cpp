// kelvoro-make-collection: builds a riff collection from MIDI files through the application's own
// import path (the analysis of Add, then the riff records), so every riff it stores is one that Add
// would accept. The build uses it to make the starter collection.
//
// Usage: kelvoro-make-collection [--sax-track N] <target.kvr> <file.mid | folder>...
//   A folder stands for its .mid files in name order. When a file has several tracks that play,
//   the sax track is track N when given, else the one track whose name holds "sax".
//   Any riff refused fails the whole run and leaves the target as it was; on success the target is
//   replaced and the riffs that fit each saxophone are counted.

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/errors.h"
#include "base/memory_stream.h"
#include "riffs/riff_collection.h"
#include "riffs/sax_profiles.h"

namespace fs = std::filesystem;

namespace kelvoro {
namespace {

constexpr std::size_t kMaxNameLength = 50;  // FNAME is a string of 50

// The track given on the command line, else the one track named like the sax; nothing (which the
// analysis takes as a cancel) when neither settles it.
ChooseSaxTrack SaxTrackChooser(std::optional<int> givenTrack) {
    return [givenTrack](const TMidiData& song) -> std::optional<TSaxTrackChoice> {
        if (givenTrack) {
            const TMidiTrackStream* track = song.Track(*givenTrack);
            if (track == nullptr || !track->HasChannelEvents()) return std::nullopt;
            return TSaxTrackChoice{*givenTrack, track->Channel()};
        }
        return ChooseSaxTrackByName(song);
    };
}

bool IsMidiFile(const fs::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".mid";
}

std::vector<fs::path> MidiFiles(const std::vector<std::string>& arguments) {
    std::vector<fs::path> files;
    for (const std::string& argument : arguments) {
        if (!fs::is_directory(argument)) {
            files.emplace_back(argument);
            continue;
        }
        std::vector<fs::path> inFolder;
        for (const fs::directory_entry& entry : fs::directory_iterator(argument)) {
            if (entry.is_regular_file() && IsMidiFile(entry.path()))
                inFolder.push_back(entry.path());
        }
        std::sort(inFolder.begin(), inFolder.end());
        files.insert(files.end(), inFolder.begin(), inFolder.end());
    }
    return files;
}

// Why a riff cannot be stored, or an empty text when it can.
std::string Refusal(const TRiffAnalysis& analysis) {
    switch (analysis.Result) {
        case irAccepted:
            break;
        case irCancelled:
            return "several tracks play and none is named like the sax; give --sax-track";
        case irNoVoiceTrack:
        case irOutOfTessitura:
            return RiffImportMessage(analysis.Result);
    }
    const std::string& name = analysis.Import.Name;
    if (name.empty() || name.size() > kMaxNameLength) {
        return "its name must have 1 to 50 characters";
    }
    // Names are stored as 8-bit Windows-1252 text; plain ASCII reads the same in both.
    if (!std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return c >= 0x20 && c < 0x7F; })) {
        return "its name must be plain ASCII";
    }
    return "";
}

int Run(int argc, char** argv) {
    std::optional<int> givenTrack;
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--sax-track" && i + 1 < argc) {
            givenTrack = std::atoi(argv[++i]);
        } else {
            arguments.push_back(argument);
        }
    }
    if (arguments.size() < 2) {
        std::cerr << "usage: kelvoro-make-collection [--sax-track N] <target.kvr> "
                     "<file.mid | folder>...\n";
        return 2;
    }
    const fs::path target = arguments.front();
    const std::vector<fs::path> files =
        MidiFiles(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
    if (files.empty()) {
        std::cerr << "kelvoro-make-collection: no MIDI file given\n";
        return 2;
    }

    // Built beside the target and renamed over it once whole: a failed run leaves no collection
    // that looks finished.
    const fs::path building = target.string() + ".new";
    std::error_code ignored;
    fs::remove(building, ignored);
    if (!CreateCollection(building.string())) {
        std::cerr << "kelvoro-make-collection: cannot create " << building.string() << "\n";
        return 1;
    }

    const ChooseSaxTrack chooser = SaxTrackChooser(givenTrack);
    std::array<int, SaxProfiles.size()> fitting{};
    int refused = 0;
    int stored = 0;
    {
        TKvrTable cursor;
        OpenRiffTable(cursor, building.string());
        for (const fs::path& file : files) {
            std::string reason;
            try {
                TMemoryStream stream;
                stream.LoadFromFile(file.string());
                const TRiffAnalysis analysis =
                    AnalyseRiffFile(stream.TakeBytes(), file.string(), chooser);
                reason = Refusal(analysis);
                if (reason.empty()) {
                    AppendRiffRecord(cursor, analysis.Import);
                    ++stored;
                    const TNoteRange range{analysis.Import.LowNote, analysis.Import.HighNote};
                    const std::set<int> categories = SaxCategories(range);
                    for (int sax : categories) ++fitting[static_cast<std::size_t>(sax)];
                    if (categories.empty()) {
                        std::cout << "warning: " << file.filename().string()
                                  << " fits no saxophone whole\n";
                    }
                }
            } catch (const Exception& e) {
                reason = e.what();
            }
            if (!reason.empty()) {
                std::cerr << file.string() << ": refused: " << reason << "\n";
                ++refused;
            }
        }
        cursor.Close();
    }

    if (refused > 0) {
        fs::remove(building, ignored);
        std::cerr << "kelvoro-make-collection: " << refused << " of " << files.size()
                  << " riffs refused; " << target.string() << " is left as it was\n";
        return 1;
    }
    fs::rename(building, target);
    std::cout << target.filename().string() << ": " << stored
              << (stored == 1 ? " riff\n" : " riffs\n");
    for (std::size_t i = 0; i < SaxProfiles.size(); ++i) {
        const TSaxProfile& sax = SaxProfiles[i];
        std::cout << "  " << sax.Name << " (" << sax.LowNote << ".." << sax.HighNote
                  << "): " << fitting[i] << " riffs fit\n";
    }
    return 0;
}

}  // namespace
}  // namespace kelvoro

int main(int argc, char** argv) {
    try {
        return kelvoro::Run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "kelvoro-make-collection: " << kelvoro::MessageWithCause(e) << "\n";
        return 1;
    }
}
