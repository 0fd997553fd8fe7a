/*
 * Builds a tabbed dialog of charts and tables from the practice history. The constructor sets up
 * the widgets, fills the chart that compares saxophones, then calls Fill, which runs again when
 * the user picks another saxophone. Fill passes the box's index to FillDays, which draws two
 * charts and the summary from one query, and to FillTables, which rebuilds both lists. FillTables
 * also leaves riff IDs in weakestIds_; the practise button copies them to practise_ and accepts
 * the dialog, where the caller can read them afterwards.
 */
#include "app/progress_window.h"

#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QDate>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineSeries>
#include <QScatterSeries>
#include <QStackedBarSeries>
#include <QVBoxLayout>
#include <QValueAxis>

#include <algorithm>
#include <map>

#include "app/dialogs.h"
#include "controls/tr.h"
#include "practice/practice_pass.h"
#include "practice/progress.h"
#include "riffs/sax_profiles.h"

namespace kelvoro {

namespace {

const QColor kCleanColour(76, 175, 80);
const QColor kMissColour(229, 115, 115);
const QColor kLineColour(33, 150, 243);

// Turns a day number counted from 1 January 1970 into a date: day 0 is that date itself and day 31
// is 1 February 1970.
QDate DateOf(std::int32_t day) {
    return QDate(1970, 1, 1).addDays(day);
}

// A chart with no title, a small legend and little margin: several sit in one window.
std::unique_ptr<QChart> NewChart() {
    auto chart = std::make_unique<QChart>();
    chart->setMargins(QMargins(4, 4, 4, 4));
    chart->legend()->setAlignment(Qt::AlignBottom);
    chart->setAnimationOptions(QChart::NoAnimation);
    return chart;
}

// Hands a chart to its view, which owns it from then on.
void Show(QChartView& view, std::unique_ptr<QChart> chart) {
    // Read before setChart, since the view forgets the old chart then. It also gives up ownership,
    // so without the unique_ptr below a refill would leak it.
    QChart* previous = view.chart();
    view.setChart(chart.release());
    std::unique_ptr<QChart> released(previous);  // the view gives the chart it held back
}

}  // namespace

TfmProgress::TfmProgress(QWidget* owner, TPracticeHistory& history, int sax, std::string collection,
                         TDialogs& dialogs)
    : QDialog(owner), history_(history), collection_(std::move(collection)), dialogs_(dialogs) {
    setWindowTitle(Tr(N_("Your progress")));
    resize(860, 560);

    lblSax.setText(Tr(N_("Saxophone :")));
    for (const TSaxProfile& profile : SaxProfiles)
        cbxSax.addItem(QString::fromLatin1(profile.Name));
    // A number outside the list selects entry 1: both -1 and SaxProfiles.size() end up there.
    cbxSax.setCurrentIndex(sax >= 0 && sax < static_cast<int>(SaxProfiles.size()) ? sax : 1);
    // activated comes from a choice by the user, not from setCurrentIndex, so the constructor has
    // to call Fill itself for the first time.
    connect(&cbxSax, &QComboBox::activated, this, [this] { Fill(); });

    for (QChartView* view : {&chtDays, &chtWeeks, &chtMastered}) {
        view->setRenderHint(QPainter::Antialiasing);
        view->setMinimumHeight(240);
    }
    vtTempos.setColumnCount(4);
    vtTempos.setHeaderLabels({Tr(N_("Riff")), Tr(N_("Ladder tempo")),
                              Tr(N_("Fastest clean answer")), Tr(N_("Answers"))});
    vtTempos.setRootIsDecorated(false);
    vtTempos.setSortingEnabled(true);
    vtWeakest.setColumnCount(3);
    vtWeakest.setHeaderLabels(
        {Tr(N_("Riff")), Tr(N_("Clean of the last answers")), Tr(N_("Last played"))});
    vtWeakest.setRootIsDecorated(false);
    for (QTreeWidget* table : {&vtTempos, &vtWeakest}) {
        table->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
        // Must follow the call for all columns, which would otherwise overwrite it. The riff name
        // then takes the spare width.
        table->header()->setSectionResizeMode(0, QHeaderView::Stretch);
        table->header()->setStretchLastSection(false);
    }
    btnPractise.setText(Tr(N_("Practise these")));
    btnPractise.setToolTip(Tr(N_("Plays only these riffs, weakest first, until you press Stop")));
    connect(&btnPractise, &QPushButton::clicked, this, [this] {
        // After Close this has not run and practise_ holds no value, which tells the caller that
        // no practice was asked for.
        practise_ = weakestIds_;
        accept();
    });
    auto weakest = std::make_unique<QVBoxLayout>();
    weakest->setContentsMargins(0, 0, 0, 0);
    weakest->addWidget(&vtWeakest);
    weakest->addWidget(&btnPractise, 0, Qt::AlignRight);
    pnlWeakest.setLayout(weakest.release());  // the panel owns its layout

    // addTab gives these member widgets a Qt parent that deletes its children. They are declared
    // after tabs, so they are destroyed first and detach themselves; keep that order in the class.
    tabs.addTab(&chtDays, Tr(N_("Passes per day")));
    tabs.addTab(&chtWeeks, Tr(N_("Clean answers per week")));
    tabs.addTab(&chtMastered, Tr(N_("Riffs mastered")));
    tabs.addTab(&vtTempos, Tr(N_("Tempo reached")));
    tabs.addTab(&pnlWeakest, Tr(N_("Weakest riffs")));

    btnExport.setText(Tr(N_("Export as CSV...")));
    btnClose.setText(Tr(N_("Close")));
    btnClose.setDefault(true);
    connect(&btnExport, &QPushButton::clicked, this, [this] { btnExportClick(); });
    connect(&btnClose, &QPushButton::clicked, this, &QDialog::reject);

    auto top = std::make_unique<QHBoxLayout>();
    top->addWidget(&lblSax);
    top->addWidget(&cbxSax);
    top->addSpacing(16);
    top->addWidget(&lblSummary, 1);
    auto bottom = std::make_unique<QHBoxLayout>();
    bottom->addWidget(&btnExport);
    bottom->addStretch(1);
    bottom->addWidget(&btnClose);
    auto column = std::make_unique<QVBoxLayout>();
    column->addLayout(top.release());
    column->addWidget(&tabs, 1);
    column->addLayout(bottom.release());
    setLayout(column.release());  // the dialog owns its layout

    FillMastered();  // every saxophone at once: not refilled when another is chosen
    Fill();
}

TfmProgress::~TfmProgress() = default;

void TfmProgress::Fill() {
    const int sax = cbxSax.currentIndex();
    FillDays(sax);
    FillTables(sax);
}

void TfmProgress::FillDays(int sax) {
    const std::int32_t today = LocalDay(PracticeNowMs());
    // The current week is one of the kWeeks, so with 12 the range starts 7 * 11 = 77 days before
    // this week's start. That also covers the last 30 days, so one query feeds both charts.
    const std::int32_t firstWeek = WeekStart(today) - 7 * (kWeeks - 1);
    const std::vector<TDayPasses> days = history_.PassesPerDay(firstWeek, today, sax);

    // Passes per day over the last kDays days, clean and missed stacked.
    std::map<std::int32_t, TDayPasses> byDay;
    for (const TDayPasses& day : days) byDay[day.Day] = day;
    auto clean = std::make_unique<QBarSet>(Tr(N_("Clean")));
    auto missed = std::make_unique<QBarSet>(Tr(N_("Missed")));
    clean->setColor(kCleanColour);
    missed->setColor(kMissColour);
    QStringList labels;
    int passes = 0;
    int cleanPasses = 0;
    int most = 0;
    // Both ends count: with kDays at 30 this runs from today - 29 to today. Days without an entry
    // still get a zero bar and a label, so bars and labels stay in step.
    for (std::int32_t day = today - kDays + 1; day <= today; ++day) {
        const auto found = byDay.find(day);
        const int dayPasses = found == byDay.end() ? 0 : found->second.Passes;
        const int dayClean = found == byDay.end() ? 0 : found->second.Clean;
        *clean << dayClean;
        *missed << dayPasses - dayClean;
        passes += dayPasses;
        cleanPasses += dayClean;
        most = std::max(most, dayPasses);
        labels << DateOf(day).toString(QStringLiteral("d/M"));
    }
    auto series = std::make_unique<QStackedBarSeries>();
    series->append(clean.release());
    series->append(missed.release());
    auto chart = NewChart();
    chart->addSeries(series.get());
    auto axisX = std::make_unique<QBarCategoryAxis>();
    axisX->append(labels);
    axisX->setLabelsAngle(-90);
    auto axisY = std::make_unique<QValueAxis>();
    // A little room above the busiest day, in whole steps.
    const int step = std::max(1, (std::max(most, 4) + 3) / 4);
    // The top is the first multiple of step above the busiest day. With most = 10, step is (10 +
    // 3) / 4 = 3 and the top (10 / 3 + 1) * 3 = 12; with most = 12 it is 15. With no passes the
    // range is 0 to 1, not an empty one.
    axisY->setRange(0, (most / step + 1) * step);
    axisY->setLabelFormat(QStringLiteral("%d"));
    axisY->setTickType(QValueAxis::TicksDynamic);
    axisY->setTickInterval(step);
    chart->addAxis(axisX.get(), Qt::AlignBottom);
    chart->addAxis(axisY.get(), Qt::AlignLeft);
    series->attachAxis(axisX.release());  // the chart owns its axes and series from here
    series->attachAxis(axisY.release());
    series.release();
    Show(chtDays, std::move(chart));
    // The totals cover the kDays days of the bars, not the longer range that was queried.
    lblSummary.setText(
        Tr(N_("Last %1 days: %2 answers, %3 clean")).arg(kDays).arg(passes).arg(cleanPasses));

    // The share of clean answers per week over the last kWeeks weeks.
    std::map<std::int32_t, TWeekPasses> byWeek;
    for (const TWeekPasses& week : PassesPerWeek(days)) byWeek[week.FirstDay] = week;
    auto line = std::make_unique<QLineSeries>();
    auto points = std::make_unique<QScatterSeries>();
    line->setName(Tr(N_("Clean answers (%)")));
    line->setColor(kLineColour);
    points->setColor(kLineColour);
    points->setMarkerSize(7);
    QStringList weeks;
    for (int w = 0; w < kWeeks; ++w) {
        const std::int32_t monday = firstWeek + 7 * w;
        weeks << DateOf(monday).toString(QStringLiteral("d/M"));
        const auto found = byWeek.find(monday);
        // A week without answers gets no point instead of a false 0 %, and the line joins its
        // neighbours. Its label is already added, which keeps label w under position w.
        if (found == byWeek.end() || found->second.Passes == 0) continue;
        const double share = 100.0 * found->second.CleanShare();
        line->append(w, share);
        points->append(w, share);
    }
    auto weekChart = NewChart();
    weekChart->legend()->hide();
    weekChart->addSeries(line.get());
    weekChart->addSeries(points.get());
    auto weekAxis = std::make_unique<QBarCategoryAxis>();
    weekAxis->append(weeks);
    auto shareAxis = std::make_unique<QValueAxis>();
    shareAxis->setRange(0, 100);
    shareAxis->setLabelFormat(QStringLiteral("%d %"));
    shareAxis->setTitleText(Tr(N_("Clean answers (%)")));
    auto pointAxis = std::make_unique<QValueAxis>();  // places points under the week labels
    // The category axis gives each label a slot one unit wide. From -0.5 to 11.5 is 12 units, so x
    // = 0 falls in the middle of the first slot and x = 11 in the middle of the last.
    pointAxis->setRange(-0.5, kWeeks - 0.5);
    pointAxis->setVisible(false);
    weekChart->addAxis(weekAxis.release(), Qt::AlignBottom);
    weekChart->addAxis(pointAxis.get(), Qt::AlignBottom);
    weekChart->addAxis(shareAxis.get(), Qt::AlignLeft);
    for (QXYSeries* xy :
         {static_cast<QXYSeries*>(line.get()), static_cast<QXYSeries*>(points.get())}) {
        xy->attachAxis(pointAxis.get());
        xy->attachAxis(shareAxis.get());
    }
    pointAxis.release();
    shareAxis.release();
    line.release();
    points.release();
    Show(chtWeeks, std::move(weekChart));
}

void TfmProgress::FillMastered() {
    auto set = std::make_unique<QBarSet>(Tr(N_("Riffs mastered")));
    set->setColor(kCleanColour);
    QStringList names;
    std::vector<int> counts(SaxProfiles.size(), 0);
    // Saxophones missing from the result keep their zero, and numbers outside the profile list are
    // skipped, since they would index past counts.
    for (const TSaxMastered& mastered : history_.MasteredPerSax())
        if (mastered.Sax >= 0 && mastered.Sax < static_cast<int>(counts.size()))
            counts[static_cast<std::size_t>(mastered.Sax)] = mastered.Riffs;
    int most = 0;
    for (std::size_t i = 0; i < SaxProfiles.size(); ++i) {
        names << QString::fromLatin1(SaxProfiles[i].Name);
        *set << counts[i];
        most = std::max(most, counts[i]);
    }
    auto series = std::make_unique<QBarSeries>();
    series->append(set.release());
    series->setLabelsVisible(true);
    auto chart = NewChart();
    chart->legend()->hide();
    chart->addSeries(series.get());
    auto axisX = std::make_unique<QBarCategoryAxis>();
    axisX->append(names);
    auto axisY = std::make_unique<QValueAxis>();
    // One unit stays free above the tallest bar, and the axis reaches at least 4: a highest count
    // of 0 gives 4, one of 7 gives 8.
    axisY->setRange(0, std::max(most + 1, 4));
    axisY->setLabelFormat(QStringLiteral("%d"));
    axisY->setTitleText(Tr(N_("Clean at full tempo twice in a row")));
    chart->addAxis(axisX.get(), Qt::AlignBottom);
    chart->addAxis(axisY.get(), Qt::AlignLeft);
    series->attachAxis(axisX.release());
    series->attachAxis(axisY.release());
    series.release();
    Show(chtMastered, std::move(chart));
}

void TfmProgress::FillTables(int sax) {
    // With sorting on, the tree would reorder rows as they are added; it is switched back on once
    // all are in.
    vtTempos.setSortingEnabled(false);
    vtTempos.clear();
    QList<QTreeWidgetItem*> rows;
    for (const TRiffTempo& riff : history_.TemposReached(sax)) {
        auto row = std::make_unique<QTreeWidgetItem>();
        row->setText(0, QString::fromStdString(riff.Name));
        row->setToolTip(0, row->text(0));
        // Numbers sort as numbers.
        row->setData(1, Qt::DisplayRole, riff.Rung > 0 ? QVariant(riff.Rung) : QVariant());
        // A tempo of zero or less becomes an invalid QVariant, which leaves the cell blank instead
        // of showing 0.
        row->setData(2, Qt::DisplayRole,
                     riff.BestCleanTempo > 0 ? QVariant(riff.BestCleanTempo) : QVariant());
        row->setData(3, Qt::DisplayRole, riff.Tries);
        rows << row.release();  // the table owns its rows
    }
    vtTempos.addTopLevelItems(rows);
    vtTempos.setSortingEnabled(true);
    // Each fill goes back to sorting by name, whichever column the user had picked before.
    vtTempos.sortByColumn(0, Qt::AscendingOrder);

    vtWeakest.clear();
    weakestIds_.clear();
    // Sorting stays off in this table, so the rows and weakestIds_ keep the order the query
    // returns, which the button hands on.
    for (const TWeakRiff& riff : history_.WeakestRiffs(sax, collection_, 10)) {
        auto row = std::make_unique<QTreeWidgetItem>();
        row->setText(0, QString::fromStdString(riff.Name));
        row->setToolTip(0, row->text(0));
        row->setText(1, Tr(N_("%1 of %2")).arg(riff.RecentClean).arg(riff.RecentCount));
        row->setText(2, QDateTime::fromMSecsSinceEpoch(riff.LastTimeMs)
                            .toString(QStringLiteral("yyyy-MM-dd hh:mm")));
        // A riff with a negative RiffId is listed but cannot be practised, so weakestIds_ may be
        // shorter than the table, or empty, which disables the button.
        if (riff.RiffId >= 0) weakestIds_.push_back(riff.RiffId);
        vtWeakest.addTopLevelItem(row.release());
    }
    btnPractise.setEnabled(!weakestIds_.empty());
}

// Exports the history regardless of the saxophone chosen in the box. A failure shows the text left
// in error; success says nothing.
void TfmProgress::btnExportClick() {
    const QString chosen =
        dialogs_.SaveFileName(this,
                              {Tr(N_("Export the practice history")),
                               Tr(N_("CSV files (*.csv)|*.csv")), QStringLiteral(".csv")},
                              QStringLiteral("kelvoro-practice.csv"));
    if (chosen.isEmpty()) return;
    std::string error;
    if (!history_.ExportCsv(chosen.toStdString(), error))
        dialogs_.ShowError(this, QString::fromStdString(error));
}

}  // namespace kelvoro
