// The merge options and Preferences dialogs, the dark look, the Step 1
// window's stored corner, its help pages and its exposure report, offscreen,
// with recording platform services and photos from the fake photo service.
#include "app/common/contextual_help.h"
#include "app/common/help_texts.h"
#include "app/common/merge_settings.h"
#include "app/common/platform_services.h"
#include "app/common/window_style.h"
#include "app/shell/app_delegate.h"
#include "app/shell/image_selection_controller.h"
#include "app/shell/merge_options_controller.h"
#include "app/shell/pref_controller.h"
#include "app/shell/upgrade_offer_controller.h"
#include "screens/step2/adjustment_window.h"
#include "screens/step2/image_adjustment_controller.h"
#include "fake_photo_services.h"
#include "ui_ImageSelection.h"
#include "ui_MergeOptions.h"
#include "ui_Preferences.h"
#include "ui_UpgradeOffer.h"

#include <QApplication>
#include <QAction>
#include <QDir>
#include <QTextBlock>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using namespace tv;

namespace {

// The platform's user defaults, emptied for each test.
MemoryUserDefaults& fresh_defaults()
{
    auto* d = dynamic_cast<MemoryUserDefaults*>(platform().defaults);
    if (!d)
        std::abort(); // test_main installs memory defaults
    *d = MemoryUserDefaults{};
    return *d;
}

void enter(QWidget* w)
{
    QEvent e(QEvent::Enter);
    QApplication::sendEvent(w, &e);
}

void leave(QWidget* w)
{
    QEvent e(QEvent::Leave);
    QApplication::sendEvent(w, &e);
}

std::optional<int> entry(const UserDefaults& d, const char* key, const char* e) { return integerInDictionary(d, key, e); }

} // namespace

TEST(DarkLook, GreysAreConvertedFromAdobeRgb)
{
    // Adobe RGB (1998) grey 0.2421875 is linear 0.2421875^2.19921875 = 0.0442,
    // which sRGB encodes as 1.055 x 0.0442^(1/2.4) - 0.055 = 0.2327.
    const QColor c = adobe_grey(0.2421875);
    EXPECT_NEAR(c.redF(), 0.2327, 0.002);
    EXPECT_NEAR(c.greenF(), c.redF(), 1.0 / 255);
    EXPECT_NEAR(c.blueF(), c.redF(), 1.0 / 255);
    EXPECT_NEAR(adobe_grey(1.0).redF(), 1.0, 1e-3);
    EXPECT_NEAR(adobe_grey(0.0).redF(), 0.0, 1e-3);
    EXPECT_EQ(dark_ui_font(14, 11).pixelSize(), helvetica_neue_installed() ? 14 : 11);
}

TEST(DarkLook, StyleNeedsBothColoursAndKeepsMarkedButtonsOnTop)
{
    QWidget window;
    auto* label = new QLabel(QStringLiteral("text"), &window);
    auto* ok = new QPushButton(QStringLiteral("OK"), &window);
    ok->setProperty("keepLook", true);
    auto* other = new QPushButton(QStringLiteral("Other"), &window);
    other->setFlat(true);
    auto* bezel = new QPushButton(QStringLiteral("Bezel"), &window);
    const QColor back = adobe_grey(kDialogBackGrey), text = adobe_grey(kDialogTextGrey);

    const QPalette before = window.palette();
    adjust_style_for_window(&window, {back, std::nullopt, std::nullopt});
    EXPECT_EQ(window.palette(), before);
    EXPECT_NE(label->palette().color(QPalette::WindowText), text);

    const QColor okText = ok->palette().color(QPalette::ButtonText);
    adjust_style_for_window(&window, {back, text, 14});
    EXPECT_EQ(window.palette().color(QPalette::Window), back);
    EXPECT_EQ(label->palette().color(QPalette::WindowText), text);
    EXPECT_EQ(other->palette().color(QPalette::ButtonText), text);
    EXPECT_EQ(ok->palette().color(QPalette::ButtonText), okText);
    EXPECT_EQ(bezel->palette().color(QPalette::ButtonText), okText);
    EXPECT_EQ(window.children().last(), ok); // raised above its siblings
    EXPECT_EQ(label->font().pixelSize(), helvetica_neue_installed() ? 14 : 11);
}

