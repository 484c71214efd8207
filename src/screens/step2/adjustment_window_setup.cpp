#include "screens/step2/adjustment_window_setup.h"

#include "app/common/custom_controls.h"
#include "app/common/help_texts.h"
#include "app/common/platform_services.h"
#include "app/common/window_behaviour.h"
#include "app/common/window_style.h"
#include "screens/step2/adjustment_window.h"
#include "screens/step2/core/adjustment_window_rules.h"
#include "screens/step2/step2_presets.h"
#include "ui_ImageAdjustment.h"

#include <QCheckBox>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QLineEdit>
#include <QScreen>
#include <QScrollBar>

#include <algorithm>
#include <initializer_list>

namespace tv {

namespace {

QColor grey256(int v) { return adobe_grey(v / 256.0); }

void set_colors(QWidget* w, const QColor* back, const QColor* text)
{
    QPalette p = w->palette();
    if (back) {
        p.setColor(QPalette::Window, *back);
        w->setAutoFillBackground(true);
    }
    if (text) {
        p.setColor(QPalette::WindowText, *text);
        p.setColor(QPalette::ButtonText, *text);
        p.setColor(QPalette::Text, *text);
    }
    w->setPalette(p);
}

// Screen geometry bottom-up, as the placement rules take it.
Rect bottom_up(const QRect& r, double screenHeight)
{
    return flip_rect_y({double(r.x()), double(r.y()), double(r.width()), double(r.height())}, screenHeight);
}

} // namespace

// --- help ------------------------------------------------------------------------------

Step2HelpTracker::Step2HelpTracker(QLabel* field, QObject* parent) : ContextualHelpTracker(field, parent), field_(field)
{
}

bool Step2HelpTracker::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (field_ && (type == QEvent::Enter || type == QEvent::HoverEnter)) {
        const QString key = keyOf(qobject_cast<QWidget*>(watched));
        if (key == QLatin1String("Luminosity") || key == QLatin1String("ColorTemperature")) {
            const QString text = contextual_help(key);
            if (!text.isEmpty())
                field_->setText(QString::fromStdString(remove_last_sentence_from(text.toStdString())));
            return QObject::eventFilter(watched, event);
        }
    }
    return ContextualHelpTracker::eventFilter(watched, event);
}

// --- set-up ----------------------------------------------------------------------------

Step2WindowSetup::Step2WindowSetup(ImageAdjustmentController& controller) : QObject(&controller), c_(controller)
{
    setObjectName(QStringLiteral("step2WindowSetup"));
}

Step2WindowSetup* Step2WindowSetup::of(ImageAdjustmentController& controller)
{
    return controller.findChild<Step2WindowSetup*>(QStringLiteral("step2WindowSetup"), Qt::FindDirectChildrenOnly);
}

