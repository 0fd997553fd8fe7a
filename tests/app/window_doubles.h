#pragma once
// Stand-ins for what the main window waits on, for tests and benchmarks: dialogs answered from a
// script and one-shot timers fired by hand; with tests/riffs/riff_fixtures.h, a private settings
// and data folder and riffs made to measure.

#include <QDialog>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "tests/riffs/riff_fixtures.h"

namespace kelvoro::test {

// Answers every question from queues the test fills; records what was shown.
class TScriptedDialogs : public TDialogs {
  public:
    std::deque<bool> YesNo;
    std::deque<QString> OpenFiles;
    std::deque<QStringList> OpenFileLists;
    std::deque<QString> SaveFiles;
    std::deque<QString> Folders;
    // Runs a modal dialog; rejects it when unset.
    std::function<int(QDialog&)> OnExec;

    std::vector<QString> Errors;
    std::vector<QString> Infos;
    std::vector<QString> InfoDetails;
    std::vector<QString> ErrorDetails;
    std::vector<QString> Questions;
    std::vector<TFileDialogSpec> FileDialogs;
    std::vector<QString> SavePresets;

    void ShowError(QWidget*, const QString& text, const QString& details) override {
        Errors.push_back(text);
        ErrorDetails.push_back(details);
    }
    void ShowInfo(QWidget*, const QString& text, const QString& details) override {
        Infos.push_back(text);
        InfoDetails.push_back(details);
    }
    bool AskYesNo(QWidget*, const QString& text) override {
        Questions.push_back(text);
        return Take(YesNo, false);
    }
    QString OpenFileName(QWidget*, const TFileDialogSpec& spec) override {
        FileDialogs.push_back(spec);
        return Take(OpenFiles, QString());
    }
    QStringList OpenFileNames(QWidget*, const TFileDialogSpec& spec) override {
        FileDialogs.push_back(spec);
        return Take(OpenFileLists, QStringList());
    }
    QString SaveFileName(QWidget*, const TFileDialogSpec& spec, const QString& preset) override {
        FileDialogs.push_back(spec);
        SavePresets.push_back(preset);
        return Take(SaveFiles, QString());
    }
    QString ExistingFolder(QWidget*, const QString&) override { return Take(Folders, QString()); }
    int Exec(QDialog& dialog) override {
        return OnExec ? OnExec(dialog) : static_cast<int>(QDialog::Rejected);
    }

  private:
    template <typename T>
    static T Take(std::deque<T>& queue, T otherwise) {
        if (queue.empty()) return otherwise;
        T value = queue.front();
        queue.pop_front();
        return value;
    }
};

}  // namespace kelvoro::test
