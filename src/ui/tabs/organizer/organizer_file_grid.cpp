/*
 * Fills a scroll area with one framed cell for each model entry and holds pictures only in the
 * cells near the part on screen. show_names() makes the first batch of cells and a zero-interval
 * timer makes the rest, so a Cell record can exist while its widgets are still null. Scrolling,
 * resizing and each new batch start a second timer, whose pass over the built cells fills them
 * from the cache or asks the loader for what is missing. Answers come back to on_picture() with a
 * tag that tells late ones from current ones. Cells and entries share indexes, so clear() or
 * show_names() has to follow when the model's names change.
 */
#include "ui/tabs/organizer/organizer_file_grid.h"

#include <algorithm>

#include <QEvent>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/tabs/organizer/picture_loader.h"
#include "ui/widgets/widgets.h"

namespace qmr {

namespace {

constexpr int GRID_CELL_MARGIN = 5;
constexpr int GRID_COLUMNS = 3;
// Cells made at once when a folder is shown; the rest follow in batches
// between events, so that a folder of thousands is usable at once.
constexpr int GRID_FIRST_CELLS = 150;
constexpr int GRID_CELL_BATCH = 150;
// Pictures are read for the cells within this many screens around the one
// shown, and dropped from cells further away than the second bound.
constexpr int PICTURE_SCREENS_BEFORE = 1;
constexpr int PICTURE_SCREENS_AFTER = 2;
constexpr int PICTURE_KEEP_SCREENS = 5;
constexpr int PICTURE_THREADS = 2;
// The cache counts in kilobytes, so this is 128 MB. A full 150 by 150 picture at four bytes a
// pixel costs 90000 / 1024 + 1 = 88, so about 1489 of them fit.
constexpr int PICTURE_CACHE_KB = 128 * 1024;

const char* const NO_FILES = "No files in this folder.";
const char* const VIDEO_PLACEHOLDER = "Video";
// SELECTED_CELL_STYLE selects by this name, so the two must change together. The selector keeps
// the border off the labels inside the cell.
const char* const CELL_NAME = "OrganizerCell";
// The property by which eventFilter() learns which cell was pressed; the viewport, watched by the
// same filter, does not have it.
const char* const CELL_INDEX = "cell_index";
const char* const SELECTED_CELL_STYLE =
    "QFrame#OrganizerCell { border: 2px solid palette(highlight); border-radius: 4px;"
    " background-color: palette(alternate-base); }";

// A file name that may wrap after "_", "-" and ".", as render names rarely
// have blanks.
QString wrappable_name(const QString& name)
{
    QString out;
    for (const QChar c : name) {
        out += c;
        if (c == '_' || c == '-' || c == '.') {
            // A zero width space lets the label break the line here and shows nothing. The result
            // is for display only, as it no longer equals the file name.
            out += QChar(0x200B);
        }
    }
    return out;
}

// Packs both numbers into one tag, the generation in the upper 32 bits and the index in the lower:
// generation 2 and index 5 give 0x0000000200000005. on_picture() takes it apart again.
quint64 grid_picture_tag(int generation, int index)
{
    // Going through quint32 first keeps the sign bits of a negative int from spreading into the
    // other half.
    return (static_cast<quint64>(static_cast<quint32>(generation)) << 32) | static_cast<quint32>(index);
}

}  // namespace

OrganizerFileGrid::OrganizerFileGrid(const OrganizerModel& model, QWidget* parent)
    : QScrollArea(parent), model_(model), picture_cache_(PICTURE_CACHE_KB)
{
    setWidgetResizable(true);
    visible_timer_ = new QTimer(this);
    visible_timer_->setSingleShot(true);
    // An interval of 0 fires once control is back in the event loop, so many scroll steps in one
    // turn cost a single pass.
    visible_timer_->setInterval(0);
    connect(visible_timer_, &QTimer::timeout, this, &OrganizerFileGrid::update_visible_pictures);
    build_timer_ = new QTimer(this);
    build_timer_->setSingleShot(true);
    build_timer_->setInterval(0);
    connect(build_timer_, &QTimer::timeout, this, &OrganizerFileGrid::build_next_batch);
    pictures_ = new PictureLoader(PICTURE_THREADS, this);
    connect(pictures_, &PictureLoader::loaded, this, &OrganizerFileGrid::on_picture);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &OrganizerFileGrid::schedule_visible_pictures);
    // A taller viewport can bring more cells into view without moving the scroll bar, so its
    // resizing is watched as well.
    viewport()->installEventFilter(this);
    // Makes the first, empty content, so that grid_ and grid_widget_ are set from here on.
    clear_cells();
}

