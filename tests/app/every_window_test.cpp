// Every window of the application, offscreen, as a laptop shows it and as
// the keyboard works it:
//  - each window at 1280 x 680 (or its own size where smaller), at its
//    minimum size and opened on a 1366 x 700 screen area shows every control
//    inside its frame (content that scrolls counts through its scroll area),
//    and at its minimum no control or titled label over another, and no
//    titled label as near a control of the next group as to its own;
//  - Enter in any text field of Steps 2 and 3 and the dialogs commits the
//    value and presses nothing; Enter elsewhere still presses the default
//    button.
#include "app/common/platform_services.h"
#include "app/common/progress_window.h"
#include "app/common/window_behaviour.h"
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
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTabBar>
#include <QTest>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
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
    // The window's other states with other controls shown (state 0: as it
    // opens).
    virtual int stateCount() { return 1; }
    virtual void enterState(int) {}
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
    // 1: the thumbnail column hidden.
    int stateCount() override { return 2; }
    void enterState(int state) override
    {
        if (state == 1)
            c->ui().chkShowThumbnails->click();
    }
};

struct Step3Window : OpenWindow {
    ZQHdrImageDocument doc;
    std::unique_ptr<FinishController> f;
    explicit Step3Window(bool optionsStored = true)
    {
        tvtest::set_final_image16(doc, 1200, 800, [](int x, int y, int c) {
            return static_cast<uint16_t>((x * 40 + y * 20 + c * 3000) & 0xffff);
        });
        // The tallest panel, every field shown.
        platform().defaults->setInteger(kShowContrastOptions, optionsStored ? 1 : 0);
        f = std::make_unique<FinishController>();
        f->setApplicationFolders({});
        f->setPointerToZQDoc(&doc);
    }
    QWidget* window() override { return f->window(); }
    QPushButton* defaultButton() override { return f->ui().btnSave; }
    // 0: the contrast options open; 1: the crop tool on (the options close).
    int stateCount() override { return 2; }
    void enterState(int state) override
    {
        if (state == 1)
            f->ui().btnToolCrop->click();
    }
};

// Step 3 opened with the contrast options closed, which the user then
// opens: the window's minimum is the one it opened with.
struct Step3OptionsOpenedWindow : Step3Window {
    Step3OptionsOpenedWindow() : Step3Window(false) {}
    int stateCount() override { return 1; }
    void enterState(int) override { f->ui().btnContrastOptions->click(); }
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
        window_case<Step3OptionsOpenedWindow>("Step3OptionsOpened"),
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

bool is_control(QWidget* w)
{
    return qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w) ||
           qobject_cast<QAbstractSlider*>(w) || qobject_cast<QAbstractScrollArea*>(w);
}

// Inside a scroll area (its content scrolls into view, its scroll bars are
// its own), a combo box or a tab bar (their parts): the owner is checked.
bool part_of_another_control(QWidget* w, QWidget* window)
{
    for (QWidget* a = w->parentWidget(); a && a != window; a = a->parentWidget())
        if (qobject_cast<QAbstractScrollArea*>(a) || qobject_cast<QComboBox*>(a) || qobject_cast<QTabBar*>(a))
            return true;
    return false;
}

// The shown controls that are cut by the window's frame or by a box that
// holds them, with where they are.
std::vector<std::string> clipped_controls(QWidget* window)
{
    std::vector<std::string> out;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(window) || !is_control(w) || part_of_another_control(w, window))
            continue;
        for (QWidget* a = w->parentWidget(); a; a = a->parentWidget()) {
            const QRect r(w->mapTo(a, QPoint(0, 0)), w->size());
            if (!a->rect().contains(r)) {
                out.push_back(name_of(w) + " outside " + name_of(a) + " at " + std::to_string(r.x()) + "," +
                              std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
                              std::to_string(r.height()));
                break;
            }
            if (a == window)
                break;
        }
    }
    return out;
}

// The shown controls and titled labels of a window, in window coordinates:
// a box's own controls sit inside it and do not count.
struct Shown {
    QWidget* widget;
    QRect rect;
    bool label;
};
std::vector<Shown> shown_controls_and_labels(QWidget* window)
{
    std::vector<Shown> shown;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        const auto* label = qobject_cast<QLabel*>(w);
        const bool titled = label && !label->text().isEmpty();
        if (w->isVisibleTo(window) && (is_control(w) || titled) && !part_of_another_control(w, window) &&
            w->width() > 0 && w->height() > 0)
            shown.push_back({w, QRect(w->mapTo(window, QPoint(0, 0)), w->size()), titled});
    }
    return shown;
}

