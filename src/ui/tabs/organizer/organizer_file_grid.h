#pragma once

#include <vector>

#include <QCache>
#include <QImage>
#include <QScrollArea>

#include "ui/tabs/organizer/organizer_model.h"

class QFrame;
class QGridLayout;
class QLabel;
class QTimer;

namespace qmr {

class PictureLoader;

// The Organizer's grid of the shown folder's files, three cells a row, each
// a picture (an image read small, a video's cached thumbnail) above the
// file's name:
//
//     grid_ = new OrganizerFileGrid(model_, pane);
//     grid_->show_names();        // once the model has the folder's names
//     grid_->show_kind(index);    // as each kind arrives
//     connect(grid_, &OrganizerFileGrid::cell_pressed, this, &Tab::select_file);
//
// A folder of thousands is usable at once: the first cells are made at once
// and the rest in batches between events. Pictures are read on worker
// threads for the cells on screen and near it, kept in a cache by file state
// so that showing a folder again needs no reading, and dropped from cells
// far away. The grid reads the model and never changes it.
class OrganizerFileGrid : public QScrollArea {
    Q_OBJECT
public:
    // The side of a cell's picture, in pixels.
    static constexpr int PICTURE_SIZE = 150;

    explicit OrganizerFileGrid(const OrganizerModel& model, QWidget* parent = nullptr);
    ~OrganizerFileGrid() override;

    // No cells; pictures still on their way are dropped when they come.
    void clear();
    // A cell for every entry of the model ("No files in this folder." for
    // none), the first at once.
    void show_names();
    // The cell of `index` as its entry's kind now says.
    void show_kind(int index);
    // Shows a video's thumbnail, read at cell size, in the cell of `index`
    // and keeps it in the cache; true when a cell shows it.
    bool show_thumbnail(int index, const QString& thumbnail, const QImage& picture);
    // Marks the model's selected cell and no other.
    void mark_selected();
    // The picture read for an entry's cell, nullptr when none is cached.
    const QImage* cached_picture(const OrganizerEntry& entry) const;
    // Reads the pictures of the cells on screen at the next turn of events.
    void schedule_visible_pictures();

    QGridLayout* cell_layout() const { return grid_; }
    int cell_count() const { return static_cast<int>(cells_.size()); }
    QFrame* cell_frame(int index) const;
    QLabel* cell_picture(int index) const;
    // Cells on screen whose picture is still to come.
    int pictures_missing_on_screen() const;

signals:
    // A press on the cell of `index`.
    void cell_pressed(int index);
    // A cell shows its picture (image or cached thumbnail).
    void picture_shown(int index);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The widgets of one entry of the model.
    struct Cell {
        QFrame* frame = nullptr;
        QLabel* picture = nullptr;
        bool pictured = false;  // the label shows its picture
        bool unreadable = false;
    };

    void clear_cells();
    void build_cells_up_to(int end);
    void build_next_batch();
    void fit_three_columns();
    void build_cell(int index);
    void show_picture(int index, const QImage& image, bool tell = true);
    void update_visible_pictures();
    void on_picture(quint64 tag, const QString& path, const QImage& image);
    QString picture_key(const OrganizerEntry& entry) const;
    void cache_picture(const QString& key, const QImage& image);

    const OrganizerModel& model_;
    QWidget* grid_widget_ = nullptr;
    QGridLayout* grid_ = nullptr;
    QTimer* visible_timer_ = nullptr;
    QTimer* build_timer_ = nullptr;
    PictureLoader* pictures_ = nullptr;
    std::vector<Cell> cells_;
    QFrame* marked_cell_ = nullptr;
    int built_ = 0;
    bool three_columns_fit_ = false;
    // Tells the pictures asked for by an earlier grid from the current ones.
    int generation_ = 0;
    // Pictures read for the grid, by file state.
    QCache<QString, QImage> picture_cache_;
};

}  // namespace qmr
