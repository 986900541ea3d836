/*
 * Shows the images of a folder with eight adjustable effects applied, and runs the processing of
 * one image or all of them. A change in a field, slider or preset goes to the model, the paired
 * controls are brought into step, and a short timer delays the preview. When it fires, a reduced
 * copy is drawn at once and a full-size render follows as a job, tagged with a generation number
 * so that an overtaken result is dropped. A null full-size image means that nothing is loaded. Two
 * flags and signal blockers keep the handlers from reacting to the tab's own updates.
 */
#include "ui/tabs/image_effect/image_effect_tab.h"

#include <algorithm>
#include <memory>

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "core/base/platform.h"
#include "engines/base/qt_paths.h"
#include "engines/image_effect/effect_batch.h"
#include "engines/jobs/jobs.h"
#include "ui/tabs/image_effect/reset_slider.h"
#include "ui/tabs/image_effect/zoom_image_preview.h"
#include "ui/widgets/job_panel.h"
#include "ui/widgets/path_drop.h"
#include "ui/widgets/result_line.h"
#include "ui/widgets/saved_folder.h"
#include "ui/widgets/widgets.h"

namespace qmr {

namespace fs = std::filesystem;

// The position in this table is the effect's index everywhere in the tab: it also selects the
// entry in EFFECT_RANGES, the field, the slider and the model's value, so reordering rows here
// alone would attach labels to the wrong effects. The ranges in the texts are only words; the
// sliders take their limits from EFFECT_RANGES.
const std::array<PrimaryEffect, 5> PRIMARY_EFFECTS = {{
    {"saturation", "Saturation (-100 to +100)",
     "Saturation range: -100 to +100. Negative desaturates; positive saturates."},
    {"noise", "Noise (0 to 100)", "Noise range: 0 to 100. Adds visual grain."},
    {"contrast", "Contrast (-10 to +10)", "Contrast range: -10 to +10. Negative softens; positive increases contrast."},
    {"brightness", "Brightness (-10 to +10)", "Brightness range: -10 to +10. Negative darkens; positive brightens."},
    {"bloom", "Bloom (0 to 100)", "Bloom range: 0 to 100. Adds a soft glow around bright areas."},
}};

// Row i is effect RGB_FIRST + i, so with five effects ahead of it red is 5, green 6 and blue 7 in
// the slider array, the ranges and the model.
const std::array<RgbEffect, 3> RGB_EFFECTS = {{
    {"red", "Red", "Red channel range: -100 to +100. Center is no change."},
    {"green", "Green", "Green channel range: -100 to +100. Center is no change."},
    {"blue", "Blue", "Blue channel range: -100 to +100. Center is no change."},
}};

namespace {

constexpr int RGB_FIRST = PRIMARY_EFFECT_COUNT;  // index of red among the eight effects

QString display(const fs::path& path) { return QString::fromStdString(platform::display_path(path)); }

QString file_name(const fs::path& path) { return qt_path(path.filename()); }

// A rendered picture as the preview shows it, through a 32-bit image.
QPixmap to_pixmap(const QImage& image) { return QPixmap::fromImage(image.convertToFormat(QImage::Format_RGB32)); }

// What a render job hands back inside a std::any. The generation is copied from the request, which
// lets on_render_finished compare it with the current one. The picture travels as a QImage because
// a QPixmap belongs to the GUI thread.
struct RenderResult {
    int generation;
    QImage image;  // already in the 32-bit format the preview shows
};

}  // namespace

ImageEffectTab::ImageEffectTab(SettingsStore& settings, QWidget* parent) : QWidget(parent), model_(settings)
{
    // Everything below uses the widgets made here, so this runs first.
    build_widgets();
    folder_->remember_browse_folder(settings, "image_effect");
    accept_path_drops(this, {picker_route(folder_)});
    // Saved values first, so that filling the controls writes nothing.
    fill_from_settings();
    // With a single shot, each start() during the wait begins the delay again. Changes at 0, 100
    // and 200 ms give one preview at about 420 ms, not three.
    preview_timer_.setSingleShot(true);
    preview_timer_.setInterval(PREVIEW_DELAY_MS);
    connect(&preview_timer_, &QTimer::timeout, this, &ImageEffectTab::update_effect_preview);
    connect_controls();
    refresh_presets(model_.selected_preset());
    // The folder text was filled in with signals blocked, so on_folder_changed has not run for it
    // yet; it is handed over here as the callback that opens the saved folder.
    restore_saved_folder(folder_->text(), status_line(), [this] { on_folder_changed(); });
}

// Defined here because the header only forward-declares TabJob, and destroying the unique_ptr
// members needs the complete type.
ImageEffectTab::~ImageEffectTab() = default;

void ImageEffectTab::build_widgets()
{
    // The preview alone is 640 px high: the page scrolls when the window is
    // shorter than the whole tab, rather than the rows overlapping. The
    // status, the result and the progress stay below it, always in view.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(UI_SPACING);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll, 1);
    auto* page = new QWidget(scroll);
    scroll->setWidget(page);
    auto* column = new QVBoxLayout(page);
    column->setSpacing(UI_SPACING);

    folder_ = new PathPicker("Folder:", "folder", this);
    folder_->setToolTip("Folder containing images to preview and process.");
    column->addWidget(folder_);
    // This row also creates panel_, whose status line, result line and progress bar the footer
    // below places, so it must be built before the footer.
    column->addLayout(build_effect_row());
    column->addLayout(build_colour_row());

    preview_ = new ZoomImagePreview(this);
    preview_->setToolTip("Image preview. Use the mouse wheel to zoom and left-drag to pan.");
    column->addWidget(preview_, 1);

    // Inside the page's margins, like the rows above.
    auto* footer = new QVBoxLayout;
    // Read before the column's bottom margin is set to 0 further down: the footer takes over that
    // bottom margin, and reading it later would leave the footer without one.
    const QMargins margins = column->contentsMargins();
    footer->setContentsMargins(margins.left(), 0, margins.right(), margins.bottom());
    footer->setSpacing(UI_SPACING);
    footer->addWidget(panel_->status_line());
    footer->addWidget(panel_->result_line());
    footer->addWidget(panel_->progress_bar());
    outer->addLayout(footer);
    column->setContentsMargins(margins.left(), margins.top(), margins.right(), 0);
    panel_->progress_bar()->setRange(0, 100);
}

// The five effects with a field and a slider each, then the six buttons.
QHBoxLayout* ImageEffectTab::build_effect_row()
{
    auto* controls = new QHBoxLayout;
    controls->setSpacing(UI_SPACING);
    for (std::size_t i = 0; i < PRIMARY_EFFECTS.size(); ++i) {
        const EffectRange& range = EFFECT_RANGES[i];
        auto* unit = new QWidget(this);
        auto* stack = new QVBoxLayout(unit);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(LABEL_FIELD_SPACING);
        // At the window's default width the five units are narrow: the
        // label wraps rather than losing the end of its range.
        auto* label = new QLabel(PRIMARY_EFFECTS[i].label, unit);
        label->setWordWrap(true);
        stack->addWidget(label);
        field_labels_[i] = label;
        fields_[i] = new QLineEdit(unit);
        fields_[i]->setToolTip(PRIMARY_EFFECTS[i].tooltip);
        stack->addWidget(fields_[i]);
        sliders_[i] = new ResetSlider(Qt::Horizontal, 0, unit);
        sliders_[i]->setRange(static_cast<int>(range.low), static_cast<int>(range.high));
        stack->addWidget(sliders_[i]);
        unit->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // Labels may wrap to different heights, so the units are aligned at the bottom, which
        // keeps their sliders level with each other and with the buttons.
        controls->addWidget(unit, 1, Qt::AlignBottom);
    }

    panel_ = new JobPanel({.run_label = "Process Image",
                           .run_tooltip = "Process only the current image into the Effect applied subfolder.",
                           .with_log = false,
                           .stop_text_in_status = true,
                           .failure_shown = FailureShown::FirstLine,
                           .unknown_failure = "Unknown process error"},
                          this);
    // Only the panel's own frame is hidden. Its buttons, status line, result line and progress bar
    // are put into this tab's layouts, which give them a visible parent, while the panel object
    // goes on running the jobs.
    panel_->hide();
    process_image_ = panel_->run_button();
    process_folder_ = panel_->add_run_button("Process Folder",
                                             "Process every image in the folder into the Effect applied subfolder.");

    previous_ = make_button("Previous", "previous", this);
    previous_->setToolTip("Show the previous image in the folder.");
    next_ = make_button("Next", "next", this);
    next_->setToolTip("Show the next image in the folder.");
    test_ = make_button("Test", "image_effect", this);
    test_->setToolTip("Apply the current effect settings to a temporary preview image.");
    original_ = make_button("Show Original", "image_effect", this);
    original_->setToolTip("Return the preview to the original unprocessed image.");
    for (QPushButton* button : {previous_, next_, test_, original_, process_image_, process_folder_}) {
        button->setSizePolicy(QSizePolicy::Expanding, button->sizePolicy().verticalPolicy());
        // Never narrower than its text and icon: the units give way instead.
        button->setMinimumWidth(button->sizeHint().width());
        controls->addWidget(button, 1, Qt::AlignBottom);
    }
    return controls;
}

// The red, green and blue sliders with their labels, then the presets.
QHBoxLayout* ImageEffectTab::build_colour_row()
{
    auto* colours = new QHBoxLayout;
    colours->setSpacing(UI_SPACING);
    for (std::size_t i = 0; i < RGB_EFFECTS.size(); ++i) {
        // The label arrays count colours from 0, the sliders and ranges count all eight effects: i
        // = 1 is green's label but slider 6.
        const std::size_t effect = RGB_FIRST + i;
        const EffectRange& range = EFFECT_RANGES[effect];
        auto* unit = new QWidget(this);
        auto* stack = new QVBoxLayout(unit);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(LABEL_FIELD_SPACING);
        rgb_labels_[i] = new QLabel(unit);
        stack->addWidget(rgb_labels_[i]);
        sliders_[effect] = new ResetSlider(Qt::Horizontal, 0, unit);
        sliders_[effect]->setRange(static_cast<int>(range.low), static_cast<int>(range.high));
        sliders_[effect]->setToolTip(RGB_EFFECTS[i].tooltip);
        stack->addWidget(sliders_[effect]);
        colours->addWidget(unit, 1);
    }
    presets_ = new QComboBox(this);
    presets_->setMinimumWidth(180);
    presets_->setToolTip("Apply a saved preset to all five effects and RGB sliders.");
    colours->addWidget(presets_);
    save_preset_ = make_button("Save", "export", this);
    // 85 and 90 pixels, or what the theme's icon and padding need to show
    // the whole word.
    save_preset_->setFixedWidth(std::max(85, save_preset_->sizeHint().width()));
    save_preset_->setToolTip("Save the current effect values as a named preset.");
    colours->addWidget(save_preset_);
    delete_preset_ = make_button("Delete", "revert", this);
    delete_preset_->setFixedWidth(std::max(90, delete_preset_->sizeHint().width()));
    delete_preset_->setToolTip("Delete the selected preset.");
    colours->addWidget(delete_preset_);
    return colours;
}

// Copies the model's folder and values into the controls without any signal, so nothing is written
// back. The text fields get the slider position rather than the raw stored value, so field and
// slider start out equal.
void ImageEffectTab::fill_from_settings()
{
    const QSignalBlocker quiet_folder(folder_->edit);
    folder_->setText(model_.folder_text());
    for (std::size_t i = 0; i < EFFECT_RANGES.size(); ++i) {
        // The model holds a stored value as its slider position.
        const int position = effect_slider_position(model_.held(static_cast<int>(i)));
        const QSignalBlocker quiet(sliders_[i]);
        sliders_[i]->setValue(position);
        if (i < PRIMARY_EFFECTS.size()) {
            const QSignalBlocker quiet_field(fields_[i]);
            fields_[i]->setText(format_effect_value(position));
        } else {
            show_rgb_label(static_cast<int>(i - RGB_FIRST), position);
        }
    }
}

// Runs after the controls are filled. textChanged, valueChanged and currentIndexChanged also fire
// on changes made by code, so any handler that sets another control must block that control's
// signals or raise a flag first.
void ImageEffectTab::connect_controls()
{
    connect(folder_->edit, &QLineEdit::textChanged, this, &ImageEffectTab::on_folder_changed);
    for (int i = 0; i < static_cast<int>(PRIMARY_EFFECTS.size()); ++i) {
        connect(fields_[static_cast<std::size_t>(i)], &QLineEdit::textChanged, this, [this, i] { on_field_edited(i); });
        connect(fields_[static_cast<std::size_t>(i)], &QLineEdit::editingFinished, this,
                [this, i] { on_field_finished(i); });
    }
    for (int i = 0; i < static_cast<int>(sliders_.size()); ++i) {
        connect(sliders_[static_cast<std::size_t>(i)], &QSlider::valueChanged, this, [this, i] { on_slider_moved(i); });
    }
    connect(previous_, &QPushButton::clicked, this, [this] { navigate(-1); });
    connect(next_, &QPushButton::clicked, this, [this] { navigate(1); });
    connect(test_, &QPushButton::clicked, this, &ImageEffectTab::run_test);
    connect(original_, &QPushButton::clicked, this, &ImageEffectTab::toggle_original);
    connect(panel_, &JobPanel::run_requested, this, &ImageEffectTab::on_process);
    connect(presets_, &QComboBox::currentIndexChanged, this, &ImageEffectTab::on_preset_changed);
    connect(save_preset_, &QPushButton::clicked, this, &ImageEffectTab::on_save_preset);
    connect(delete_preset_, &QPushButton::clicked, this, &ImageEffectTab::on_delete_preset);
}

QLabel* ImageEffectTab::status_line() const { return panel_->status_line(); }

QProgressBar* ImageEffectTab::progress_bar() const { return panel_->progress_bar(); }

// Takes the colour index from 0 to 2, not the effect index: callers subtract RGB_FIRST, so effect
// 7 arrives as 2, blue.
void ImageEffectTab::show_rgb_label(int rgb, int position)
{
    rgb_labels_[static_cast<std::size_t>(rgb)]->setText(
        QString("%1: %2").arg(RGB_EFFECTS[static_cast<std::size_t>(rgb)].label, format_effect_value(position)));
}

// ---- fields, sliders and labels

void ImageEffectTab::on_field_edited(int primary)
{
    // Set while the tab itself rewrites the field, as after a slider move; without this the
    // rewritten text would be taken for typing and sent to the model again.
    if (syncing_controls_) {
        return;
    }
    // Runs on every keystroke. Text that gives no position leaves the slider and the preview as
    // they were, so a half-typed entry does no harm to the last value.
    const std::optional<int> position = model_.type_text(primary, fields_[static_cast<std::size_t>(primary)]->text());
    if (!position) {
        return;
    }
    {
        // Only the slider follows here. If its signal got through, on_slider_moved would reformat
        // the field under the user's cursor in the middle of typing.
        const QSignalBlocker quiet(sliders_[static_cast<std::size_t>(primary)]);
        sliders_[static_cast<std::size_t>(primary)]->setValue(*position);
    }
    on_effect_value_changed();
}

void ImageEffectTab::on_field_finished(int primary)
{
    QLineEdit* field = fields_[static_cast<std::size_t>(primary)];
    // Editing is over, so unlike during typing there is always a value: the model settles on one
    // from the text, and both the field and the slider are rewritten from it.
    const double value = model_.finish_text(primary, field->text());
    syncing_controls_ = true;
    field->setText(format_effect_value(value));
    {
        const QSignalBlocker quiet(sliders_[static_cast<std::size_t>(primary)]);
        sliders_[static_cast<std::size_t>(primary)]->setValue(effect_slider_position(value));
    }
    syncing_controls_ = false;
    on_effect_value_changed();
}

void ImageEffectTab::on_slider_moved(int effect)
{
    if (syncing_controls_) {
        return;
    }
    const int position = sliders_[static_cast<std::size_t>(effect)]->value();
    // The model gets the value before the field or label is updated, because the flagged setText
    // below does not reach it through on_field_edited.
    model_.move_slider(effect, position);
    if (effect < static_cast<int>(PRIMARY_EFFECTS.size())) {
        syncing_controls_ = true;
        fields_[static_cast<std::size_t>(effect)]->setText(format_effect_value(position));
        syncing_controls_ = false;
    } else {
        show_rgb_label(effect - RGB_FIRST, position);
    }
    on_effect_value_changed();
}

// Common end of every edit by hand: the values no longer come from a preset, and the preview is
// due again.
void ImageEffectTab::on_effect_value_changed()
{
    if (loading_preset_) {
        return;
    }
    {
        // Index 0 is the placeholder row. The blocker keeps on_preset_changed from treating the
        // move as a pick by the user; the model hears of the edit through values_edited instead.
        const QSignalBlocker quiet(presets_);
        presets_->setCurrentIndex(0);
    }
    model_.values_edited();
    // While the original is on view an edit leaves it there. Toggling back renders with the
    // current values, so the change is not lost.
    if (!full_.isNull() && !showing_original_) {
        preview_timer_.start();
    }
}

// Shows a value the model already holds, as after pick_preset, without telling the model or
// starting a preview. It clears syncing_controls_ at its end, so a caller cannot rely on that flag
// staying set across calls; on_preset_changed holds loading_preset_ for the whole loop instead.
void ImageEffectTab::set_effect_silently(int effect, double value)
{
    syncing_controls_ = true;
    {
        const QSignalBlocker quiet(sliders_[static_cast<std::size_t>(effect)]);
        sliders_[static_cast<std::size_t>(effect)]->setValue(effect_slider_position(value));
    }
    if (effect < static_cast<int>(PRIMARY_EFFECTS.size())) {
        fields_[static_cast<std::size_t>(effect)]->setText(format_effect_value(value));
    } else {
        show_rgb_label(effect - RGB_FIRST, effect_slider_position(value));
    }
    syncing_controls_ = false;
}

void ImageEffectTab::save_state() { model_.save_state(); }

// ---- presets

void ImageEffectTab::refresh_presets(const QString& wanted)
{
    // Clearing and refilling the list changes its current index several times. Without the flag
    // on_preset_changed would take those steps for picks and alter the model's selection.
    loading_preset_ = true;
    model_.select_listed(wanted);
    presets_->clear();
    presets_->addItem(PRESET_PLACEHOLDER);
    presets_->addItems(model_.preset_names());
    const QString& selected = model_.selected_preset();
    // The model decides which name is selected; the list only looks it up. With presets A and B
    // behind the placeholder, B is found at 2. A missing name gives -1, and a match at 0 would be
    // the placeholder itself, so both fall back to row 0.
    const int found = selected.isEmpty() ? -1 : presets_->findText(selected, Qt::MatchExactly | Qt::MatchCaseSensitive);
    presets_->setCurrentIndex(found > 0 ? found : 0);
    // Set here as well, because on_preset_changed returns early during the refill and would not
    // update the button.
    delete_preset_->setEnabled(presets_->currentIndex() > 0);
    loading_preset_ = false;
}

void ImageEffectTab::on_preset_changed(int index)
{
    if (loading_preset_ || syncing_controls_) {
        return;
    }
    delete_preset_->setEnabled(index > 0);
    // Picking the placeholder only informs the model: the controls keep their values, so the
    // preview needs no new render.
    if (index <= 0) {
        model_.pick_custom();
        return;
    }
    loading_preset_ = true;
    const std::optional<std::array<double, 8>> shown = model_.pick_preset(presets_->itemText(index));
    if (shown) {
        // The array follows the effect order, five effects with a field and then the three
        // colours, so its index is the effect index.
        for (std::size_t i = 0; i < shown->size(); ++i) {
            set_effect_silently(static_cast<int>(i), (*shown)[i]);
        }
    }
    loading_preset_ = false;
    // Unlike an edit by hand, a picked preset starts the preview even while the original is shown;
    // show_effect_view then turns the toggle back.
    if (shown && !full_.isNull()) {
        preview_timer_.start();
    }
}

void ImageEffectTab::on_save_preset()
{
    const QString name = model_.save_preset();
    refresh_presets(name);
    status_line()->setText("Preset saved: " + name);
}

void ImageEffectTab::on_delete_preset()
{
    const std::optional<QString> name = model_.delete_selected_preset();
    if (!name) {
        return;
    }
    // An empty name selects the placeholder. The controls keep the values of the deleted preset.
    refresh_presets({});
    status_line()->setText("Preset deleted: " + *name);
}

// ---- folder and navigation

void ImageEffectTab::on_folder_changed()
{
    // The model must switch folders first, as load_preview asks it for the current image.
    model_.open_folder(folder_->text());
    load_preview();
}

void ImageEffectTab::load_organizer_image(const QString& path)
{
    const QFileInfo info(path);
    if (!info.isFile()) {
        return;
    }
    // Given to the model before the folder is handled: setText below runs on_folder_changed before
    // it returns, so a later call would come after the folder had been opened.
    model_.remember_image_name(info.fileName());
    // Converted to native separators so that the comparison with the field's text does not fail
    // over slashes alone. The same text set again would emit no textChanged, hence the direct
    // call.
    const QString folder = QDir::toNativeSeparators(info.absolutePath());
    if (folder_->text() == folder) {
        on_folder_changed();
    } else {
        folder_->setText(folder);  // the text change runs the folder handling
    }
}

void ImageEffectTab::load_organizer_folder_field(const QString& folder)
{
    // A changed text runs the folder handling by itself; the same text
    // loads the folder again.
    if (folder_->text() == folder) {
        on_folder_changed();
    } else {
        folder_->setText(folder);
    }
}

void ImageEffectTab::navigate(int step)
{
    // A false result means the current image did not change, and the picture on view and its zoom
    // are left alone.
    if (model_.step(step)) {
        load_preview();
    }
}

// ---- preview

void ImageEffectTab::reset_toggle(bool original)
{
    // The button names what a click will do, not what is shown: with the original on view it reads
    // "Show Preview".
    showing_original_ = original;
    original_->setText(original ? "Show Preview" : "Show Original");
    apply_button_icon(original_, "image_effect");
}

void ImageEffectTab::load_preview()
{
    // Stops both ways in which the previous image could still come up, the pending timer and the
    // running render, before any early return below.
    preview_timer_.stop();
    cancel_preview_job();
    const std::optional<fs::path> current = model_.current_image();
    if (!current) {
        // Both copies are cleared together. The null full_ is what makes later edits, preset picks
        // and the toggle leave the preview alone.
        full_ = QImage();
        reduced_ = QImage();
        status_line()->clear();
        preview_->set_busy(false);
        preview_->set_empty_text("No images found.");
        return;
    }
    try {
        full_ = read_rgb_image(*current);
    } catch (const std::exception& error) {
        // A file that cannot be read ends in the same empty state as a folder without images, but
        // navigation still works from it.
        full_ = QImage();
        reduced_ = QImage();
        status_line()->setText("Could not load " + file_name(*current) + ": " + QString::fromStdString(error.what()));
        preview_->set_busy(false);
        preview_->set_empty_text("Could not load image.");
        return;
    }
    reduced_ = reduce_to_fit(full_, PREVIEW_REDUCED_SIDE);
    status_line()->setText(model_.position_text());
    // A new image shows with the current values, as the toggle reading
    // "Show Original" says, in a view reset to zoom 1.
    show_effect_view(true);
}

void ImageEffectTab::update_effect_preview() { show_effect_view(false); }

void ImageEffectTab::show_effect_view(bool reset_view)
{
    if (full_.isNull()) {
        return;
    }
    reset_toggle(false);
    const EffectValues values = model_.values();
    // Raises the generation, and the next line raises it once more for this view. With 6 current,
    // a render tagged 6 is outdated at 7 and the new one is tagged 8.
    cancel_preview_job();
    const int generation = ++preview_generation_;
    // Without effects the image itself is the result, so no render is started and the busy mark is
    // cleared here.
    if (!model_.has_effects()) {
        preview_->set_pixmap(to_pixmap(full_), reset_view);
        preview_->set_busy(false);
        return;
    }
    // The reduced copy at once, here; the full size behind it on a job.
    preview_->set_pixmap(to_pixmap(apply_effects_to_image(reduced_, values)), reset_view, full_.size());
    preview_->set_busy(true);
    start_render({generation, full_, values});
}

// Makes the running render's result stale and drops the waiting request. It does not wait:
// preview_rendering_ stays true until the job reports its end, so a start_render straight after
// this call queues its request.
void ImageEffectTab::cancel_preview_job()
{
    ++preview_generation_;
    queued_.reset();
    if (render_job_ && preview_rendering_) {
        render_job_->stop();
    }
}

void ImageEffectTab::start_render(RenderRequest request)
{
    if (preview_rendering_) {
        // One render runs at a time; this one waits in place of any older.
        queued_ = std::move(request);
        return;
    }
    // The previous job has ended; it is kept one more round so that it is
    // never destroyed inside its own notification.
    finished_job_ = std::move(render_job_);
    // The lambda keeps its own copy of the request. QImage shares its pixels until one side
    // writes, so this is cheap, and loading another image into full_ does not disturb the job.
    render_job_ = std::make_unique<TabJob>("preview", [request](const JobContext& context) -> JobResult {
        // The cancel flag is checked only before and after the effects are applied, so a stop
        // during that work takes effect once it is done. The empty result tells on_render_finished
        // that there is nothing to show.
        if (context.cancel.is_set()) {
            return {};
        }
        QImage rendered = apply_effects_to_image(request.image, request.values);
        if (context.cancel.is_set()) {
            return {};
        }
        return RenderResult{request.generation, rendered.convertToFormat(QImage::Format_RGB32)};
    });
    // Connected before start(), so that even a job that ends at once is noticed.
    connect(render_job_->job_signals(), &JobSignals::failed, this, &ImageEffectTab::on_render_failed);
    connect(render_job_->job_signals(), &JobSignals::finished, this, &ImageEffectTab::on_render_finished);
    preview_rendering_ = true;
    ++renders_started_;
    render_job_->start();
}

void ImageEffectTab::on_render_finished(const std::any& result)
{
    preview_rendering_ = false;
    // A stopped render carries no RenderResult, so the cast gives null and only the queue is
    // looked at.
    if (const auto* rendered = std::any_cast<RenderResult>(&result)) {
        // A stale result leaves the busy mark alone, since a newer request may still be waiting
        // for its own render.
        if (rendered->generation == preview_generation_ && !showing_original_) {
            preview_->set_pixmap(QPixmap::fromImage(rendered->image));
            preview_->set_busy(false);
        }
    }
    if (queued_) {
        // Started from the event loop, after this notification has ended.
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Checked again because the event loop may have run other handlers in between: one
                // could have dropped the request or started a render. Passing this as the context
                // drops the call if the tab is gone.
                if (queued_ && !preview_rendering_) {
                    RenderRequest next = std::move(*queued_);
                    // Moving out of an optional leaves it engaged, so without the reset queued_
                    // would still count as a waiting request.
                    queued_.reset();
                    if (next.generation == preview_generation_) {
                        start_render(std::move(next));
                    }
                }
            },
            Qt::QueuedConnection);
    }
}

