// Not a test: renders the widgets of this folder's dialogs to PNG files for a look at them.
// Usage: QT_QPA_PLATFORM=offscreen [QT_SCALE_FACTOR=2] test_about_shots <output folder> [lang]

#include <QApplication>
#include <QDir>
#include <QImage>

#include <cstdio>
#include <cstdlib>

#include "app/about.h"
#include "app/midi_tracks.h"
#include "base/i18n.h"
#include "controls/keys.h"
#include "tests/midi/smf_builder.h"

namespace {

// zoom > 1 also writes a copy enlarged without smoothing, to inspect single pixels.
void Save(QWidget& widget, const QString& path, int zoom = 1) {
    widget.show();
    // One round of events lets the shown widget lay itself out and paint before the grab.
    QApplication::processEvents();
    const QImage image = widget.grab().toImage();
    if (!image.save(path)) std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    if (zoom > 1) {
        QString zoomed = path;
        zoomed.replace(QStringLiteral(".png"), QStringLiteral("_zoom.png"));
        // At scale factor 1 and zoom 4, the keyboard of 289 by 25 becomes 1156 by 100, each pixel
        // a block of 4 by 4.
        image.scaled(image.size() * zoom, Qt::IgnoreAspectRatio, Qt::FastTransformation)
            .save(zoomed);
    }
    widget.hide();
}

}  // namespace

int main(int argc, char* argv[]) {
    // Has to precede InitTranslations, which would otherwise start from the caller's language.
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
    // 63 and 70 are black keys and the others white, so both kinds are seen pressed.
    for (int note : {60, 63, 67, 70, 74}) keys.NoteOn(note, 100, false);
    Save(keys, folder + QStringLiteral("/keys.png"), 4);

    kelvoro::TfmAbout about;
    Save(about, folder + QStringLiteral("/about.png"));

    using namespace kelvoro::test;
    // Builds a track with a name, a program change and one note lasting 0x60 = 96 ticks. The low
    // half of a status byte is the channel: channel 2 gives 0xC2, 0x92 and 0x82.
    auto channelTrack = [](const char* name, std::uint8_t channel, std::uint8_t program) {
        Bytes body = Cat({Meta(0, 0x03, name),
                          {0x00, static_cast<std::uint8_t>(0xC0 | channel), program},
                          {0x00, static_cast<std::uint8_t>(0x90 | channel), 60, 100},
                          {0x60, static_cast<std::uint8_t>(0x80 | channel), 60, 0},
                          EndOfTrack()});
        return body;
    };
    // The first track holds just a tempo, 0x07A120 = 500000 microseconds per quarter note, or 120
    // beats a minute. The nameless track on channel 9, percussion when counting from 0, shows how
    // a row without a name looks.
    kelvoro::TMemoryStream stream(
        Smf(1, 96,
            {Cat({Meta(0, 0x51, std::string("\x07\xA1\x20", 3)), EndOfTrack()}),
             channelTrack("Piano", 0, 0), channelTrack("Bass", 2, 33), channelTrack("", 9, 0),
             channelTrack("Sax", 1, 65), channelTrack("Strings", 3, 93)}));
    kelvoro::TMidiData song;
    song.LoadFromStream(stream);
    kelvoro::TfmMidiTracks tracks(nullptr, song);
    tracks.VTMidi.setCurrentItem(tracks.VTMidi.topLevelItem(3));
    Save(tracks, folder + QStringLiteral("/tracks.png"));
    return 0;
}
