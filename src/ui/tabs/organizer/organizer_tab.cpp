/*
 * Lays out a folder tree, the chosen folder's files and a preview, and leaves the slow work to
 * jobs whose signals come back to the widget. show_folder() is the hub: it empties the model and
 * the grid, then starts a listing whose results take_listed() draws from a mailbox, and these in
 * turn feed the thumbnail queue. Late answers are told apart by counters: tree_generation_ for the
 * tree, thumbnail_generation_ for listings and thumbnails, preview_request_ for the preview. The
 * model has to change before the grid, the details and the buttons are updated, because they are
 * filled from it.
 */
#include "ui/tabs/organizer/organizer_tab.h"

#include <algorithm>
#include <mutex>

#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

#include "core/base/platform.h"
#include "core/base/values.h"
#include "core/config/settings.h"
#include "engines/base/qt_paths.h"
#include "engines/images/fit_picture.h"
#include "engines/jobs/jobs.h"
#include "engines/jobs/worker_pool.h"
#include "ui/shell/tab_host.h"
#include "ui/tabs/organizer/organizer_file_grid.h"
#include "ui/tabs/organizer/picture_loader.h"
#include "ui/widgets/saved_folder.h"
#include "ui/widgets/widgets.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

// Both roles sit in column 0 of a tree item. ROLE_PATH holds the folder's full path, since the
// item's text is just its name. ROLE_LISTED is set as soon as a listing of the subfolders starts;
// an item without it reads as false.
constexpr int ROLE_PATH = Qt::UserRole;
constexpr int ROLE_LISTED = Qt::UserRole + 1;

const char* const FOLDER_SELECTED = "Folder selected. Choose a file or send this folder to a folder-based tool.";
const char* const NO_PREVIEW = "No preview";
const char* const THUMBNAIL_PENDING = "Video thumbnail is being prepared\u2026";
const char* const NO_VISUAL_PREVIEW = "No visual preview for this file.";
const char* const CHECKING_FILE = "Checking this file\u2026";
}  // namespace

OrganizerTab::OrganizerTab(SettingsStore& settings, QWidget* parent) : QWidget(parent), settings_(settings)
{
    // The order counts: splitter sizes can be restored once the panes exist, and a folder can be
    // revealed once load_roots() has filled the tree.
    auto* column = new QVBoxLayout(this);
    column->setSpacing(UI_SPACING);
    column->addLayout(build_top_row());
    splitter_ = new QSplitter(Qt::Horizontal, this);
    column->addWidget(splitter_, 1);

    build_folder_and_file_panes();
    build_preview_pane();
    restore_splitter_sizes();
    start_helpers();
    connect_actions();
    load_roots();
    const QString last = QString::fromStdString(settings_.get_string("organizer", "last_folder", ""));
    // The callback holds `last` by reference, so it must run before the constructor returns. A
    // saved folder that has since gone is neither shown nor revealed.
    restore_saved_folder(last, location_, [this, &last] {
        if (QFileInfo(last).isDir()) {
            show_folder(last);
            reveal_folder(last);
        }
    });
}

OrganizerTab::~OrganizerTab() = default;

// Null for an action without a button, so callers have to check.
QPushButton* OrganizerTab::send_button(const QString& action) const
{
    for (const auto& [key, button] : send_buttons_) {
        if (key == action) {
            return button;
        }
    }
    return nullptr;
}

QLabel* OrganizerTab::cell_picture(const QString& path) const { return grid_->cell_picture(model_.index_of(path)); }

QGridLayout* OrganizerTab::file_grid() const { return grid_->cell_layout(); }

QScrollArea* OrganizerTab::file_area() const { return grid_; }

int OrganizerTab::cell_count() const { return grid_->cell_count(); }

int OrganizerTab::pictures_missing_on_screen() const { return grid_->pictures_missing_on_screen(); }

// The job started longest ago among those still held, stopped ones included; null when there is
// none.
const TabJob* OrganizerTab::thumbnail_job() const
{
    return thumbnail_jobs_.empty() ? nullptr : thumbnail_jobs_.front().second.get();
}

// Zero, and any negative number turned into it, means one worker per machine thread. A new limit
// counts from the next start on; jobs above it run to their end.
void OrganizerTab::set_thumbnail_workers(int workers) { thumbnail_workers_ = std::max(0, workers); }