void ImageEffectTab::on_render_failed(const QString& message)
{
    preview_->set_busy(false);
    // The status line has room for one line: "Bad size\ndetails" shows as "Bad size". The reduced
    // preview already drawn stays on view.
    const QString first = message.section('\n', 0, 0);
    status_line()->setText("Preview failed: " + (first.isEmpty() ? QStringLiteral("Unknown preview error") : first));
}

void ImageEffectTab::toggle_original()
{
    if (showing_original_) {
        reset_toggle(false);
        update_effect_preview();
        return;
    }
    // A pending timer or a running render would otherwise replace the original moments after it
    // appears.
    preview_timer_.stop();
    cancel_preview_job();
    if (!full_.isNull()) {
        reset_toggle(true);
        preview_->set_pixmap(to_pixmap(full_));
        // Needed here because the cancelled render no longer matches the generation and will not
        // clear the busy mark itself.
        preview_->set_busy(false);
    }
}

// ---- test render and batch

void ImageEffectTab::run_test()
{
    const std::optional<fs::path> output = model_.render_test(full_);
    if (!output) {
        return;
    }
    // Loads the picture back from the written file, so the preview shows what the test actually
    // saved.
    preview_->set_pixmap(QPixmap(qt_path(*output)));
    status_line()->setText("Test complete: " + display(*output));
    panel_->result_line()->show_file(*output);
}

