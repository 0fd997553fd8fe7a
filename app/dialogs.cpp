/*
 * Implements the program's message boxes and file dialogs with Qt. The three file-name dialogs
 * share Prepare, which translates a TFileDialogSpec into Qt's terms, then set their own mode and
 * run. A cancelled one gives an empty result, which callers take as "do nothing". MakeErrorBox
 * builds its box without showing it; ShowError runs it.
 */
#include "app/dialogs.h"

#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

#include "base/i18n.h"

namespace kelvoro {

// Turns "description|pattern" into the form Qt expects. "Midi Riff (*.mid)|*.mid" gives "Midi Riff
// (*.mid)", and "Midi Riff|*.mid" gives the same. Text without a bar is returned unchanged, and
// parts after the second are ignored.
QString QtNameFilter(const QString& filter) {
    const QStringList parts = filter.split(QLatin1Char('|'));
    if (parts.size() < 2) return filter;
    // Qt reads the patterns from the parentheses of the description; make sure they are there.
    if (parts[0].contains(QLatin1Char('('))) return parts[0];
    return parts[0] + QStringLiteral(" (") + parts[1] + QLatin1Char(')');
}

namespace {

void Prepare(QFileDialog& dialog, const TFileDialogSpec& spec) {
    dialog.setWindowTitle(spec.Title);
    dialog.setNameFilter(QtNameFilter(spec.Filter));
    QString suffix = spec.DefaultExt;
    // The specification writes ".mid"; the dot is taken off so that the suffix is handed over as
    // "mid". Qt appends it to a name typed without one.
    if (suffix.startsWith(QLatin1Char('.'))) suffix.remove(0, 1);
    dialog.setDefaultSuffix(suffix);
    dialog.setOption(QFileDialog::ReadOnly, false);
    dialog.setSizeGripEnabled(true);
}

}  // namespace

std::unique_ptr<QMessageBox> MakeErrorBox(QWidget* owner, const QString& text,
                                          const QString& details) {
    auto box = std::make_unique<QMessageBox>(QMessageBox::Critical, QStringLiteral("Kelvoro"), text,
                                             QMessageBox::Ok, owner);
    if (!details.isEmpty()) box->setDetailedText(details);
    return box;
}

void TQtDialogs::ShowError(QWidget* owner, const QString& text, const QString& details) {
    // The temporary owner lives until the end of the statement, so the box exists for as long as
    // exec runs.
    MakeErrorBox(owner, text, details)->exec();
}

void TQtDialogs::ShowInfo(QWidget* owner, const QString& text, const QString& details) {
    QMessageBox box(QMessageBox::Information, QStringLiteral("Kelvoro"), text, QMessageBox::Ok,
                    owner);
    if (!details.isEmpty()) box.setDetailedText(details);
    box.exec();
}

bool TQtDialogs::AskYesNo(QWidget* owner, const QString& text) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("Kelvoro"), text,
                    QMessageBox::Yes | QMessageBox::No, owner);
    // Enter answers Yes. Escape or closing the box counts as No, the one button with that role.
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}

QString TQtDialogs::OpenFileName(QWidget* owner, const TFileDialogSpec& spec) {
    QFileDialog dialog(owner);
    Prepare(dialog, spec);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    // The list is tested as well, because first() must not be called on an empty one.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first();
}

QStringList TQtDialogs::OpenFileNames(QWidget* owner, const TFileDialogSpec& spec) {
    QFileDialog dialog(owner);
    Prepare(dialog, spec);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    if (dialog.exec() != QDialog::Accepted) return {};
    return dialog.selectedFiles();
}

QString TQtDialogs::SaveFileName(QWidget* owner, const TFileDialogSpec& spec,
                                 const QString& presetName) {
    QFileDialog dialog(owner);
    Prepare(dialog, spec);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // Fills in a suggested name that the user can still change; an empty preset leaves the field
    // alone.
    if (!presetName.isEmpty()) dialog.selectFile(presetName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first();
}

QString TQtDialogs::ExistingFolder(QWidget* owner, const QString& title) {
    return QFileDialog::getExistingDirectory(owner, title);
}

int TQtDialogs::Exec(QDialog& dialog) {
    return dialog.exec();
}

}  // namespace kelvoro
