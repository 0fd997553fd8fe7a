// Draws Kelvoro's icon at the hicolor sizes: kelvoro_make_icons <output folder> writes
// <size>x<size>/apps/example.fernwick.Kelvoro.png for each size. Run by the build.

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QString>

#include <cstdio>

#include "app/icons.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kelvoro_make_icons <output folder>\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const QString dir = QStringLiteral("%1/%2x%2/apps").arg(out).arg(size);
        QDir().mkpath(dir);
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            kelvoro::PaintAppIcon(painter, QRectF(0, 0, size, size));
        }
        if (!image.save(dir + QStringLiteral("/example.fernwick.Kelvoro.png"))) return 1;
    }
    return 0;
}