TEST(Alerts, TheTitleIsInTheBoxAndTheAnswerIsTheButtonsIndex)
{
    // A question as long as the noise question: a title bar would cut it.
    const Alert question{"Do you want to reduce the noise on your bracketed photos before processing?",
                         "Noise reduction adds processing times.\n\n(Note: You can switch this prompt off)",
                         {"Yes", "No"}};
    QString text, informative, title;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_TRUE(box);
        text = box->text();
        informative = box->informativeText();
        title = box->windowTitle();
        for (QAbstractButton* b : box->buttons())
            if (b->text() == QLatin1String("No"))
                b->click();
    });
    QtAlertSink sink;
    EXPECT_EQ(sink.showAlert(question), 1);
    EXPECT_EQ(text.toStdString(), question.title);
    EXPECT_EQ(informative.toStdString(), question.message);
    EXPECT_EQ(title, QGuiApplication::applicationDisplayName());
    // A question about a set names it in the title, as the set's windows do.
    Alert aboutASet = question;
    aboutASet.setName = "IMG_0001.CR2";
    QTimer::singleShot(0, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            title = box->windowTitle();
            for (QAbstractButton* b : box->buttons())
                if (b->text() == QLatin1String("Yes"))
                    b->click();
        }
    });
    EXPECT_EQ(sink.showAlert(aboutASet), 0);
    EXPECT_EQ(title.toStdString(), QGuiApplication::applicationDisplayName().toStdString() + " \u2014 IMG_0001.CR2");
}

// A short alert leaves its window title whole: the box is as wide as the
// title in a bold title font with room beside it for a frame's icon and
// three buttons (four line heights at least), and its one sentence is one
// line, not a column of words. (Sized by its texts alone, the box of
// "Error" over the channel sentence was 134 pixels wide at 1366 x 768, its
// title cut to "T...a", the sentence in four lines.)
TEST(Alerts, AShortAlertShowsItsTitleWhole)
{
    const std::string sentence = "Images do not have the same number of channels";
    for (const std::string setName : {"", "IMG_0001_and_a_rather_long_name.CR2"}) {
        SCOPED_TRACE(setName);
        QString title;
        int width = 0, textWidth = 0, lineWidth = 0;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_TRUE(box);
            title = box->windowTitle();
            width = box->width();
            if (auto* text = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
                textWidth = text->width();
                lineWidth = text->fontMetrics().horizontalAdvance(text->text());
            }
            box->buttons().front()->click();
        });
        QtAlertSink sink;
        Alert alert{"Error", sentence, {"OK"}};
        alert.setName = setName;
        sink.showAlert(alert);
        QFont titleFont = QApplication::font("QMdiSubWindowTitleBar");
        titleFont.setBold(true);
        const QFontMetrics fm(titleFont);
        EXPECT_GE(width, fm.horizontalAdvance(title) + 4 * fm.height()) << title.toStdString();
        ASSERT_GT(lineWidth, 0);
        EXPECT_LE(lineWidth, textWidth);
    }
}

// Escape and the close box answer Cancel or No on every kind of alert the
// program asks, and OK on a plain one. (A box that ignores them stays open:
// the test then ends it with its first button and fails.)
TEST(Alerts, EscapeAndTheCloseBoxAnswerTheLastButton)
{
    struct Case {
        const char* kind;
        std::vector<std::string> buttons;
        int answer;
    };
    const Case cases[] = {
        {"plain", {"OK"}, 0},
        {"no buttons given", {}, 0},
        {"the noise question", {"Yes", "No"}, 1},
        {"the replace question", {"Replace", "Cancel"}, 1},
    };
    for (const Case& c : cases) {
        for (const bool byCloseBox : {false, true}) {
            SCOPED_TRACE(std::string(c.kind) + (byCloseBox ? ", close box" : ", Escape"));
            bool stayedOpen = false;
            QTimer::singleShot(0, [&] {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                ASSERT_TRUE(box);
                if (byCloseBox)
                    box->close();
                else
                    QTest::keyClick(box, Qt::Key_Escape);
                if (box->isVisible()) {
                    stayedOpen = true;
                    box->buttons().front()->click();
                }
            });
            QtAlertSink sink;
            const int answer = sink.showAlert({"Title", "Message", c.buttons});
            EXPECT_FALSE(stayedOpen);
            if (!stayedOpen) {
                EXPECT_EQ(answer, c.answer);
            }
        }
    }
}