void Step2WindowSetup::awakeFromNib()
{
    Ui::ImageAdjustment& u = c_.ui();
    AdjustmentWindow* w = c_.window();
    loadedWindow_ = w->geometry();
    loadedZoomPlusX_ = u.btnZoomPlus->x();
    loadedZoomGap_ = u.btnZoomPlus->x() - u.btnZoomMinus->x();
    columnWidth_ = u.scrollThumbnails->width();

    // Preset button titles, column by column.
    Step2Presets* presets = Step2Presets::of(c_);
    const std::vector<std::string> titles = preset_button_titles(c_.imageCount());
    const std::vector<NYXButtonCell*> cells = presets->matrixCells();
    for (size_t i = 0; i < cells.size() && i < titles.size(); ++i) {
        cells[i]->setText(QString::fromStdString(titles[i]));
        cells[i]->setNYXButtonType(21);
        cells[i]->setChecked(false);
    }

    // Fonts and colours.
    const QFont small = dark_ui_font(10, 10);
    const QFont normal = dark_ui_font(12, 11);
    const QColor back44 = grey256(44), fill62 = grey256(62), text176 = grey256(176), text210 = grey256(210);
    set_colors(w, &back44, nullptr);
    set_colors(u.boxLeftSide, &fill62, nullptr);
    u.boxLeftSide->setFrameShape(QFrame::Box);
    set_colors(u.boxHelp, &back44, nullptr);
    for (QWidget* box : {static_cast<QWidget*>(u.boxLeftSide), static_cast<QWidget*>(u.boxSmoothing)}) {
        set_back_and_font_colors_for(box, false, true, QStringLiteral("ColorSchemeDark"));
        adjust_font_with(normal, box);
    }
    for (int i = 0; i < u.tabSettings->count(); ++i) {
        u.tabSettings->setCurrentIndex(i);
        set_back_and_font_colors_for(u.tabSettings->widget(i), false, true, QStringLiteral("ColorSchemeDark"));
        adjust_font_with(normal, u.tabSettings->widget(i));
    }
    set_colors(u.boxSmoothing, &back44, nullptr);
    for (QLabel* heading : {u.lblHeadingPresets, u.lblHeadingSettings, u.lblMethodName}) {
        set_colors(heading, nullptr, &text176);
        heading->setFont(normal);
    }
    set_colors(u.tvwHelp, nullptr, &text210);
    u.tvwHelp->setFont(normal);
    u.tvwHelp->setWordWrap(true);
    set_colors(u.lblTmDef, nullptr, &text210);
    // Said over the dark preview area when the settings give no image.
    set_colors(u.txtNoPreview, nullptr, &text210);
    u.txtNoPreview->setFont(normal);
    for (NYXButtonCell* cell : cells) {
        set_colors(cell, nullptr, &text210);
        cell->setFont(normal);
    }
    for (QPushButton* b : {u.btxPreview, u.btxShowThumbnails, u.btxSmoothingLightMode}) {
        // A title beside its check box: light text on the dark window, also
        // while checked (a checked button paints its Button colour).
        b->setFlat(true);
        b->setFont(normal);
        set_colors(b, nullptr, &text210);
        QPalette p = b->palette();
        p.setColor(QPalette::Button, back44);
        b->setPalette(p);
    }
    for (NYXButtonCell* b : {u.btnSmoothingVH, u.btnSmoothingH, u.btnSmoothingM, u.btnSmoothingL, u.btnSmoothingVL}) {
        b->setNYXButtonType(25);
        b->setFont(small);
        set_colors(b, nullptr, &text210);
    }
    u.cmbPreset->setNYXPopupType(150);

    // Scroll views: the column scrolls vertically only.
    u.scrollThumbnails->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    u.scrollThumbnails->setWidget(u.boxThumbnails);
    u.scrollThumbnails->setWidgetResizable(false);
    u.scrollHelp->setAutoFillBackground(false);

    // The thumbnail column: shown unless ShowPresetThumbnails is 0.
    if (c_.defaults().integerForKey(kShowPresetThumbnails) == 0)
        presets->showThumbnails(false);
    placeWindow();
}

void Step2WindowSetup::placeWindow()
{
    AdjustmentWindow* w = c_.window();
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const double screenHeight = screen->geometry().height();
    // The default corner: Step 1's window, else the window's own.
    const QWidget* step1 = w->parentWidget() ? w->parentWidget()->window() : nullptr;
    const QPoint corner = step1 ? step1->pos() : w->pos();
    std::vector<Rect> frames;
    for (const QScreen* s : QGuiApplication::screens())
        frames.push_back(bottom_up(s->availableGeometry(), screenHeight));
    const WindowPlacement p = step2_window_placement(
        flip_point_y({double(corner.x()), double(corner.y())}, screenHeight), w->width(), w->height(),
        c_.defaults().numbersForKey(kWindowTopLeftImageAdjustment),
        c_.defaults().numbersForKey(kWindowSizeImageAdjustment), frames);
    const Point topLeft = flip_point_y(p.topLeft, screenHeight);
    w->resize(static_cast<int>(p.width), static_cast<int>(p.height));
    w->move(static_cast<int>(topLeft.x), static_cast<int>(topLeft.y));
    // A size stored on a larger screen, or the size as laid out on a small
    // one, is made to fit, title bar included.
    keep_window_on_screen(w);
}

void Step2WindowSetup::storePlacement()
{
    AdjustmentWindow* w = c_.window();
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const Point p = flip_point_y({double(w->x()), double(w->y())}, screen->geometry().height());
    // Single precision, as the defaults have always held them.
    c_.defaults().setNumbers(kWindowTopLeftImageAdjustment, {double(float(p.x)), double(float(p.y))});
    c_.defaults().setNumbers(kWindowSizeImageAdjustment, {double(float(w->width())), double(float(w->height()))});
    c_.defaults().synchronize();
}

