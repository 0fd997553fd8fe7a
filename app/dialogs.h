#pragma once
// Every question the application asks a person goes through TDialogs: message boxes, file
// dialogs and the modal dialogs of the commands. The real one shows Qt's boxes and dialogs; tests
// install one that answers from a script, so that every command can be driven end to end.
// Not thread-safe: used from the window thread only.

#include <QString>
#include <QStringList>

#include <memory>

class QDialog;
class QMessageBox;
class QWidget;

namespace kelvoro {

// A file dialog as a command describes it. Filter: a description and a pattern separated by "|",
// as "Kelvoro files (*.kvr)|*.kvr". DefaultExt: ".kvr", appended to a name typed without one.
struct TFileDialogSpec {
    QString Title;
    QString Filter;
    QString DefaultExt;
};

class TDialogs {
  public:
    virtual ~TDialogs() = default;

    // An error box with the error sign and one OK button; details (what failed beneath the text),
    // when given, behind a button of their own.
    virtual void ShowError(QWidget* owner, const QString& text, const QString& details = {}) = 0;
    // An information box with one OK button; details, when given, behind a button of their own.
    virtual void ShowInfo(QWidget* owner, const QString& text, const QString& details = {}) = 0;
    // A confirmation box with Yes and No; true for Yes.
    virtual bool AskYesNo(QWidget* owner, const QString& text) = 0;
    // An open dialog; empty when cancelled.
    virtual QString OpenFileName(QWidget* owner, const TFileDialogSpec& spec) = 0;
    // An open dialog that takes several files; empty when cancelled.
    virtual QStringList OpenFileNames(QWidget* owner, const TFileDialogSpec& spec) = 0;
    // A save dialog that asks before overwriting; empty when cancelled.
    virtual QString SaveFileName(QWidget* owner, const TFileDialogSpec& spec,
                                 const QString& presetName) = 0;
    // A folder chooser; empty when cancelled.
    virtual QString ExistingFolder(QWidget* owner, const QString& title) = 0;
    // Shows a dialog modally and gives its result (QDialog::Accepted or Rejected).
    virtual int Exec(QDialog& dialog) = 0;
};

// Qt's message boxes and file dialogs.
class TQtDialogs : public TDialogs {
  public:
    void ShowError(QWidget* owner, const QString& text, const QString& details = {}) override;
    void ShowInfo(QWidget* owner, const QString& text, const QString& details = {}) override;
    bool AskYesNo(QWidget* owner, const QString& text) override;
    QString OpenFileName(QWidget* owner, const TFileDialogSpec& spec) override;
    QStringList OpenFileNames(QWidget* owner, const TFileDialogSpec& spec) override;
    QString SaveFileName(QWidget* owner, const TFileDialogSpec& spec,
                         const QString& presetName) override;
    QString ExistingFolder(QWidget* owner, const QString& title) override;
    int Exec(QDialog& dialog) override;
};

// The error box ShowError shows: the error sign, the text, one OK button, the details if any.
std::unique_ptr<QMessageBox> MakeErrorBox(QWidget* owner, const QString& text,
                                          const QString& details = {});

// "Kelvoro files (*.kvr)|*.kvr" as a Qt name filter: "Kelvoro files (*.kvr)".
QString QtNameFilter(const QString& filter);

}  // namespace kelvoro