TEST(MergeOptionsDialog, StoredAlignmentAndWhatOkWrites)
{
    const struct {
        const char* name;
        std::optional<int> align, crop;
        bool align0, crop0, cropEnabled;
        int strengthIndex;
        int alignOk, cropOk, strengthOk;
    } cases[] = {
        {"nothing stored", {}, {}, true, true, true, 4, 1, 1, 80},
        {"align off", 0, 0, false, true, false, 0, 0, 1, 20},
        {"align, no crop", 1, 0, true, false, true, 2, 1, 0, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryUserDefaults d;
        if (c.align)
            d.setInteger("AlignmentSettingsV3/NeedAlignment", *c.align);
        if (c.crop)
            d.setInteger("AlignmentSettingsV3/Crop", *c.crop);
        MergeOptionsController dialog(d, QRect());
        auto& ui = dialog.ui();
        EXPECT_EQ(ui.chkAlign->isChecked(), c.align0);
        EXPECT_EQ(ui.chkCrop->isChecked(), c.crop0);
        EXPECT_EQ(ui.chkCrop->isEnabled(), c.cropEnabled);
        EXPECT_FALSE(ui.chkGhost->isChecked());
        EXPECT_FALSE(ui.cmbDeghosting->isEnabled());
        ASSERT_EQ(ui.cmbDeghosting->count(), 5);
        EXPECT_EQ(ui.cmbDeghosting->currentText(), QStringLiteral("Medium"));
        EXPECT_EQ(ui.cmbDeghosting->itemText(4), QStringLiteral("Very Strong"));
        ui.chkGhost->click();
        EXPECT_TRUE(ui.cmbDeghosting->isEnabled());
        ui.cmbDeghosting->setCurrentIndex(c.strengthIndex);
        QTest::mouseClick(ui.btnOK, Qt::LeftButton);
        EXPECT_EQ(dialog.result(), 1);
        EXPECT_EQ(entry(d, "AlignmentSettingsV3", "NeedAlignment"), c.alignOk);
        EXPECT_EQ(entry(d, "AlignmentSettingsV3", "Crop"), c.cropOk);
        EXPECT_EQ(entry(d, "GhostRemovalSettings", "NeedGhostRemoval"), 1);
        EXPECT_EQ(entry(d, "GhostRemovalSettings", "DeghostingStrength"), c.strengthOk);
        EXPECT_EQ(d.syncCount, 1);
    }
}

TEST(MergeOptionsDialog, CancelWritesNothingAndUntickingAlignForcesCrop)
{
    MemoryUserDefaults d;
    d.setInteger("AlignmentSettingsV3/NeedAlignment", 1);
    d.setInteger("AlignmentSettingsV3/Crop", 0);
    MergeOptionsController dialog(d, QRect());
    dialog.ui().chkAlign->click();
    EXPECT_TRUE(dialog.ui().chkCrop->isChecked());
    EXPECT_FALSE(dialog.ui().chkCrop->isEnabled());
    QTest::mouseClick(dialog.ui().btnCancel, Qt::LeftButton);
    EXPECT_EQ(dialog.result(), 0);
    EXPECT_EQ(entry(d, "AlignmentSettingsV3", "Crop"), 0);
    EXPECT_FALSE(entry(d, "GhostRemovalSettings", "NeedGhostRemoval"));
    EXPECT_EQ(d.syncCount, 0);
}

TEST(MergeOptionsDialog, HoverShowsTheControlsHelp)
{
    MemoryUserDefaults d;
    MergeOptionsController dialog(d, QRect());
    QLabel* help = dialog.ui().txtHelp;
    enter(dialog.ui().cmbDeghosting); // disabled: its help still shows
    EXPECT_EQ(help->text().toStdString(), *contextual_help_english("DeghostingStrength2"));
    enter(dialog.ui().chkGhost);
    EXPECT_EQ(help->text().toStdString(), first_paragraph(*contextual_help_english("Deghost")));
    leave(dialog.ui().chkGhost);
    EXPECT_TRUE(help->text().isEmpty());
    enter(dialog.ui().chkCrop);
    EXPECT_TRUE(help->text().startsWith(QStringLiteral("Checking the 'Crop aligned images' option removes")));
    EXPECT_EQ(help->text().indexOf(QStringLiteral(".  ")), -1);
    // Every control of the dialog with its key.
    const std::pair<QWidget*, const char*> keys[] = {
        {dialog.ui().chkAlign, "AlignImages"},         {dialog.ui().chkCrop, "AlignCrop"},
        {dialog.ui().cmbDeghosting, "DeghostingStrength2"}, {dialog.ui().lblDeghostingLabel, "DeghostingStrength2"},
    };
    for (const auto& [control, key] : keys) {
        enter(control);
        EXPECT_EQ(help->text(), contextual_help(QString::fromLatin1(key))) << key;
        leave(control);
    }
}

TEST(PreferencesWindow, ShowsStoredValuesAndWritesAllAtOnce)
{
    MemoryUserDefaults d;
    d.setInteger("NoiseReductionSettingsV3/NeedNoiseReduction", 5);
    d.setInteger("NoiseReductionSettingsV3/NoiseReductionWhere", 2);
    d.setInteger("GhostRemovalSettings/NeedGhostRemoval", 1);
    PrefController prefs(d);
    auto& ui = prefs.ui();
    EXPECT_EQ(ui.cmbPrefNeedNR->currentIndex(), 2);
    EXPECT_EQ(ui.cmbPrefWhereNR->currentIndex(), 2);
    EXPECT_FALSE(ui.chkSkipMergeOptionsDialog->isChecked());
    EXPECT_FALSE(ui.cmbBehaviourMergeOptions->isEnabled());
    EXPECT_EQ(d.syncCount, 0); // opening writes nothing

    // "Never" disables the second menu; every default is written at once.
    ui.cmbPrefNeedNR->setCurrentIndex(1);
    emit ui.cmbPrefNeedNR->activated(1);
    EXPECT_FALSE(ui.cmbPrefWhereNR->isEnabled());
    EXPECT_EQ(d.syncCount, 1);
    EXPECT_EQ(d.integerForKey(kSkipMergeOptions), 0);
    EXPECT_EQ(entry(d, "AlignmentSettingsV3", "NeedAlignment"), 1);
    EXPECT_EQ(entry(d, "AlignmentSettingsV3", "Crop"), 1);
    EXPECT_EQ(entry(d, "GhostRemovalSettings", "NeedGhostRemoval"), 0);
    EXPECT_EQ(entry(d, "GhostRemovalSettings", "DeghostingStrength"), 50);
    EXPECT_EQ(entry(d, "NoiseReductionSettingsV3", "NeedNoiseReduction"), 1);
    EXPECT_EQ(entry(d, "NoiseReductionSettingsV3", "NoiseReductionWhere"), 2);
    EXPECT_EQ(d.integerForKey(kRefreshContinuously), 0);

    // Skip, with "Do not align".
    ui.chkSkipMergeOptionsDialog->click();
    EXPECT_TRUE(ui.cmbBehaviourMergeOptions->isEnabled());
    ui.cmbBehaviourMergeOptions->setCurrentIndex(2);
    emit ui.cmbBehaviourMergeOptions->activated(2);
    EXPECT_EQ(d.syncCount, 3);
    EXPECT_EQ(d.integerForKey(kSkipMergeOptions), 1);
    EXPECT_EQ(entry(d, "AlignmentSettingsV3", "NeedAlignment"), 0);
    EXPECT_EQ(entry(d, "AlignmentSettingsV3", "Crop"), 1);

    QTest::mouseClick(ui.btnReset, Qt::LeftButton);
    EXPECT_EQ(prefs.state(), PrefsState{});
    EXPECT_EQ(d.integerForKey(kSkipMergeOptions), 0);
    EXPECT_EQ(entry(d, "NoiseReductionSettingsV3", "NeedNoiseReduction"), 2);
}

namespace {

struct Step1Fixture : ::testing::Test {
    tvtest::FakePhotoServices services;
    RecordingAlertSink alerts;
    MemoryUserDefaults* defaults = nullptr;

    void SetUp() override
    {
        defaults = &fresh_defaults();
        // Three exposures two stops apart, each brighter photo lighter.
        const int denominators[] = {250, 60, 15};
        for (int i = 0; i < 3; ++i) {
            auto p = tvtest::jpeg_photo(90, 60, 1, 1.0f / static_cast<float>(denominators[i]));
            const int lo = 10 + 60 * i;
            p.pixels = [lo] {
                PhotoImage image = tvtest::flat_rgb(90, 60);
                for (size_t k = 0; k < image.pixels.size(); ++k)
                    image.pixels[k] = static_cast<uint8_t>(lo + (k / 3) % 90);
                return image;
            };
            services.photos[path(i)] = p;
        }
    }
    static std::string path(int i) { return "/r/" + std::to_string(i) + ".jpg"; }

    void list(ImageSelectionController& w, int count)
    {
        std::vector<std::string> paths;
        for (int i = 0; i < count; ++i)
            paths.push_back(path(i));
        w.addPhotosWithPath(paths);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !w.busy(); }, 10000));
        ASSERT_EQ(w.model().document().photos.size(), static_cast<size_t>(count));
    }
};

} // namespace