void Step2WindowSetup::windowDidLoad()
{
    Ui::ImageAdjustment& u = c_.ui();
    Step2Presets* presets = Step2Presets::of(c_);
    for (NYXButtonCell* cell : presets->matrixCells())
        connect(cell, &QAbstractButton::clicked, presets, [presets, cell] { presets->clickPreset(cell); });
    connect(u.chkShowThumbnails, &QAbstractButton::clicked, presets,
            [presets, b = u.chkShowThumbnails] { presets->setShowThumbnails(b); });
    connect(u.btxShowThumbnails, &QAbstractButton::clicked, presets,
            [presets, b = u.btxShowThumbnails] { presets->setShowThumbnails(b); });

    // Help: every control of the table with a setting name, and the matrix.
    help_ = new Step2HelpTracker(u.tvwHelp, this);
    for (const auto& methodEntry : c_.settingControlsDico())
        for (const auto& slotEntry : methodEntry.second) {
            const ImageAdjustmentController::ControlEntry& e = slotEntry.second;
            if (e.settingName.empty())
                continue;
            const QString key = QString::fromStdString(e.settingName);
            help_->track(e.slider, key);
            help_->track(e.textField, key);
            help_->track(e.checkBox, key);
        }
    help_->track(u.mtrPreset, c_.imageCount() == 1 ? QStringLiteral("PresetButtonsSinglePhoto")
                                                    : QStringLiteral("PresetButtonsBracketed"));
    presets->startThumbnails();
}

void Step2WindowSetup::userResizedWindow()
{
    Ui::ImageAdjustment& u = c_.ui();
    AdjustmentWindow* w = c_.window();
    // The columns at the left take the window's height; the left panel's
    // layout keeps Process at its bottom and gives the help field the rest.
    const int height = w->height();
    for (QWidget* column : std::initializer_list<QWidget*>{u.scrollThumbnails, u.vertLineThumbs1, u.vertLineThumbs2,
                                                           u.boxLeftSide})
        column->resize(column->width(), height);
    u.horizLineThumbs->move(u.horizLineThumbs->x(), height - u.horizLineThumbs->height());
    u.scrollThumbnails->setVerticalScrollBarPolicy(u.boxThumbnails->height() > u.scrollThumbnails->height()
                                                       ? Qt::ScrollBarAlwaysOn
                                                       : Qt::ScrollBarAlwaysOff);
    const bool shown = u.chkShowThumbnails->isChecked();
    // The column sits at the window's left: with it hidden, the buttons over
    // the preview area move left by its width (the area's own rule moves it).
    const int shift = shown ? 0 : columnWidth_;
    // Half the shrink of a window narrower than laid out would take them
    // over the left panel and its "Presets" title (150 points into it at the
    // minimum width): they stop where the layout puts them, over the
    // preview area's left edge.
    const int plusX = std::max(
        static_cast<int>(zoom_plus_x(loadedZoomPlusX_, loadedWindow_.width(), w->width(), columnWidth_, shown)),
        loadedZoomPlusX_) - shift;
    u.btnZoomPlus->move(plusX, u.btnZoomPlus->y());
    u.btnZoomMinus->move(plusX - loadedZoomGap_, u.btnZoomMinus->y());
    u.btnZoomPlus->raise();
    u.btnZoomMinus->raise();
}

// --- hooks -------------------------------------------------------------------------------

AdjustmentHooks step2_window_hooks()
{
    AdjustmentHooks h;
    h.awakeFromNib = [](ImageAdjustmentController& c) {
        new Step2Presets(c);
        (new Step2WindowSetup(c))->awakeFromNib();
    };
    h.generatePresetViews = [](ImageAdjustmentController& c) {
        if (!Step2Presets::of(c))
            new Step2Presets(c); // a window whose set-up was skipped
        Step2Presets::of(c)->generatePresetViewsArr();
    };
    h.buildPresetList = [](ImageAdjustmentController& c) { Step2Presets::of(c)->buildPresetList(); };
    h.windowDidLoad = [](ImageAdjustmentController& c) {
        if (!Step2WindowSetup::of(c))
            new Step2WindowSetup(c);
        Step2WindowSetup::of(c)->windowDidLoad();
    };
    h.deselectPreset = [](ImageAdjustmentController& c) { Step2Presets::of(c)->deselectPreset(); };
    h.refreshPresetSelections = [](ImageAdjustmentController& c) { Step2Presets::of(c)->refreshPresetSelections(); };
    h.userResizedWindow = [](ImageAdjustmentController& c) {
        if (Step2WindowSetup* s = Step2WindowSetup::of(c))
            s->userResizedWindow();
    };
    h.windowWillClose = [](ImageAdjustmentController& c) {
        if (Step2WindowSetup* s = Step2WindowSetup::of(c))
            s->storePlacement();
    };
    h.stopThumbnails = [](ImageAdjustmentController& c) {
        if (Step2Presets* p = Step2Presets::of(c))
            p->stopThumbnails();
    };
    h.teardown = [](ImageAdjustmentController& c) {
        // The thumbnail job skips what it has not begun; nobody waits for it.
        if (Step2Presets* p = Step2Presets::of(c))
            p->stopThumbnails();
    };
    return h;
}

} // namespace tv
