/*
 * Draws the dark-look controls and reports their gestures. Free functions pick bezel, title font,
 * title text and greys from a type number, and the paint events look these up again at each
 * repaint, so a changed type needs no more than an update. Gestures take separate paths: sliders
 * and the check box emit signals, while the tab view judges files when a drag enters and posts
 * them on the drop. The list delegates read their state from the model's roles and never write to
 * it.
 */
#include "app/common/custom_controls.h"

#include "app/common/file_types.h"
#include "app/common/platform_services.h"

#include <QAbstractItemView>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionSlider>
#include <QUrl>

#include <cmath>
#include <cstdint>

namespace tv {

BezelKind button_bezel_kind(int type)
{
    // Types below 21, the default 0 included, stay Standard; 29 and up give None, for which
    // NYXButtonCell paints nothing, not even its text.
    if (type >= 21 && type <= 28)
        return BezelKind::Own;
    if (type > 28)
        return BezelKind::None;
    return BezelKind::Standard;
}

const char* popup_bezel_image(int type)
{
    // The result is a bare name; NYXPopUpButtonCell adds the resource folder and ".png". The
    // default type 0 takes the last case.
    switch (type) {
    case 132: return "popup_132x22";
    case 150: return "popup_150x22";
    case 195: return "popup_195x26";
    case 240: return "popup_240x26";
    default: return "popup_150x17";
    }
}

// 195 and everything from 240 up start at 14 points; the types between, such as 200, get 12.
int popup_title_points(int type) { return type == 195 || type >= 240 ? 14 : 12; }

// Adding 194 before the integer division rounds the arrow's share up, so the title never gains a
// point from rounding: a width of 150 gives 2894 / 195 = 14 for the arrow and 136 for the title.
int popup_title_width(int controlWidth) { return controlWidth - (controlWidth * 18 + 194) / 195; }

PopupTitle popup_title_for(int type, const QString& itemTitle, int width)
{
    constexpr int kSmallestPoints = 9;
    // The two blanks are the left margin of the drawn title, so they are measured with it and
    // count against the room.
    const QString text = QStringLiteral("  ") + itemTitle;
    const int room = popup_title_width(width);
    QFont font(QStringLiteral("Helvetica Neue"));
    // The loop ends at the latest at 9 points, where one of the two returns must be taken. The fit
    // is tested first, so a title that just fits at 9 is not cut.
    for (int points = popup_title_points(type);; --points) {
        font.setPointSize(points);
        const QFontMetrics metrics(font);
        if (metrics.horizontalAdvance(text) <= room)
            return {font, text};
        if (points <= kSmallestPoints)
            return {font, metrics.elidedText(text, Qt::ElideRight, room)};
    }
}

void draw_focus_ring(QPainter& painter, const QWidget& control)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(control.palette().color(QPalette::Highlight), 2.0));
    // The pen is 2 wide and centred on its path; moving the path in by 1 keeps the whole stroke
    // within the widget, where it would otherwise be clipped to half.
    painter.drawRoundedRect(QRectF(control.rect()).adjusted(1, 1, -1, -1), 3, 3);
    painter.restore();
}

// Callers unpack the pair by position, bottom first. Type 3 darkens to black at the top, the other
// types grow lighter upwards.
std::pair<double, double> slider_bar_greys(int type)
{
    if (type == 3)
        return {0.054901960784313725, 0.0};
    return {0.12549019607843137, 0.19607843137254902};
}

namespace {
QColor grey(double g) { return QColor::fromRgbF(static_cast<float>(g), static_cast<float>(g), static_cast<float>(g)); }
} // namespace

// --- sliders ----------------------------------------------------------------

ZQSlider::ZQSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {}

void ZQSlider::setFloatValue(float v)
{
    // Rounding matters because floats fall just short of their decimals: 0.29 at scale 100 is
    // 28.999999, which a plain cast would turn into 28. QSlider then limits the position to its
    // range.
    setValue(static_cast<int>(std::lround(static_cast<double>(v) * scale_)));
}

void ZQSlider::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QSlider::mouseDoubleClickEvent(event);
        return;
    }
    {
        // The blocker silences valueChanged while the default is set. Its scope must close before
        // the emit below, or sliderDoubleClicked would be swallowed as well.
        const QSignalBlocker block(this);
        setFloatValue(_defaultValue);
    }
    update();
    // Sent after the value is set, so a receiver that asks floatValue() already gets the new
    // position.
    emit sliderDoubleClicked(_defaultValue, this);
    event->accept();
}