TEST_F(Step1Fixture, ExposureReportPromptsThenReports)
{
    ImageSelectionController w(&services);
    w.show();
    list(w, 3);
    w.model().handleChangedStateAtIndex(1, nullptr);
    w.model().handleChangedStateAtIndex(2, nullptr);
    QTest::mouseClick(w.ui().btnRecommendations, Qt::LeftButton);
    EXPECT_TRUE(w.ui().boxRecommendations->isVisible());
    EXPECT_TRUE(w.ui().wbvReport->toPlainText().contains(
        QStringLiteral("Please select at least two photos to check their exposures.")));

    w.model().handleChangedStateAtIndex(1, nullptr);
    w.model().handleChangedStateAtIndex(2, nullptr);
    QTest::mouseClick(w.ui().btnRecommendations, Qt::LeftButton);
    const QString report = w.ui().wbvReport->toPlainText();
    EXPECT_TRUE(report.contains(QStringLiteral("After checking the selected photos, it appears that:")));
    EXPECT_FALSE(report.contains(QStringLiteral("Please select")));
    EXPECT_FALSE(w.ui().lblHelpExposureCheck->isVisible());
}

TEST_F(Step1Fixture, ExposureReportShowsWholeAndGoesWithTheSetItSpeaksOf)
{
    services.photos[path(3)] = services.photos[path(0)];
    ImageSelectionController w(&services);
    w.show();
    list(w, 3);
    QTextBrowser* page = w.ui().wbvReport;
    const auto report = [&] {
        QTest::mouseClick(w.ui().btnRecommendations, Qt::LeftButton);
        return w.ui().boxRecommendations->isVisible() &&
               page->toPlainText().contains(QStringLiteral("After checking the selected photos"));
    };
    const auto forgotten = [&] {
        return !w.ui().boxRecommendations->isVisible() && w.ui().lblHelpExposureCheck->isVisible() &&
               page->toPlainText().isEmpty();
    };
    ASSERT_TRUE(report());
    // The report of three photos shows whole, without scrolling.
    EXPECT_LE(page->document()->size().height(), page->viewport()->height());
    EXPECT_LE(w.ui().boxRecommendations->geometry().bottom(), w.ui().boxRecommendations->parentWidget()->height());

    // A change of the selection (a click on a row's box), new photos and
    // Reset each take it away.
    QAbstractItemModel* rows = w.ui().tbvSourcePhotos->model();
    rows->setData(rows->index(2, 0), Qt::Unchecked, Qt::CheckStateRole);
    EXPECT_TRUE(forgotten());
    rows->setData(rows->index(2, 0), Qt::Checked, Qt::CheckStateRole);
    ASSERT_TRUE(report());
    w.addPhotosWithPath({path(3)});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.busy(); }, 10000));
    ASSERT_EQ(w.model().document().photos.size(), 4u);
    EXPECT_TRUE(forgotten());
    ASSERT_TRUE(report());
    w.resetImageSelection();
    EXPECT_TRUE(forgotten());
}

