#pragma once
// Rewrites a single-track format-0 Standard MIDI File, in place, into a format-1 file with one
// track for meta and system events and one track per channel used; karaoke lyrics get Soft Karaoke
// tracks. A format-0 song inside a RIFF "RMID" wrapper is split alike and stays wrapped. Any other
// content is left as it is. Works on raw bytes; reentrant.

#include "base/memory_stream.h"

namespace kelvoro {

void SplitFormat0(TMemoryStream* stream);

}  // namespace kelvoro
