#pragma once
// The game's waits on the window's Qt event loop.

#include <memory>

#include "riffs/one_shot_timer.h"

namespace kelvoro {

// A timer on the Qt event loop of the calling thread.
std::unique_ptr<TOneShotTimer> MakeQtOneShotTimer();

}  // namespace kelvoro