TEST_F(Step1Fixture, NextWithTwoPhotosAsksForMergeOptionsOverStepOne)
{
    ImageSelectionController w(&services);
    w.show();
    list(w, 2);
    QSignalSpy step2(&w, &ImageSelectionController::step2Requested);
    // Step 2 opens after the preview merge; closing it comes back to Step 1.
    QObject::connect(&w.workflow(), &Workflow::step2Opening, &w, [](ImageAdjustmentController* s2) {
        QTimer::singleShot(0, s2, [s2] { s2->window()->close(); });
    });
    QRect dialogFrame;
    QString dialogTitle;
    bool buttonsOffMeanwhile = false;
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<MergeOptionsController*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        dialogFrame = dialog->geometry();
        dialogTitle = dialog->windowTitle();
        buttonsOffMeanwhile = !w.ui().btnBrowse->isEnabled();
        dialog->ui().cmbDeghosting->setCurrentIndex(3);
        QTest::mouseClick(dialog->ui().btnOK, Qt::LeftButton);
    });
    QTest::mouseClick(w.ui().btnNext, Qt::LeftButton);
    EXPECT_EQ(step2.count(), 1);
    EXPECT_TRUE(buttonsOffMeanwhile);
    // It names its set, as the set's other windows do.
    EXPECT_EQ(dialogTitle.toStdString(), "Merge Options \u2014 0.jpg");
    // The preview merge runs on a worker; Step 2 opens, closes, and Step 1
    // works again.
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.ui().btnBrowse->isEnabled(); }, 20000));
    EXPECT_EQ(entry(*defaults, "AlignmentSettingsV3", "NeedAlignment"), 1);
    EXPECT_EQ(entry(*defaults, "GhostRemovalSettings", "DeghostingStrength"), 65);
    // Over Step 1's right part, or kept inside the screen's right edge.
    const QRect step1 = w.frameGeometry();
    const QRect avail = w.screen()->availableGeometry();
    const int expectedRight = std::min(step1.right() + dialogFrame.width() / 5, avail.right() - 10);
    EXPECT_NEAR(dialogFrame.right(), expectedRight, 2);
    EXPECT_GT(dialogFrame.right(), step1.left() + step1.width() / 2);

    // Cancel: back to Step 1, nothing due.
    QTimer::singleShot(0, [] {
        auto* dialog = qobject_cast<MergeOptionsController*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        QTest::mouseClick(dialog->ui().btnCancel, Qt::LeftButton);
    });
    QTest::mouseClick(w.ui().btnNext, Qt::LeftButton);
    EXPECT_EQ(step2.count(), 1);
    EXPECT_TRUE(w.ui().btnNext->isEnabled());
}

