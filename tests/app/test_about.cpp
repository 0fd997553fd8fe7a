// The About box: its settings, its two links through the desktop opener, Close, and French.

#include <gtest/gtest.h>

#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

#include <functional>
#include <vector>

#include "app/about.h"
#include "tests/app/test_i18n_support.h"
#include "tests/controls/test_keys_qt_app.h"

namespace kelvoro {
namespace {

// Builds the real About window in each test and reads its public widgets back. The fixture sets
// the C locale first, so the English texts hold; the two tests that switch to French set C again
// at their end or before their last step. Where links are clicked, the OpenUrl hook takes the
// place of the desktop and its return value decides whether a message appears. MessageShownBy
// reads that message by arming a timer before the click, since the click does not return until the
// modal box is closed.
struct AboutBox : ::testing::Test {
    void SetUp() override {
        test::UseLocale("C");
        test::App();
    }
};

TEST_F(AboutBox, IsTheDarkGradientBoxWithTheLogo) {
    TfmAbout about;
    EXPECT_EQ(about.windowTitle(), QStringLiteral("Fernwick = Free Musical Softwares"));
    EXPECT_EQ(about.size(), QSize(290, 197));
    // The flags also carry hint bits, so the mask leaves just the window type for the comparison.
    EXPECT_EQ(about.windowFlags() & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_EQ(about.FPanel1.geometry(), QRect(0, 0, 290, 197));
    EXPECT_EQ(about.FPanel1.BevelOuter(), bvNone);
    EXPECT_EQ(about.FPanel1.Gradient()[0], qRgb(0, 0, 0));
    EXPECT_EQ(about.FPanel1.Gradient()[99], qRgb(132, 132, 132));
    EXPECT_EQ(about.FPanel1.TextStyle(), tsNone);  // ShadowSize is set before the style
    EXPECT_TRUE(about.FPanel1.Caption().isEmpty());

    EXPECT_EQ(about.Image1.geometry(), QRect(24, 16, 241, 49));
    const QPixmap logo = about.Image1.pixmap();
    ASSERT_FALSE(logo.isNull());
    // Compared in device-independent units, because at a scale factor above 1 the pixmap may hold
    // more pixels than 241 by 49.
    EXPECT_EQ(logo.deviceIndependentSize().toSize(), QSize(241, 49));

    EXPECT_EQ(about.Label1.y(), 120);
    EXPECT_TRUE(about.Label1.font().bold() && about.Label1.font().underline());
    EXPECT_EQ(about.Label1.palette().color(QPalette::WindowText), QColor(255, 128, 64));
    EXPECT_EQ(about.Label1.toolTip(), QStringLiteral("Free Softwares for the Musician"));
    EXPECT_EQ(about.Label2.y(), 88);
    EXPECT_TRUE(about.Label2.font().italic());
    EXPECT_EQ(about.Label2.toolTip(),
              QStringLiteral("Your impressions about this software interest me:\n"
                             "Click to send them to me ! "));
    for (const QLabel* label :
         {static_cast<QLabel*>(&about.Label1), static_cast<QLabel*>(&about.Label2)}) {
        EXPECT_EQ(label->cursor().shape(), Qt::PointingHandCursor);
        EXPECT_FALSE(label->autoFillBackground());
        EXPECT_GE(label->x(), 0);
        // QRect::right() is x + width - 1, so 289 is the last column of a box 290 wide.
        EXPECT_LE(label->geometry().right(), 289);
    }
    EXPECT_EQ(about.SpeedButton1.text(), QStringLiteral("Close"));
    EXPECT_EQ(about.SpeedButton1.pos(), QPoint(80, 160));
    EXPECT_TRUE(about.SpeedButton1.isFlat());
    EXPECT_TRUE(about.SpeedButton1.font().bold());
}

TEST_F(AboutBox, LinksOpenTheWebPageAndAMailThroughTheDesktop) {
    TfmAbout about;
    std::vector<QUrl> opened;
    about.OpenUrl = [&opened](const QUrl& url) {
        opened.push_back(url);
        // True reports a successful opening; false would bring up a modal message and block the
        // clicks that follow.
        return true;
    };
    about.show();
    QTest::mouseClick(&about.Label1, Qt::LeftButton);
    QTest::mouseClick(&about.Label2, Qt::RightButton);  // only the left button opens
    QTest::mouseClick(&about.Label2, Qt::LeftButton);
    // Three clicks but two addresses: the right click left no trace. The check is an ASSERT
    // because both elements are indexed below.
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0].scheme(), QStringLiteral("https"));
    EXPECT_EQ(opened[0], TfmAbout::WebPageUrl());
    EXPECT_EQ(opened[1].scheme(), QStringLiteral("mailto"));
    EXPECT_FALSE(opened[1].path().isEmpty());
    EXPECT_EQ(QUrlQuery(opened[1]).queryItemValue(QStringLiteral("subject")),
              QStringLiteral("Kelvoro"));
}

// The text of the message box that opens while click() runs, which is then closed; empty when none.
QString MessageShownBy(const std::function<void()>& click) {
    QString shown;
    // Armed before click(): the modal box runs its own event loop inside that call, and it is this
    // loop that fires the timer and closes the box.
    QTimer::singleShot(0, [&shown] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) return;
        shown = box->text();
        box->accept();
    });
    // The timer holds a reference to the local variable shown, so it must have fired before this
    // function returns.
    click();
    QCoreApplication::processEvents();  // the timer fires here when nothing opened
    return shown;
}