NYXSlider::NYXSlider(QWidget* parent) : ZQSlider(parent) {}

void NYXSlider::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    // Groove and handle come from the style, which QSlider also asks when it looks for the mouse,
    // so the painted knob stays where it can be grabbed.
    const QRect groove = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, this);
    const QRect knob = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, this);
    // Overwrites the stored width at each paint, so the bar follows a resize and a width set from
    // outside lasts until the next paint.
    setNYXSliderWidth(static_cast<float>(groove.width()));
    const QRectF bar(groove.x(), groove.center().y() - 2.5, _nyxSliderWidth, 5.0);
    const auto [bottom, top] = slider_bar_greys(_nyxSliderCellType);
    // The gradient runs upwards, which makes stop 0 the bottom grey.
    QLinearGradient g(bar.bottomLeft(), bar.topLeft());
    g.setColorAt(0, grey(bottom));
    g.setColorAt(1, grey(top));
    p.fillRect(bar, g);
    const QPixmap thumb(isEnabled() ? QStringLiteral(":/images/SliderThumb.png")
                                    : QStringLiteral(":/images/SliderThumbDisabled.png"));
    // Centres the thumb on the handle and rounds to whole coordinates, so the picture is not
    // smeared between pixels.
    const QPointF at(std::round(knob.center().x() - thumb.width() / 2.0f),
                     std::round(knob.center().y() - thumb.height() / 2.0f));
    p.drawPixmap(at, thumb);
}

// --- buttons and pop-ups ----------------------------------------------------

NYXButtonCell::NYXButtonCell(QWidget* parent) : QPushButton(parent) {}

void NYXButtonCell::paintEvent(QPaintEvent* event)
{
    const BezelKind kind = button_bezel_kind(_nyxButtonType);
    // QPushButton opens a painter of its own, and a widget takes one at a time, so the standard
    // case must leave before the painter below exists.
    if (kind == BezelKind::Standard) {
        QPushButton::paintEvent(event);
        return;
    }
    QPainter p(this);
    if (kind == BezelKind::Own) {
        p.save();
        const bool flat = _nyxButtonType == 25;
        const QRectF f = rect();
        const QRectF fill = flat ? f.adjusted(1.5, 1.5, -1.5, -1.5) : f.adjusted(2, 2, -2, -2);
        // Fills the whole face with greys given bottom, middle, top. The fill is opaque, so a
        // second call replaces the first.
        auto gradient = [&](double a, double b, double c) {
            QLinearGradient g(fill.bottomLeft(), fill.topLeft());
            g.setColorAt(0, grey(a));
            g.setColorAt(0.5, grey(b));
            g.setColorAt(1, grey(c));
            p.fillRect(fill, g);
        };
        if (flat)
            gradient(87 / 256.0, 0.2421875, 70 / 256.0);
        else
            gradient(102 / 256.0, 0.2421875, 75 / 256.0);
        // Must come before the outline and the light line at the top, which would be covered by
        // this fill.
        if (_isSelectedPreset) {
            if (flat)
                gradient(45 / 256.0, 0.14453125, 62 / 256.0);
            else
                gradient(50 / 256.0, 0.14453125, 77 / 256.0);
        }
        const double radius = _nyxButtonType == 21 ? 4 : flat ? 1 : 3;
        QPainterPath outline;
        // The half-point shift puts the thin line on pixel centres, and the extra point off the
        // height lifts the lower edge: at a height of 22 it lies at y 20.5.
        outline.addRoundedRect(QRectF(f.x() + 0.5, f.y() + 0.5, f.width() - 1, f.height() - 2), radius, radius);
        p.setPen(grey(flat ? 30 / 256.0 : 10 / 256.0));
        p.drawPath(outline);
        p.setPen(grey(100 / 256.0));
        p.drawLine(QPointF(f.left() + 2, f.top() + 1.5), QPointF(f.right() - 2, f.top() + 1.5));
        p.restore();
        p.setPen(grey(0.8203125));
        p.drawText(rect(), Qt::AlignCenter, text());
        if (hasFocus())
            draw_focus_ring(p, *this);
    }
}

