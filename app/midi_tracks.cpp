/*
 * Lists the candidate tracks of a song and runs the modal question that picks one.
 * MidiTrackEntries filters and names the tracks; the constructor turns its result into rows, and a
 * row stores its position in entries_, not a track number. Changes of the current or selected row
 * end in VTMidiChange, which only switches the button, while the button and a double click end in
 * btnValidateClick, which records the choice and closes the dialog. MakeSaxTrackChooser runs one
 * such dialog per question and reads the choice before the dialog is destroyed.
 */
#include "app/midi_tracks.h"

#include <QHeaderView>
#include <QVBoxLayout>

#include "base/i18n.h"
#include "controls/text_codec.h"

namespace kelvoro {

std::vector<TMidiTrackEntry> MidiTrackEntries(const TMidiData& song) {
    std::vector<TMidiTrackEntry> entries;
    for (int index = 0; index < song.TrackCount(); ++index) {
        const TMidiTrackStream* track = song.Track(index);
        // A skipped track keeps its index: if only tracks 1 and 3 carry channel events, the two
        // entries hold Track 1 and 3.
        if (track == nullptr || !track->HasChannelEvents()) continue;
        TMidiTrackEntry entry;
        entry.Channel = track->Channel();
        entry.Track = index;
        // The drum channel is tested first, so a drum track reads as drums even when it has a
        // patch. The range test keeps the table index within 0..127.
        if (entry.Channel == kDrumChannel)
            entry.PatchName = QString::fromUtf8(_("(Drums)"));
        else if (track->HasPatch() && track->Patch() >= 0 && track->Patch() < 128)
            entry.PatchName =
                FromWindows1252(GeneralMidiPatchNames[static_cast<std::size_t>(track->Patch())]);
        else
            entry.PatchName = QStringLiteral("--");
        // Named tracks take a place as well: a nameless track after two named ones becomes number
        // 3, since size() is 2 before it is added.
        const std::string name = track->TrackName();
        // Unnamed tracks are numbered by their place in this list, not by their index in the song.
        entry.TrackName =
            !name.empty() ? FromWindows1252(name)
                          : QString::fromUtf8(_("Track No ")) + QString::number(entries.size() + 1);
        entries.push_back(std::move(entry));
    }
    return entries;
}

TfmMidiTracks::TfmMidiTracks(QWidget* owner, const TMidiData& song)
    : QDialog(owner, Qt::Tool), song_(song) {
    setWindowTitle(QString::fromUtf8(_("Choose the sax track")));
    resize(270, 236);

    VTMidi.setColumnCount(2);
    VTMidi.setHeaderLabels(
        {QString::fromUtf8(_("Track Name")), QString::fromUtf8(_("Patch Name"))});
    QFont bold = VTMidi.header()->font();
    bold.setBold(true);
    VTMidi.header()->setFont(bold);
    VTMidi.header()->setSectionsMovable(false);
    VTMidi.setColumnWidth(0, 130);
    VTMidi.setColumnWidth(1, 110);
    VTMidi.setRootIsDecorated(false);
    VTMidi.setUniformRowHeights(true);
    VTMidi.setItemsExpandable(false);
    VTMidi.setSelectionMode(QAbstractItemView::SingleSelection);
    VTMidi.setSelectionBehavior(QAbstractItemView::SelectRows);
    VTMidi.setAllColumnsShowFocus(true);
    VTMidi.setMinimumSize(262, 179);
    QPalette palette = VTMidi.palette();
    palette.setColor(QPalette::Base, QColor(248, 248, 248));
    VTMidi.setPalette(palette);
    // The chosen row shows as highlighted; no dotted focus frame is drawn inside it.
    VTMidi.setStyleSheet(QStringLiteral("QTreeView { outline: 0; }"));

    entries_ = MidiTrackEntries(song_);
    VTMidi.setUpdatesEnabled(false);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        auto item = std::make_unique<QTreeWidgetItem>(
            QStringList{entries_[i].TrackName, entries_[i].PatchName});
        // FocusedEntry reads this index back, so entries_ must keep its order once the rows exist.
        item->setData(0, Qt::UserRole, static_cast<int>(i));
        // Names cut by the narrow columns show whole under the pointer.
        item->setToolTip(0, entries_[i].TrackName);
        item->setToolTip(1, entries_[i].PatchName);
        VTMidi.addTopLevelItem(item.release());  // the list owns its items
    }
    VTMidi.setUpdatesEnabled(true);

    btnValidate.setText(QString::fromUtf8(_("Validate")));
    btnValidate.setEnabled(false);
    btnValidate.setDefault(true);

    auto layout = std::make_unique<QVBoxLayout>();
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(4);
    layout->addWidget(&VTMidi, 1);
    layout->addWidget(&btnValidate);
    setLayout(layout.release());  // the dialog owns its layout

    // The list makes its first row current, unselected, when it takes the focus; the row with the
    // focus is the chosen one, so it is selected too and Validate (and Return) take it at once.
    connect(VTMidi.selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                // With no current row the index is invalid and only the button is updated.
                if (current.isValid() && !VTMidi.selectionModel()->isSelected(current))
                    VTMidi.selectionModel()->select(
                        current, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
                VTMidiChange();
            });
    // A row can lose its selection and stay current; without this signal the button would then
    // stay enabled.
    connect(VTMidi.selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { VTMidiChange(); });
    connect(&VTMidi, &QTreeWidget::itemDoubleClicked, this, [this] { btnValidateClick(); });
    connect(&btnValidate, &QPushButton::clicked, this, [this] { btnValidateClick(); });
}

// An index into entries_, or -1 when no row is current or the current one is not selected.
int TfmMidiTracks::FocusedEntry() const {
    const QTreeWidgetItem* item = VTMidi.currentItem();
    if (item == nullptr || !item->isSelected()) return -1;
    return item->data(0, Qt::UserRole).toInt();
}

void TfmMidiTracks::VTMidiChange() {
    btnValidate.setEnabled(FocusedEntry() >= 0);
}

void TfmMidiTracks::btnValidateClick() {
    const int entry = FocusedEntry();
    // A double click gets here without the button's enabled state being asked, and -1 must not be
    // used as an index.
    if (entry < 0) return;
    chosenChannel_ = entries_[static_cast<std::size_t>(entry)].Channel;
    chosenTrack_ = entries_[static_cast<std::size_t>(entry)].Track;
    accept();
}

// The returned function keeps the owner pointer, so owner must still exist whenever it is called.
// Closing the dialog without a choice gives nullopt.
ChooseSaxTrack MakeSaxTrackChooser(QWidget* owner) {
    return [owner](const TMidiData& song) -> std::optional<TSaxTrackChoice> {
        TfmMidiTracks dialog(owner, song);
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return TSaxTrackChoice{dialog.ChosenTrack(), dialog.ChosenChannel()};
    };
}

}  // namespace kelvoro