// A link the desktop cannot open says so instead of doing nothing; one it opens says nothing.
TEST_F(AboutBox, ALinkTheDesktopCannotOpenShowsAMessage) {
    TfmAbout about;
    bool opens = false;
    // Captures opens by reference, so changing the variable later changes the outcome for the same
    // box.
    about.OpenUrl = [&opens](const QUrl&) { return opens; };
    about.show();
    EXPECT_EQ(
        MessageShownBy([&] { QTest::mouseClick(&about.Label1, Qt::LeftButton); }),
        QStringLiteral("The desktop could not open the web page https://www.fernwick.example/."));
    EXPECT_EQ(MessageShownBy([&] { QTest::mouseClick(&about.Label2, Qt::LeftButton); }),
              QStringLiteral("The desktop could not open a new mail to author@fernwick.example."));
    EXPECT_TRUE(about.isVisible());

    // The window stays the same across the switch: the message is put into the current language
    // when the click happens.
    test::UseLocale("fr_FR.UTF-8");
    EXPECT_EQ(MessageShownBy([&] { QTest::mouseClick(&about.Label2, Qt::LeftButton); }),
              QStringLiteral(
                  "Le bureau n'a pas pu ouvrir un nouveau courriel pour author@fernwick.example."));
    test::UseLocale("C");

    opens = true;
    EXPECT_EQ(MessageShownBy([&] { QTest::mouseClick(&about.Label1, Qt::LeftButton); }), QString());
}

TEST_F(AboutBox, ShowsTheVersion) {
    TfmAbout about;
    EXPECT_EQ(about.lblVersion.text(),
              QStringLiteral("Version ") + QStringLiteral(KELVORO_VERSION));
    // The logo ends at row 16 + 49 - 1 = 64 and Label2 starts at 88, so the version has to fit
    // between them; touching edges are accepted.
    EXPECT_GE(about.lblVersion.geometry().top(), about.Image1.geometry().bottom());
    EXPECT_LE(about.lblVersion.geometry().bottom(), about.Label2.geometry().top());
}

TEST_F(AboutBox, CloseEndsTheBox) {
    TfmAbout about;
    about.show();
    // QDialog emits finished when it ends through accept, reject or done, so the count shows that
    // Close ended the dialog and did not just hide it.
    QSignalSpy finished(&about, &QDialog::finished);
    QTest::mouseClick(&about.SpeedButton1, Qt::LeftButton);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_FALSE(about.isVisible());
}

TEST_F(AboutBox, SpeaksFrench) {
    // Switched before the box is made, so that its captions and hints are created in French.
    test::UseLocale("fr_FR.UTF-8");
    TfmAbout about;
    EXPECT_EQ(about.windowTitle(), QStringLiteral("Fernwick = Logiciels musicaux libres"));
    EXPECT_EQ(about.SpeedButton1.text(), QStringLiteral("Fermer"));
    EXPECT_EQ(about.Label2.text(), QStringLiteral("Écrit par l'équipe Fernwick"));
    EXPECT_EQ(about.Label1.toolTip(), QStringLiteral("Logiciels libres pour le musicien"));
    EXPECT_LE(about.Label2.geometry().right(), 289);  // the longer French text still fits
    test::UseLocale("C");
}

}  // namespace
}  // namespace kelvoro
