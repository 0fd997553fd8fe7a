#pragma once
// The one QApplication of a widget test executable: made on first use and destroyed when the tests
// end, before the C library's exit handlers run (Qt's own globals are gone by then).

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>

#include <QString>

#include <functional>
#include <memory>
#include <ostream>

// Readable QStrings in test failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace kelvoro::test {

class TQtApplicationEnvironment : public ::testing::Environment {
public:
    QApplication& Get() {
        if (!app_) app_ = std::make_unique<QApplication>(argc_, argv_);
        return *app_;
    }
    void TearDown() override { app_.reset(); }

private:
    int argc_ = 1;
    char name_[5] = "test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

// gtest owns registered environments; this one lives until the end of the run.
inline TQtApplicationEnvironment* const kQtApplication = static_cast<TQtApplicationEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new TQtApplicationEnvironment));

inline QApplication& App() { return kQtApplication->Get(); }

// Runs the event loop until done() holds; false when the deadline passes first.
inline bool RunEventsUntil(const std::function<bool()>& done, int deadlineMs = 15000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > deadlineMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

}  // namespace kelvoro::test
