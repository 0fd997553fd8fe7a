// The key highlights' relay: a note is handed to the window when it is heard, not when it was
// posted, and the end-of-song report waits for the notes posted before it.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <vector>

#include "app/note_relay.h"
#include "playback/services_fake.h"

namespace kelvoro {
namespace {

TEST(NoteRelay, HandsEachNoteOnWhenItIsHeardAndTheEndAfterThem) {
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    TFakeServices fake;
    TScopedServices scope(fake);
    TNoteRelay relay;
    std::vector<int> notes;
    std::vector<std::uint32_t> stops;
    relay.OnNote = [&](int message, int note) {
        notes.push_back(message == kMsgNoteOn ? note : -note);
    };
    relay.OnStop = [&](std::uint32_t generation) { stops.push_back(generation); };
    const std::int64_t now = fake.TimeNs();
    relay.PostNote(kMsgNoteOn, 60);  // heard now
    relay.PostNote(kMsgNoteOn, 62, now + 12'000'000);
    relay.PostNote(kMsgNoteOff, 60, now + 12'500'000);
    relay.PostStop(3);
    relay.Drain();
    EXPECT_EQ(notes, std::vector<int>{60});
    EXPECT_TRUE(stops.empty());
    fake.Now += 12;
    relay.Drain();
    EXPECT_EQ(notes, (std::vector<int>{60, 62}));
    EXPECT_TRUE(stops.empty());
    fake.Now += 1;
    relay.Drain();
    EXPECT_EQ(notes, (std::vector<int>{60, 62, -60}));
    EXPECT_EQ(stops, std::vector<std::uint32_t>{3});
    // Discarded: nothing waiting comes later.
    relay.PostNote(kMsgNoteOn, 64, fake.TimeNs() + 5'000'000);
    relay.Drain();
    relay.Discard();
    fake.Now += 10;
    relay.Drain();
    EXPECT_EQ(notes.size(), 3u);
}

}  // namespace
}  // namespace kelvoro
