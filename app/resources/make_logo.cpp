// Draws the maker's logo for the About box: logo.png (241 x 49) and logo@2x.png, transparent, to sit
// on the box's dark gradient. Run by hand after a change: kelvoro_make_logo <output folder>.

#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cstdio>

namespace {

// Size in logical units: the drawing code uses these coordinates, and Save enlarges the image and
// the painter together.
constexpr int kWidth = 241;
constexpr int kHeight = 49;

// Two beamed eighth notes, white on an orange disc.
void DrawEmblem(QPainter& painter) {
    const QRectF disc(2.5, 2.5, 44, 44);
    // The glow's centre sits up and left of the disc's: (24.5, 24.5) less (8, 10) is (16.5, 14.5),
    // so the light seems to come from there.
    QRadialGradient glow(disc.center() - QPointF(8, 10), 40);
    glow.setColorAt(0.0, QColor(255, 176, 112));
    glow.setColorAt(1.0, QColor(214, 88, 34));
    painter.setPen(QPen(QColor(255, 214, 180), 1.2));
    painter.setBrush(glow);
    painter.drawEllipse(disc);

    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255));
    for (QPointF head : {QPointF(17.5, 33.5), QPointF(32.5, 30.0)}) {
        // save and restore keep the move and tilt of one head from adding to the next and from
        // shifting the stems.
        painter.save();
        painter.translate(head);
        painter.rotate(-22);
        painter.drawEllipse(QRectF(-5.2, -3.6, 10.4, 7.2));
        painter.restore();
    }
    painter.drawRect(QRectF(21.2, 12.0, 2.0, 21.0));  // stems on the right of the heads
    // This stem is 3.5 higher than the first, as its head is: 33.5 - 30.0.
    painter.drawRect(QRectF(36.2, 8.5, 2.0, 21.0));
    QPainterPath beam;
    // The beam spans both stems: from 21.2, the left edge of the first, to 36.2 + 2.0 = 38.2, the
    // right edge of the second.
    beam.moveTo(21.2, 12.0);
    beam.lineTo(38.2, 8.5);
    beam.lineTo(38.2, 13.0);
    beam.lineTo(21.2, 16.5);
    beam.closeSubpath();
    painter.drawPath(beam);
}

void DrawWordmark(QPainter& painter) {
    QFont name(QStringLiteral("DejaVu Serif"));
    name.setBold(true);
    name.setPixelSize(27);
    name.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
    QPainterPath text;
    text.addText(QPointF(56, 28), name, QStringLiteral("Fernwick"));
    QLinearGradient metal(0, 6, 0, 30);
    metal.setColorAt(0.0, QColor(255, 255, 255));
    metal.setColorAt(1.0, QColor(222, 222, 228));
    painter.setPen(Qt::NoPen);
    // The shadow goes first, one unit down and right, so that the lettering drawn after it covers
    // all but its edge.
    painter.setBrush(QColor(0, 0, 0, 90));
    painter.drawPath(text.translated(1, 1));
    painter.setBrush(metal);
    painter.drawPath(text);

    painter.fillRect(QRectF(57, 33, 180, 1.2), QColor(255, 128, 64));

    QFont motto(QStringLiteral("DejaVu Sans"));
    motto.setPixelSize(8);
    motto.setLetterSpacing(QFont::AbsoluteSpacing, 1.6);
    painter.setFont(motto);
    painter.setPen(QColor(255, 190, 150));
    painter.drawText(QRectF(57, 36, 182, 12), Qt::AlignLeft | Qt::AlignVCenter,
                     QStringLiteral("FREE MUSICAL SOFTWARE"));
}

bool Save(const QString& path, int scale) {
    QImage image(kWidth * scale, kHeight * scale, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    // With scale 2 the image is 482 x 98 pixels and the same coordinates fill it.
    painter.scale(scale, scale);
    DrawEmblem(painter);
    DrawWordmark(painter);
    // The painter must let go of the image before it is saved.
    painter.end();
    return image.save(path);
}

}  // namespace

int main(int argc, char* argv[]) {
    // Drawing text needs a QGuiApplication to exist first.
    QGuiApplication app(argc, argv);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    if (!Save(folder + QStringLiteral("/logo.png"), 1) || !Save(folder + QStringLiteral("/logo@2x.png"), 2)) {
        std::fprintf(stderr, "Cannot write the logo into %s\n", qPrintable(folder));
        return 1;
    }
    return 0;
}
