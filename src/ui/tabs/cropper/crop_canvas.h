#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include <QImage>
#include <QPointF>
#include <QRect>
#include <QWidget>

#include "engines/cropper/crop_geometry.h"

namespace qmr {

class DecodeAhead;

// The crop region over the fitted picture: moved by dragging inside it,
// resized by its four corner handles. The region is in image pixels. The
// picture itself is decoded and scaled on a worker thread (DecodeAhead); the
// geometry needs only its size, read from the file's header at once.
class CropCanvas : public QWidget {
    Q_OBJECT
public:
    static constexpr int HANDLE_SIZE = CROP_HANDLE_SIZE;
    static constexpr int MIN_CROP_SIZE = qmr::MIN_CROP_SIZE;

    explicit CropCanvas(QWidget* parent = nullptr);
    ~CropCanvas() override;

    // Shows the picture of `path` with the saved region laid over it (kept
    // inside the picture), or the whole picture without one. `ahead` names
    // the pictures to decode next, so that stepping to them is instant.
    void load_image(const std::filesystem::path& path, std::optional<QRect> saved = std::nullopt,
                    const std::vector<std::filesystem::path>& ahead = {});
    void set_keep_proportions(bool keep);
    // The whole picture becomes the region; sends crop_committed.
    void reset_crop();

    const std::optional<std::filesystem::path>& image_path() const { return image_path_; }
    QRect crop() const { return crop_; }
    QSize image_size() const { return image_size_; }
    bool keep_proportions() const { return keep_proportions_; }
    // Whether the picture's size is known (its pixels may still be on the way).
    bool has_picture() const { return !image_size_.isEmpty(); }
    // Whether the decoded pixels are here to be drawn.
    bool picture_shown() const { return !display_.isNull(); }
    QRect display_rect() const;
    // The region as drawn on the canvas.
    QRect drawn_crop() const;
    DecodeAhead* decoder() const { return decoder_; }

signals:
    void crop_changed(int x, int y, int width, int height);
    void crop_committed(int x, int y, int width, int height);
    void crop_requested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    enum class DragMode { None, Move, Handle };

    void on_decoded(const QString& path);
    void take_picture(QSize size, const QImage& display);
    void ask_decoder();
    QSize device_canvas() const;
    void update_cursor(QPointF point);

    DecodeAhead* decoder_;
    std::optional<std::filesystem::path> image_path_;
    std::vector<std::filesystem::path> ahead_;
    std::optional<QRect> saved_;  // the region the current picture was loaded with
    QSize image_size_;
    QImage display_;  // the picture scaled for the canvas, once decoded
    QRect crop_;
    bool dragging_ = false;
    DragMode drag_mode_ = DragMode::None;
    CropHandle drag_handle_ = CropHandle::TopLeft;
    QPointF drag_start_;
    QRect crop_start_;
    bool keep_proportions_ = true;
};

}  // namespace qmr
