#pragma once
// The one guard of the process's player ticks. A tick only tries it and returns at once when it is
// held; window-thread operations on players and track outputs take it, so they wait for a running
// tick and no tick starts until they are done. Recursive, because notifications fired under it may
// call back into a player.

#include "base/mutex.h"

namespace kelvoro {

TRecursiveMutex& PlayerTickGuard();

}  // namespace kelvoro