OrganizerFileGrid::~OrganizerFileGrid() = default;

// Null for an index out of range and also for a cell whose batch is still to come.
QFrame* OrganizerFileGrid::cell_frame(int index) const
{
    return index >= 0 && index < cell_count() ? cells_[static_cast<std::size_t>(index)].frame : nullptr;
}

QLabel* OrganizerFileGrid::cell_picture(int index) const
{
    return index >= 0 && index < cell_count() ? cells_[static_cast<std::size_t>(index)].picture : nullptr;
}

void OrganizerFileGrid::clear()
{
    // Pictures asked for before this carry the old number, and on_picture() drops them.
    ++generation_;
    cells_.clear();
    clear_cells();
}

// Puts an empty content widget in place of the old one. The records in cells_ are left to the
// caller, who must empty or replace them, as their pointers lead into the widget going away.
void OrganizerFileGrid::clear_cells()
{
    build_timer_->stop();
    // The marked frame goes with the old content, and mark_selected() would otherwise restyle it
    // through this pointer.
    marked_cell_ = nullptr;
    // Taking the whole content away is one step, however many cells it holds.
    if (QWidget* old = takeWidget()) {
        old->hide();
        // Deletion waits for the event loop, because a slot of cell_pressed may lead here while
        // the pressed cell is still handling its event.
        old->deleteLater();
    }
    grid_widget_ = new QWidget;
    grid_ = new QGridLayout(grid_widget_);
    grid_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    grid_->setSpacing(UI_SPACING);
    setWidget(grid_widget_);
    built_ = 0;
}

void OrganizerFileGrid::show_names()
{
    clear_cells();
    // All records are made now, without widgets, so cell_count() is final from the start while
    // built_ tells how many cells really exist.
    cells_.assign(static_cast<std::size_t>(model_.entry_count()), Cell());
    if (cells_.empty()) {
        grid_->addWidget(new QLabel(NO_FILES, grid_widget_), 0, 0);
        return;
    }
    // With 400 entries, cells 0 to 149 are made here and the two later batches end at 300 and 400.
    build_cells_up_to(std::min<int>(GRID_FIRST_CELLS, cell_count()));
    fit_three_columns();
    if (built_ < cell_count()) {
        build_timer_->start();
    }
    schedule_visible_pictures();
}

// Sets the minimum width once, measured on the first cell, so it needs at least one cell built.
void OrganizerFileGrid::fit_three_columns()
{
    if (three_columns_fit_ || cells_.empty() || !cells_.front().frame) {
        return;
    }
    // The file pane never gets narrower than three cells side by side, so
    // the grid needs no sideways scrolling.
    const QMargins margins = grid_->contentsMargins();
    // Three cells have two gaps between them: a cell hint of 162, a spacing of 6 and side margins
    // of 9 give 3 * 162 + 2 * 6 + 18 = 516 pixels.
    const int grid_width = GRID_COLUMNS * cells_.front().frame->sizeHint().width() +
                           (GRID_COLUMNS - 1) * grid_->horizontalSpacing() + margins.left() + margins.right();
    // The scroll bar is counted even while it is hidden, so the three columns still fit when it
    // appears.
    setMinimumWidth(grid_width + verticalScrollBar()->sizeHint().width() + 2 * frameWidth());
    three_columns_fit_ = true;
}

