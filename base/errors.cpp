/*
 * Turns a caught error into text: CauseText and MessageWithCause both go through CauseOf, which
 * finds the cause by the error's run-time type, and TErrorCause::Text joins those parts that are
 * filled.
 */
#include "base/errors.h"

#include <cstring>

namespace kelvoro {

std::string TErrorCause::Text() const {
    std::string text = Operation;
    if (!File.empty()) text += (text.empty() ? "\"" : " on \"") + File + "\"";
    if (!System.empty()) text += (text.empty() ? "" : ": ") + System;
    return text;
}

TErrorCause CauseOf(const std::exception& error) {
    // A standard exception fails this cast and yields an empty cause, so MessageWithCause gives
    // its what() alone.
    const auto* ours = dynamic_cast<const Exception*>(&error);
    return ours != nullptr ? ours->Cause() : TErrorCause();
}

std::string CauseText(const std::exception& error) {
    return CauseOf(error).Text();
}

std::string MessageWithCause(const std::exception& error) {
    const std::string cause = CauseText(error);
    return cause.empty() ? std::string(error.what()) : error.what() + ("\n  (" + cause + ")");
}

std::string SystemErrorText(int errorNumber) {
    char buffer[256] = {};
    // The GNU strerror_r: gives its own static text or fills the buffer; thread-safe either way.
    return strerror_r(errorNumber, buffer, sizeof buffer);
}

}  // namespace kelvoro
