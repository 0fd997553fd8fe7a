#pragma once
// The machine's MIDI input and output devices by name, the kind of an output device, and the device
// a user chose, remembered per application in the per-user settings store below
// "Software\Fernwick\<appKey>\Midi" (string values "Out" and "In"). A device's id is its index in
// these lists. The lists are filled once, by Loaded(), and never refreshed.
// Not thread-safe: used from the window thread.

#include <string>
#include <vector>

namespace kelvoro {

enum TMidiDeviceKind {
    dkMidiPort = 0,
    dkSynth = 1,
    dkSquareWaveSynth = 2,
    dkFmSynth = 3,
    dkMapper = 4,
    dkWavetable = 5,
    dkSoftwareSynth = 6,
};

class TMidiDeviceReg {
  public:
    TMidiDeviceReg() = default;

    // Fills both lists from the devices of the machine; the owning window calls it once it is
    // loaded.
    void Loaded();

    const std::vector<std::string>& InputDevices() const { return inputDevices_; }
    const std::vector<std::string>& OutputDevices() const { return outputDevices_; }

    // The remembered device name; "" when none is stored.
    static std::string ReadDeviceChoice(const std::string& appKey, bool isInput);
    static void WriteDeviceChoice(const std::string& appKey, const std::string& deviceName,
                                  bool isInput);
    // The kind of the output device named so (letter case aside); dkMapper for a name not listed.
    TMidiDeviceKind OutputDeviceKind(const std::string& name) const;

  private:
    std::vector<std::string> inputDevices_;
    std::vector<std::string> outputDevices_;
};

}  // namespace kelvoro
