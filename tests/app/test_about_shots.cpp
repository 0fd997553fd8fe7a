// Not a test: renders the widgets of this folder's dialogs to PNG files for a look at them.
// Usage: QT_QPA_PLATFORM=offscreen [QT_SCALE_FACTOR=2] test_about_shots <output folder> [lang]

#include <QApplication>
#include <QDir>
#include <QImage>

#include <cstdio>
#include <cstdlib>

#include "app/about.h"
#include "base/i18n.h"
#include "controls/keys.h"

namespace {

void Save(QWidget& widget, const QString& path) {
    widget.show();
    QApplication::processEvents();
    const QImage image = widget.grab().toImage();
    if (!image.save(path)) std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    widget.hide();
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc > 2) setenv("LANG", argv[2], 1);
    kelvoro::InitTranslations();
    QApplication app(argc, argv);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(folder);

    kelvoro::TKeys keys;
    keys.SetWidth(289);
    keys.SetHeight(25);
    keys.SetBaseOctave(4);
    keys.SetBlackBrush(QBrush(QColor(0, 0, 128)));
    keys.SetWhiteBrush(QBrush(QColor(255, 255, 223)));
    for (int note : {60, 63, 67, 70, 74}) keys.NoteOn(note, 100, false);
    Save(keys, folder + QStringLiteral("/keys.png"));

    kelvoro::TfmAbout about;
    Save(about, folder + QStringLiteral("/about.png"));
    return 0;
}
