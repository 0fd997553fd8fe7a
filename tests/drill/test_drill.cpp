// The drill without a window, on the fake services: the response pass reaches the ears with the
// notes it owes and what they hear is recorded; without ears the player's mark is asked for; ears
// that stop turn the marks back on; every view that subscribes hears each notification, and one
// that unsubscribes (even while it is told) hears no more.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drill/drill.h"
#include "playback/services_fake.h"
#include "tests/practice/practice_fixtures.h"
#include "tests/riffs/riff_fixtures.h"

namespace kelvoro::test {
namespace {

// Ears the test drives: it says whether they listen and what they hear.
class TFakeEar : public TAnswerEar {
  public:
    bool Open = true;
    std::vector<TPassNotes> Passes;
    int Ended = 0;

    bool Listening() const override { return Open; }
    void BeginPass(TPassNotes notes, TClock::time_point, double) override {
        Passes.push_back(std::move(notes));
        inPass_ = true;
    }
    bool InPass() const override { return inPass_; }
    void EndPass(TClock::time_point) override {
        inPass_ = false;
        ++Ended;
    }

  private:
    bool inPass_ = false;
};

class Drill : public ::testing::Test {
  protected:
    Drill() {
        TRiffSpec spec;
        spec.Notes = {61, 64, 66};
        riffs.Records.push_back({1, StoredRiff("Riff 1", spec)});
        drill.History().Open(home.Path("data/practice.sqlite3"));
        drill.Session().SetCollection(home.Path("lesson.kvr"), 1);
        drill.Session().SetSettings({});
    }
    ~Drill() override {
        drill.SetEar(nullptr);
        drill.History().Close();
    }

    void EndPass() {
        services.Run(3000);
        if (const std::uint32_t generation = std::exchange(mailbox.Stop, 0))
            drill.Game().EndOfPass(generation);
    }
    // The call, then the response, to its end.
    void PlayCallAndResponse() {
        drill.Game().PlayRiff(1);
        EndPass();
        static_cast<TManualTimer&>(drill.Game().PlayTimer()).Fire();
        EndPass();
    }
    int Recorded() { return RecordedPasses(drill.History()); }

    TTempHome home;
    TFakeServices services;
    TScopedServices scoped{services};
    TRecordedRiffs riffs;
    TStopMailbox mailbox;
    TFakeEar ear;  // outlives the drill, which lets go of it first
    TDrill drill{riffs, mailbox, [] { return std::make_unique<TManualTimer>(); }};
};

TEST_F(Drill, TheResponseReachesTheEarsAndWhatTheyHearIsRecordedForEveryView) {
    drill.SetEar(&ear);
    std::vector<std::string> seen;
    std::vector<TSubscription> views;
    for (const char* view : {"keys", "summary"}) {
        views.push_back(drill.PassBegan.Subscribe([&seen, view](TPassKind kind) {
            seen.push_back(std::string(view) + " began " + std::to_string(kind));
        }));
        views.push_back(drill.AnswerJudged.Subscribe([&seen, view](const TAnswerSummary& summary) {
            seen.push_back(std::string(view) + " judged " + std::to_string(summary.Right));
        }));
    }
    std::vector<bool> marks;
    views.push_back(drill.MarkWanted.Subscribe([&marks](bool wanted) { marks.push_back(wanted); }));

    PlayCallAndResponse();
    ASSERT_EQ(ear.Passes.size(), 1u);  // the response only, with the three notes it owes
    EXPECT_EQ(ear.Passes[0].Expected.size(), 3u);
    EXPECT_EQ(ear.Ended, 1);
    TAnswerSummary summary;
    summary.Notes = 3;
    summary.Right = 3;
    ear.OnPassJudged(summary);

    EXPECT_EQ(seen,
              (std::vector<std::string>{"keys began 0", "summary began 0", "keys began 1",
                                        "summary began 1", "keys judged 3", "summary judged 3"}));
    EXPECT_TRUE(marks.empty());  // the ears answered for the player
    EXPECT_EQ(Recorded(), 1);
}

TEST_F(Drill, WithoutEarsOrWhenTheyStopTheMarkIsAskedFor) {
    std::vector<bool> marks;
    std::vector<std::string> stops;
    TSubscription markView =
        drill.MarkWanted.Subscribe([&marks](bool wanted) { marks.push_back(wanted); });
    TSubscription stopView =
        drill.EarStopped.Subscribe([&stops](const std::string& text) { stops.push_back(text); });

    PlayCallAndResponse();  // no ears at all
    EXPECT_EQ(marks, std::vector<bool>{true});
    drill.Game().Stop();
    marks.clear();

    drill.SetEar(&ear);
    ear.Open = false;  // the input went away
    ear.OnStopped("The microphone stopped working.");
    EXPECT_EQ(stops, std::vector<std::string>{"The microphone stopped working."});
    PlayCallAndResponse();
    EXPECT_TRUE(ear.Passes.empty());
    EXPECT_EQ(marks, std::vector<bool>{true});
}

TEST(Signal, AViewThatUnsubscribesHearsNoMoreEvenDuringAnEmission) {
    TSignal<int> signal;
    std::vector<std::string> heard;
    TSubscription second;
    TSubscription first = signal.Subscribe([&](int value) {
        heard.push_back("first " + std::to_string(value));
        second.Reset();  // the first view closes the second before it is told
    });
    second =
        signal.Subscribe([&](int value) { heard.push_back("second " + std::to_string(value)); });
    TSubscription third =
        signal.Subscribe([&](int value) { heard.push_back("third " + std::to_string(value)); });
    signal.Emit(1);
    EXPECT_EQ(heard, (std::vector<std::string>{"first 1", "third 1"}));
    EXPECT_EQ(signal.Observers(), 2u);

    first = TSubscription();  // moved over: the first subscription ends
    signal.Emit(2);
    EXPECT_EQ(heard.back(), "third 2");
    EXPECT_EQ(signal.Observers(), 1u);

    // A subscription may outlive its signal.
    auto gone = std::make_unique<TSignal<>>();
    TSubscription late = gone->Subscribe([] {});
    gone.reset();
    late.Reset();
}

}  // namespace
}  // namespace kelvoro::test