// The shown controls and titled labels that overlap another one, each
// pair once.
std::vector<std::string> overlapping_controls(QWidget* window)
{
    const std::vector<Shown> shown = shown_controls_and_labels(window);
    std::vector<std::string> out;
    for (size_t i = 0; i < shown.size(); ++i)
        for (size_t j = i + 1; j < shown.size(); ++j) {
            const Shown& a = shown[i];
            const Shown& b = shown[j];
            if (a.widget->isAncestorOf(b.widget) || b.widget->isAncestorOf(a.widget))
                continue;
            if (a.rect.intersects(b.rect))
                out.push_back(name_of(a.widget) + " over " + name_of(b.widget));
        }
    return out;
}

// The titled labels that sit as near a control on one side as to the one
// on the other side (above and below, or left and right): with no gap
// between the groups the label reads as the title of either ("Save with
// size:" two points under the Crop button as under its own menu).
std::vector<std::string> labels_between_controls(QWidget* window)
{
    const std::vector<Shown> shown = shown_controls_and_labels(window);
    std::vector<std::string> out;
    for (const Shown& l : shown) {
        if (!l.label)
            continue;
        // The nearest control on each side: 0 above, 1 below, 2 left, 3 right.
        std::array<std::pair<int, QWidget*>, 4> nearest;
        nearest.fill({std::numeric_limits<int>::max(), nullptr});
        for (const Shown& c : shown) {
            if (c.label || c.widget->isAncestorOf(l.widget) || l.widget->isAncestorOf(c.widget))
                continue;
            const bool columns = c.rect.left() <= l.rect.right() && l.rect.left() <= c.rect.right();
            const bool rows = c.rect.top() <= l.rect.bottom() && l.rect.top() <= c.rect.bottom();
            int side = -1, gap = 0;
            if (columns && c.rect.bottom() < l.rect.top())
                side = 0, gap = l.rect.top() - c.rect.bottom() - 1;
            else if (columns && c.rect.top() > l.rect.bottom())
                side = 1, gap = c.rect.top() - l.rect.bottom() - 1;
            else if (rows && c.rect.right() < l.rect.left())
                side = 2, gap = l.rect.left() - c.rect.right() - 1;
            else if (rows && c.rect.left() > l.rect.right())
                side = 3, gap = c.rect.left() - l.rect.right() - 1;
            if (side >= 0 && gap < nearest[static_cast<size_t>(side)].first)
                nearest[static_cast<size_t>(side)] = {gap, c.widget};
        }
        for (size_t side : {size_t(0), size_t(2)}) {
            const auto& [gapBefore, before] = nearest[side];
            const auto& [gapAfter, after] = nearest[side + 1];
            if (before && after && gapBefore == gapAfter)
                out.push_back(name_of(l.widget) + " " + std::to_string(gapBefore) + " from " + name_of(before) +
                              " as from " + name_of(after));
        }
    }
    return out;
}

