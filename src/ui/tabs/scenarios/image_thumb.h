#pragma once

#include <functional>

#include <QImage>
#include <QString>
#include <QWidget>

class QLabel;

namespace qmr {

inline constexpr int THUMB_PREVIEW_SIZE = 206;
inline constexpr int THUMB_PICTURE_SIZE = 200;

// One clickable source image of the Scenarios tab's list: a single click
// selects it, a double click adds it to the scenario.
class ImageThumb : public QWidget {
    Q_OBJECT
public:
    using PathCallback = std::function<void(const QString&)>;

    ImageThumb(const QString& path, PathCallback on_select, PathCallback on_add, QWidget* parent = nullptr);

    // Shows the picture fitted inside 200 x 200 (null: an empty preview).
    void set_picture(const QImage& picture);
    const QString& path() const { return path_; }
    QLabel* preview() const { return preview_; }
    QLabel* name_label() const { return name_; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    QString path_;
    PathCallback on_select_;
    PathCallback on_add_;
    QLabel* preview_;
    QLabel* name_;
};

}  // namespace qmr
