#pragma once
// imglMain: the application's own pictures, drawn as vector paths so that they are crisp at every
// scale, indexed by the numbers the actions use (0 open, 1 edit, 5 delete, 6 close, 9 pack,
// 12 merge, 13 add, 15 clone, 16 new, 17 about, 18 fits-a-saxophone tick, 19 online, 20 extract).
// Not thread-safe: used from the window thread only.

#include <QIcon>

class QPainter;
class QRectF;

namespace kelvoro {

inline constexpr int kMainImageCount = 21;

// The picture of number index; a null icon for the numbers that have none.
QIcon MainImage(int index);

// The application's own icon (a saxophone on a teal tile), drawn into rect.
void PaintAppIcon(QPainter& painter, const QRectF& rect);
QIcon AppIcon();

}  // namespace kelvoro
