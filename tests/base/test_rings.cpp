// The two lock-free hand-overs between threads: the many-producer queue of MIDI messages to the
// audio thread (nothing lost or reordered per producer while there is room, nothing written when
// full) and the single-producer ring of the microphone's frames (order kept across the wrap).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/message_queue.h"
#include "base/spsc_ring.h"

namespace kelvoro {
namespace {

TEST(MessageQueue, FullQueueRefusesAndEmptyQueueGivesNothing) {
    TMessageQueue<4> queue;
    std::uint32_t out = 0;
    EXPECT_FALSE(queue.Pop(out));
    for (std::uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(queue.Push(i));
    EXPECT_FALSE(queue.Push(99));
    for (std::uint32_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(queue.Pop(out));
        EXPECT_EQ(out, i);
    }
    EXPECT_FALSE(queue.Pop(out));
    EXPECT_TRUE(queue.Push(7));  // wraps around
    ASSERT_TRUE(queue.Pop(out));
    EXPECT_EQ(out, 7u);
}

TEST(MessageQueue, TwoProducersAndOneConsumerLoseNothingAndKeepEachProducersOrder) {
    constexpr std::uint32_t kEach = 200000;
    TMessageQueue<256> queue;
    auto produce = [&](std::uint32_t tag) {
        for (std::uint32_t i = 0; i < kEach; ++i) {
            while (!queue.Push((tag << 24) | i)) std::this_thread::yield();
        }
    };
    std::thread a(produce, 1u), b(produce, 2u);
    std::vector<std::uint32_t> next(3, 0);
    std::uint32_t received = 0;
    bool inOrder = true;
    while (received < 2 * kEach) {
        std::uint32_t message = 0;
        if (!queue.Pop(message)) {
            std::this_thread::yield();
            continue;
        }
        const std::uint32_t tag = message >> 24;
        if ((tag != 1 && tag != 2) || (message & 0xFFFFFF) != next[tag]) inOrder = false;
        if (tag == 1 || tag == 2) ++next[tag];
        ++received;
    }
    a.join();
    b.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(next[1], kEach);
    EXPECT_EQ(next[2], kEach);
    std::uint32_t extra = 0;
    EXPECT_FALSE(queue.Pop(extra));
}

TEST(SpscRing, KeepsOrderAcrossTheWrapAndRefusesWhatDoesNotFit) {
    TSpscRing<float> ring(8);
    float in[6] = {1, 2, 3, 4, 5, 6};
    float out[8] = {};
    for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(ring.Push(in, 6), 6u);
        ASSERT_EQ(ring.Push(in, 6), 2u);  // full
        ASSERT_EQ(ring.Pop(out, 8), 8u);
        EXPECT_EQ(out[5], 6);
        EXPECT_EQ(out[7], 2);
    }
    EXPECT_EQ(ring.Pop(out, 1), 0u);
}

}  // namespace
}  // namespace kelvoro
