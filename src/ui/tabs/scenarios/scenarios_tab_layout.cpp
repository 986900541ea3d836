// The Scenarios tab's controls, built once by its constructor, and the
// dialogs it opens when no test has put its own answers in.

#include "ui/tabs/scenarios/scenarios_tab.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/widgets/job_panel.h"
#include "ui/widgets/widgets.h"

namespace qmr {

namespace {

constexpr const char* NOTICE_TEXT = "Scenario builder is in construction and doesn't work.";
// The picker is still empty when it is built, so this minimum keeps room for scenario names until
// it is filled.
constexpr int PICKER_MIN_WIDTH = 240;

// The parent deletes the frame along with itself. Several frames share the object name, so one
// style sheet rule such as #Panel matches them all, but a single-child lookup by that name finds
// just one of them.
QFrame* make_panel_frame(QWidget* parent)
{
    auto* frame = new QFrame(parent);
    frame->setObjectName("Panel");
    return frame;
}

}  // namespace

QString replace_draft_question(const QString& name)
{
    return "The scenario '" + name +
           "' has not been saved. Save it before it is replaced? Discarding it deletes its working draft.";
}

// The folder answer holds a reference to the settings, not a copy, so the settings must outlive
// the returned struct and whatever it is copied into. The other three capture nothing.
ScenarioDialogs native_scenario_dialogs(SettingsStore& settings)
{
    ScenarioDialogs dialogs;
    dialogs.choose_image_folder = [&settings](QWidget* parent) {
        const QString chosen = QFileDialog::getExistingDirectory(
            parent, "Select image folder", dialog_start_folder(&settings, "scenarios", "last_image_browse_folder"));
        // A cancelled dialog gives an empty string, which must not replace the folder remembered
        // for next time.
        if (!chosen.isEmpty()) {
            remember_dialog_folder(settings, "scenarios", "last_image_browse_folder", chosen);
        }
        return chosen;
    };
    // The caller picks the starting path, so nothing is remembered here. Qt's save dialog itself
    // asks before an existing file is chosen, and cancelling gives an empty string. The path goes
    // back as the dialog gave it, with no .json added here.
    dialogs.choose_save_path = [](QWidget* parent, const QString& start) {
        return QFileDialog::getSaveFileName(parent, "Save scenario as", start, "Scenario JSON (*.json)");
    };
    // No is the default button, so a stray Enter deletes nothing, and any answer but Yes, closing
    // the box included, comes back as false.
    dialogs.confirm_delete = [](QWidget* parent, const QString& question) {
        return QMessageBox::question(parent, "Delete scenario", question, QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::No) == QMessageBox::Yes;
    };
    dialogs.ask_replace_draft = [](QWidget* parent, const QString& question) {
        switch (QMessageBox::question(parent, "Unsaved scenario", question,
                                      QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel,
                                      QMessageBox::Save)) {
            case QMessageBox::Save:
                return DraftChoice::Save;
            case QMessageBox::Discard:
                return DraftChoice::Discard;
            // Closing the box or pressing Escape lands here too, so the draft is thrown away only
            // on an explicit Discard.
            default:
                return DraftChoice::Cancel;
        }
    };
    return dialogs;
}

// Two rows, so that every button and the name field keep their full width
// in the smallest window: new and save above; load, workflows and run below.
QVBoxLayout* ScenariosTab::build_toolbar()
{
    // The layout has no parent yet: the caller must place it in the tab, which then takes it over.
    // The buttons and panels are children of the tab from the start.
    auto* rows = new QVBoxLayout;
    rows->setSpacing(UI_SPACING);
    auto* toolbar = new QHBoxLayout;
    toolbar->setSpacing(UI_SPACING);
    rows->addLayout(toolbar);
    new_ = make_button("New Scenario", "revert", this);
    new_->setToolTip("Start a blank scenario. This does not delete saved scenario files.");
    // The label over the name field makes the panel beside it taller than a button, so the button
    // is pinned to the lower edge of the row instead of being centred.
    toolbar->addWidget(new_, 0, Qt::AlignBottom);

    toolbar->addWidget(build_save_panel(), 2);

    toolbar = new QHBoxLayout;
    toolbar->setSpacing(UI_SPACING);
    rows->addLayout(toolbar);
    toolbar->addWidget(build_load_panel(), 2);

    toolbar->addWidget(build_workflow_panel());

    // The run button comes from the job panel, so that panel must exist before the toolbar is
    // built. From here on the button is a child of the tab and is deleted with the tab's children.
    QPushButton* run = panel_->run_button();
    run->setParent(this);
    toolbar->addWidget(run, 0, Qt::AlignBottom);
    return rows;
}

// The name field over its label, then the two save buttons.
QFrame* ScenariosTab::build_save_panel()
{
    QFrame* save_panel = make_panel_frame(this);
    auto* save_row = new QHBoxLayout(save_panel);
    save_row->setContentsMargins(10, 8, 10, 8);
    save_row->setSpacing(UI_SPACING);
    auto* name_column = new QVBoxLayout;
    name_column->addWidget(new QLabel("Scenario name", save_panel));
    name_ = new QLineEdit(save_panel);
    name_->setMinimumWidth(280);
    name_->setToolTip(
        "Display name stored inside the scenario. Saving keeps the same scenario file unless you use "
        "Save Scenario As.");
    name_column->addWidget(name_);
    // Only this column stretches, so extra width goes to the name field and the buttons keep their
    // size; in a narrow tab the field stops shrinking at 280 pixels.
    save_row->addLayout(name_column, 1);
    save_ = make_button("Save Scenario", "export", save_panel);
    save_->setToolTip("Save changes to the current scenario file. Changing the name does not create a new file.");
    save_as_ = make_button("Save Scenario As", "export", save_panel);
    save_as_->setToolTip("Save this scenario as a new JSON file, creating a separate saved scenario.");
    save_row->addWidget(save_, 0, Qt::AlignBottom);
    save_row->addWidget(save_as_, 0, Qt::AlignBottom);
    return save_panel;
}

// The saved-scenario picker over its label, then Load and Delete.
QFrame* ScenariosTab::build_load_panel()
{
    QFrame* load_panel = make_panel_frame(this);
    auto* load_row = new QHBoxLayout(load_panel);
    load_row->setContentsMargins(10, 8, 10, 8);
    load_row->setSpacing(UI_SPACING);
    auto* picker_column = new QVBoxLayout;
    picker_column->addWidget(new QLabel("Saved scenario", load_panel));
    picker_ = new QComboBox(load_panel);
    picker_->setToolTip("Choose one of the saved scenario JSON files.");
    picker_->setMinimumWidth(PICKER_MIN_WIDTH);
    picker_column->addWidget(picker_);
    load_row->addLayout(picker_column, 1);
    load_ = make_button("Load", "play", load_panel);
    load_->setToolTip("Load the selected saved scenario. Disabled until a saved scenario is selected.");
    // Nothing can be selected while the picker is empty, so Load and Delete both start disabled
    // and have to be enabled once a scenario is chosen.
    load_->setEnabled(false);
    delete_ = make_button("Delete", "delete", load_panel);
    delete_->setToolTip("Delete the selected saved scenario.");
    delete_->setEnabled(false);
    load_row->addWidget(load_, 0, Qt::AlignBottom);
    load_row->addWidget(delete_, 0, Qt::AlignBottom);
    return load_panel;
}

QFrame* ScenariosTab::build_workflow_panel()
{
    QFrame* workflow_panel = make_panel_frame(this);
    auto* workflow_row = new QHBoxLayout(workflow_panel);
    workflow_row->setContentsMargins(10, 8, 10, 8);
    workflow_row->setSpacing(UI_SPACING);
    refresh_workflows_ = make_button("Refresh Workflows", "revert", workflow_panel);
    refresh_workflows_->setToolTip("Reload compatible ComfyUI workflows from the ComfyUI root configured in Settings.");
    encode_after_ = new QCheckBox("Run Encode After", workflow_panel);
    encode_after_->setToolTip(
        "After the scenario finishes and chain joins are written, run the existing Encode/Merge tab.");
    workflow_row->addWidget(refresh_workflows_);
    workflow_row->addWidget(encode_after_);
    return workflow_panel;
}

// Stacks the folder button, the folder text and the thumbnails in a column of fixed width, so
// widening the window leaves this side as it is.
QWidget* ScenariosTab::build_image_side(QWidget* parent)
{
    auto* side = new QWidget(parent);
    side->setFixedWidth(SCENARIO_IMAGE_SIDE_WIDTH);
    auto* side_column = new QVBoxLayout(side);
    side_column->setContentsMargins(0, 0, 0, 0);
    side_column->setSpacing(UI_SPACING);
    auto* folder_row = new QHBoxLayout;
    add_folder_ = make_button("Add Image Folder", "browse", side);
    add_folder_->setToolTip("Add an image folder. You can add multiple folders; all compatible images appear below.");
    folder_row->addWidget(add_folder_);
    side_column->addLayout(folder_row);
    folders_label_ = new QLabel(NO_IMAGE_FOLDERS_TEXT, side);
    // In a column of 260 pixels a longer text would be cut off, so it wraps and grows downwards.
    folders_label_->setWordWrap(true);
    side_column->addWidget(folders_label_);
    thumbs_scroll_ = new QScrollArea(side);
    // Lets the content widget follow the width of the view and grow as pictures are added; without
    // it the widget would not be resized with the view.
    thumbs_scroll_->setWidgetResizable(true);
    thumbs_scroll_->setToolTip(
        "Images from all added image folders. Double-click a thumbnail to add it as a scenario event.");
    auto* thumbs_content = new QWidget(thumbs_scroll_);
    thumbs_grid_ = new QGridLayout(thumbs_content);
    thumbs_grid_->setSpacing(UI_SPACING);
    // The grid is in place before the widget is handed over, as Qt asks for; the scroll area owns
    // the widget from then on.
    thumbs_scroll_->setWidget(thumbs_content);
    side_column->addWidget(thumbs_scroll_, 1);
    return side;
}

QWidget* ScenariosTab::build_scenario_side(QWidget* parent)
{
    auto* main_side = new QWidget(parent);
    auto* main_column = new QVBoxLayout(main_side);
    main_column->setContentsMargins(0, 0, 0, 0);
    main_column->setSpacing(UI_SPACING);
    QFrame* config = make_panel_frame(main_side);
    auto* config_row = new QHBoxLayout(config);
    config_row->setContentsMargins(10, 8, 10, 8);
    config_row->setSpacing(UI_SPACING);
    // The field parameter is a reference to the member pointer, so each call also sets that
    // member: the first one creates the Width box, stores it in width_ and caps it at 90 pixels.
    // No validator is attached, so whoever reads a field may meet empty or non-numeric text.
    const auto add_field = [&](const char* label, QLineEdit*& field, int max_width, const char* tooltip) {
        config_row->addWidget(new QLabel(label, config));
        field = new QLineEdit(config);
        field->setMaximumWidth(max_width);
        field->setToolTip(tooltip);
        config_row->addWidget(field);
    };
    add_field("Width", width_, 90, "Width used for every event in this scenario.");
    add_field("Height", height_, 90, "Height used for every event in this scenario.");
    add_field("Frames", frames_, 70, "Frame count used for every rendered scenario item.");
    switch_ = make_thin_button("Switch direction", "revert", config);
    switch_->setToolTip("Swap the scenario width and height.");
    config_row->addWidget(switch_);
    notice_ = new QLabel(NOTICE_TEXT, config);
    notice_->setObjectName("ScenarioTesterNotice");
    notice_->setWordWrap(true);
    config_row->addWidget(notice_);
    config_row->addStretch(1);
    main_column->addWidget(config);
    auto* hint = new QLabel("Double-click an image thumbnail on the left to add to scenario.", main_side);
    hint->setToolTip(
        "Scenario events render from top to bottom. Use the arrow buttons to move an image event and its "
        "dependent events together.");
    main_column->addWidget(hint);
    events_scroll_ = new QScrollArea(main_side);
    events_scroll_->setWidgetResizable(true);
    auto* events_content = new QWidget(events_scroll_);
    events_layout_ = new QVBoxLayout(events_content);
    events_layout_->setSpacing(UI_SPACING);
    // This stretch pushes the events to the top and must stay the last item, so panels belong
    // before it. With two panels the layout counts three items, and a third panel goes in at index
    // 2.
    events_layout_->addStretch(1);
    events_scroll_->setWidget(events_content);
    main_column->addWidget(events_scroll_, 1);
    return main_side;
}

}  // namespace qmr