TEST_F(Step1Fixture, NextSkipsTheDialogForOnePhotoOrWhenAsked)
{
    ImageSelectionController w(&services);
    w.show();
    list(w, 1);
    QSignalSpy step2(&w, &ImageSelectionController::step2Requested);
    // Step 2 opens after the preview merge; closing it comes back to Step 1.
    QObject::connect(&w.workflow(), &Workflow::step2Opening, &w, [](ImageAdjustmentController* s2) {
        QTimer::singleShot(0, s2, [s2] { s2->window()->close(); });
    });
    QTest::mouseClick(w.ui().btnNext, Qt::LeftButton);
    EXPECT_EQ(step2.count(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.ui().btnBrowse->isEnabled(); }, 20000));
    defaults->setInteger(kSkipMergeOptions, 1);
    w.addPhotosWithPath({path(1)});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.busy(); }, 10000));
    QTest::mouseClick(w.ui().btnNext, Qt::LeftButton);
    EXPECT_EQ(step2.count(), 2);
    EXPECT_FALSE(entry(*defaults, "AlignmentSettingsV3", "NeedAlignment"));
}

// Every web link of the windows: with no browser to open it, one alert says
// so and gives the address to copy; with one, no alert.
TEST_F(Step1Fixture, WebLinksWithoutABrowserGiveTheAddress)
{
    ImageSelectionController w(&services);
    w.show();
    auto* browser = w.helpPanel()->findChild<QTextBrowser*>();
    ASSERT_NE(browser, nullptr);
    AppDelegate delegate;
    UpgradeOfferController offer;
    struct Link {
        const char* name;
        std::string url;
        std::function<void()> follow;
    };
    const Link links[] = {
        {"video tutorials", kVideoTutorialPage,
         [&] { QTest::mouseClick(w.findChild<QPushButton*>("btnLinkVideoTutorials"), Qt::LeftButton); }},
        {"link in a help page", "https://tonalvista.org/faq",
         [&] { emit browser->anchorClicked(QUrl(QStringLiteral("https://tonalvista.org/faq"))); }},
        {"online help", kSupportPage, [&] { delegate.onlineHelp(); }},
        {"upgrade offer", kDownloadPage, [&] { QTest::mouseClick(offer.ui().btnTry, Qt::LeftButton); }},
    };
    auto* workspace = dynamic_cast<RecordingWorkspace*>(platform().workspace);
    ASSERT_NE(workspace, nullptr);
    for (const bool browserThere : {true, false}) {
        workspace->urlsOpen = browserThere;
        for (const Link& link : links) {
            SCOPED_TRACE(std::string(link.name) + (browserThere ? " with a browser" : " without a browser"));
            const size_t before = alerts.alerts().size();
            workspace->urls.clear();
            link.follow();
            EXPECT_EQ(workspace->urls, std::vector<std::string>{link.url});
            const std::vector<Alert> shown = alerts.alerts();
            if (browserThere) {
                EXPECT_EQ(shown.size(), before);
                continue;
            }
            ASSERT_EQ(shown.size(), before + 1);
            EXPECT_EQ(shown.back().title, "Error");
            EXPECT_NE(shown.back().message.find("No web browser could be opened"), std::string::npos);
            // The address whole, on the message's last line.
            const std::string& m = shown.back().message;
            EXPECT_EQ(m.substr(m.rfind('\n') + 1), link.url);
        }
    }
    workspace->urlsOpen = true;
}

