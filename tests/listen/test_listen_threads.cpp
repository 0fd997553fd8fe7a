// The hand-over between the listening's threads, Qt-free, so that ThreadSanitizer (test.sh) sees
// every access: a producer pushing audio-sized buffers into the ring while a consumer analyses
// them, as the capture and analysis threads do, and the frames arrive whole and in order.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "listen/answer_analysis.h"
#include "base/spsc_ring.h"

namespace kelvoro {
namespace {

TEST(ListenThreads, FramesCrossTheRingWholeAndInOrderWhileTheyAreAnalysed) {
    constexpr int kRate = 48000;
    constexpr std::size_t kFrames = kRate * 3;
    TSpscRing<float> ring(kRate / 4);
    std::atomic<bool> done{false};
    std::thread producer([&] {
        std::mt19937 random(11);
        std::vector<float> buffer(1024);
        std::size_t next = 0;
        while (next < kFrames) {
            // Buffers of uneven sizes, as an audio system hands them over.
            const std::size_t size = 64 + random() % 960;
            std::size_t filled = 0;
            for (; filled < size && next + filled < kFrames; ++filled) {
                const double t = static_cast<double>(next + filled) / kRate;
                buffer[filled] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440 * t));
            }
            std::size_t pushed = 0;
            while (pushed < filled) {
                pushed += ring.Push(buffer.data() + pushed, filled - pushed);
                if (pushed < filled) std::this_thread::yield();
            }
            next += filled;
        }
        done.store(true);
    });

    TPassNotes pass;
    pass.Expected.push_back({69, 78, 0, 2500});
    pass.ListenLow = 48;
    pass.ListenHigh = 88;
    pass.TessituraLow = 49;
    pass.EndMs = 2500;
    TAnswerAnalysis analysis(kRate, pass, {});
    std::vector<float> chunk(700);
    std::size_t received = 0;
    bool inOrder = true;
    while (!done.load() || ring.Size() > 0) {
        const std::size_t got = ring.Pop(chunk.data(), chunk.size());
        for (std::size_t i = 0; i < got; ++i) {
            const double t = static_cast<double>(received + i) / kRate;
            inOrder = inOrder && std::abs(chunk[i] - 0.3f * static_cast<float>(std::sin(2 * M_PI * 440 * t))) < 1e-4f;
        }
        analysis.Feed(chunk.data(), got);
        received += got;
        if (got == 0) std::this_thread::yield();
    }
    producer.join();
    analysis.Finish();
    EXPECT_EQ(received, kFrames);
    EXPECT_TRUE(inOrder);
    ASSERT_EQ(analysis.Verdicts().size(), 1u);
    EXPECT_EQ(analysis.Verdicts()[0].Played, 69);
}

}  // namespace
}  // namespace kelvoro
