// The per-user settings store: defaults, types, key creation, and two writers at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/settings_store.h"

namespace kelvoro {
namespace {

// Written with doubled backslashes, so the key has four levels: Software, Fernwick, Kelvoro,
// Setup.
const std::string kSetup = "Software\\Fernwick\\Kelvoro\\Setup";

// Gives each test an empty store of its own: the settings path follows XDG_CONFIG_HOME, which
// SetUp points at a new temporary directory. The variable outlives the test, but the next SetUp
// replaces it before anything reads it.
class SettingsStore : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's in place, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/kelvoro-settings-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

TEST_F(SettingsStore, MissingKeyReadsDefaultAndCreatesNothing) {
    EXPECT_EQ(RegReadString(rrCurrentUser, kSetup, "Sax", "Alto"), "Alto");
    EXPECT_EQ(RegReadInteger(rrCurrentUser, kSetup, "Repeat", 7), 7);
    EXPECT_FALSE(RegKeyExists(rrCurrentUser, kSetup));
    // A read must not leave even an empty file behind.
    EXPECT_FALSE(std::filesystem::exists(SettingsStorePath()));
    EXPECT_EQ(SettingsStorePath(), dir_ + "/Fernwick/settings");
}

TEST_F(SettingsStore, WritingCreatesTheWholeKeyPath) {
    ASSERT_TRUE(RegWriteInteger(rrCurrentUser, kSetup, "Repeat", 1));
    // The first three are ancestors that nobody wrote directly. The last is the full key in other
    // letter case, so it also checks that key lookup ignores case; the read below does the same
    // for the value name.
    for (const char* key : {"Software", "Software\\Fernwick", "Software\\Fernwick\\Kelvoro",
                            "software\\FERNWICK\\kelvoro\\setup"}) {
        EXPECT_TRUE(RegKeyExists(rrCurrentUser, key)) << key;
    }
    EXPECT_EQ(RegReadInteger(rrCurrentUser, "SOFTWARE\\Fernwick\\Kelvoro\\Setup", "repeat", 0), 1);
}

TEST_F(SettingsStore, StringsRoundTripUnchanged) {
    // The awkward cases: an empty string, which must not read as missing; a quote, a backslash and
    // a line break, which the line-based file has to encode; a lone byte \xe9 that is not valid
    // UTF-8; and an embedded zero, which needs the explicit length 3 because the literal would
    // otherwise end at "x".
    for (const std::string& text : {std::string(), std::string("Tenor"),
                                    std::string("a b\\c\n\"d\"\xe9"), std::string("x\0y", 3)}) {
        ASSERT_TRUE(RegWriteString(rrCurrentUser, kSetup, "Sax", text));
        EXPECT_EQ(RegReadString(rrCurrentUser, kSetup, "Sax", "default"), text);
    }
}

TEST_F(SettingsStore, IntegersKeepAllThirtyTwoBits) {
    // The lowest value is written as -2147483647 - 1 because the literal 2147483648 does not fit
    // an int before the minus applies. 0x01020304 has four different bytes, so a lost or misplaced
    // one shows. The default 42 is not in the list, so a failed read cannot pass.
    for (std::int32_t value : {0, -1, 2147483647, -2147483647 - 1, 0x01020304}) {
        ASSERT_TRUE(RegWriteInteger(rrCurrentUser, kSetup, "Repeat", value));
        EXPECT_EQ(RegReadInteger(rrCurrentUser, kSetup, "Repeat", 42), value);
    }
}

TEST_F(SettingsStore, IntegerOfAnotherSizeOrTypeReadsAsDefault) {
    struct Case {
        TRegValueType type;
        std::vector<std::uint8_t> data;
    };
    // Two bytes, eight bytes, and no bytes under another type. Read leniently, the first two would
    // give 1, so the default of 9 tells a refusal from a truncated or widened read.
    for (const Case& c :
         {Case{rtInteger, {1, 0}}, Case{rtInteger, {1, 0, 0, 0, 0, 0, 0, 0}}, Case{rtBinary, {}}}) {
        ASSERT_TRUE(RegWriteRaw(rrCurrentUser, kSetup, "Repeat", c.type, c.data));
        EXPECT_EQ(RegReadInteger(rrCurrentUser, kSetup, "Repeat", 9), 9);
    }
    // Strings, whatever their size with the terminating zero (4 bytes for "abc"), and 4 bytes of
    // another type are no integers.
    for (const char* text : {"1", "abc", "1234"}) {
        ASSERT_TRUE(RegWriteString(rrCurrentUser, kSetup, "Repeat", text));
        EXPECT_EQ(RegReadInteger(rrCurrentUser, kSetup, "Repeat", 9), 9) << text;
    }
    // The same four bytes twice: as rtBinary they give the default, as rtInteger they give 1. Type
    // and size must both match, and the lowest byte comes first.
    ASSERT_TRUE(RegWriteRaw(rrCurrentUser, kSetup, "Repeat", rtBinary, {1, 0, 0, 0}));
    EXPECT_EQ(RegReadInteger(rrCurrentUser, kSetup, "Repeat", 9), 9);
    ASSERT_TRUE(RegWriteRaw(rrCurrentUser, kSetup, "Repeat", rtInteger, {1, 0, 0, 0}));
    EXPECT_EQ(RegReadInteger(rrCurrentUser, kSetup, "Repeat", 9), 1);
}

TEST_F(SettingsStore, KeyThatCannotBeCreatedGivesFalseAndChangesNothing) {
    // An empty key, then an empty level in the middle, at the front and at the end. Each is
    // refused before the file is created.
    for (const char* key : {"", "Software\\\\Fernwick", "\\Software", "Software\\"}) {
        EXPECT_FALSE(RegWriteString(rrCurrentUser, key, "Out", "x")) << key;
    }
    EXPECT_FALSE(std::filesystem::exists(SettingsStorePath()));
    ::setenv("XDG_CONFIG_HOME", "/proc/kelvoro-cannot-exist", 1);
    // No directory can be made under /proc, so the write has to report false, and the read that
    // follows falls back to its default.
    EXPECT_FALSE(RegWriteString(rrCurrentUser, kSetup, "Sax", "Alto"));
    EXPECT_EQ(RegReadString(rrCurrentUser, kSetup, "Sax", "none"), "none");
}

TEST_F(SettingsStore, DamagedLinesLoseOnlyThemselves) {
    ASSERT_TRUE(RegWriteString(rrCurrentUser, kSetup, "Sax", "Alto"));
    {
        std::FILE* f = std::fopen(SettingsStorePath().c_str(), "a");
        ASSERT_NE(f, nullptr);
        // Three kinds of damage: a string without its closing quote, a number that is none, and a
        // line without an equals sign.
        std::fputs("\"Broken\"=sz:\"unterminated\n\"Repeat\"=dword:x\nno equals sign\n", f);
        std::fclose(f);
    }
    EXPECT_EQ(RegReadString(rrCurrentUser, kSetup, "Sax", ""), "Alto");
    // A write must carry the good value over too, not only a read made before it.
    ASSERT_TRUE(RegWriteInteger(rrCurrentUser, kSetup, "Repeat", 3));
    EXPECT_EQ(RegReadString(rrCurrentUser, kSetup, "Sax", ""), "Alto");
}

TEST_F(SettingsStore, TheFileReadsAndEditsByHand) {
    ASSERT_TRUE(RegWriteString(rrCurrentUser, "Software\\Fernwick\\Kelvoro\\Midi", "Out",
                               "Kelvoro Synthesizer"));
    ASSERT_TRUE(RegWriteInteger(rrCurrentUser, kSetup, "Repeat", -2));
    ASSERT_TRUE(RegWriteString(rrCurrentUser, kSetup, "Sax", "a\"b=c%\n"));
    std::ifstream in(SettingsStorePath());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The header and its value are searched for as one string, so the value must stand directly
    // under its own section.
    EXPECT_NE(
        text.find("[Software\\Fernwick\\Kelvoro\\Midi]\n\"Out\"=sz:\"Kelvoro Synthesizer\"\n"),
        std::string::npos)
        << text;
    // Numbers are stored as signed decimal, so -2 appears as typed and not as a hexadecimal
    // pattern.
    EXPECT_NE(text.find("\"Repeat\"=dword:-2\n"), std::string::npos) << text;
    // Traced through: the quote becomes %22, = becomes %3D, % becomes %25 and the line break %0A.
    // Encoding % itself keeps decoding unambiguous, and a value stays on one line.
    EXPECT_NE(text.find("\"Sax\"=sz:\"a%22b%3Dc%25%0A\"\n"), std::string::npos) << text;

    // A value typed in by hand, with a Windows line end.
    {
        // The section header is already in the file, so this also checks that a repeated section
        // adds to the first: "Out" from the earlier one is still read below.
        std::ofstream out(SettingsStorePath(), std::ios::app);
        out << "[Software\\Fernwick\\Kelvoro\\Midi]\r\n\"SoundFont\"=sz:\"/opt/my font.sf2\"\r\n";
    }
    EXPECT_EQ(RegReadString(rrCurrentUser, "Software\\Fernwick\\Kelvoro\\Midi", "SoundFont", ""),
              "/opt/my font.sf2");
    EXPECT_EQ(RegReadString(rrCurrentUser, "Software\\Fernwick\\Kelvoro\\Midi", "Out", ""),
              "Kelvoro Synthesizer");
    // Writing an unrelated value must not drop the line added by hand.
    ASSERT_TRUE(RegWriteInteger(rrCurrentUser, kSetup, "Repeat", 5));
    EXPECT_EQ(RegReadString(rrCurrentUser, "Software\\Fernwick\\Kelvoro\\Midi", "SoundFont", ""),
              "/opt/my font.sf2");
    EXPECT_EQ(RegReadString(rrCurrentUser, kSetup, "Sax", ""), "a\"b=c%\n");
}

// A file written by hand as the README shows it, without the line the program writes first, in the
// ways editors save it; it reads whole, and a later write keeps every value typed in.
TEST_F(SettingsStore, AHandWrittenFileIsReadAndKeptByTheNextWrite) {
    const std::string readme =
        "[Software\\Fernwick\\Kelvoro\\Midi]\n"
        "\"Out\"=sz:\"Kelvoro Synthesizer\"\n"
        "\"SoundFont\"=sz:\"/path/to/font.sf2\"\n"
        "[Software\\Fernwick\\Kelvoro\\Setup]\n"
        "\"Repeat\"=dword:0\n";
    struct Case {
        const char* how;
        std::string text;
    };
    // The same text with each line break turned into CR LF; below, the same again with each =
    // turned into " = ".
    std::string windows;
    for (char c : readme) windows += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::string blanks;
    for (char c : readme) blanks += c == '=' ? std::string(" = ") : std::string(1, c);
    const Case cases[] = {{"as shown", readme},
                          {"with the program's first line", "kelvoro-settings 1\n" + readme},
                          {"with a byte order mark", "\xEF\xBB\xBF" + readme},
                          {"with Windows line ends", windows},
                          {"with blanks around = and an indent", "  " + blanks},
                          {"without the last line end", readme.substr(0, readme.size() - 1)}};
    const std::string midi = "Software\\Fernwick\\Kelvoro\\Midi";
    for (const Case& c : cases) {
        // Each case starts from nothing but its own file. The Fernwick directory has to be made
        // here, since opening a stream does not create directories.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ + "/Fernwick");
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the first read. Binary mode keeps the CR LF bytes as given.
        std::ofstream(SettingsStorePath(), std::ios::binary) << c.text;
        EXPECT_EQ(RegReadString(rrCurrentUser, midi, "SoundFont", ""), "/path/to/font.sf2")
            << c.how;
        // The default is 1 because the file holds 0; a line that was not understood would show.
        EXPECT_EQ(RegReadInteger(rrCurrentUser, kSetup, "Repeat", 1), 0) << c.how;
        ASSERT_TRUE(RegWriteString(rrCurrentUser, kSetup, "Sax", "Tenor")) << c.how;
        EXPECT_EQ(RegReadString(rrCurrentUser, midi, "Out", ""), "Kelvoro Synthesizer") << c.how;
        EXPECT_EQ(RegReadString(rrCurrentUser, midi, "SoundFont", ""), "/path/to/font.sf2")
            << c.how;
        EXPECT_EQ(RegReadInteger(rrCurrentUser, kSetup, "Repeat", 1), 0) << c.how;
        EXPECT_EQ(RegReadString(rrCurrentUser, kSetup, "Sax", ""), "Tenor") << c.how;
    }
}

// Two processes writing different values at once: none is lost.
TEST_F(SettingsStore, TwoProcessesWritingAtOnceLoseNothing) {
    constexpr int kWrites = 40;
    // The child inherits XDG_CONFIG_HOME, so both processes write the same file.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < kWrites; ++i)
            RegWriteInteger(rrCurrentUser, kSetup, "Child" + std::to_string(i), i);
        // Leaves without running gtest's remaining code in the child; its TearDown would delete
        // the directory while the parent is still writing there.
        std::_Exit(0);
    }
    // The names never collide, so a value can vanish only if one process overwrites the file with
    // a state that lacks the other's latest write.
    for (int i = 0; i < kWrites; ++i) {
        ASSERT_TRUE(RegWriteInteger(rrCurrentUser, kSetup, "Parent" + std::to_string(i), i));
    }
    int status = 0;
    // Waiting first makes sure that the child's last write is done before the values are checked.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    for (int i = 0; i < kWrites; ++i) {
        EXPECT_EQ(RegReadInteger(rrCurrentUser, kSetup, "Parent" + std::to_string(i), -1), i);
        // The child's own results were not checked, so a write that failed there shows up here as
        // -1.
        EXPECT_EQ(RegReadInteger(rrCurrentUser, kSetup, "Child" + std::to_string(i), -1), i);
    }
}

}  // namespace
}  // namespace kelvoro
