// One preset thumbnail of the Step 2 column (ZQPresetThumbView): an image
// view that carries its preset's method, settings block and name, shows the
// rendered image scaled to its frame, draws a groove when its preset is the
// chosen one, and answers a click with the "PresetThumbSelected" signal (to
// its own window, which chooses the preset).
#pragma once

#include "imageio/imageio.h"

#include <QFrame>
#include <QImage>
#include <QString>

namespace tv {

class ZQPresetThumbView : public QFrame {
    Q_OBJECT
public:
    ZQPresetThumbView(const QString& label, int method, const MethodParams& params, QWidget* parent = nullptr);

    int presetMethod() const { return _presetMethod; }
    const MethodParams& presetParam() const { return _presetParam; }
    const QString& presetLabel() const { return _presetLabel; }
    void setNeedsDisableClick(bool flag) { _needsDisableClick = flag; }

    // The rendered image (scaled to the frame, axes independently).
    void setImage(const QImage& image);
    const QImage& image() const { return image_; }
    bool hasImage() const { return !image_.isNull(); }

    // Image frame style: 3 a groove (the chosen preset), 0 none.
    void setImageFrameStyle(int style);
    int imageFrameStyle() const { return frameStyle_; }

signals:
    // "PresetThumbSelected": presetMethod, presetLabel and a copy of presetParam.
    void presetThumbSelected(int presetMethod, const QString& presetLabel, const tv::MethodParams& presetParam);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    int _presetMethod;
    MethodParams _presetParam;
    QString _presetLabel;
    bool _needsDisableClick = false;
    int frameStyle_ = 0;
    QImage image_;
};

} // namespace tv
