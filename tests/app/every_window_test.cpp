// Every window of the application, offscreen, as the keyboard works it:
// Enter in any text field of Steps 2 and 3 and the dialogs commits the
// value and presses nothing; Enter elsewhere still presses the default
// button.
#include "app/common/platform_services.h"
#include "app/common/progress_window.h"
#include "app/shell/image_selection_controller.h"
#include "app/shell/merge_options_controller.h"
#include "app/shell/pref_controller.h"
#include "app/shell/upgrade_offer_controller.h"
#include "screens/step2/adjustment_window.h"
#include "screens/step2/adjustment_window_setup.h"
#include "screens/step2/image_adjustment_controller.h"
#include "screens/step2/step2_test_support.h"
#include "screens/step3/finish_controller.h"
#include "screens/step3/step3_test_support.h"
#include "kit/kit.h"
#include "ui_Finish.h"
#include "ui_ImageAdjustment.h"
#include "ui_MergeOptions.h"
#include "ui_Preferences.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTabBar>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace tv;

namespace {

// One open window of the application and what keeps it alive.
struct OpenWindow {
    virtual ~OpenWindow() = default;
    virtual QWidget* window() = 0;
    // The button that Enter presses, if the window has one.
    virtual QPushButton* defaultButton() { return nullptr; }
    // No work behind a typed value (a preview render) while keys are tried.
    virtual void quiet() {}
};

struct Step1Window : OpenWindow {
    ImageSelectionController w;
    QWidget* window() override { return &w; }
};

// Step 2 as the application sets it up (styling, placement, presets,
// help), over a preview of the kit's scene.
struct Step2Window : OpenWindow {
    MemoryUserDefaults defaults;
    ZQHdrImageDocument doc;
    std::unique_ptr<ImageAdjustmentController> c;
    Step2Window()
    {
        constexpr int w = 360, h = 240; // small: every typed value renders a preview
        const tvkit::Scene scene = tvkit::make_scene(w, h);
        doc.setMergedHdrForPreview(std::make_shared<const Bytes>(tvkit::encode_rgbe_planar(scene.rgb.data(), w, h)));
        doc.setAlignedPhotosForPreview(std::make_shared<const Bytes>(
            tvkit::pack_photos(tvkit::render_bracket(scene, tvkit::exposures_ev(3, 2.0f), tvkit::BracketOptions{}))));
        c = tvtest::open_step2(defaults, doc, {w, h, 3, -3, -3.0, 1.0});
    }
    QWidget* window() override { return c->window(); }
    QPushButton* defaultButton() override { return c->ui().btnProcess; }
    void quiet() override { c->ui().chkPreview->setChecked(false); }
};

struct Step3Window : OpenWindow {
    ZQHdrImageDocument doc;
    std::unique_ptr<FinishController> f;
    Step3Window()
    {
        tvtest::set_final_image16(doc, 1200, 800, [](int x, int y, int c) {
            return static_cast<uint16_t>((x * 40 + y * 20 + c * 3000) & 0xffff);
        });
        platform().defaults->setInteger(kShowContrastOptions, 1); // the tallest panel, every field shown
        f = std::make_unique<FinishController>();
        f->setApplicationFolders({});
        f->setPointerToZQDoc(&doc);
    }
    QWidget* window() override { return f->window(); }
    QPushButton* defaultButton() override { return f->ui().btnSave; }
};

struct MergeOptionsWindow : OpenWindow {
    MemoryUserDefaults defaults;
    MergeOptionsController d{defaults, QRect()};
    QWidget* window() override { return &d; }
    QPushButton* defaultButton() override { return d.ui().btnOK; }
};

struct PreferencesWindow : OpenWindow {
    MemoryUserDefaults defaults;
    PrefController d{defaults};
    QWidget* window() override { return &d; }
    QPushButton* defaultButton() override { return findDefault(); }
    QPushButton* findDefault()
    {
        for (QPushButton* b : d.findChildren<QPushButton*>())
            if (b->isDefault())
                return b;
        return nullptr;
    }
};

struct ProgressWindow : OpenWindow {
    ProgressNYX p;
    QWidget* window() override { return &p; }
};

struct UpgradeWindow : OpenWindow {
    UpgradeOfferController u;
    QWidget* window() override { return &u; }
};

struct WindowCase {
    const char* name;
    std::function<std::unique_ptr<OpenWindow>()> open;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

template <class T>
WindowCase window_case(const char* name)
{
    return {name, [] { return std::unique_ptr<OpenWindow>(std::make_unique<T>()); }};
}

const std::vector<WindowCase>& all_windows()
{
    static const std::vector<WindowCase> cases = {
        window_case<Step1Window>("Step1"),
        window_case<Step2Window>("Step2"),
        window_case<Step3Window>("Step3"),
        window_case<MergeOptionsWindow>("MergeOptions"),
        window_case<PreferencesWindow>("Preferences"),
        window_case<ProgressWindow>("Progress"),
        window_case<UpgradeWindow>("Upgrade"),
    };
    return cases;
}

std::string name_of(const QWidget* w)
{
    return w->objectName().isEmpty() ? std::string(w->metaObject()->className()) : w->objectName().toStdString();
}

// Inside a scroll area, a combo box or a tab bar: a part of that control.
bool part_of_another_control(QWidget* w, QWidget* window)
{
    for (QWidget* a = w->parentWidget(); a && a != window; a = a->parentWidget())
        if (qobject_cast<QAbstractScrollArea*>(a) || qobject_cast<QComboBox*>(a) || qobject_cast<QTabBar*>(a))
            return true;
    return false;
}

void show_and_settle(QWidget* w)
{
    w->show();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

struct EveryWindow : ::testing::TestWithParam<WindowCase> {
    void SetUp() override
    {
        auto& d = static_cast<MemoryUserDefaults&>(*platform().defaults);
        d = MemoryUserDefaults{};
    }
};

} // namespace

TEST_P(EveryWindow, EnterInATextFieldCommitsItAndPressesNothing)
{
    std::unique_ptr<OpenWindow> open = GetParam().open();
    QWidget* w = open->window();
    show_and_settle(w);
    open->quiet();
    QApplication::setActiveWindow(w);
    QPushButton* defaultButton = open->defaultButton();
    QSignalSpy pressed(defaultButton ? static_cast<QObject*>(defaultButton) : w,
                       defaultButton ? SIGNAL(clicked(bool)) : SIGNAL(destroyed()));

    // Every field, on whichever settings page it sits.
    int fields = 0;
    for (QLineEdit* field : w->findChildren<QLineEdit*>()) {
        if (part_of_another_control(field, w))
            continue;
        for (QWidget* a = field->parentWidget(); a && a != w; a = a->parentWidget())
            if (auto* pages = qobject_cast<QStackedWidget*>(a->parentWidget()))
                pages->setCurrentWidget(a);
        if (!field->isVisibleTo(w) || !field->isEnabled())
            continue;
        ++fields;
        SCOPED_TRACE(name_of(field));
        field->setFocus();
        QSignalSpy committed(field, &QLineEdit::editingFinished);
        field->selectAll();
        QTest::keyClicks(field, QStringLiteral("12"));
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_EQ(committed.count(), 1);
        EXPECT_EQ(pressed.count(), 0);
        EXPECT_TRUE(w->isVisible());
    }
    const std::string name = GetParam().name;
    if (name == "Step2") {
        EXPECT_EQ(fields, 31); // the five sliders of each of the six methods and the smoothing
    } else if (name == "Step3") {
        EXPECT_EQ(fields, 5); // the zoom and the four contrast values
    }

    // Elsewhere, Enter still presses the default button.
    if (defaultButton && defaultButton->isVisibleTo(w)) {
        QWidget* elsewhere = nullptr;
        for (QWidget* c : w->findChildren<QWidget*>())
            if (c->isVisibleTo(w) && c->isEnabled() &&
                (qobject_cast<QAbstractSlider*>(c) || qobject_cast<QComboBox*>(c) || qobject_cast<QCheckBox*>(c)) &&
                !part_of_another_control(c, w)) {
                elsewhere = c;
                break;
            }
        ASSERT_NE(elsewhere, nullptr);
        elsewhere->setFocus();
        QTest::keyClick(elsewhere, Qt::Key_Return);
        EXPECT_EQ(pressed.count(), 1) << name_of(elsewhere);
    }
}

INSTANTIATE_TEST_SUITE_P(App, EveryWindow, ::testing::ValuesIn(all_windows()),
                         [](const ::testing::TestParamInfo<WindowCase>& p) { return std::string(p.param.name); });

// What the typed value does, for a field of each window with one.
TEST(EnterInAField, TheValueIsTakenAsWithTab)
{
    {
        Step2Window s2;
        QWidget* w = s2.window();
        show_and_settle(w);
        Ui::ImageAdjustment& u = s2.c->ui();
        QSignalSpy process(u.btnProcess, &QPushButton::clicked);
        u.txtEnhancerBrightness->setFocus();
        u.txtEnhancerBrightness->selectAll();
        QTest::keyClicks(u.txtEnhancerBrightness, QStringLiteral("4"));
        QTest::keyClick(u.txtEnhancerBrightness, Qt::Key_Return);
        EXPECT_EQ(u.sldEnhancerBrightness->floatValue(), 4.0f);
        EXPECT_EQ(process.count(), 0);
        EXPECT_TRUE(w->isVisible());
    }
    {
        Step3Window s3;
        QWidget* w = s3.window();
        show_and_settle(w);
        Ui::Finish& u = s3.f->ui();
        QSignalSpy save(u.btnSave, &QPushButton::clicked);
        u.txtZoom->setFocus();
        u.txtZoom->selectAll();
        QTest::keyClicks(u.txtZoom, QStringLiteral("100"));
        QTest::keyClick(u.txtZoom, Qt::Key_Enter); // the keypad's Enter
        EXPECT_FLOAT_EQ(s3.f->zoom(), 1.0f);
        EXPECT_EQ(u.txtZoom->text(), "100%");
        u.txtContrastShadows->setFocus();
        u.txtContrastShadows->selectAll();
        QTest::keyClicks(u.txtContrastShadows, QStringLiteral("-30"));
        QTest::keyClick(u.txtContrastShadows, Qt::Key_Return);
        EXPECT_EQ(u.sldContrastShadows->value(), -30);
        EXPECT_EQ(save.count(), 0);
        EXPECT_TRUE(w->isVisible());
    }
}