void ImageEffectTab::on_process(QPushButton* button)
{
    // While a run is active a click on the process buttons can mean stop; when the panel takes it
    // as such, no new run is prepared.
    if (panel_->request_stop()) {
        return;
    }
    model_.save_state();
    const std::optional<EffectBatch> batch = model_.batch(button == process_folder_);
    if (!batch) {
        status_line()->setText("No images found.");
        return;
    }
    // Decided by the number of images, not by the button: a folder run over a single image also
    // reports that file rather than the folder.
    const bool one_image = batch->images.size() == 1;
    const fs::path written = one_image ? batch->output_folder / batch->images.front().filename() : fs::path();
    const fs::path folder = batch->output_folder;
    const int count = static_cast<int>(batch->images.size());
    // The job gets its own copy of the batch, so moving sliders or changing the folder during the
    // run does not affect it. The callbacks likewise hold copies, because the local batch is gone
    // by the time they run.
    panel_->start(
        "run_process", [batch = *batch](const JobContext& context) { return run_effect_batch(batch, context); },
        {.finished =
             [this, one_image, written, folder, count](const std::string& result) {
                 status_line()->setText(QString::fromStdString(result));
                 if (one_image) {
                     panel_->result_line()->show_file(written);
                 } else {
                     panel_->result_line()->show_folder(folder, count);
                 }
             },
         .stop_report =
             [folder] { return "Stopped; the images this run had written to " + display(folder) + " were removed."; }},
        button == process_folder_ ? process_folder_ : process_image_);
}

}  // namespace qmr