QFrame* OrganizerTab::cell_frame(int index) const { return grid_->cell_frame(index); }

// --- roots and the folder tree ---

QStringList OrganizerTab::configured_roots() const { return shown_roots(settings_); }

// Clearing the tree deletes its items, so the generation goes up first: a subfolder listing still
// on its way then finds a different number and adds nothing. A reveal in progress ends too.
void OrganizerTab::load_roots()
{
    ++tree_generation_;
    revealing_.clear();
    tree_->clear();
    for (const QString& root : configured_roots()) {
        // A drive or file system root such as "/" has no file name, so its whole path becomes the
        // label.
        const QString name = QFileInfo(root).fileName();
        auto* item = new QTreeWidgetItem(QStringList{name.isEmpty() ? root : name});
        item->setData(0, ROLE_PATH, root);
        // The arrow is drawn although the item has no children yet; without it a folder not yet
        // listed could not be expanded by hand.
        item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
        tree_->addTopLevelItem(item);
    }
    // No item is current in a tree just filled, so there is nothing to remove.
    remove_->setEnabled(false);
}

// Fills in one level of the tree. It returns at once for an item already listed or being listed,
// so repeated calls for the same item add no child twice.
void OrganizerTab::populate_children(QTreeWidgetItem* item)
{
    if (!item || item->data(0, ROLE_LISTED).toBool()) {
        return;
    }
    // Listed once, away from the interface: a slow or unreadable folder
    // never holds the window. A failed listing is tried again at the next
    // expansion.
    item->setData(0, ROLE_LISTED, true);
    // The path is copied out, as the item may be deleted before the job ends; the result looks its
    // item up again by this path.
    const QString folder = item->data(0, ROLE_PATH).toString();
    auto job = std::make_shared<TabJob>(
        "organizer_folders", [path = path_of(folder)](const JobContext&) { return JobResult(sub_folders(path)); });
    const unsigned tree = tree_generation_;
    // The job's address is captured for comparison alone. A shared pointer here would let the
    // job's own connection keep it alive.
    connect(job->job_signals(), &JobSignals::finished, this,
            [this, tree, folder, raw = job.get()](const JobResult& result) {
                const auto done =
                    std::find_if(folder_jobs_.begin(), folder_jobs_.end(),
                                 [raw](const std::shared_ptr<TabJob>& held) { return held.get() == raw; });
                // Handed to retire() before the erase, which would otherwise drop what may be the
                // last reference while the job's signal is still being delivered.
                if (done != folder_jobs_.end()) {
                    retire(std::move(*done));
                    folder_jobs_.erase(done);
                }
                QTreeWidgetItem* item = tree == tree_generation_ ? tree_item(folder) : nullptr;
                if (!item) {
                    return;  // the tree was built anew meanwhile
                }
                const auto* folders = std::any_cast<std::vector<fs::path>>(&result);
                // A result that holds no folder list takes the mark off again, so the next call
                // lists this folder anew. The reveal is still told, so that it can end here.
                if (!folders) {
                    item->setData(0, ROLE_LISTED, false);
                    reveal_next(folder);
                    return;
                }
                for (const fs::path& path : *folders) {
                    auto* child = new QTreeWidgetItem(QStringList{qt_path(path.filename())});
                    child->setData(0, ROLE_PATH, qt_path(path));
                    child->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
                    item->addChild(child);
                }
                // Called after the children are in the tree, since the reveal searches the tree
                // for the next folder on its way.
                reveal_next(folder);
            });
    connect(job->job_signals(), &JobSignals::failed, this, [this, folder](const QString& message) {
        show_folder_error(folder, message);
        reveal_next(folder);
    });
    folder_jobs_.push_back(job);
    job->start();
}

// Makes `folder` the current tree item, one level at a time: reveal_next() goes as far as the tree
// reaches and asks for the next listing, whose end calls it again. The empty argument says that no
// listing has just ended.
void OrganizerTab::reveal_folder(const QString& folder)
{
    revealing_ = folder;
    reveal_next({});
}