void show_and_settle(QWidget* w)
{
    w->show();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

void resize_and_settle(QWidget* w, QSize size)
{
    w->resize(size);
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

TEST_P(EveryWindow, ShowsEveryControlOnALaptopScreen)
{
    for (int state = 0;; ++state) {
        std::unique_ptr<OpenWindow> open = GetParam().open();
        if (state >= open->stateCount())
            break;
        SCOPED_TRACE("state " + std::to_string(state));
        QWidget* w = open->window();
        show_and_settle(w);
        const QSize laidOut = w->size();

        // 1280 x 680, or the window's own size where it is smaller; the
        // state's controls then show without growing the window.
        const QSize target = laidOut.boundedTo(QSize(1280, 680));
        resize_and_settle(w, target);
        open->enterState(state);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        if (state == 0) {
            EXPECT_EQ(w->width(), target.width());
            EXPECT_EQ(w->height(), target.height());
        } else { // a hidden thumbnail column gives its width back
            EXPECT_LE(w->width(), target.width());
            EXPECT_LE(w->height(), target.height());
        }
        for (const std::string& c : clipped_controls(w))
            ADD_FAILURE() << "at " << target.width() << " x " << target.height() << ": " << c;

        // Its minimum size.
        if (!w->minimumSize().isNull()) {
            resize_and_settle(w, QSize(1, 1));
            EXPECT_LE(w->width(), 1280);
            EXPECT_LE(w->height(), 680 - kWindowFrameAllowance.height());
            for (const std::string& c : clipped_controls(w))
                ADD_FAILURE() << "at the minimum " << w->width() << " x " << w->height() << ": " << c;
            for (const std::string& c : overlapping_controls(w))
                ADD_FAILURE() << "at the minimum " << w->width() << " x " << w->height() << ": " << c;
            for (const std::string& c : labels_between_controls(w))
                ADD_FAILURE() << "at the minimum " << w->width() << " x " << w->height() << ": " << c;
        }

        // As laid out, opened on a laptop's screen with a panel: the frame fits.
        resize_and_settle(w, laidOut);
        const QRect laptop(0, 32, 1366, 700);
        keep_window_on_screen(w, laptop);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        const QRect frame = w->frameGeometry();
        EXPECT_TRUE(laptop.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << " x "
                                            << frame.height();
        for (const std::string& c : clipped_controls(w))
            ADD_FAILURE() << "on 1366 x 700: " << c;
    }
}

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

// Step 1's help panel (520 x 600), placed 30 below Step 1's top and 30
// right of its right edge, stays on the screen however low and far right
// Step 1 sits; where it fits, it stays where it is placed.
TEST(HelpPanel, OpensInsideTheScreen)
{
    ImageSelectionController w;
    show_and_settle(&w);
    const QRect available = w.screen()->availableGeometry();
    const QPoint corners[] = {{60, 60}, {available.right() - w.width(), available.bottom() - w.height() - 40}};
    for (const QPoint& corner : corners) {
        w.move(corner);
        QCoreApplication::processEvents();
        w.findChild<QPushButton*>(QStringLiteral("btnHelpEquipment"))->click();
        QWidget* panel = w.helpPanel();
        ASSERT_TRUE(panel->isVisible());
        const QRect frame = panel->frameGeometry();
        EXPECT_TRUE(available.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << " x "
                                               << frame.height();
        if (corner == corners[0]) {
            EXPECT_EQ(panel->y(), w.y() + 30);
            EXPECT_EQ(panel->x() + panel->width(), w.x() + w.width() + 30);
        }
        panel->hide();
    }
}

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

// Whether a window has an image to paint into. Its store is given its size
// as the window first paints, so only then can a missing image mean missing
// memory: a window shown and hidden again before it painted (Step 2 with
// Process pressed at once) still gets its update event, and is not short of
// anything. A window whose store could not be made at its size is.
struct DrawCase {
    const char* name;
    QSize size;
    bool hiddenBeforeItPainted;
    bool canDraw;
};
void PrintTo(const DrawCase& c, std::ostream* os) { *os << c.name; }

class WindowCanDraw : public ::testing::TestWithParam<DrawCase> {};

TEST_P(WindowCanDraw, OnlyAStoreThatHasItsSizeAndNoImageCannot)
{
    const DrawCase& c = GetParam();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (!c.canDraw)
        GTEST_SKIP() << "the sanitizer's allocator ends the program on a request this large instead of refusing it";
#endif
    QWidget w;
    w.resize(c.size);
    w.show();
    if (c.hiddenBeforeItPainted)
        w.hide();
    // The update the window asked for as it showed is delivered here.
    QTest::qWait(50);
    ASSERT_NE(w.backingStore(), nullptr);
    EXPECT_EQ(window_can_draw(&w), c.canDraw);
}

INSTANTIATE_TEST_SUITE_P(App, WindowCanDraw,
                         ::testing::Values(DrawCase{"Painted", {400, 300}, false, true},
                                           DrawCase{"HiddenBeforeItPainted", {400, 300}, true, true},
                                           DrawCase{"NoRoomForItsStore", {16000000, 16000000}, false, false}),
                         [](const ::testing::TestParamInfo<DrawCase>& p) { return std::string(p.param.name); });
