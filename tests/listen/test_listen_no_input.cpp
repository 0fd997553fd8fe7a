// A machine without any audio input (the test points the audio system at a server that is not
// there): the inputs list is empty and opening one fails with a message; nothing else fails.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "listen/listener.h"

namespace kelvoro {
namespace {

TEST(ListenWithoutInputs, ListsNoneAndOpensNone) {
    int argc = 1;
    char name[] = "test_listen_no_input";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    EXPECT_TRUE(AudioInputs().empty());
    TListener listener;
    std::string problem;
    EXPECT_FALSE(listener.Open("Built-in Audio Analog Stereo", problem));
    EXPECT_NE(problem.find("Built-in Audio Analog Stereo"), std::string::npos);
    EXPECT_FALSE(listener.IsOpen());
    listener.StartPass({}, TListenClock::now(), 0);  // the game goes on regardless
    listener.EndPass(TListenClock::now());
    EXPECT_EQ(listener.LastPass(), nullptr);
}

}  // namespace
}  // namespace kelvoro