// Takes the reveal one step further; `listed` is the folder whose listing just ended, or empty at
// the start. To reveal /a/b/c under the root /a, the chain is /a/b/c, /a/b, /a, /. The root
// matches at depth 2 and is listed, then /a/b matches at depth 1 and is listed, then /a/b/c at
// depth 0 ends the reveal.
void OrganizerTab::reveal_next(const QString& listed)
{
    if (revealing_.isEmpty()) {
        return;
    }
    // The folder to reveal and those above it, nearest first.
    QStringList chain;
    for (QDir dir(revealing_);;) {
        chain << dir.absolutePath();
        if (!dir.cdUp()) {
            break;
        }
    }
    // The item nearest the folder that the tree has so far.
    QTreeWidgetItem* nearest = nullptr;
    // Starts one past the last index, so any match counts at first. Each match lowers it, and from
    // then on only a strictly nearer folder can replace the item found.
    qsizetype depth = chain.size();
    for (QTreeWidgetItemIterator it(tree_); *it; ++it) {
        const QString path = (*it)->data(0, ROLE_PATH).toString();
        for (qsizetype i = 0; i < depth; ++i) {
            if (same_folder(path, chain[i])) {
                nearest = *it;
                depth = i;
                break;
            }
        }
    }
    // Depth 0 is the folder itself. If the nearest item is still the one just listed, its listing
    // brought nothing closer, and going on would find the same item again.
    const bool reached = nearest && depth == 0;
    // Under none of the roots, or gone from the folder just listed.
    const bool lost = !nearest || (!listed.isEmpty() && same_folder(nearest->data(0, ROLE_PATH).toString(), listed));
    if (reached) {
        tree_->setCurrentItem(nearest);
        tree_->scrollToItem(nearest);
        enable_remove_for(nearest);
    }
    if (reached || lost) {
        revealing_.clear();
        return;
    }
    // The folders below come from a listing; this goes on when it is in.
    nearest->setExpanded(true);
    // Returns at once if the expansion has already started this listing.
    populate_children(nearest);
}

// Only a top-level item is a root, and the default one stays. A subfolder therefore leaves the
// button off even when it lies under a root the user added.
void OrganizerTab::enable_remove_for(QTreeWidgetItem* item)
{
    remove_->setEnabled(!item->parent() && !is_default_root(settings_, item->data(0, ROLE_PATH).toString()));
}

// Compares the path text exactly, which is enough here because the text searched for was read from
// an item's ROLE_PATH. Where spellings may differ, same_folder() is used instead.
QTreeWidgetItem* OrganizerTab::tree_item(const QString& folder) const
{
    QTreeWidgetItemIterator it(tree_);
    for (; *it; ++it) {
        if ((*it)->data(0, ROLE_PATH).toString() == folder) {
            return *it;
        }
    }
    return nullptr;
}

// Runs the work and turns whatever it throws into a message in the preview. Qt does not support
// exceptions that leave a slot and pass through its event loop.
void OrganizerTab::guarded(const std::function<void()>& work)
{
    try {
        work();
    } catch (const std::exception& failure) {
        show_failure(QString::fromStdString(failure.what()));
    } catch (...) {
        show_failure("Something went wrong.");
    }
}

void OrganizerTab::show_failure(const QString& message)
{
    // Makes the answer to a picture request still under way out of date, so that it cannot replace
    // the message.
    ++preview_request_;
    preview_->setPixmap(QPixmap());
    // Only the first line is shown: "Cannot write\ndetails" becomes "Cannot write".
    preview_->setText(message.section('\n', 0, 0));
}

void OrganizerTab::show_folder_error(const QString& folder, const QString& message)
{
    preview_->setPixmap(QPixmap());
    preview_->setText("Cannot read " + QDir::toNativeSeparators(folder) + ": " + message.section('\n', 0, 0));
}

void OrganizerTab::add_source_folder()
{
    const QString chosen = QFileDialog::getExistingDirectory(
        this, "Add source folder", dialog_start_folder(&settings_, "organizer", "last_root_browse_folder"));
    if (!chosen.isEmpty()) {
        remember_dialog_folder(settings_, "organizer", "last_root_browse_folder", chosen);
        add_source_root(chosen);
    }
}

void OrganizerTab::add_source_root(const QString& folder)
{
    // The settings change first, because load_roots() builds the tree from them.
    settings_.set("organizer", "source_roots", roots_with(settings_, folder));
    load_roots();
    // The new root opens at once (or the one it turned out to be already).
    for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = tree_->topLevelItem(i);
        // The item is looked up after the rebuild, which deleted the former ones. The comparison
        // is by folder and not by text, so a root added before in another spelling is found too.
        if (same_folder(item->data(0, ROLE_PATH).toString(), folder)) {
            tree_->setCurrentItem(item);
            item->setExpanded(true);
            on_folder_selected(item);
            break;
        }
    }
}

