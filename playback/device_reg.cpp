/*
 * Reads the names of the machine's MIDI devices into two lists, classifies an output device by
 * asking the multimedia services about it again, and keeps a user's device choice in the settings
 * store. Loaded has to run before OutputDeviceKind, which searches the output list and finds
 * nothing while it is empty. The two choice functions use neither list, so they need no such call.
 */
#include "playback/device_reg.h"

#include "base/settings_store.h"
#include "playback/services.h"

namespace kelvoro {
namespace {

std::string ChoiceKey(const std::string& appKey) {
    return "Software\\Fernwick\\" + appKey + "\\Midi";
}

// Folds only A to Z, so "Synth" equals "SYNTH", while other bytes must match exactly. The size
// test comes first and keeps b[i] within range.
bool SameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

TMidiDeviceKind KindOfTechnology(int technology) {
    switch (technology) {
        case kModMidiPort:
            return dkMidiPort;
        case kModSynth:
            return dkSynth;
        case kModSquareWaveSynth:
            return dkSquareWaveSynth;
        case kModFmSynth:
            return dkFmSynth;
        case kModMapper:
            return dkMapper;
        case kModWavetable:
            return dkWavetable;
        case kModSoftwareSynth:
            return dkSoftwareSynth;
        default:
            return dkMapper;
    }
}

}  // namespace

void TMidiDeviceReg::Loaded() {
    TMultimediaServices& services = MultimediaServices();
    inputDevices_.clear();
    outputDevices_.clear();
    for (int id = 0; id < services.MidiInCount(); ++id) {
        std::string name;
        services.MidiInCaps(id, name);
        inputDevices_.push_back(name.substr(0, kMaxDeviceNameLength));
    }
    for (int id = 0; id < services.MidiOutCount(); ++id) {
        std::string name;
        int technology = 0;
        services.MidiOutCaps(id, name, technology);
        // Exactly one entry is added per id, in rising order, which lets OutputDeviceKind use an
        // index in the list as an id.
        outputDevices_.push_back(name.substr(0, kMaxDeviceNameLength));
    }
}

std::string TMidiDeviceReg::ReadDeviceChoice(const std::string& appKey, bool isInput) {
    return RegReadString(rrCurrentUser, ChoiceKey(appKey), isInput ? "In" : "Out", "");
}

void TMidiDeviceReg::WriteDeviceChoice(const std::string& appKey, const std::string& deviceName,
                                       bool isInput) {
    RegWriteString(rrCurrentUser, ChoiceKey(appKey), isInput ? "In" : "Out", deviceName);
}

TMidiDeviceKind TMidiDeviceReg::OutputDeviceKind(const std::string& name) const {
    for (std::size_t id = 0; id < outputDevices_.size(); ++id) {
        // The first match decides, so of two devices with the same name the lower id is the one
        // asked.
        if (!SameText(outputDevices_[id], name)) continue;
        std::string reported;
        int technology = 0;
        if (!MultimediaServices().MidiOutCaps(static_cast<int>(id), reported, technology))
            return dkMapper;
        return KindOfTechnology(technology);
    }
    return dkMapper;
}

}  // namespace kelvoro
