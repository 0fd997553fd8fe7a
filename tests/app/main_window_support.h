#pragma once
// The main window under test, on the fake multimedia services and the stand-ins of
// window_doubles.h.

#include <gtest/gtest.h>

#include <QDialog>
#include <QWidget>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/settings_store.h"
#include "playback/services_fake.h"
#include "tests/app/test_i18n_support.h"
#include "tests/app/window_doubles.h"
#include "tests/controls/test_keys_qt_app.h"

namespace kelvoro::test {

class TWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UseLocale("C");
        App();
    }

    // A window as the program makes it, with the test's dialogs and timers.
    TfmKelvoro& MakeWindow() {
        auto scripted = std::make_unique<TScriptedDialogs>();
        dialogs = scripted.get();
        TKelvoroEnv env;
        env.Dialogs = std::move(scripted);
        env.TimerFactory = [] { return std::make_unique<TManualTimer>(); };
        env.ExecutableDir = home.Path("exe");
        env.DataDirs = {home.Path("share")};
        env.UserDataDir = home.Path("data/Kelvoro");
        env.CloseDelayMs = 0;
        window = std::make_unique<TfmKelvoro>(std::move(env));
        return *window;
    }

    TManualTimer& PlayTimer() { return static_cast<TManualTimer&>(window->PlayTimer()); }
    TManualTimer& NextRiffTimer() { return static_cast<TManualTimer&>(window->NextRiffTimer()); }

    // Plays until the song ends, then lets the window see what the timer thread handed over.
    void PlayToEnd(int ms = 3000) {
        services.Run(ms);
        window->ProcessPending();
    }

    std::vector<int> LitKeys() const {
        std::vector<int> lit;
        for (int note = 0; note < 128; ++note)
            if (window->Keys1.IsNoteOn(note)) lit.push_back(note);
        return lit;
    }

    TTempHome home;
    TFakeServices services;
    TScopedServices scoped{services};
    TScriptedDialogs* dialogs = nullptr;
    std::unique_ptr<TfmKelvoro> window;
};

}  // namespace kelvoro::test