void OrganizerTab::remove_source_folder()
{
    // The current item must be a root; with none or a subfolder nothing happens. Its path is read
    // before load_roots(), which deletes the item.
    QTreeWidgetItem* item = tree_->currentItem();
    if (!item || item->parent()) {
        return;
    }
    settings_.set("organizer", "source_roots", roots_without(settings_, item->data(0, ROLE_PATH).toString()));
    load_roots();
}

// Shows the folder's files and makes the folder itself the selection, so that the send buttons can
// act on it before a file is chosen.
void OrganizerTab::on_folder_selected(QTreeWidgetItem* item)
{
    if (!item) {
        return;
    }
    revealing_.clear();  // the user's choice goes first
    const QString folder = item->data(0, ROLE_PATH).toString();
    enable_remove_for(item);
    // Must come before select_folder(): it opens the folder in the model with nothing selected and
    // would wipe out a selection made earlier. The preview text it sets is replaced below.
    show_folder(folder);
    model_.select_folder(folder);
    grid_->mark_selected();
    ++preview_request_;
    preview_->setPixmap(QPixmap());
    preview_->setText(FOLDER_SELECTED);
    details_->setText(model_.details_text());
    update_actions();
}

// Lists the last shown folder from the start, so the selection is lost as with any newly shown
// folder.
void OrganizerTab::refresh()
{
    const QString last = QString::fromStdString(settings_.get_string("organizer", "last_folder", ""));
    if (!last.isEmpty()) {
        show_folder(last);
    }
}

// --- showing a folder ---

void OrganizerTab::show_folder(const QString& folder)
{
    // A folder that is gone changes nothing: what was shown before stays, and so does the saved
    // last folder.
    if (!QFileInfo(folder).isDir()) {
        return;
    }
    // Raised before anything is stopped, so that whatever the former folder's listing and
    // thumbnail jobs still deliver counts as out of date.
    ++thumbnail_generation_;
    stop_thumbnails();
    thumbnail_queue_.clear();
    if (listing_job_) {
        // The move leaves listing_job_ null, ready for the new listing.
        retire(std::move(listing_job_));
    }
    model_.open_folder(folder);
    grid_->clear();
    ++preview_request_;
    preview_->setPixmap(QPixmap());
    preview_->setText(PREVIEW_START);
    details_->clear();
    update_actions();
    location_->setText(QDir::toNativeSeparators(folder));
    // Lets take_listed() accept names again; while this is true it leaves them in the mailbox.
    names_shown_ = false;
    start_listing(folder);
    // Saved last: a settings file that cannot be written keeps no folder
    // from being shown.
    settings_.set("organizer", "last_folder", folder.toStdString(), false);
    save_state();
}

void OrganizerTab::start_listing(const QString& folder)
{
    // The names, then the kinds, thumbnails already made and the folder's
    // stale thumbnails are worked out away from the interface; each comes in
    // as it is known.
    mailbox_ = std::make_shared<ListingMailbox>();
    const int generation = thumbnail_generation_;
    // The job captures its path and a share of the mailbox and nothing of the widget, as it runs
    // on another thread. A listing left behind goes on writing into its own old mailbox, never
    // into the new folder's.
    auto job = std::make_shared<TabJob>("organizer_list",
                                        [mailbox = mailbox_, path = path_of(folder)](const JobContext& context) {
                                            return JobResult(list_shown_folder(path, *mailbox, context));
                                        });
    connect(job->job_signals(), &JobSignals::progress, this, [this, generation] {
        if (generation == thumbnail_generation_) {
            take_listed();
        }
    });
    connect(job->job_signals(), &JobSignals::finished, this, [this, generation](const JobResult& result) {
        if (generation != thumbnail_generation_) {
            return;
        }
        listing_running_ = false;
        // Cleared before on_listing_finished(), which emits folder_listed: a receiver that shows
        // another folder sets a new listing_job_, and that one must not be retired here.
        retire(std::move(listing_job_));
        if (const auto* listed = std::any_cast<std::vector<ListedFile>>(&result)) {
            on_listing_finished(generation, *listed);
        }
    });
    connect(job->job_signals(), &JobSignals::failed, this, [this, generation, folder](const QString& message) {
        if (generation == thumbnail_generation_) {
            listing_running_ = false;
            show_folder_error(folder, message);
        }
    });
    listing_job_ = job;
    listing_running_ = true;
    job->start();
}

