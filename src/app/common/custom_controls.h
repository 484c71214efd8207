// The custom controls of the windows: sliders that return to their default
// on a double click, the photo list's check box that reports clicks instead
// of toggling itself, a tab view that accepts photo files dropped on it, and
// the dark-look button, pop-up and slider drawing. Promoted widgets in the
// .ui files; the drawing choices are pure functions so they can be checked
// without painting. A control tells its own window of a gesture through a Qt
// signal; only the tab view's drop, which every Step 1 window observes, goes
// through the notification centre.
#pragma once

#include <QComboBox>
#include <QFont>
#include <QPushButton>
#include <QSlider>
#include <QStyledItemDelegate>
#include <QTabWidget>

#include <string>
#include <vector>

class QPainter;

namespace tv {

// --- drawing tables ---------------------------------------------------------
enum class BezelKind { Standard, Own, None };
BezelKind button_bezel_kind(int nyxButtonType);
const char* popup_bezel_image(int nyxPopupType);
int popup_title_points(int nyxPopupType);
// The part of a pop-up's width its title may take: the bezel image, stretched
// over the control, keeps its arrow in the last 18 of every 195 points.
int popup_title_width(int controlWidth);
// The title a pop-up of `width` draws: "  " and the item's title in the
// type's point size, or smaller (down to 9 points) when that would run under
// the arrow; cut with an ellipsis only when 9 points are still too wide.
struct PopupTitle {
    QFont font;
    QString text;
};
PopupTitle popup_title_for(int nyxPopupType, const QString& itemTitle, int width);
// The keyboard focus on a custom-drawn control: a ring in the highlight
// colour just inside its edge.
void draw_focus_ring(QPainter& painter, const QWidget& control);
// Slider bar gradient greys, bottom then top (cell type 3 is the zoom slider).
std::pair<double, double> slider_bar_greys(int nyxSliderCellType);

// --- sliders ----------------------------------------------------------------
// A slider over floats: the integer position is value x scale.
class ZQSlider : public QSlider {
    Q_OBJECT
public:
    explicit ZQSlider(QWidget* parent = nullptr);
    float defaultValue() const { return _defaultValue; }
    void setDefaultValue(float v) { _defaultValue = v; }
    void setScale(int scale) { scale_ = scale > 0 ? scale : 1; }
    float floatValue() const { return static_cast<float>(value()) / static_cast<float>(scale_); }
    void setFloatValue(float v);

protected:
    // A left double click sets the default and emits sliderDoubleClicked;
    // no value-changed action is sent for it.
    void mouseDoubleClickEvent(QMouseEvent* event) override;

signals:
    // The double click ("SliderDoubleClicked"): the default value now shown,
    // and the slider.
    void sliderDoubleClicked(float sliderDefaultValue, tv::ZQSlider* slider);

protected:
    float _defaultValue = 0.0f;
    int scale_ = 1;
};

class NYXSlider : public ZQSlider {
    Q_OBJECT
public:
    explicit NYXSlider(QWidget* parent = nullptr);
    void setNYXSliderCellType(int type) { _nyxSliderCellType = type; }
    void setNYXSliderWidth(float width) { _nyxSliderWidth = width; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int _nyxSliderCellType = 0;
    float _nyxSliderWidth = 0.0f;
};

// --- buttons and pop-ups ----------------------------------------------------
class NYXButtonCell : public QPushButton {
    Q_OBJECT
public:
    explicit NYXButtonCell(QWidget* parent = nullptr);
    void setNYXButtonType(int type) { _nyxButtonType = type; update(); }
    void setIsSelectedPreset(bool selected) { _isSelectedPreset = selected; update(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int _nyxButtonType = 0;
    bool _isSelectedPreset = false;
};

class NYXPopUpButtonCell : public QComboBox {
    Q_OBJECT
public:
    explicit NYXPopUpButtonCell(QWidget* parent = nullptr);
    void setNYXPopupType(int type) { _nyxPopupType = type; update(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int _nyxPopupType = 0;
};

// --- the Step 1 tab view ----------------------------------------------------
// Accepts a drop only when every file's extension is one of its list (exact
// comparison) and posts the files as "draggedFilesToIcon" with itself as the
// sender, so only its own window adds them.
class NYXTabView : public QTabWidget {
    Q_OBJECT
public:
    explicit NYXTabView(QWidget* parent = nullptr);
    void setTypes4OpenPanel(const std::vector<std::string>& types) { _types4OpenPanel = types; }
    bool acceptsFiles(const std::vector<std::string>& paths) const;

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    std::vector<std::string> _types4OpenPanel;
};

// --- the list's check box ---------------------------------------------------
// Draws "UncheckedBox_large"/"CheckedBox_large" right-aligned; a press emits
// thumbnailCheckboxClicked with the row and the state at the click and leaves
// the state to the window.
class NYXThumbnailCheckbox : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit NYXThumbnailCheckbox(QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    void setThumbIndex(int index) { _thumbIndex = index; }

signals:
    // The press ("ThumbnailCheckboxClicked"): the row and its state, 1 on.
    void thumbnailCheckboxClicked(int thumbIndex, int checkboxState);

private:
    int _thumbIndex = 0;
};

// Paints the row's thumbnail (DecorationRole pixmap) aligned to the bottom.
class ThumbnailCell : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// File paths of a drag, or empty when it carries no local files.
std::vector<std::string> local_file_paths(const class QMimeData* mime);

} // namespace tv
