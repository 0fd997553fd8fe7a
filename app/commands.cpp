// The collection commands of the main window: New, Open, Add (one file, many files, a folder),
// Delete, Clone, Edit, Extract, Merge, Pack, Online and About.

#include <sys/stat.h>

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMimeData>
#include <QProgressDialog>
#include <QPushButton>
#include <QStandardPaths>

#include <filesystem>

#include "app/about.h"
#include "app/edit_riff.h"
#include "app/icons.h"
#include "app/main_window.h"
#include "app/midi_tracks.h"
#include "base/errors.h"
#include "base/i18n.h"
#include "base/memory_stream.h"
#include "controls/text_codec.h"
#include "controls/tr.h"
#include "online/update_window.h"
#include "riffs/riff_collection.h"
#include "store/kvr_compact.h"

namespace kelvoro {

namespace {

// The title comes in untranslated, marked with N_ by the caller, and is translated here. The
// filter has the form "description|pattern", which QtNameFilter turns into Qt's own.
TFileDialogSpec CollectionDialog(const char* title) {
    return {Tr(title), Tr(N_("Kelvoro files (*.kvr)|*.kvr")), QStringLiteral(".kvr")};
}

TFileDialogSpec RiffFileDialog() {
    return {Tr(N_("Add a MidiRiff")), Tr(N_("Midi Riff (*.mid)|*.mid")), QStringLiteral(".mid")};
}

// The same file, also when reached through another spelling of its path.
bool SameFile(const std::string& a, const std::string& b) {
    // Equal spellings count as the same file even when nothing exists there yet. Otherwise both
    // paths must exist, and device and inode are compared, so symbolic and hard links to one file
    // match as well.
    if (a == b) return true;
    struct stat first {};
    struct stat second {};
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool IsMidiFileName(const QString& name) {
    static const QStringList kSuffixes = {QStringLiteral("mid"), QStringLiteral("midi"),
                                          QStringLiteral("kar"), QStringLiteral("rmi")};
    // The suffix is what follows the last dot, compared in lower case: "Blues.MID" passes,
    // "blues.mid.bak" does not.
    return kSuffixes.contains(QFileInfo(name).suffix().toLower());
}

// Reads a riff file whole, refusing one too large to be a riff before reading it.
std::vector<std::uint8_t> ReadRiffFile(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    // On failure file_size returns the largest possible value, so the error is tested first;
    // otherwise an unreadable size would be reported as a huge file. With an error the check is
    // skipped and the load below is still tried.
    if (!error && size > static_cast<std::uintmax_t>(TfmKelvoro::kMaxRiffFileSize)) {
        // The size is given to one decimal: 5,767,168 bytes, if over the limit, would read 5.5
        // MiB.
        throw Exception(QString::fromUtf8(_("This file is too large to be a riff (%1 MiB)."))
                            .arg(static_cast<double>(size) / (1024.0 * 1024.0), 0, 'f', 1)
                            .toStdString());
    }
    TMemoryStream stream;
    stream.LoadFromFile(path);
    return stream.TakeBytes();
}

// A riff name made of a file name (in the file system's encoding) as the collection keeps names:
// 8-bit Windows-1252 text.
std::string StoredName(const std::string& fileName) {
    return ToWindows1252(QFile::decodeName(QByteArray::fromStdString(fileName)));
}

}  // namespace

// A file-name of the riff's name: path separators and characters no file name may hold become
// "_", so the name cannot lead outside the folder the user chose.
QString SafeFileName(const QString& name) {
    QString safe;
    for (const QChar c : name) {
        const bool forbidden = c.unicode() < 32 || c == QLatin1Char('/') ||
                               c == QLatin1Char('\\') || c == QLatin1Char(':') ||
                               c == QLatin1Char('*') || c == QLatin1Char('?') ||
                               c == QLatin1Char('"') || c == QLatin1Char('<') ||
                               c == QLatin1Char('>') || c == QLatin1Char('|');
        safe.append(forbidden ? QLatin1Char('_') : c);
    }
    // Trimming comes after the replacement, and the empty test after the trimming, so a name of
    // blanks becomes "riff". "AC/DC?" gives "AC_DC_". With the separators gone, "." and ".." are
    // the names left that would mean a folder, and they become "riff" too.
    safe = safe.trimmed();
    if (safe.isEmpty() || safe == QStringLiteral(".") || safe == QStringLiteral(".."))
        safe = QStringLiteral("riff");
    return safe;
}

// Runs a command and turns an exception into an error message. It returns normally after a
// failure, so code behind a Guarded call still runs and must check what the command achieved, as
// actCloneExecute does with its null copy.
template <typename Command>
void TfmKelvoro::Guarded(Command command) {
    try {
        command();
    } catch (const std::exception& error) {
        // No record stays half posted: every later move of the cursor would post it again.
        if (tblMidis.Active() && (tblMidis.State() == dsInsert || tblMidis.State() == dsEdit)) {
            // A failing Cancel is swallowed so that the user sees the first error, the one that
            // explains what went wrong.
            try {
                tblMidis.Cancel();
            } catch (const std::exception&) {
            }
        }
        ShowError(error);
    }
}

// ---------------------------------------------------------------------------------------------
// New and Open

void TfmKelvoro::actNewFileExecute() {
    const QString chosen =
        dialogs_->SaveFileName(this, CollectionDialog(N_("New Collection")), QString());
    if (chosen.isEmpty()) return;
    const std::string path = chosen.toStdString();
    // Replacing the open collection: its cursor must not write into the new file.
    if (tblMidis.Active() && SameFile(path, tblMidis.DatabaseName())) {
        // The comparison above needs the table's file name, so the collection is closed after it
        // and before CreateCollection touches the file.
        StopToPlay();
        CloseCollection();
    }
    Guarded([&] {
        if (!CreateCollection(path)) return;
        OpenCollection(path);
    });
}

void TfmKelvoro::actOpenExecute() {
    const QString chosen = dialogs_->OpenFileName(this, CollectionDialog(N_("Open a Collection")));
    if (chosen.isEmpty()) return;
    OpenCollection(chosen.toStdString());
}

// ---------------------------------------------------------------------------------------------
// Adding riffs

QTreeWidgetItem* TfmKelvoro::AppendRiff(const std::string& name,
                                        const std::vector<std::uint8_t>& data, int channel,
                                        int track, int high, int low) {
    // The record is stored before the range is tested, so a null result means "stored but not
    // listed", not a failure. Note the order of the last two arguments: high comes before low
    // here, while a range is written {low, high}. All of them are int, so a swap would compile
    // unnoticed.
    TRiffImport riff{name, data, channel, track, high, low};
    const std::int32_t id = AppendRiffRecord(tblMidis, riff);
    if (!FitsSaxProfile(SaxProfile(), {low, high})) return nullptr;
    QTreeWidgetItem* entry = NewEntry(id, name).release();
    vtMidiRiffs.addTopLevelItem(entry);  // the list owns its items
    // A list that holds riffs offers Play, also when it was empty before this one.
    btnPlay.setEnabled(true);
    UpdatePassHint();
    return entry;
}

void TfmKelvoro::actAddExecute() {
    const QStringList chosen = dialogs_->OpenFileNames(this, RiffFileDialog());
    if (chosen.isEmpty()) return;
    // A single file reports its own outcome and is silent when it simply lands in the list;
    // several files end in one summary.
    if (chosen.size() == 1) {
        ImportRiffFile(chosen.first().toStdString());
        return;
    }
    std::vector<std::string> paths;
    for (const QString& path : chosen) paths.push_back(path.toStdString());
    ImportRiffFiles(paths);
}

void TfmKelvoro::actAddFolderExecute() {
    const QString folder = dialogs_->ExistingFolder(this, Tr(N_("Add the riffs of a folder")));
    if (folder.isEmpty()) return;
    const std::optional<std::vector<std::string>> paths = FindMidiFiles({folder});
    // No value means the user cancelled the scan, and nothing more is said. An empty vector means
    // the scan finished without finding a file, which gets a message.
    if (!paths) return;
    if (paths->empty()) {
        dialogs_->ShowInfo(this, Tr(N_("This folder holds no MIDI file.")));
        return;
    }
    ImportRiffFiles(*paths);
}

// A large tree takes a while: the scan keeps the window alive, with a progress the user can cancel.
std::optional<std::vector<std::string>> TfmKelvoro::FindMidiFiles(const QStringList& folders) {
    // Minimum and maximum are both 0, which makes Qt show a busy bar, as the number of files is
    // not known beforehand.
    QProgressDialog progress(Tr(N_("Looking for MIDI files...")), Tr(N_("Cancel")), 0, 0, this);
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(300);
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    std::vector<std::string> files;
    int seen = 0;
    for (const QString& folder : folders) {
        // Subfolders are searched, but without FollowSymlinks linked folders are not entered, so a
        // link back to a parent cannot make the scan loop.
        QDirIterator it(folder, QDir::Files | QDir::Readable, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (IsMidiFileName(path)) files.push_back(path.toStdString());
            // The label and the event loop get a turn on the first file and then on every 64th
            // (the 65th, the 129th and so on), counting files of any kind. A folder full of other
            // files therefore still lets the user cancel.
            if (seen++ % 64 != 0) continue;
            progress.setLabelText(Tr(N_("Looking for MIDI files... %1 found"))
                                      .arg(static_cast<qulonglong>(files.size())));
            // Until the progress shows, the window takes no clicks: no command starts mid-scan.
            QCoreApplication::processEvents(
                progress.isVisible() ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents);
            if (progress.wasCanceled()) return std::nullopt;
        }
    }
    // QDirIterator promises no order, so sorting by full path makes the import order repeatable.
    // Duplicates stay: a file reached through two overlapping folders is listed twice.
    std::sort(files.begin(), files.end());
    return files;
}

// Imports one file and reports directly. Guarded is not used, because the error shown here carries
// the file name.
void TfmKelvoro::ImportRiffFile(const std::string& path) {
    const QString shown = QFileInfo(QString::fromStdString(path)).fileName();
    try {
        const ChooseSaxTrack chooser =
            [this](const TMidiData& song) -> std::optional<TSaxTrackChoice> {
            TfmMidiTracks dialog(this, song);
            // Accepting the dialog without a channel counts as no choice, just like closing it.
            if (dialogs_->Exec(dialog) != QDialog::Accepted || dialog.ChosenChannel() < 0)
                return std::nullopt;
            return TSaxTrackChoice{dialog.ChosenTrack(), dialog.ChosenChannel()};
        };
        const TRiffAnalysis analysis = AnalyseRiffFile(ReadRiffFile(path), path, chooser);
        if (analysis.Result == irAccepted) {
            const TRiffImport& riff = analysis.Import;
            // The riff is in the collection either way; a null entry means the current saxophone's
            // list does not show it, so the user is told where to find it.
            if (AppendRiff(StoredName(riff.Name), riff.Data, riff.Channel, riff.Track,
                           riff.HighNote, riff.LowNote) == nullptr)
                dialogs_->ShowInfo(this, WhereItShows({riff.LowNote, riff.HighNote}));
        } else if (analysis.Result != irCancelled) {
            // A refusal names the file and the reason. A cancelled choice passes without a
            // message, since the user made it.
            ShowError(Tr(N_("%1: %2")).arg(shown, Tr(RiffImportMessage(analysis.Result))));
        }
    } catch (const std::exception& error) {
        // An append that failed midway leaves the table in insert state; cancelling drops the
        // unfinished record before the error is shown.
        if (tblMidis.Active() && tblMidis.State() == dsInsert) tblMidis.Cancel();
        ShowError(error, shown);
    }
}

// Said of a riff stored but not listed: the saxophones whose list shows it.
QString TfmKelvoro::WhereItShows(TNoteRange range) const {
    QStringList names;
    for (int index : SaxCategories(range))
        names << QString::fromLatin1(SaxProfiles[static_cast<std::size_t>(index)].Name);
    if (names.isEmpty())
        return Tr(N_("Stored; it lies beyond the range of every saxophone, so no list shows it."));
    // Two names A and B come out as "A or B".
    return Tr(N_("Stored; it shows when you choose %1")).arg(names.join(Tr(N_(" or "))));
}

// Imports files one after the other and ends in one summary. A file that cannot be read or is
// refused costs just that file, while a database error ends the run. Each path ends up added,
// refused, skipped or cancelled, so the summary accounts for the whole selection.
void TfmKelvoro::ImportRiffFiles(const std::vector<std::string>& paths) {
    if (!tblMidis.Active()) return;
    // Must differ from QDialog::Rejected (0) and QDialog::Accepted (1), so that the chooser can
    // tell "Cancel the rest" from "Skip this file".
    constexpr int kDialogResultCancelRest = 2;
    constexpr std::size_t kProgressFrom = 4;

    std::unique_ptr<QProgressDialog> progress;
    if (paths.size() >= kProgressFrom) {
        progress = std::make_unique<QProgressDialog>(Tr(N_("Adding riffs...")), Tr(N_("Cancel")), 0,
                                                     static_cast<int>(paths.size()), this);
        progress->setWindowModality(Qt::WindowModal);
        progress->setMinimumDuration(300);
        // Reaching the maximum must not close or reset the progress by itself; it is taken down
        // explicitly before the summary.
        progress->setAutoClose(false);
        progress->setAutoReset(false);
    }

    int added = 0;
    int listed = 0;
    bool cancelRest = false;
    // Each append stands between Before and After, and Flush is called before a chooser opens and
    // once after the loop.
    TBatchedAppends batches(tblMidis);
    // Every file not added, with why: a refusal, skipped, or cancelled.
    QStringList refused;
    QStringList skipped;
    QStringList cancelled;
    QStringList causes;  // what failed beneath each refusal that knows it
    const auto noteCause = [&causes](const QString& file, const std::exception& error) {
        // The file is empty for an error of the last Flush, which belongs to no single file; its
        // cause is then listed without a name.
        const QString cause = QString::fromStdString(CauseText(error));
        if (!cause.isEmpty())
            causes << (file.isEmpty() ? cause : Tr(N_("%1: %2")).arg(file, cause));
    };
    // Declared outside the loop because the files from this index on are the ones never tried.
    std::size_t next = 0;
    for (; next < paths.size() && !cancelRest; ++next) {
        if (progress) {
            // For a modal progress dialog setValue also processes events, which is what lets a
            // click on Cancel be seen by the next line. Leaving here keeps the current file
            // untried, so it is counted as cancelled further down.
            progress->setValue(static_cast<int>(next));
            if (progress->wasCanceled()) break;
        }
        const std::string& path = paths[next];
        const QString shown = QFileInfo(QString::fromStdString(path)).fileName();
        const ChooseSaxTrack chooser =
            [&](const TMidiData& song) -> std::optional<TSaxTrackChoice> {
            batches.Flush();  // no lock held while the user thinks
            // Above the progress, which would otherwise pop up later on top of the chooser and,
            // being modal to the window, leave its buttons dead.
            QWidget* owner = this;
            if (progress) {
                progress->show();
                owner = progress.get();
            }
            TfmMidiTracks dialog(owner, song);
            dialog.setWindowTitle(Tr(N_("Choose the sax track")) + QStringLiteral(" - ") + shown);
            // Both buttons are declared after the dialog and so destroyed before it. They detach
            // from their parent in time, and the dialog does not delete them a second time.
            QPushButton skip(Tr(N_("Skip this file")), &dialog);
            QPushButton cancel(Tr(N_("Cancel the rest")), &dialog);
            if (auto* column = qobject_cast<QBoxLayout*>(dialog.layout())) {
                auto row = std::make_unique<QHBoxLayout>();
                row->addWidget(&skip);
                row->addWidget(&cancel);
                column->addLayout(row.release());  // the dialog's layout owns the row
            }
            QObject::connect(&skip, &QPushButton::clicked, &dialog, &QDialog::reject);
            QObject::connect(&cancel, &QPushButton::clicked, &dialog,
                             [&dialog] { dialog.done(kDialogResultCancelRest); });
            const int result = dialogs_->Exec(dialog);
            // Skipping and cancelling both return no choice; this flag alone tells them apart. It
            // files the current riff under cancelled rather than skipped, and stops the loop.
            if (result == kDialogResultCancelRest) cancelRest = true;
            if (result != QDialog::Accepted || dialog.ChosenChannel() < 0) return std::nullopt;
            return TSaxTrackChoice{dialog.ChosenTrack(), dialog.ChosenChannel()};
        };
        try {
            const TRiffAnalysis analysis = AnalyseRiffFile(ReadRiffFile(path), path, chooser);
            if (analysis.Result == irAccepted) {
                const TRiffImport& riff = analysis.Import;
                batches.Before();
                // Counted apart from the added ones: a riff outside the current saxophone's range
                // is added but not listed.
                if (AppendRiff(StoredName(riff.Name), riff.Data, riff.Channel, riff.Track,
                               riff.HighNote, riff.LowNote) != nullptr)
                    ++listed;
                batches.After();
                ++added;
            } else if (analysis.Result == irCancelled) {
                (cancelRest ? cancelled : skipped) << shown;
            } else {
                refused << Tr(N_("%1: %2")).arg(shown, Tr(RiffImportMessage(analysis.Result)));
            }
        } catch (const EDatabaseError& error) {
            // The collection refuses: the files after this one would fail alike.
            if (tblMidis.State() == dsInsert) tblMidis.Cancel();
            refused << Tr(N_("%1: %2")).arg(shown, QString::fromUtf8(error.what()));
            noteCause(shown, error);
            // The failed file is already under refused; stepping past it keeps it from being
            // counted as cancelled too. If the third of ten files fails here, seven are cancelled.
            ++next;
            break;
        } catch (const std::exception& error) {
            // An unreadable or oversized file lands here, and the loop goes on with the next one.
            refused << Tr(N_("%1: %2")).arg(shown, QString::fromUtf8(error.what()));
            noteCause(shown, error);
        }
    }
    // Takes in whatever is left after Cancel in the progress, "Cancel the rest" or a database
    // error. After a complete run next equals the size and nothing is added.
    for (; next < paths.size(); ++next)
        cancelled << QFileInfo(QString::fromStdString(paths[next])).fileName();
    try {
        // Has its own handler so that a failure at the very end still reaches the summary. It adds
        // a line to the refusals, which can therefore exceed the number of refused files.
        batches.Flush();
    } catch (const std::exception& error) {
        refused << QString::fromUtf8(error.what());
        noteCause(QString(), error);
    }
    if (progress) progress->setValue(static_cast<int>(paths.size()));
    // Removed before the summary opens, so that the modal progress does not stand in its way.
    progress.reset();

    QString summary = Tr(N_("Riffs added: %1\nListed for the %2: %3\nRefused: %4"))
                          .arg(added)
                          .arg(QString::fromLatin1(SaxProfile().Name))
                          .arg(listed)
                          .arg(refused.size());
    if (!skipped.isEmpty())
        summary += QLatin1Char('\n') + Tr(N_("Skipped: %1")).arg(skipped.size());
    if (!cancelled.isEmpty())
        summary += QLatin1Char('\n') + Tr(N_("Cancelled: %1")).arg(cancelled.size());
    // Every file not added, and why: the first ones in the box, all of them behind its details.
    QStringList notAdded = refused;
    for (const QString& file : skipped) notAdded << Tr(N_("%1: skipped")).arg(file);
    for (const QString& file : cancelled) notAdded << Tr(N_("%1: cancelled")).arg(file);
    constexpr qsizetype kShownInBox = 20;
    if (!notAdded.isEmpty()) {
        // With 25 files not added, the box lists 20 and then "... and 5 more."; the details hold
        // all 25. With 20 or fewer the box is complete and the details do not repeat them.
        summary += QStringLiteral("\n\n") + notAdded.mid(0, kShownInBox).join(QLatin1Char('\n'));
        if (notAdded.size() > kShownInBox)
            summary +=
                QLatin1Char('\n') + Tr(N_("... and %1 more.")).arg(notAdded.size() - kShownInBox);
    }
    // What failed beneath a refusal goes to the details only: the box stays readable.
    QStringList details;
    if (notAdded.size() > kShownInBox) details << notAdded;
    // The empty string is a blank line between the files and the causes. When there are no files
    // above it, the loop below takes it away again.
    if (!causes.isEmpty()) details << QString() << causes;
    while (!details.isEmpty() && details.front().isEmpty()) details.pop_front();
    dialogs_->ShowInfo(this, summary, details.join(QLatin1Char('\n')));
}

void TfmKelvoro::dragEnterEvent(QDragEnterEvent* event) {
    // Without an open collection the drop is not offered at all. Whether the URLs are local files
    // is sorted out in dropEvent.
    if (tblMidis.Active() && event->mimeData()->hasUrls()) event->acceptProposedAction();
}

// Files dropped directly are tried whatever their suffix; just the contents of dropped folders are
// filtered by name.
void TfmKelvoro::dropEvent(QDropEvent* event) {
    std::vector<std::string> paths;
    QStringList folders;
    for (const QUrl& url : event->mimeData()->urls()) {
        if (!url.isLocalFile()) continue;
        const QString local = url.toLocalFile();
        if (QFileInfo(local).isDir())
            folders << local;
        else
            paths.push_back(local.toStdString());
    }
    if (paths.empty() && folders.isEmpty()) return;
    event->acceptProposedAction();
    if (!folders.isEmpty()) {
        const std::optional<std::vector<std::string>> inside = FindMidiFiles(folders);
        // Cancelling the scan abandons the whole drop, including the files that were dropped next
        // to the folders.
        if (!inside) return;
        // The files dropped directly come first, followed by the sorted ones from the folders.
        paths.insert(paths.end(), inside->begin(), inside->end());
    }
    if (paths.empty()) return;
    if (paths.size() == 1)
        ImportRiffFile(paths.front());
    else
        ImportRiffFiles(paths);
}

// ---------------------------------------------------------------------------------------------
// Riff commands

void TfmKelvoro::actDeleteExecute() {
    QTreeWidgetItem* item = FocusedEntry();
    if (item == nullptr) return;
    // Asked first: a double click on Delete would otherwise take the next riff too, with no undo.
    const QString name = FromWindows1252(Entry(item).Name);
    if (!dialogs_->AskYesNo(this,
                            Tr(N_("Delete the riff '%s'?")).replace(QStringLiteral("%s"), name)))
        return;
    StopToPlay();
    Guarded([&] {
        // The entry goes even when no record is found, so a stale row does not linger. If Delete
        // throws, RemoveEntry is not reached and the row stays with its record. The ID is read
        // from the entry, so the removal has to come last.
        if (LocateRiffRecord(tblMidis, Entry(item).ID, false)) tblMidis.Delete();
        RemoveEntry(item);
    });
}

void TfmKelvoro::actCloneExecute() {
    QTreeWidgetItem* item = FocusedEntry();
    if (item == nullptr) return;
    StopToPlay();
    QTreeWidgetItem* copy = nullptr;
    Guarded([&] {
        const std::optional<TRiffRecord> record = LocateRiffRecord(tblMidis, Entry(item).ID);
        if (!record) return;
        const TRiffImport& riff = record->Riff;
        copy =
            AppendRiff(riff.Name, riff.Data, riff.Channel, riff.Track, riff.HighNote, riff.LowNote);
    });
    // Null when the record was not found, when storing failed, or when the copy was stored outside
    // the current saxophone's range. In none of these cases is there a row to select or edit.
    if (copy == nullptr) return;
    vtMidiRiffs.clearSelection();
    vtMidiRiffs.setCurrentItem(copy);
    copy->setSelected(true);
    vtMidiRiffs.scrollToItem(copy);
    vtMidiRiffsChange();
    // Called after the Guarded block because EditEntry has its own. The copy is already stored by
    // now, so cancelling the editor keeps it unchanged.
    EditEntry(copy);
}

void TfmKelvoro::actEditMidiExecute() {
    QTreeWidgetItem* item = FocusedEntry();
    if (item == nullptr) return;
    StopToPlay();
    EditEntry(item);
}

// Loads the stored riff into the editor, and writes it back if the user accepts. Nothing is stored
// before that, so leaving the editor any other way changes neither record nor list.
void TfmKelvoro::EditEntry(QTreeWidgetItem* item) {
    Guarded([&] {
        std::optional<TRiffRecord> record = LocateRiffRecord(tblMidis, Entry(item).ID);
        if (!record) return;
        TfmEditRiff editor(this);
        editor.RiffData().Clear();
        editor.RiffData().Write(record->Riff.Data.data(), record->Riff.Data.size());
        editor.SetSaxTrack(record->Riff.Track);
        editor.TrackOutputs1.SetDefaultOutputPort(game_.RiffDevice());
        editor.SetRiffName(record->Riff.Name);
        // Comes after the data, track, port and name have been set, and before the editor is
        // shown.
        editor.Prepare();
        if (dialogs_->Exec(editor) != QDialog::Accepted) return;
        // Starts from the stored riff so that fields not assigned below, such as the channel, keep
        // their values. The record's own riff is moved from and must not be used afterwards.
        TRiffImport edited = std::move(record->Riff);
        edited.Data = editor.RiffData().Bytes();
        edited.Name = editor.RiffName();
        edited.LowNote = editor.LowNote();
        edited.HighNote = editor.HighNote();
        // Stored before the list is touched: if this throws, the row still shows what the
        // collection holds.
        UpdateRiffRecord(tblMidis, edited);
        // An edit can move the notes out of the saxophone's range. The row then leaves the list
        // while the record stays in the collection.
        if (FitsSaxProfile(SaxProfile(), {editor.LowNote(), editor.HighNote()})) {
            SetEntryName(*item, editor.RiffName());
        } else {
            RemoveEntry(item);
        }
    });
}

void TfmKelvoro::actExtractExecute() {
    QTreeWidgetItem* item = FocusedEntry();
    if (item == nullptr) return;
    StopToPlay();
    Guarded([&] {
        const std::optional<TRiffRecord> record = LocateRiffRecord(tblMidis, Entry(item).ID);
        if (!record) return;
        const QString preset = SafeFileName(FromWindows1252(record->Riff.Name));
        const QString chosen = dialogs_->SaveFileName(
            this,
            {Tr(N_("Save midi file")), Tr(N_("Midifiles (*.mid)|*.mid")), QStringLiteral(".mid")},
            preset);
        if (chosen.isEmpty()) return;
        // Saving over the open collection would destroy it, so that target is refused even under
        // another spelling of its path.
        if (SameFile(chosen.toStdString(), tblMidis.DatabaseName())) {
            ShowError(Tr(N_("This file is the current file !")));
            return;
        }
        // Writes the bytes as they are stored, without converting them.
        TMemoryStream(record->Riff.Data).SaveToFile(chosen.toStdString());
    });
}

// ---------------------------------------------------------------------------------------------
// Collection commands

void TfmKelvoro::actMergeExecute() {
    const QString chosen = dialogs_->OpenFileName(this, CollectionDialog(N_("Open a Collection")));
    if (!chosen.isEmpty()) {
        const std::string path = chosen.toStdString();
        // A collection is not merged into itself.
        if (SameFile(path, tblMidis.DatabaseName())) {
            ShowError(Tr(N_("This file is the current file !")));
        } else {
            Guarded([&] {
                TKvrTable source;
                source.SetName("tblSource");
                source.SetReadOnly(true);
                OpenRiffTable(source, path);
                // What was copied before a refused record stays.
                const TMergeResult merged = MergeRiffRecords(tblMidis, source);
                dialogs_->ShowInfo(this, Tr(N_("Riffs copied: %1\nWith a new number: %2"))
                                             .arg(merged.Copied)
                                             .arg(merged.Renumbered));
            });
        }
    }
    // Runs on every path. After a merge that failed halfway it brings the records already copied
    // into the list.
    FillRiffList();
}

void TfmKelvoro::actPackExecute() {
    if (!tblMidis.Active()) return;
    StopToPlay();
    // Copied before the close, as the path is needed both for packing and for opening the
    // collection again.
    const std::string path = tblMidis.DatabaseName();
    CloseCollection();
    bool refused = false;
    Guarded([&] {
        TKvrDatabase database;
        database.SetDatabaseName(path);
        // Stays false when Compact throws, because Guarded has then shown the error already; the
        // message below is for a plain refusal.
        refused = !database.Compact();
    });
    // Reached after success, refusal and error alike, so the user gets the collection back in each
    // case.
    OpenCollection(path);
    if (refused) ShowError(Tr(N_("The collection could not be packed.")));
}

void TfmKelvoro::actOnlineExecute() {
    if (!tblMidis.Active()) return;
    {
        TfmUpdate online(
            this, [](int index) { return MainImage(index); },
            [this](const QString& text) { ShowError(text); });
        // The window works on the main window's own table, not on a second one. The inner block
        // destroys it before the list is rebuilt.
        online.RiffTable = &tblMidis;
        dialogs_->Exec(online);
    }
    // Stops the game, stores the saxophone again and lists what was downloaded.
    SelSaxTone();
}

void TfmKelvoro::actAboutExecute() {
    TfmAbout about(this);
    dialogs_->Exec(about);
}

}  // namespace kelvoro
