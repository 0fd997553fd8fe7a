// Kelvoro: registers the translations, shows the main window and runs the event loop until it
// closes. "kelvoro FILE.kvr" opens that collection.

#include <QApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QTimer>
#include <QTranslator>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app/icons.h"
#include "app/main_window.h"
#include "base/i18n.h"
#include "playback/services.h"
#include "store/kvr_database.h"

namespace {

// The store's flush timer on the window thread's event loop.
class TQtKvrTimer : public kelvoro::TKvrTimer {
  public:
    TQtKvrTimer() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (OnTimer) OnTimer();
        });
    }

  protected:
    void Apply() override {
        timer_.setInterval(Interval());
        if (Enabled())
            timer_.start();
        else
            timer_.stop();
    }

  private:
    QTimer timer_;
};

void PrintHelp() {
    std::fputs(kelvoro::_("Usage: kelvoro [COLLECTION.kvr]\n"
                          "A call-and-response trainer for saxophonists: Kelvoro plays a riff with "
                          "your\nsaxophone's sound while its notes light up in written pitch, then "
                          "plays it again\nwithout the saxophone so that you answer it on your "
                          "horn.\n\n"
                          "  COLLECTION.kvr   open this collection of riffs\n"
                          "  --help           show this help and exit\n"
                          "  --version        show the version and exit\n\n"
                          "Settings live in $XDG_CONFIG_HOME/Fernwick/settings (~/.config when "
                          "unset).\n"),
               stdout);
}

}  // namespace

int main(int argc, char** argv) {
    kelvoro::InitTranslations();
    std::string collection;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            PrintHelp();
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("kelvoro %s\n", KELVORO_VERSION);
            return 0;
        }
        if (argv[i][0] != '-' && collection.empty()) collection = argv[i];
    }

    // The soundfont loads while the window comes up, so that the first Play does not wait for it.
    kelvoro::PreloadBuiltinSynth();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kelvoro"));
    QApplication::setOrganizationName(QStringLiteral("Fernwick"));
    QApplication::setApplicationVersion(QStringLiteral(KELVORO_VERSION));
    QApplication::setWindowIcon(kelvoro::AppIcon());
    QApplication::setDesktopFileName(QStringLiteral("example.fernwick.Kelvoro"));

    // The toolkit's own texts (Yes, No, the file dialogs) in the user's language.
    QTranslator qtTexts;
    if (qtTexts.load(QLocale(), QStringLiteral("qtbase"), QStringLiteral("_"),
                     QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qtTexts);

    kelvoro::SetKvrTimerFactory([] { return std::make_unique<TQtKvrTimer>(); });

    kelvoro::TfmKelvoro window;
    if (!collection.empty())
        window.OpenCollection(
            QFileInfo(QString::fromLocal8Bit(collection.c_str())).absoluteFilePath().toStdString());
    window.show();
    const int result = QApplication::exec();
    kelvoro::SetKvrTimerFactory({});
    return result;
}
