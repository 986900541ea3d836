#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QImage>
#include <QWidget>

#include "engines/organizer/organizer.h"
#include "ui/shell/organizer_routes.h"
#include "ui/tabs/organizer/organizer_model.h"

class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QSplitter;
class QTreeWidget;
class QTreeWidgetItem;

namespace qmr {

class OrganizerFileGrid;
class PictureLoader;
class SettingsStore;
class TabJob;

// Browses the folders where renders pile up: a lazy folder tree, a grid of
// the shown folder's files with pictures and cached video thumbnails, and a
// preview with the buttons that send the selection to another tool.
//
// Showing a folder lists its names at once; kinds arrive from a background
// listing (probing several files at a time, answers remembered per file
// state), the grid (OrganizerFileGrid) reads pictures at cell size on worker
// threads for the cells on screen, and missing video thumbnails are made as videos become known, as
// many at a time as the machine has cores. What is listed and selected,
// the details and what each send button hands on live in OrganizerModel.
class OrganizerTab : public QWidget {
    Q_OBJECT
public:
    explicit OrganizerTab(SettingsStore& settings, QWidget* parent = nullptr);
    ~OrganizerTab() override;

    void save_state();
    // Hands the selection to the window's routing; nothing without one.
    void send_to(const QString& action);
    void show_folder(const QString& folder);
    // Shows the last folder again.
    void refresh();
    // Asks for a folder and adds it as a root.
    void add_source_folder();
    void add_source_root(const QString& folder);
    void remove_source_folder();
    void on_folder_selected(QTreeWidgetItem* item);
    void populate_children(QTreeWidgetItem* item);
    // Selects the grid's item at `index` as a press on its cell does.
    void select_file(int index);
    // The automatic root followed by the stored ones, each folder once.
    QStringList configured_roots() const;

    QTreeWidget* folder_tree() const { return tree_; }
    QGridLayout* file_grid() const;
    QScrollArea* file_area() const;
    OrganizerFileGrid* grid() const { return grid_; }
    QSplitter* splitter() const { return splitter_; }
    QLabel* location_label() const { return location_; }
    QLabel* preview_label() const { return preview_; }
    QLabel* details_label() const { return details_; }
    QPushButton* add_button() const { return add_; }
    QPushButton* remove_button() const { return remove_; }
    QPushButton* refresh_button() const { return refresh_; }
    QPushButton* send_button(const QString& action) const;
    const OrganizerModel& model() const { return model_; }
    // The items of the shown folder once all kinds are known.
    const std::vector<OrganizerFile>& files() const { return model_.files(); }
    const std::optional<OrganizerFile>& selected() const { return model_.selected(); }
    int thumbnail_generation() const { return thumbnail_generation_; }
    // True while any thumbnail job runs.
    bool thumbnail_running() const { return !thumbnail_jobs_.empty(); }
    int thumbnails_running() const { return static_cast<int>(thumbnail_jobs_.size()); }
    const std::deque<QString>& thumbnail_queue() const { return thumbnail_queue_; }
    // Thumbnail jobs at once: the machine's cores unless set.
    void set_thumbnail_workers(int workers);
    // The thumbnail label of a grid cell, nullptr when the path has none.
    QLabel* cell_picture(const QString& path) const;
    QFrame* cell_frame(int index) const;
    int cell_count() const;
    // True while the shown folder's kinds are still coming.
    bool listing() const { return listing_running_; }
    // Cells on screen whose picture is still to come.
    int pictures_missing_on_screen() const;
    // The first running thumbnail job (for tests that need its thread).
    const TabJob* thumbnail_job() const;

signals:
    // The shown folder's names are in the grid (kinds still to come).
    void names_shown(const QString& folder);
    // Every kind of the shown folder is known and its thumbnail queue set.
    void folder_listed(const QString& folder);
    // A thumbnail job's finish was handled; `shown` when its picture went
    // into the current grid.
    void thumbnail_finished(const QString& video, bool shown);
    // A grid cell shows its picture (image or cached thumbnail).
    void picture_shown(int index);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // What the preview says while nothing is selected.
    static constexpr const char* PREVIEW_START = "Select an image, video, or file.";

    // The steps of building the tab, in order (organizer_tab_layout.cpp).
    QHBoxLayout* build_top_row();
    void build_folder_and_file_panes();
    void build_preview_pane();
    void restore_splitter_sizes();
    void start_helpers();  // timers and picture loaders
    void connect_actions();

    void load_roots();
    void populate_file_grid();
    void start_listing(const QString& folder);
    void take_listed();
    void on_listing_finished(int generation, const std::vector<ListedFile>& listed);
    void update_actions();
    void show_selection();
    // Shows a picture fitted down into the preview, never enlarged past
    // `natural`, the size it stands for (its own size when empty).
    void set_preview_picture(const QImage& image, QSize natural = {});
    void on_preview_picture(quint64 tag, const QString& path, const QImage& image);
    void queue_thumbnails(const std::vector<QString>& videos);
    void start_next_thumbnail();
    void stop_thumbnails();
    // A thumbnail made, and read at cell size.
    struct MadeThumbnail {
        QString path;
        QImage picture;
    };
    void on_thumbnail_finished(int generation, const QString& video, const std::optional<MadeThumbnail>& made);
    void retire(std::shared_ptr<TabJob> job);
    // Selects a folder's item in the tree and scrolls to it, opening the
    // folders above it as their listings come in; nothing for a folder
    // under none of the roots.
    void reveal_folder(const QString& folder);
    // One step of that, again after the sub-folders of `listed` came in.
    void reveal_next(const QString& listed);
    // The remove button is for a root the user added.
    void enable_remove_for(QTreeWidgetItem* item);
    // The tree's item of a folder, or none.
    QTreeWidgetItem* tree_item(const QString& folder) const;
    // A folder that cannot be read, said where the preview is.
    void show_folder_error(const QString& folder, const QString& message);
    // Runs what a user's action asked for; a failure is shown, never raised.
    void guarded(const std::function<void()>& work);
    void show_failure(const QString& message);

    SettingsStore& settings_;
    QPushButton* add_;
    QPushButton* remove_;
    QPushButton* refresh_;
    QLabel* location_;
    QSplitter* splitter_;
    QTreeWidget* tree_;
    OrganizerFileGrid* grid_ = nullptr;
    QLabel* preview_;
    QLabel* details_;
    std::vector<std::pair<QString, QPushButton*>> send_buttons_;
    PictureLoader* preview_pictures_ = nullptr;

    OrganizerModel model_;
    quint64 preview_request_ = 0;

    std::shared_ptr<ListingMailbox> mailbox_;
    std::shared_ptr<TabJob> listing_job_;
    // Sub-folder listings of expanded tree items; a rebuilt tree drops
    // what the earlier one's listings bring.
    std::vector<std::shared_ptr<TabJob>> folder_jobs_;
    unsigned tree_generation_ = 0;
    // The folder still to be selected in the tree, "" for none.
    QString revealing_;
    bool listing_running_ = false;
    bool names_shown_ = false;  // the shown folder's names are in the grid

    std::deque<QString> thumbnail_queue_;
    // The running thumbnail jobs, by video.
    std::vector<std::pair<QString, std::shared_ptr<TabJob>>> thumbnail_jobs_;
    int thumbnail_workers_ = 0;
    int thumbnail_generation_ = 0;
};

}  // namespace qmr
