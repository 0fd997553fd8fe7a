#pragma once
// The windows' one translation helper: a catalogue text as a QString.

#include <QString>

#include "base/i18n.h"

namespace kelvoro {

inline QString Tr(const char* text) {
    return QString::fromUtf8(_(text));
}

}  // namespace kelvoro
