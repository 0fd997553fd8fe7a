// The lock-free queue between the senders of MIDI messages and the audio thread: nothing lost or
// reordered per producer while there is room, nothing written when full.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "playback/message_queue.h"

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

}  // namespace
}  // namespace kelvoro
