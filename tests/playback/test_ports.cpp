// Output ports on the fake services: device sharing, note counts, remembered programs and
// controllers, and failures to open.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "playback/output_port.h"
#include "playback/services_fake.h"

namespace kelvoro {
namespace {

class Ports : public ::testing::Test {
  protected:
    TFakeServices fake;
    // Declared after the fake it refers to, so it is destroyed first and never outlives it.
    TScopedServices scope{fake};
};

TEST_F(Ports, PortsOfOneDeviceShareOneOpenHandle) {
    TMidiOutputPort first, second;
    first.SetActive(true);
    second.SetActive(true);
    EXPECT_EQ(fake.Opens, 1);
    EXPECT_EQ(first.Physical(), second.Physical());
    EXPECT_EQ(OpenPhysicalPortCount(), 1);

    // One of the two users leaving must not close the shared device. The close and the single
    // reset come only when the last one goes inactive.
    first.SetActive(false);
    EXPECT_EQ(fake.Closes, 0);
    EXPECT_TRUE(second.Active());
    second.SetActive(false);
    EXPECT_EQ(fake.Closes, 1);
    EXPECT_EQ(fake.Resets, 1);
    EXPECT_EQ(OpenPhysicalPortCount(), 0);

    // A port joining after others left takes a free slot and the device opens again from scratch.
    first.SetActive(true);
    EXPECT_EQ(fake.Opens, 2);
    EXPECT_EQ(first.Physical()->Controller(0, 7), 90);
}

TEST_F(Ports, AllNotesOffEndsExactlyTheNotesThisPortStarted) {
    TMidiOutputPort port, other;
    port.SetActive(true);
    other.SetActive(true);
    // The counts are kept per channel and note. Note 60 starts twice on channel 0 and stands at 2,
    // while note 64 on channel 1 goes up to 1 and back to 0.
    port.SendEvent(0x90, 60, 100);
    port.SendEvent(0x90, 60, 90);
    port.SendEvent(0x91, 64, 80);
    port.SendEvent(0x91, 64, 0);  // velocity 0 ends the note
    port.SendEvent(0x92, 67, 70);
    port.SendEvent(0x82, 67, 0);
    other.SendEvent(0x90, 72, 100);
    EXPECT_EQ(port.NoteCount(0, 60), 2);
    EXPECT_EQ(port.NoteCount(1, 64), 0);
    fake.Messages.clear();

    // One note-off goes out for each start still counted, hence two equal messages for note 60.
    // Note 72 belongs to the other port on the same device and must go on sounding.
    port.AllNotesOff();
    EXPECT_EQ(fake.Sent(),
              (std::vector<std::uint32_t>{PackShortMsg(0x80, 60, 0), PackShortMsg(0x80, 60, 0)}));
    EXPECT_EQ(port.NoteCount(0, 60), 0);
    EXPECT_EQ(other.NoteCount(0, 72), 1);

    // A note-off for a note never started does not drive the count below zero.
    port.SendEvent(0x80, 50, 0);
    EXPECT_EQ(port.NoteCount(0, 50), 0);
}

TEST_F(Ports, AllNotesOffReleasesTheSustainPedalOfTheWholeDevice) {
    TMidiOutputPort port, other;
    port.SetActive(true);
    other.SetActive(true);
    // Controller 64 on channel 3 is pressed through the other port. The release still comes from
    // this one, because controller values are remembered by the physical port both share, unlike
    // the note counts.
    other.SendEvent(0xB3, 64, 127);
    fake.Messages.clear();
    port.AllNotesOff();
    EXPECT_EQ(fake.Sent(), std::vector<std::uint32_t>{PackShortMsg(0xB3, 64, 0)});
}

TEST_F(Ports, ResetControllersSendsOnlyChangedControllers) {
    TMidiOutputPort port;
    port.SetActive(true);
    port.SendEvent(0xB2, 7, 100);
    port.SendEvent(0xB2, 10, 64);  // already the default
    fake.Messages.clear();
    port.ResetControllers();
    EXPECT_EQ(fake.Sent(), std::vector<std::uint32_t>{PackShortMsg(0xB2, 7, 90)});
    fake.Messages.clear();
    // The first reset also updated the remembered value to 90, so nothing differs from the
    // defaults any more.
    port.ResetControllers();
    EXPECT_TRUE(fake.Messages.empty());
}

TEST_F(Ports, SetPatchSendsOnlyAChange) {
    TMidiOutputPort port;
    port.SetPatch(5, 0);  // inactive: nothing
    port.SetActive(true);
    port.SetPatch(0, 0);  // the program every channel has at open
    EXPECT_TRUE(fake.Messages.empty());
    // The arguments are program, then channel: 65 on channel 3 goes out as status 0xC0 + 3 = 0xC3.
    // The repeated call finds 65 already remembered and sends nothing.
    port.SetPatch(65, 3);
    port.SetPatch(65, 3);
    EXPECT_EQ(fake.Sent(), std::vector<std::uint32_t>{PackShortMsg(0xC3, 65, 0)});
    EXPECT_EQ(port.Physical()->Program(3), 65);
}

TEST_F(Ports, SystemStatusesAndInactivePortsSendNothing) {
    TMidiOutputPort port;
    port.SendEvent(0x90, 60, 100);
    EXPECT_EQ(port.NoteCount(0, 60), 0);
    port.SetActive(true);
    // Statuses from 0xF0 up carry no channel in their low four bits, so they must not be taken for
    // channel messages.
    port.SendEvent(0xF0, 60, 100);
    port.SendEvent(0xFF, 0x51, 3);
    EXPECT_TRUE(fake.Messages.empty());
}

TEST_F(Ports, DeactivationEndsNotesAndRestoresControllers) {
    TMidiOutputPort port;
    port.SetActive(true);
    port.SendEvent(0x90, 60, 100);
    port.SendEvent(0xB0, 11, 20);
    fake.Messages.clear();
    // The comparison fixes the order too: first the note-off, then controller 11 back from 20 to
    // its default 127.
    port.SetActive(false);
    EXPECT_EQ(fake.Sent(),
              (std::vector<std::uint32_t>{PackShortMsg(0x80, 60, 0), PackShortMsg(0xB0, 11, 127)}));
}

TEST_F(Ports, WritingPortIdMovesAnActivePortToTheNewDevice) {
    fake.Outputs.push_back({"Second", kModMidiPort, false});
    TMidiOutputPort port;
    port.SetPortId(0);  // same value: nothing
    port.SetActive(true);
    // Changing the ID while active closes device 0 and opens device 1, which makes two opens and
    // one close in all, and the port stays active.
    port.SetPortId(1);
    EXPECT_TRUE(port.Active());
    EXPECT_EQ(port.Physical()->DeviceId(), 1);
    EXPECT_EQ(fake.Opens, 2);
    EXPECT_EQ(fake.Closes, 1);
    port.SendEvent(0x90, 60, 1);
    EXPECT_EQ(fake.Messages.back().Device, 1);
}

TEST_F(Ports, DeviceThatCannotOpenRaisesAndLeavesThePortInactive) {
    fake.Outputs[0].FailsToOpen = true;
    TMidiOutputPort port;
    try {
        port.SetActive(true);
        FAIL() << "no error";
    } catch (const EMidiOutputPort& error) {
        EXPECT_STREQ(error.what(), "Unable to open port");
    }
    // A failed open must leave no trace: neither an active port nor an entry among the open
    // physical ports that a later port could join.
    EXPECT_FALSE(port.Active());
    EXPECT_EQ(OpenPhysicalPortCount(), 0);
    port.SetPortId(7);  // no such device either
    EXPECT_THROW(port.SetActive(true), EMidiOutputPort);
}

TEST_F(Ports, MapperOpensAsItsOwnDeviceId) {
    TMidiOutputPort keyboard, track;
    keyboard.SetPortId(kMidiMapper);
    keyboard.SetActive(true);
    track.SetActive(true);
    // Sharing goes by device ID, so the mapper and device 0 get separate physical ports.
    EXPECT_NE(keyboard.Physical(), track.Physical());
    EXPECT_EQ(OpenPhysicalPortCount(), 2);
}

class NotifiedPort : public TMidiOutputPort {
  public:
    // Deactivates while this class is still whole. In the base destructor a virtual call no longer
    // reaches this override, so the closing message would not be recorded.
    ~NotifiedPort() override { SetActive(false); }
    void DeviceNotify(std::uint32_t message, std::uintptr_t, std::uintptr_t) override {
        Seen.push_back(message);
    }
    std::vector<std::uint32_t> Seen;
};

TEST_F(Ports, FirstUserHearsTheOpeningAndLastUserTheClosing) {
    NotifiedPort first, second;
    first.SetActive(true);
    second.SetActive(true);
    // The second port is still active here, so the device stays open and the first port hears no
    // closing.
    first.SetActive(false);
    second.SetActive(false);
    EXPECT_EQ(first.Seen, std::vector<std::uint32_t>{kMomOpen});
    EXPECT_EQ(second.Seen, std::vector<std::uint32_t>{kMomClose});
}

}  // namespace
}  // namespace kelvoro
