// The Organizer tab's controls, built once by its constructor in these
// steps: the top row of buttons, the folder tree and the file grid side by
// side, and the preview with its send buttons.

#include "ui/tabs/organizer/organizer_tab.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/base/values.h"
#include "core/config/settings.h"
#include "ui/tabs/organizer/organizer_file_grid.h"
#include "ui/tabs/organizer/picture_loader.h"
#include "ui/widgets/widgets.h"

namespace qmr {

namespace {

// This floor still holds although the label's size policy is Ignored: that policy discards the
// size hint, while an explicit minimum height stays in force.
constexpr int PREVIEW_MIN_HEIGHT = 300;
constexpr int SEND_COLUMNS = 2;

const char* const LOCATION_START = "Select a folder to browse its files.";

// The parent owns the label. All three panes take their heading from here, so they share one
// object name that a style sheet can select by.
QLabel* pane_title(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName("SectionTitle");
    return label;
}

}  // namespace

// Creates the buttons that connect_actions() later wires, so it has to run before that step. The
// returned layout has no parent yet: the caller must put it into the tab's own layout, while the
// widgets already belong to the tab.
QHBoxLayout* OrganizerTab::build_top_row()
{
    auto* top = new QHBoxLayout;
    top->setSpacing(UI_SPACING);
    add_ = make_button("Add source folder", "browse", this);
    add_->setToolTip("Add a top-level folder to browse in Organizer.");
    remove_ = make_button("Remove source folder", "revert", this);
    remove_->setToolTip("Remove the selected top-level source folder.");
    refresh_ = make_button("Refresh", "revert", this);
    refresh_->setToolTip("Reload the selected folder and remove stale cached video thumbnails.");
    location_ = new QLabel(LOCATION_START, this);
    location_->setWordWrap(true);
    top->addWidget(add_);
    top->addWidget(remove_);
    top->addWidget(refresh_);
    // The one item with a stretch factor, so the location text takes the width the buttons leave
    // and wraps within it.
    top->addWidget(location_, 1);
    return top;
}

// Needs splitter_ to exist. A widget created with a QSplitter as its parent becomes one of its
// panes without addWidget(), in order of creation, so the order here puts the tree first and the
// files second.
void OrganizerTab::build_folder_and_file_panes()
{
    auto* folder_pane = new QWidget(splitter_);
    auto* folder_column = new QVBoxLayout(folder_pane);
    folder_column->setContentsMargins(UI_SPACING, UI_SPACING, UI_SPACING, UI_SPACING);
    folder_column->addWidget(pane_title("Folders", folder_pane));
    tree_ = new QTreeWidget(folder_pane);
    tree_->setHeaderHidden(true);
    folder_column->addWidget(tree_, 1);

    auto* file_pane = new QWidget(splitter_);
    auto* file_column = new QVBoxLayout(file_pane);
    file_column->setContentsMargins(UI_SPACING, UI_SPACING, UI_SPACING, UI_SPACING);
    file_column->addWidget(pane_title("Files", file_pane));
    grid_ = new OrganizerFileGrid(model_, file_pane);
    file_column->addWidget(grid_, 1);
}

// Adds the third splitter pane, so it follows build_folder_and_file_panes(); the stored splitter
// sizes are matched to panes by that order.
void OrganizerTab::build_preview_pane()
{
    auto* preview_pane = new QWidget(splitter_);
    auto* preview_column = new QVBoxLayout(preview_pane);
    preview_column->setContentsMargins(UI_SPACING, UI_SPACING, UI_SPACING, UI_SPACING);
    preview_column->addWidget(pane_title("Preview", preview_pane));
    preview_ = new QLabel(PREVIEW_START, preview_pane);
    preview_->setAlignment(Qt::AlignCenter);
    preview_->setMinimumHeight(PREVIEW_MIN_HEIGHT);
    preview_->setWordWrap(true);
    // The fitted picture follows the label's size and never holds it open.
    preview_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    preview_column->addWidget(preview_, 1);
    details_ = new QLabel(preview_pane);
    details_->setWordWrap(true);
    preview_column->addWidget(details_);
    preview_column->addWidget(new QLabel("Send selected item to", preview_pane));
    // Two buttons a row, in table order: eight full rows under a preview of
    // at least 300 pixels do not fit a 900 pixel window and would be drawn
    // over the preview.
    auto* sends = new QGridLayout;
    sends->setSpacing(LABEL_FIELD_SPACING);
    preview_column->addLayout(sends);
    for (const SendAction& action : SEND_ACTIONS) {
        QPushButton* button = make_button(action.text, {}, preview_pane);
        button->setEnabled(false);
        // The count of buttons made so far is the next grid place, so send_buttons_ must start
        // empty. The fifth button has place 4 and lands in row 2, column 0; the sixth has place 5,
        // row 2, column 1.
        const int place = static_cast<int>(send_buttons_.size());
        sends->addWidget(button, place / SEND_COLUMNS, place % SEND_COLUMNS);
        send_buttons_.emplace_back(action.action, button);
        // The connection keeps its own QString of the action key, so a click does not depend on
        // the loop variable.
        connect(button, &QPushButton::clicked, this,
                [this, key = QString(action.action)] { guarded([this, &key] { send_to(key); }); });
    }
    preview_column->addStretch(0);
}

// Applies stored widths all together or not at all, and only once the three panes exist. With
// [200, 500, -1] the last entry is refused, two widths remain and the splitter keeps the sizes it
// has.
void OrganizerTab::restore_splitter_sizes()
{
    const Json sizes = settings_.get("organizer", "splitter_sizes", Json());
    if (sizes.is_array() && sizes.size() == 3) {
        QList<int> widths;
        for (const Json& size : sizes) {
            // The range is checked before the cast, so the value always fits an int. Zero is
            // allowed because QSplitter takes it as a collapsed pane.
            if (const auto width = whole_number_value(size); width && *width >= 0 && *width <= 100000) {
                widths << static_cast<int>(*width);
            }
        }
        if (widths.size() == 3) {
            splitter_->setSizes(widths);
        }
    }
}

// One thread is enough for a preview that shows a single picture. The loader is a child of the tab
// and is destroyed with it.
void OrganizerTab::start_helpers()
{
    preview_pictures_ = new PictureLoader(1, this);
    connect(preview_pictures_, &PictureLoader::loaded, this, &OrganizerTab::on_preview_picture);
}

// Comes after the build steps, since it reads the pointers they set.
void OrganizerTab::connect_actions()
{
    // What a user does here never ends in a failure Qt cannot handle: it is
    // shown in the preview instead.
    connect(splitter_, &QSplitter::splitterMoved, this, [this] { guarded([this] { save_state(); }); });
    connect(add_, &QPushButton::clicked, this, [this] { guarded([this] { add_source_folder(); }); });
    connect(remove_, &QPushButton::clicked, this, [this] { guarded([this] { remove_source_folder(); }); });
    connect(refresh_, &QPushButton::clicked, this, [this] { guarded([this] { refresh(); }); });
    // Sub-folders are filled in when an item opens. Qt emits itemExpanded for expansion from code
    // too, so both ways lead to populate_children().
    connect(tree_, &QTreeWidget::itemExpanded, this,
            [this](QTreeWidgetItem* item) { guarded([this, item] { populate_children(item); }); });
    // itemClicked comes from the mouse alone, so making an item current from code does not show
    // its folder through this connection.
    connect(tree_, &QTreeWidget::itemClicked, this,
            [this](QTreeWidgetItem* item) { guarded([this, item] { on_folder_selected(item); }); });
    connect(grid_, &OrganizerFileGrid::cell_pressed, this,
            [this](int index) { guarded([this, index] { select_file(index); }); });
    connect(grid_, &OrganizerFileGrid::picture_shown, this, &OrganizerTab::picture_shown);
}

}  // namespace qmr