TEST_F(Step1Fixture, EachHelpTopicOpensItsPageAndWebLinksGoToTheBrowser)
{
    ImageSelectionController w(&services);
    w.show();
    const char* topics[] = {"BracketedPhotos", "SinglePhoto", "Equipment", "TakingExposures", "RawOrJpeg", "CheckList"};
    auto* browser = w.helpPanel()->findChild<QTextBrowser*>();
    ASSERT_NE(browser, nullptr);
    QStringList titles;
    for (const char* topic : topics) {
        for (const char* prefix : {"btnHelp", "btnLink"}) {
            auto* button = w.findChild<QPushButton*>(QString::fromLatin1(prefix) + QString::fromLatin1(topic));
            ASSERT_NE(button, nullptr) << topic;
            browser->clear();
            w.helpPanel()->hide();
            QTest::mouseClick(button, Qt::LeftButton);
            EXPECT_TRUE(w.helpPanel()->isVisible()) << topic;
            EXPECT_GT(browser->toPlainText().size(), 400) << topic;
            // Titled with the topic, by its link and by its "?" button alike.
            const auto* link = w.findChild<QPushButton*>(QStringLiteral("btnLink") + QString::fromLatin1(topic));
            EXPECT_EQ(w.helpPanel()->windowTitle(), link->text()) << prefix << topic;
        }
        titles << browser->documentTitle();
    }
    titles.removeDuplicates();
    EXPECT_EQ(titles.size(), 6);
    auto* workspace = dynamic_cast<RecordingWorkspace*>(platform().workspace);
    ASSERT_NE(workspace, nullptr);
    const size_t before = workspace->urls.size();
    emit browser->anchorClicked(QUrl(QStringLiteral("https://tonalvista.org/support")));
    ASSERT_EQ(workspace->urls.size(), before + 1);
    EXPECT_EQ(workspace->urls.back(), "https://tonalvista.org/support");
}

