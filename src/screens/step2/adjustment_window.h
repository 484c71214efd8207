// The Step 2 window ("ImageAdjustment"): a resizable dialog run modally by
// its controller. It only forwards what the window itself hears: a close
// request (which the controller may refuse while the preset thumbnails are
// still being rendered) and a resize (the preview area follows).
#pragma once

#include <QDialog>

#include <functional>

namespace tv {

class AdjustmentWindow : public QDialog {
    Q_OBJECT
public:
    explicit AdjustmentWindow(QWidget* parent = nullptr);

    // windowShouldClose: answers whether the window may close; null allows.
    std::function<bool()> shouldClose;
    // Called after every resize.
    std::function<void()> resized;

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // Escape closes like the close box (the modal run ends with 0).
    void reject() override;
};

} // namespace tv
