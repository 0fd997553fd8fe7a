// The device list and the remembered device choice, on the fake services; and the real device list,
// which must always offer the built-in synthesizer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/settings_store.h"
#include "playback/device_reg.h"
#include "playback/services_fake.h"

namespace kelvoro {
namespace {

class DeviceReg : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X's in place with the name it created.
        char pattern[] = "/tmp/kelvoro-devices-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // Each test gets its own configuration directory, so a device choice written by one test
        // is not read by the next.
        dir_ = pattern;
        ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string dir_;
    TFakeServices fake;
    // Declared after the fake, so it is destroyed first and the fake outlives the scope that
    // refers to it.
    TScopedServices scope{fake};
};

TEST_F(DeviceReg, ListsDevicesInIdOrderWithNamesCut) {
    // The second name is longer than 31 characters and is cut there, which leaves the space after
    // "long" as its last character.
    fake.Outputs = {{"USB MIDI Interface", kModMidiPort, false},
                    {"A synthesizer with a very long product name", kModSoftwareSynth, false}};
    fake.Inputs = {"Keyboard In"};
    TMidiDeviceReg reg;
    // The constructor lists nothing; the devices are read by Loaded.
    EXPECT_TRUE(reg.OutputDevices().empty());
    reg.Loaded();
    EXPECT_EQ(reg.OutputDevices(),
              (std::vector<std::string>{"USB MIDI Interface", "A synthesizer with a very long "}));
    EXPECT_EQ(reg.InputDevices(), std::vector<std::string>{"Keyboard In"});
}

TEST_F(DeviceReg, KindFollowsTheReportedTechnology) {
    // Technologies 0 and 9 stand for values outside the known ones, and both fall back to
    // dkMapper.
    const std::vector<std::pair<int, TMidiDeviceKind>> table = {
        {kModMidiPort, dkMidiPort},
        {kModSynth, dkSynth},
        {kModSquareWaveSynth, dkSquareWaveSynth},
        {kModFmSynth, dkFmSynth},
        {kModMapper, dkMapper},
        {kModWavetable, dkWavetable},
        {kModSoftwareSynth, dkSoftwareSynth},
        {0, dkMapper},
        {9, dkMapper}};
    fake.Outputs.clear();
    for (std::size_t i = 0; i < table.size(); ++i) {
        fake.Outputs.push_back({"Device " + std::to_string(i), table[i].first, false});
    }
    TMidiDeviceReg reg;
    reg.Loaded();
    for (std::size_t i = 0; i < table.size(); ++i) {
        // The devices were added as "Device 0" and so on, so the upper case here also checks that
        // the lookup ignores case.
        EXPECT_EQ(reg.OutputDeviceKind("DEVICE " + std::to_string(i)), table[i].second) << i;
    }
    // An unknown name gives the same fallback kind as an unknown technology.
    EXPECT_EQ(reg.OutputDeviceKind("No such device"), dkMapper);
}

TEST_F(DeviceReg, ChoiceIsRememberedPerApplicationAndDirection) {
    // Before anything is stored the choice reads as an empty string.
    EXPECT_EQ(TMidiDeviceReg::ReadDeviceChoice("Kelvoro", false), "");
    TMidiDeviceReg::WriteDeviceChoice("Kelvoro", "Fake Synth", false);
    TMidiDeviceReg::WriteDeviceChoice("Kelvoro", "Keyboard In", true);
    // Neither the input choice nor another application's output choice may overwrite the first
    // one.
    TMidiDeviceReg::WriteDeviceChoice("Other", "Elsewhere", false);
    EXPECT_EQ(TMidiDeviceReg::ReadDeviceChoice("Kelvoro", false), "Fake Synth");
    EXPECT_EQ(TMidiDeviceReg::ReadDeviceChoice("Kelvoro", true), "Keyboard In");
    // Reads the setting directly, to pin the key and value name under which the output choice is
    // kept.
    EXPECT_EQ(RegReadString(rrCurrentUser, "Software\\Fernwick\\Kelvoro\\Midi", "Out", "?"),
              "Fake Synth");
}

// Uses no fixture and so no fake: the list comes from the process's own services and may hold
// further devices after the first.
TEST(RealDevices, TheBuiltInSynthesizerIsAlwaysDeviceZero) {
    TMidiDeviceReg reg;
    reg.Loaded();
    ASSERT_FALSE(reg.OutputDevices().empty());
    EXPECT_EQ(reg.OutputDevices()[0], "Kelvoro Synthesizer");
    EXPECT_EQ(reg.OutputDeviceKind("kelvoro synthesizer"), dkSoftwareSynth);
    for (const std::string& name : reg.OutputDevices()) EXPECT_LE(name.size(), 31u);
}

}  // namespace
}  // namespace kelvoro
