#include "midi/split_format0.h"
namespace kelvoro {
void SplitFormat0(TMemoryStream*) {}
}  // namespace kelvoro