// Empties the mailbox into the model and the grid. One notification may stand for many items,
// since the listing notifies when the mailbox was empty, so everything in it has to be taken at
// once.
void OrganizerTab::take_listed()
{
    std::optional<std::vector<fs::path>> names;
    std::vector<std::pair<std::size_t, ListedFile>> items;
    {
        // The lock covers the swaps alone, so the listing thread does not wait while widgets are
        // built.
        std::lock_guard lock(mailbox_->mutex);
        if (!names_shown_) {
            names.swap(mailbox_->names);
        }
        items.swap(mailbox_->items);
    }
    // Names come before items: an item's index counts into the list of names, and without entries
    // the model would refuse it.
    if (names) {
        // The grid at once with every name; kinds follow.
        names_shown_ = true;
        model_.set_names(*names);
        populate_file_grid();
        emit names_shown(model_.folder());
    }
    std::vector<QString> videos;
    for (auto& [index, item] : items) {
        // False means an index outside the entries; such an item is skipped before entry() could
        // read past the end.
        if (!model_.take_listed(index, item)) {
            continue;
        }
        const OrganizerEntry& entry = model_.entry(static_cast<int>(index));
        if (entry.kind == KIND_VIDEO && entry.thumbnail.isEmpty()) {
            videos.push_back(entry.path);
        }
        grid_->show_kind(static_cast<int>(index));
        // A file selected while its kind was unknown is selected again, which replaces the
        // "checking" text with its picture and updates the details and buttons.
        if (model_.selected_index() == static_cast<int>(index)) {
            select_file(model_.selected_index());
        }
    }
    if (!items.empty()) {
        grid_->schedule_visible_pictures();
    }
    // Thumbnails start as their videos become known, in list order: the
    // first ones show while the rest of the folder is still being examined.
    queue_thumbnails(videos);
}

void OrganizerTab::on_listing_finished(int generation, const std::vector<ListedFile>& listed)
{
    // Takes what arrived after the last progress notification, so that grid and thumbnails miss
    // nothing before the model closes the listing.
    take_listed();
    model_.finish_listing(listed);
    emit folder_listed(model_.folder());
    Q_UNUSED(generation);
}

void OrganizerTab::populate_file_grid()
{
    grid_->show_names();
    // An empty folder says so in the preview, unless the folder itself is selected: then the text
    // set by on_folder_selected() stays.
    if (model_.entry_count() == 0 && !model_.selected()) {
        preview_->setPixmap(QPixmap());
        preview_->setText(NO_PREVIEW);
    }
}

// --- selection and sending ---

void OrganizerTab::select_file(int index)
{
    // Covers -1, the model's index for no entry, as well as an index beyond the grid.
    if (index < 0 || index >= cell_count()) {
        return;
    }
    // Selected first, since the mark, the details, the preview and the buttons below all come from
    // the model's selection.
    model_.select_entry(index);
    grid_->mark_selected();
    details_->setText(model_.details_text());
    show_selection();
    update_actions();
}

// Needs a selected entry: with a folder or nothing selected the index is -1, which entry() does
// not check. Pictures are read by the loader and come back through on_preview_picture(); a video's
// thumbnail is small enough to read here.
void OrganizerTab::show_selection()
{
    const OrganizerEntry& cell = model_.entry(model_.selected_index());
    // At least one pixel each way, so that a preview without a size yet still gives a usable box.
    const QSize box = preview_->size().expandedTo(QSize(1, 1));
    // The new number is the tag of the request below and makes earlier ones out of date. With
    // picture A asked for as 5 and B as 6, an answer tagged 5 is dropped.
    ++preview_request_;
    preview_->setPixmap(QPixmap());
    if (cell.kind == KIND_IMAGE) {
        // Never larger than the picture itself: a small one shown at its own
        // size stays sharp.
        const QSize natural = cell.picture ? QSize(cell.picture->width, cell.picture->height) : QSize();
        // The grid's small picture stands in until the sharp one is read.
        if (const QImage* small = grid_->cached_picture(cell)) {
            set_preview_picture(*small, natural);
        } else {
            preview_->setText("");
        }
        // Without known pixel sizes the picture is read to fit the box.
        const QSize read = natural.isEmpty() ? box : preview_size(natural, box);
        preview_pictures_->want({{cell.path, read, preview_request_}});
    } else if (cell.kind == KIND_VIDEO) {
        // The cached file may have been deleted since the listing, so it is looked for again
        // before reading.
        if (!cell.thumbnail.isEmpty() && QFileInfo(cell.thumbnail).isFile()) {
            // The thumbnail is small: it is read at its own size at most.
            const QSize natural = QImageReader(cell.thumbnail).size();
            const QSize read = natural.isValid() ? preview_size(natural, box) : box;
            set_preview_picture(read_picture_fitted(path_of(cell.thumbnail), read.width(), read.height()));
        } else {
            preview_->setText(THUMBNAIL_PENDING);
        }
    } else if (cell.kind == KIND_FILE) {
        preview_->setText(NO_VISUAL_PREVIEW);
    } else {
        preview_->setText(CHECKING_FILE);
    }
}