NYXPopUpButtonCell::NYXPopUpButtonCell(QWidget* parent) : QComboBox(parent) {}

void NYXPopUpButtonCell::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QPixmap bezel(QStringLiteral(":/images/") + QString::fromLatin1(popup_bezel_image(_nyxPopupType)) +
                        QStringLiteral(".png"));
    // The bezel is stretched to the control, so its arrow grows with the width; popup_title_width
    // reckons with that.
    p.drawPixmap(rect(), bezel);
    const PopupTitle title = popup_title_for(_nyxPopupType, currentText(), width());
    p.setFont(title.font);
    p.setPen(grey(isEnabled() ? 0.8203125 : 0.5859375));
    p.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft, title.text);
    if (hasFocus())
        draw_focus_ring(p, *this);
}

// --- tab view ---------------------------------------------------------------

std::vector<std::string> local_file_paths(const QMimeData* mime)
{
    std::vector<std::string> out;
    if (!mime || !mime->hasUrls())
        return out;
    // All or nothing: one URL that is not a local file empties the whole list, so a mixed drag is
    // never taken in part.
    for (const QUrl& url : mime->urls()) {
        if (!url.isLocalFile())
            return {};
        out.push_back(url.toLocalFile().toStdString());
    }
    return out;
}

NYXTabView::NYXTabView(QWidget* parent) : QTabWidget(parent) {}

bool NYXTabView::acceptsFiles(const std::vector<std::string>& paths) const
{
    return accepts_dropped_files(paths, _types4OpenPanel);
}

void NYXTabView::dragEnterEvent(QDragEnterEvent* event)
{
    if (!acceptsFiles(local_file_paths(event->mimeData()))) {
        event->ignore();
        return;
    }
    // Prefers a link when the source offers one. It ends in accept(), since acceptProposedAction()
    // would put the source's own proposal back.
    event->setDropAction(event->possibleActions() & Qt::LinkAction ? Qt::LinkAction : Qt::CopyAction);
    event->accept();
}

void NYXTabView::dropEvent(QDropEvent* event)
{
    const auto paths = local_file_paths(event->mimeData());
    // Extensions are not compared again here: Qt delivers a drop after the drag was accepted,
    // which dragEnterEvent decides.
    if (!paths.empty())
        NotificationCenter::defaultCenter().post(kDraggedFilesToIcon, this, {{kDraggedFiles, paths}});
    event->acceptProposedAction();
}

// --- list cells -------------------------------------------------------------

NYXThumbnailCheckbox::NYXThumbnailCheckbox(QObject* parent) : QStyledItemDelegate(parent) {}

void NYXThumbnailCheckbox::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const bool on = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
    const QPixmap box(on ? QStringLiteral(":/images/CheckedBox_large.png")
                         : QStringLiteral(":/images/UncheckedBox_large.png"));
    const QRect r = option.rect;
    // right() is the last pixel inside the row: in a row 200 wide from x 0, a box of 20 starts at
    // 199 - 20 - 4 = 175.
    painter->drawPixmap(r.right() - box.width() - 4, r.center().y() - box.height() / 2, box);
}

bool NYXThumbnailCheckbox::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem&,
                                       const QModelIndex& index)
{
    if (event->type() == QEvent::MouseButtonDblClick)
        return true; // a double click is two clicks already reported
    if (event->type() != QEvent::MouseButtonPress)
        return false;
    // The position of the press is not compared with the drawn box, so a press anywhere in the
    // item counts. The state is the one before any change the window makes.
    const int state = index.data(Qt::CheckStateRole).toInt() == Qt::Checked ? 1 : 0;
    setThumbIndex(index.row());
    emit thumbnailCheckboxClicked(_thumbIndex, state);
    return true;
}

void ThumbnailCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QPixmap pm = index.data(Qt::DecorationRole).value<QPixmap>();
    // The base class is not called, so a row without a picture stays blank.
    if (pm.isNull())
        return;
    const QSize size = index.data(Qt::SizeHintRole).toSize().isValid() ? pm.size() : pm.size();
    const QRect r = option.rect;
    // Rows of differing picture heights line up at the bottom: in a row 100 high from y 0, a
    // picture of 80 starts at 99 - 80 = 19.
    painter->drawPixmap(QRect(r.left() + 4, r.bottom() - size.height(), size.width(), size.height()), pm);
}

} // namespace tv