// Makes the cells from built_ up to but not including `end`. Cells below built_ have widgets and
// those from it on have none; the loops over the built cells rely on this.
void OrganizerFileGrid::build_cells_up_to(int end)
{
    // Showing a cell in a shown grid lays the whole grid out again at once:
    // a batch is added and shown with the layout off, then laid out once.
    grid_->setEnabled(false);
    for (int i = built_; i < end; ++i) {
        build_cell(i);
        cells_[static_cast<std::size_t>(i)].frame->show();
    }
    grid_->setEnabled(true);
    grid_->activate();
    built_ = end;
}

// One link of the chain begun by show_names(): the timer is started again until the last cell is
// made, which gives input and painting their turn between batches.
void OrganizerFileGrid::build_next_batch()
{
    build_cells_up_to(std::min(cell_count(), built_ + GRID_CELL_BATCH));
    if (built_ < cell_count()) {
        build_timer_->start();
    }
    schedule_visible_pictures();
}

void OrganizerFileGrid::build_cell(int index)
{
    Cell& cell = cells_[static_cast<std::size_t>(index)];
    auto* frame = new QFrame(grid_widget_);
    frame->setObjectName(CELL_NAME);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setCursor(Qt::PointingHandCursor);
    frame->setProperty(CELL_INDEX, index);
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(GRID_CELL_MARGIN, GRID_CELL_MARGIN, GRID_CELL_MARGIN, GRID_CELL_MARGIN);
    auto* picture = new QLabel(frame);
    // The label has its full size before a picture is there, so the rows do not move when pictures
    // arrive.
    picture->setFixedSize(PICTURE_SIZE, PICTURE_SIZE);
    picture->setAlignment(Qt::AlignCenter);
    auto* name = new QLabel(wrappable_name(QFileInfo(model_.entry(index).path).fileName()), frame);
    name->setAlignment(Qt::AlignCenter);
    name->setWordWrap(true);
    name->setMaximumWidth(PICTURE_SIZE);
    column->addWidget(picture, 0, Qt::AlignHCenter);
    column->addWidget(name);
    // Presses on the labels reach the frame too, as a plain QLabel leaves them unaccepted and Qt
    // passes them to the parent.
    frame->installEventFilter(this);
    // Index 7 goes to row 2, column 1.
    grid_->addWidget(frame, index / GRID_COLUMNS, index % GRID_COLUMNS);
    // The record needs its widgets before the calls below: mark_selected() finds the frame through
    // it, and show_kind() returns at a null picture. Both calls catch up on a selection or a kind
    // that came before the cell was made.
    cell.frame = frame;
    cell.picture = picture;
    cell.pictured = false;
    if (index == model_.selected_index()) {
        mark_selected();
    }
    show_kind(index);
}

// Can be called again whenever the entry changes. An entry whose kind is still empty gets a blank
// label, as picture_key() gives it no key; a picture not in the cache is left to
// update_visible_pictures().
void OrganizerFileGrid::show_kind(int index)
{
    if (index < 0 || index >= cell_count()) {
        return;
    }
    Cell& cell = cells_[static_cast<std::size_t>(index)];
    const OrganizerEntry& entry = model_.entry(index);
    QLabel* picture = cell.picture;
    if (!picture) {
        return;  // its batch is still to come
    }
    if (entry.kind == KIND_FILE) {
        picture->hide();
        return;
    }
    picture->show();
    if (entry.kind == KIND_VIDEO && entry.thumbnail.isEmpty()) {
        picture->clear();
        picture->setText(VIDEO_PLACEHOLDER);
        picture->setFrameShape(QFrame::Box);
        cell.pictured = false;
        return;
    }
    picture->setFrameShape(QFrame::NoFrame);
    if (cell.pictured) {
        return;
    }
    picture->clear();
    if (const QImage* image = cached_picture(entry)) {
        show_picture(index, *image);
    }
}

// The last step of each way to a picture. The index must be in range and the cell built, as
// neither is checked here.
void OrganizerFileGrid::show_picture(int index, const QImage& image, bool tell)
{
    Cell& cell = cells_[static_cast<std::size_t>(index)];
    cell.picture->setFrameShape(QFrame::NoFrame);
    cell.picture->setText("");
    cell.picture->setPixmap(QPixmap::fromImage(image));
    cell.pictured = true;
    if (tell) {
        emit picture_shown(index);
    }
}