namespace {

// The links of the page a text view shows, in page order.
QStringList page_links(const QTextBrowser* browser)
{
    QStringList links;
    for (QTextBlock b = browser->document()->begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isAnchor())
                links << it.fragment().charFormat().anchorHref();
    return links;
}

} // namespace

TEST_F(Step1Fixture, ManualOpensTheHelpIndexWhichReachesEveryPage)
{
    ImageSelectionController w(&services);
    w.show();
    auto* manual = w.findChild<QAction*>(QStringLiteral("actionManual"));
    ASSERT_NE(manual, nullptr);
    manual->trigger();
    auto* browser = w.helpPanel()->findChild<QTextBrowser*>();
    ASSERT_NE(browser, nullptr);
    EXPECT_TRUE(w.helpPanel()->isVisible());
    EXPECT_EQ(w.helpPanel()->windowTitle(), "Tonalvista Manual");
    EXPECT_EQ(browser->documentTitle(), "Tonalvista Manual");

    // Each help page is linked from the index, opens in the panel and links
    // back to it.
    const QStringList links = page_links(browser);
    const QStringList pages = QDir(QStringLiteral(":/help")).entryList({QStringLiteral("*.html")});
    EXPECT_EQ(pages.size(), 7);
    for (const QString& page : pages) {
        if (page == QLatin1String("index.html"))
            continue;
        SCOPED_TRACE(page.toStdString());
        ASSERT_TRUE(links.contains(page));
        emit browser->anchorClicked(QUrl(page));
        EXPECT_GT(browser->toPlainText().size(), 400);
        EXPECT_NE(browser->documentTitle(), "Tonalvista Manual");
        ASSERT_TRUE(page_links(browser).contains(QStringLiteral("index.html")));
        emit browser->anchorClicked(QUrl(QStringLiteral("index.html")));
        EXPECT_EQ(browser->documentTitle(), "Tonalvista Manual");
    }
}

TEST_F(Step1Fixture, StoredCornerRoundTripsAndIsBroughtOnScreen)
{
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    {
        ImageSelectionController w(&services);
        w.resize(300, 200); // smaller than the offscreen screen, so no clamp applies
        w.move(avail.x() + 40, avail.y() + 30);
        w.show();
        w.close();
    }
    // Stored bottom-up: x, and the screen's height less the top.
    const double screenHeight = QGuiApplication::primaryScreen()->geometry().height();
    EXPECT_EQ(defaults->numbersForKey(kWindowTopLeftImageSelection),
              (std::vector<double>{double(avail.x() + 40), screenHeight - (avail.y() + 30)}));
    // A corner from a screen that is gone: the window opens on this one.
    defaults->setNumbers(kWindowTopLeftImageSelection, {5000.0, -3000.0});
    ImageSelectionController w(&services);
    EXPECT_TRUE(avail.contains(w.pos())) << w.pos().x() << "," << w.pos().y();
}

TEST(PreferencesWindow, TheApplicationKeepsOne)
{
    AppDelegate delegate;
    delegate.showPreferences();
    PrefController* first = delegate.preferences();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisible());
    EXPECT_FALSE(first->isModal());
    first->ui().btnOK->click();
    EXPECT_FALSE(first->isVisible());
    delegate.showPreferences();
    EXPECT_EQ(delegate.preferences(), first);
    EXPECT_TRUE(first->isVisible());
}
