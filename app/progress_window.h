#pragma once
// TfmProgress: the player's progress over days and weeks, from the practice history: passes per
// day, the share of clean answers per week, the riffs mastered per saxophone (clean at full tempo
// twice in a row), the tempo each riff has reached, and the ten weakest riffs with a button to
// practise just those; the whole history can be exported as CSV. Created for one use and shown
// modally. Not thread-safe: used from the window thread only.

#include <QChartView>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "practice/history.h"

namespace kelvoro {

class TDialogs;

class TfmProgress : public QDialog {
  public:
    static constexpr int kDays = 30;
    static constexpr int kWeeks = 12;

    // sax: the saxophone chosen in the main window; collection: the open collection's identity
    // (the weakest riffs it holds can be practised).
    TfmProgress(QWidget* owner, TPracticeHistory& history, int sax, std::string collection,
                TDialogs& dialogs);
    ~TfmProgress() override;
    TfmProgress(const TfmProgress&) = delete;
    TfmProgress& operator=(const TfmProgress&) = delete;

    // The riffs to practise when the dialog was closed with "Practise these", by record ID.
    const std::optional<std::vector<std::int32_t>>& Practise() const { return practise_; }

    // Fills the charts and tables for the saxophone chosen in the box.
    void Fill();
    void btnExportClick();

    QLabel lblSax{this};
    QComboBox cbxSax{this};
    QLabel lblSummary{this};
    QTabWidget tabs{this};
    // Passes per day, the share of clean answers per week, riffs mastered per saxophone.
    QChartView chtDays;
    QChartView chtWeeks;
    QChartView chtMastered;
    QTreeWidget vtTempos;
    QWidget pnlWeakest;
    QTreeWidget vtWeakest{&pnlWeakest};
    QPushButton btnPractise{&pnlWeakest};
    QPushButton btnExport{this};
    QPushButton btnClose{this};

  private:
    void FillDays(int sax);
    void FillMastered();
    void FillTables(int sax);

    TPracticeHistory& history_;
    std::string collection_;
    TDialogs& dialogs_;
    std::vector<std::int32_t> weakestIds_;
    std::optional<std::vector<std::int32_t>> practise_;
};

}  // namespace kelvoro
