#pragma once
// Shared pieces of the keyboard tests: the application object, the main window's keyboard, and
// synthesized mouse input with explicit button state.

#include <QApplication>
#include <QMouseEvent>

#include <memory>
#include <string>
#include <vector>

#include "controls/keys.h"
#include "tests/controls/test_keys_qt_app.h"

namespace kelvoro::test {

// The keyboard as the main window sets it up: notes 48..95 whole on 289 x 25 pixels.
inline std::unique_ptr<TKeys> MainWindowKeys() {
    App();
    auto keys = std::make_unique<TKeys>();
    keys->SetWidth(289);
    keys->SetHeight(25);
    keys->SetBaseOctave(4);
    keys->SetBlackBrush(QBrush(QColor(0, 0, 128)));
    keys->SetWhiteBrush(QBrush(QColor(255, 255, 223)));
    keys->SetVelocityMode(false);
    return keys;
}

inline void SendMouse(TKeys& keys, QEvent::Type type, QPoint at, Qt::MouseButton button,
                      Qt::MouseButtons held) {
    QMouseEvent event(type, QPointF(at), QPointF(keys.mapToGlobal(at)), button, held, Qt::NoModifier);
    QApplication::sendEvent(&keys, &event);
}

// Every note event a keyboard reports, as "on 60 127" / "off 60 0".
struct TNoteLog {
    std::vector<std::string> Events;
    void Attach(TKeys& keys) {
        keys.OnNoteOn = [this](TKeys*, int note, int velocity) {
            Events.push_back("on " + std::to_string(note) + " " + std::to_string(velocity));
        };
        keys.OnNoteOff = [this](TKeys*, int note, int velocity) {
            Events.push_back("off " + std::to_string(note) + " " + std::to_string(velocity));
        };
    }
};

}  // namespace kelvoro::test