bool OrganizerFileGrid::show_thumbnail(int index, const QString& thumbnail, const QImage& picture)
{
    if (index < 0 || index >= cell_count() || picture.isNull()) {
        return false;
    }
    // Cached before the cell is looked at, so that a cell built later finds the picture through
    // show_kind(). The thumbnail's path serves as the key, just as picture_key() gives it for a
    // video.
    cache_picture(thumbnail, picture);
    if (!cells_[static_cast<std::size_t>(index)].picture) {
        return false;
    }
    // A thumbnail just made is told by its job's finish instead.
    show_picture(index, picture, false);
    return true;
}

// Moves the mark to the selected cell. With no file selected, or its cell not made yet, the frame
// is null and only the old mark is taken away.
void OrganizerFileGrid::mark_selected()
{
    QFrame* frame = cell_frame(model_.selected_index());
    if (frame == marked_cell_) {
        return;
    }
    if (marked_cell_) {
        marked_cell_->setStyleSheet(QString());
    }
    // Only the one cell gets a style sheet: thousands of cells restyled at
    // each selection would be slow.
    if (frame) {
        frame->setStyleSheet(SELECTED_CELL_STYLE);
    }
    marked_cell_ = frame;
}

// An image's key holds its size and modification time, so a changed file misses the cache and is
// read again. An empty key means there is nothing to read, as for a plain file, an unknown kind or
// a video without a thumbnail.
QString OrganizerFileGrid::picture_key(const OrganizerEntry& entry) const
{
    if (entry.kind == KIND_IMAGE && entry.stamp) {
        return entry.path + "|" + QString::number(entry.stamp->size) + "|" + QString::number(entry.stamp->modified_ns);
    }
    if (entry.kind == KIND_VIDEO && !entry.thumbnail.isEmpty()) {
        return entry.thumbnail;  // named after the video's state already
    }
    return {};
}

// The image belongs to the cache, and a later insert can delete it, so the pointer is for use at
// once and not for keeping.
const QImage* OrganizerFileGrid::cached_picture(const OrganizerEntry& entry) const
{
    const QString key = picture_key(entry);
    return key.isEmpty() ? nullptr : picture_cache_.object(key);
}

void OrganizerFileGrid::cache_picture(const QString& key, const QImage& image)
{
    // The cache owns the new QImage. The added 1 makes up for the cut-off division, so even a tiny
    // picture has a cost.
    picture_cache_.insert(key, new QImage(image), static_cast<int>(image.sizeInBytes() / 1024) + 1);
}

void OrganizerFileGrid::schedule_visible_pictures()
{
    // Started again it would wait behind the next batch of cells, and the
    // pictures on screen would wait for the whole grid.
    if (!visible_timer_->isActive()) {
        visible_timer_->start();
    }
}