void OrganizerTab::set_preview_picture(const QImage& image, QSize natural)
{
    // A picture that could not be read comes in as a null image and gives a text instead of an
    // empty pane.
    if (image.isNull()) {
        preview_->setText(NO_PREVIEW);
        return;
    }
    preview_->setPixmap(preview_pixmap(image, preview_->size().expandedTo(QSize(1, 1)), natural));
}

void OrganizerTab::on_preview_picture(quint64 tag, const QString& path, const QImage& image)
{
    // The tag alone is not enough to read the entry: the selection may by now be a folder or
    // nothing, so the index is checked before entry() is called.
    if (tag != preview_request_ || model_.selected_index() < 0 || model_.entry(model_.selected_index()).path != path) {
        return;
    }
    set_preview_picture(image);
}

void OrganizerTab::update_actions()
{
    // A button whose tab the window does not have (Scenarios outside
    // development mode) would do nothing: it is not shown.
    TabHost* host = tab_host(this);
    // Stays empty while the tab is in no window. showEvent() calls this again, when the host can
    // be found.
    std::function<bool(const QString&)> tab_present;
    if (host) {
        tab_present = [host](const QString& action) { return host->get_tab(action) != nullptr; };
    }
    const std::vector<ActionState> states = model_.action_states(tab_present);
    // Buttons and states are paired by position, so send_buttons_ must keep the order of the
    // model's action table and must not be longer than it.
    for (std::size_t i = 0; i < send_buttons_.size(); ++i) {
        send_buttons_[i].second->setEnabled(states[i].enabled);
        send_buttons_[i].second->setVisible(states[i].visible);
    }
}

void OrganizerTab::send_to(const QString& action)
{
    // Empty without a selection or while the kind is unknown, so a file still being checked is not
    // sent.
    const std::optional<SendRequest> request = model_.send_request(action);
    if (!request) {
        return;
    }
    if (TabHost* host = tab_host(this)) {
        host->send_organizer_selection(request->action, request->path, request->kind);
    }
}

// --- video thumbnails, as many at a time as there are cores ---

void OrganizerTab::queue_thumbnails(const std::vector<QString>& videos)
{
    for (const QString& video : videos) {
        const bool running = std::any_of(thumbnail_jobs_.begin(), thumbnail_jobs_.end(),
                                         [&video](const auto& job) { return job.first == video; });
        if (!running && std::find(thumbnail_queue_.begin(), thumbnail_queue_.end(), video) == thumbnail_queue_.end()) {
            thumbnail_queue_.push_back(video);
        }
    }
    // Called even when nothing was added; it does nothing if all workers are busy or the queue is
    // empty.
    start_next_thumbnail();
}

// Fills the free workers from the front of the queue. With 4 workers, 3 held jobs and 5 videos
// waiting, one starts now and the other 4 wait until on_thumbnail_finished() calls this again.
void OrganizerTab::start_next_thumbnail()
{
    const int workers = thumbnail_workers_ > 0 ? thumbnail_workers_ : machine_threads();
    while (static_cast<int>(thumbnail_jobs_.size()) < workers && !thumbnail_queue_.empty()) {
        const QString video = thumbnail_queue_.front();
        thumbnail_queue_.pop_front();
        const int generation = thumbnail_generation_;
        const int index = model_.index_of(video);
        // Left empty when the model knows no video facts; otherwise the listing's duration is
        // passed on to the generator.
        std::optional<double> duration;
        if (index >= 0 && model_.entry(index).video) {
            duration = model_.entry(index).video->duration;
        }
        // The thumbnail is also read at cell size on the job's thread: the
        // interface only shows it.
        auto job =
            std::make_shared<TabJob>("organizer_thumbnail", [video, duration](const JobContext& context) -> JobResult {
                // The cancel flag is handed over so that the work can notice a stop while it is
                // under way.
                const fs::path made = generate_video_thumbnail(path_of(video), &context.cancel, duration);
                return JobResult(MadeThumbnail{qt_path(made), read_picture_fitted(made, OrganizerFileGrid::PICTURE_SIZE,
                                                                                  OrganizerFileGrid::PICTURE_SIZE)});
            });
        connect(job->job_signals(), &JobSignals::finished, this,
                [this, generation, video, raw = job.get()](const JobResult& result) {
                    std::optional<MadeThumbnail> made;
                    if (const auto* thumbnail = std::any_cast<MadeThumbnail>(&result)) {
                        made = *thumbnail;
                    }
                    const auto done = std::find_if(thumbnail_jobs_.begin(), thumbnail_jobs_.end(),
                                                   [raw](const auto& held) { return held.second.get() == raw; });
                    // The job leaves the list before on_thumbnail_finished() starts the next one;
                    // otherwise its place would still count as taken.
                    if (done != thumbnail_jobs_.end()) {
                        retire(std::move(done->second));
                        thumbnail_jobs_.erase(done);
                    }
                    on_thumbnail_finished(generation, video, made);
                });
        thumbnail_jobs_.emplace_back(video, job);
        job->start();
    }
}

// Asks the jobs to stop and does not wait. They keep their places, so after a change of folder the
// new thumbnails start one by one as the old jobs finish, and the number at work stays within the
// limit.
void OrganizerTab::stop_thumbnails()
{
    // Stopped jobs count as running until their finish comes.
    for (const auto& [video, job] : thumbnail_jobs_) {
        job->stop();
    }
}

void OrganizerTab::on_thumbnail_finished(int generation, const QString& video, const std::optional<MadeThumbnail>& made)
{
    bool shown = false;
    // An outdated or empty result changes neither model nor grid, but is still announced with
    // `shown` false, and its free place is still used.
    if (generation == thumbnail_generation_ && made) {
        const int index = model_.set_thumbnail(video, made->path);
        if (index >= 0) {
            shown = grid_->show_thumbnail(index, made->path, made->picture);
            // The selected video's preview showed the "being prepared" text until now;
            // show_selection() runs again to put the thumbnail there.
            if (model_.selected_index() == index) {
                show_selection();
            }
        }
    }
    emit thumbnail_finished(video, shown);
    start_next_thumbnail();
}

void OrganizerTab::retire(std::shared_ptr<TabJob> job)
{
    // A job is never destroyed inside its own notification.
    if (job) {
        // The empty function holds the job until the event loop runs it, after the current signal
        // has returned, and releases it then.
        QTimer::singleShot(0, this, [old = std::move(job)] {});
    }
}

// --- window events and state ---

void OrganizerTab::closeEvent(QCloseEvent* event)
{
    stop_thumbnails();
    QWidget::closeEvent(event);
}

void OrganizerTab::showEvent(QShowEvent* event)
{
    // Cells may come into view with the tab, so their pictures are asked for here as well.
    QWidget::showEvent(event);
    update_actions();  // the window's tabs are known once the tab is in it
    grid_->schedule_visible_pictures();
}

void OrganizerTab::save_state()
{
    const QList<int> sizes = splitter_->sizes();
    int total = 0;
    for (int size : sizes) {
        total += size;
    }
    settings_.edit([&sizes, total](Json& data) {
        Json& section = data["organizer"];
        // A section that is missing or of another type is replaced by an empty object, so that the
        // key below can be set.
        if (!section.is_object()) {
            section = Json::object();
        }
        // A splitter not laid out yet has no sizes worth keeping.
        if (sizes.size() == 3 && total > 0) {
            section["splitter_sizes"] = Json::array({sizes[0], sizes[1], sizes[2]});
        }
    });
    settings_.save();
}

}  // namespace qmr