void OrganizerFileGrid::update_visible_pictures()
{
    if (!grid_widget_ || !isVisible() || built_ == 0) {
        return;
    }
    grid_->activate();
    const int height = std::max(1, viewport()->height());
    // These are coordinates of the content widget, like the cells' geometry. At height 600 and
    // scroll value 3000, `view` spans 3000 to 3600, `near` 2400 to 4800 and `keep` 0 to 6600.
    const QRect view(0, verticalScrollBar()->value(), std::max(1, grid_widget_->width()), height);
    const QRect near = view.adjusted(0, -PICTURE_SCREENS_BEFORE * height, 0, PICTURE_SCREENS_AFTER * height);
    const QRect keep = view.adjusted(0, -PICTURE_KEEP_SCREENS * height, 0, PICTURE_KEEP_SCREENS * height);
    std::vector<PictureLoader::Request> on_screen;
    std::vector<PictureLoader::Request> around;
    for (int i = 0; i < built_; ++i) {
        Cell& cell = cells_[static_cast<std::size_t>(i)];
        const OrganizerEntry& entry = model_.entry(i);
        const QString key = picture_key(entry);
        if (key.isEmpty() || !cell.frame) {
            continue;
        }
        const QRect area = cell.frame->geometry();
        // Between `near` and `keep` a picture stays but none is read, so scrolling a little back
        // and forth does not drop and set the same pictures.
        if (!area.intersects(near)) {
            if (cell.pictured && !area.intersects(keep)) {
                cell.picture->clear();
                cell.pictured = false;
            }
            continue;
        }
        // A file that gave no picture is not asked for again until the cells are made anew.
        if (cell.pictured || cell.unreadable) {
            continue;
        }
        if (const QImage* image = picture_cache_.object(key)) {
            show_picture(i, *image);
            continue;
        }
        const QString source = entry.kind == KIND_IMAGE ? entry.path : entry.thumbnail;
        (area.intersects(view) ? on_screen : around)
            .push_back({source, QSize(PICTURE_SIZE, PICTURE_SIZE), grid_picture_tag(generation_, i)});
    }
    // The list is in order of need, what is on screen before what lies around it. The loader gets
    // the whole list at each pass, even an empty one.
    on_screen.insert(on_screen.end(), around.begin(), around.end());
    pictures_->want(std::move(on_screen));
}

// Counts cells on screen that still wait: those of unknown kind, and those with a key whose
// picture is neither shown nor found unreadable. A plain file or a video without a thumbnail is
// not waited for.
int OrganizerFileGrid::pictures_missing_on_screen() const
{
    if (!grid_widget_ || built_ == 0) {
        return 0;
    }
    // Cells of a batch not laid out yet would all seem to sit at the top.
    grid_->activate();
    const QRect view(0, verticalScrollBar()->value(), std::max(1, grid_widget_->width()),
                     std::max(1, viewport()->height()));
    int missing = 0;
    for (int i = 0; i < built_; ++i) {
        const Cell& cell = cells_[static_cast<std::size_t>(i)];
        const OrganizerEntry& entry = model_.entry(i);
        if (entry.kind.isEmpty() && cell.frame && cell.frame->geometry().intersects(view)) {
            ++missing;  // not even known yet
        } else if (!picture_key(entry).isEmpty() && !cell.pictured && !cell.unreadable && cell.frame &&
                   cell.frame->geometry().intersects(view)) {
            ++missing;
        }
    }
    return missing;
}

void OrganizerFileGrid::on_picture(quint64 tag, const QString& path, const QImage& image)
{
    const int generation = static_cast<int>(static_cast<quint32>(tag >> 32));
    const int index = static_cast<int>(static_cast<quint32>(tag & 0xffffffffu));
    if (generation != generation_ || index >= cell_count()) {
        return;
    }
    Cell& cell = cells_[static_cast<std::size_t>(index)];
    const OrganizerEntry& entry = model_.entry(index);
    const QString source = entry.kind == KIND_IMAGE ? entry.path : entry.thumbnail;
    // The generation alone is not enough: the entry may have got another thumbnail since the
    // request, and show_names() by itself keeps the number.
    if (source != path) {
        return;
    }
    // Marking the cell ends the wait for it, both in the next pass and in
    // pictures_missing_on_screen().
    if (image.isNull()) {
        cell.unreadable = true;
        return;
    }
    cache_picture(picture_key(entry), image);
    // The cell may have got its picture in the meantime, for example from show_thumbnail(), or may
    // not be built yet; the cache keeps the image in both cases.
    if (cell.picture && !cell.pictured) {
        show_picture(index, image);
    }
}

bool OrganizerFileGrid::eventFilter(QObject* watched, QEvent* event)
{
    // Any mouse button counts as a press.
    if (event->type() == QEvent::MouseButtonPress) {
        const QVariant index = watched->property(CELL_INDEX);
        if (index.isValid()) {
            emit cell_pressed(index.toInt());
        }
    } else if (event->type() == QEvent::Resize && watched == viewport()) {
        schedule_visible_pictures();
    }
    // The base class has to see the events as well, since it follows its content widget's size
    // through this same filter.
    return QScrollArea::eventFilter(watched, event);
}

}  // namespace qmr
