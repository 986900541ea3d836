/*
 * Keeps the merge controls and the "encode_merge" settings section in step and starts the merge
 * from that section. The constructor builds the panels, fills them from the settings and connects
 * the signals last; afterwards each edit runs save_state(). The wiggle controls and the preset
 * list change one another, so two flags, held by FlagScope, tell a preset being written from a
 * manual edit. on_process() serves the button and run_on_folder() alike: it stops a running job,
 * or else saves and starts a new one.
 */
#include "ui/tabs/encode_merge/encode_merge_tab.h"

#include <array>
#include <filesystem>

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "core/base/platform.h"
#include "core/base/values.h"
#include "core/config/resources.h"
#include "core/config/settings.h"
#include "engines/base/qt_paths.h"
#include "engines/encode_brand/brand_kits.h"
#include "engines/encode_merge/encode_merge.h"
#include "ui/widgets/job_panel.h"
#include "ui/widgets/path_drop.h"
#include "ui/widgets/result_line.h"
#include "ui/widgets/widgets.h"

namespace qmr {

namespace {

constexpr const char* SECTION = "encode_merge";
// Both the list entry and the value stored under "wiggle_preset"; comparisons with it decide
// whether the wiggle values count as the user's own set.
constexpr const char* CUSTOM = "Custom";

// One row of the preset list. wiggle_mode has to be an entry of WIGGLE_MODES, because
// write_wiggle() leaves the mode unchanged for a name it cannot find.
struct WigglePreset {
    const char* name;
    int cam_motion;
    int s_wiggle;
    const char* wiggle_mode;
};

// The named presets, in the list's order after "Custom".
constexpr std::array<WigglePreset, 4> WIGGLE_PRESETS{{
    {"Low", 1, 10, "Flow"},
    {"Medium", 3, 9, "Flow"},
    {"High", 10, 6, "Flow"},
    {"Scatter", 12, 5, "Scatter"},
}};

// The first entry is also the fallback when the saved mode is not in the list.
const QStringList WIGGLE_MODES{"Flow", "Scatter"};
// The two brands always offered; the kits in the overlays folder follow.
const QStringList BUILT_IN_BRANDS{BRAND_NONE, BUILT_IN_BRAND};
constexpr int TITLE_MIN_CHARACTERS = 3;
const QStringList INTRO_MODES{INTRO_OVERLAY_ON_FIRST, INTRO_DUPLICATE_FIRST};

struct NumberField {
    const char* key;
    const char* label;
    const char* tooltip;
};

// The encode panel's fields, left to right.
constexpr std::array<NumberField, 5> ENCODE_FIELDS{{
    {"width", "Width", "Width of the output video in pixels."},
    {"height", "Height", "Height of the output video in pixels."},
    {"fps", "FPS", "Frames per second of the output video."},
    {"cross_x", "CrossX", "Number of frames used to crossfade between clips. Use 0 for a sharp transition."},
    {"truncate", "Truncate", "Number of frames removed from the start of each source clip before encoding."},
}};

constexpr int WIGGLE_FIELD_WIDTH = 74;
constexpr int WIGGLE_MODE_WIDTH = 105;

// The text as a whole number (optional sign, blanks around it), else the
// fall-back.
long long to_int(const QString& text, long long fallback)
{
    // "12" gives 12; an empty field or "abc" gives the fallback, so callers choose what half-typed
    // text means.
    return whole_number_text(text.toStdString()).value_or(fallback);
}

QString decimal_text(const Json& value)
{
    // Numbers that count as whole are printed as plain integers, such as 30; any other value,
    // including a missing one, goes through text_value().
    if (const auto whole = value.is_number() ? whole_number_value(value) : std::nullopt) {
        return QString::number(*whole);
    }
    return QString::fromStdString(text_value(value));
}

// Sets a flag for as long as it lives, also when what runs meanwhile throws.
class FlagScope {
public:
    // The destructor sets the flag to false rather than to its earlier value, so two scopes on the
    // same flag must not be nested.
    explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
    ~FlagScope() { flag_ = false; }
    // A copy would clear the flag when it is destroyed, while the first scope is still running.
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& flag_;
};

QComboBox* make_list(const QStringList& entries, const QString& tooltip, QWidget* parent)
{
    auto* list = new QComboBox(parent);
    list->addItems(entries);
    list->setToolTip(tooltip);
    return list;
}

QLineEdit* make_field(const QString& tooltip, QWidget* parent)
{
    auto* field = new QLineEdit(parent);
    field->setToolTip(tooltip);
    return field;
}

void select_or(QComboBox* list, const QString& value, const QString& fallback)
{
    // The match is exact and case-sensitive. If neither the value nor the fallback is listed, the
    // first entry is chosen, so a filled list is never left without a selection.
    const int found = list->findText(value);
    list->setCurrentIndex(found >= 0 ? found : std::max(0, list->findText(fallback)));
}

}  // namespace

EncodeMergeTab::EncodeMergeTab(SettingsStore& settings, QWidget* parent) : QWidget(parent), settings_(settings)
{
    auto* column = new QVBoxLayout(this);
    column->setSpacing(UI_SPACING);

    source_ = new PathPicker("Source folder:", "folder", this);
    source_->setToolTip("Folder containing the mp4 clips to encode and merge.");
    column->addWidget(source_);
    audio_ = new PathPicker("Audio file:", "file", this);
    audio_->setToolTip("Optional audio file to loop and fade into the final merged video.");
    column->addWidget(audio_);
    source_->remember_browse_folder(settings_, SECTION);
    // Audio gets a settings key of its own, apart from the one used for the source folder.
    audio_->remember_browse_folder(settings_, SECTION, "last_audio_browse_folder");
    // A folder dropped anywhere on the tab is the source; a file only on
    // the audio field itself, so that a clip is never taken for music.
    accept_path_drops(this, {picker_route(source_)});

    auto* panels = new QHBoxLayout;
    panels->setSpacing(UI_SPACING);
    panels->addWidget(build_encode_panel(), 3);
    panels->addWidget(build_wiggle_panel(), 2);
    column->addLayout(panels);
    column->addLayout(build_brand_grid());

    panel_ = new JobPanel(
        {.run_label = "Process",
         .run_tooltip = "Start Encode Merge, or stop the current merge and clean generated temporary files.",
         .stop_text = "Stop requested. Cancelling current ffmpeg step and cleaning generated files..."},
        this);
    column->addWidget(panel_, 1);

    // Saved values first, so that filling the controls writes nothing.
    fill_from_settings();
    connect_controls();
}

// Width, height, frame rate, crossfade and truncation, a label above each.
QWidget* EncodeMergeTab::build_encode_panel()
{
    auto* encode_panel = new QWidget(this);
    auto* encode_grid = new QGridLayout(encode_panel);
    encode_grid->setContentsMargins(0, 0, 0, 0);
    encode_grid->setHorizontalSpacing(UI_SPACING);
    encode_grid->setVerticalSpacing(LABEL_FIELD_SPACING);
    // Matched with ENCODE_FIELDS by position: the third row, FPS, creates fps_. Reordering one
    // without the other would put labels and tooltips on the wrong members.
    std::array<QLineEdit**, 5> encode_members{&width_, &height_, &fps_, &cross_x_, &truncate_};
    for (std::size_t i = 0; i < ENCODE_FIELDS.size(); ++i) {
        const int at = static_cast<int>(i);
        encode_grid->addWidget(new QLabel(ENCODE_FIELDS[i].label, encode_panel), 0, at);
        *encode_members[i] = make_field(ENCODE_FIELDS[i].tooltip, encode_panel);
        encode_grid->addWidget(*encode_members[i], 1, at);
    }
    return encode_panel;
}

// The framed camera wiggle settings: strength, duration, mode and preset.
QWidget* EncodeMergeTab::build_wiggle_panel()
{
    wiggle_panel_ = new QFrame(this);
    wiggle_panel_->setObjectName("WigglePanel");
    auto* wiggle_grid = new QGridLayout(wiggle_panel_);
    wiggle_grid->setContentsMargins(9, 7, 9, 7);
    wiggle_grid->setHorizontalSpacing(UI_SPACING);
    wiggle_grid->setVerticalSpacing(LABEL_FIELD_SPACING);
    cam_motion_ = make_field("Wiggle strength as a percent of the frame size.", wiggle_panel_);
    cam_motion_->setMaximumWidth(WIGGLE_FIELD_WIDTH);
    s_wiggle_ = make_field("Wiggle duration in seconds before the motion changes.", wiggle_panel_);
    s_wiggle_->setMaximumWidth(WIGGLE_FIELD_WIDTH);
    mode_ =
        make_list(WIGGLE_MODES, "Flow keeps motion continuous; Scatter starts each wiggle segment from a new position.",
                  wiggle_panel_);
    mode_->setMaximumWidth(WIGGLE_MODE_WIDTH);
    // "Custom" goes in first, so it is also the entry an unconnected, newly filled list shows.
    QStringList presets{CUSTOM};
    for (const WigglePreset& preset : WIGGLE_PRESETS) {
        presets << preset.name;
    }
    preset_ = make_list(
        presets, "Preset values for wiggle strength, duration, and mode. Manual edits switch this back to Custom.",
        wiggle_panel_);
    const std::array<std::pair<const char*, QWidget*>, 4> wiggle_columns{
        {{"%Wiggle", cam_motion_}, {"S.Wiggle", s_wiggle_}, {"Mode", mode_}, {"Preset", preset_}}};
    for (std::size_t i = 0; i < wiggle_columns.size(); ++i) {
        wiggle_grid->addWidget(new QLabel(wiggle_columns[i].first, wiggle_panel_), 0, static_cast<int>(i));
        wiggle_grid->addWidget(wiggle_columns[i].second, 1, static_cast<int>(i));
    }
    return wiggle_panel_;
}

// Brand, intro mode and title, the title taking most of the width.
QGridLayout* EncodeMergeTab::build_brand_grid()
{
    auto* brand_grid = new QGridLayout;
    brand_grid->setHorizontalSpacing(UI_SPACING);
    brand_grid->setVerticalSpacing(LABEL_FIELD_SPACING);
    brand_ = make_list({},
                       "Branding mode for the merged output. None skips first-clip branding; larkmoor uses the "
                       "larkmoor overlay. The kits made in the Settings tab follow, each with its own logo.",
                       this);
    // Has to run before fill_from_settings(), which looks the saved brand up in this list.
    fill_brand_list();
    intro_ = make_list(INTRO_MODES,
                       "Overlay on first brands the first clip itself. Duplicate first creates a branded duplicate and "
                       "places it before the original first clip.",
                       this);
    title_ = make_field(
        "Title text placed on the branded intro clip. Required: at least 3 characters; the merged "
        "video is named after it.",
        this);
    // Counted in whole code points after trimming: " ab " has 2 and fails, while a character that
    // takes two UTF-16 units counts as one.
    mark_required(title_, "at least 3 characters",
                  [](const QString& text) { return text.trimmed().toUcs4().size() >= TITLE_MIN_CHARACTERS; });
    const std::array<std::pair<const char*, QWidget*>, 3> brand_columns{
        {{"Brand", brand_}, {"Intro", intro_}, {"Title", title_}}};
    for (std::size_t i = 0; i < brand_columns.size(); ++i) {
        brand_grid->addWidget(new QLabel(brand_columns[i].first, this), 0, static_cast<int>(i));
        brand_grid->addWidget(brand_columns[i].second, 1, static_cast<int>(i));
    }
    brand_grid->setColumnStretch(0, 1);
    brand_grid->setColumnStretch(1, 1);
    // Stretches of 1, 1 and 5 give the title about five sevenths of the spare width.
    brand_grid->setColumnStretch(2, 5);
    return brand_grid;
}

void EncodeMergeTab::connect_controls()
{
    for (QLineEdit* field :
         {source_->edit, audio_->edit, title_, width_, height_, fps_, cross_x_, truncate_, cam_motion_, s_wiggle_}) {
        connect(field, &QLineEdit::textChanged, this, &EncodeMergeTab::save_state);
    }
    // These two fields are connected twice, and the save runs first. With "Medium" (3, 9) chosen,
    // typing 4 as the strength first saves 4 under "Medium"; then mark_wiggle_custom() switches to
    // "Custom" and the set 4, 9, "Flow" is saved as the custom one.
    for (QLineEdit* field : {cam_motion_, s_wiggle_}) {
        connect(field, &QLineEdit::textChanged, this, &EncodeMergeTab::mark_wiggle_custom);
    }
    connect(mode_, &QComboBox::currentTextChanged, this, &EncodeMergeTab::save_state);
    connect(mode_, &QComboBox::currentTextChanged, this, &EncodeMergeTab::mark_wiggle_custom);
    // The preset list has no direct link to save_state(); apply_wiggle_preset() saves once the
    // matching values are in the fields.
    connect(preset_, &QComboBox::currentTextChanged, this, &EncodeMergeTab::apply_wiggle_preset);
    connect(brand_, &QComboBox::currentTextChanged, this, &EncodeMergeTab::save_state);
    connect(intro_, &QComboBox::currentTextChanged, this, &EncodeMergeTab::save_state);
    connect(panel_, &JobPanel::run_requested, this, &EncodeMergeTab::on_process);
}

EncodeMergeTab::~EncodeMergeTab() = default;

void EncodeMergeTab::fill_brand_list()
{
    brand_->addItems(BUILT_IN_BRANDS);
    for (const std::string& name : brand_names(ResourceLocator().overlays_dir())) {
        // A kit folder with the name of a built-in entry is skipped, as that name is already in
        // the list.
        if (name != BUILT_IN_BRAND && name != BRAND_NONE) {
            brand_->addItem(QString::fromStdString(name));
        }
    }
}

void EncodeMergeTab::refresh_brands()
{
    const QString chosen = brand_->currentText();
    {
        // Without this, clear() and the refill would emit currentTextChanged and save_state()
        // would store passing choices. It ends with the inner scope, before the comparison below.
        const QSignalBlocker quiet(brand_);
        brand_->clear();
        fill_brand_list();
        select_or(brand_, chosen, BRAND_NONE);
    }
    // A kit that has gone shows "None"; the settings follow what the list
    // shows, as after any choice.
    if (brand_->currentText() != chosen) {
        // Nothing was emitted during the refill, so the replaced choice is saved explicitly.
        save_state();
    }
}

void EncodeMergeTab::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Kits made in Settings meanwhile appear; a run keeps the list it has.
    if (!job_running()) {
        refresh_brands();
    }
}

// Must run before connect_controls(). With signals connected, the first setText() would save the
// still empty controls over values not yet read into them, and selecting a preset would rewrite
// the wiggle fields.
void EncodeMergeTab::fill_from_settings()
{
    const Json section = settings_.get(SECTION);
    const auto saved = [&section](const char* key) {
        // The section is a const copy that cannot gain keys on access, so presence is checked
        // first; a missing section or key yields a null value.
        return section.is_object() && section.contains(key) ? section[key] : Json();
    };
    const auto saved_text = [&saved](const char* key) { return QString::fromStdString(text_value(saved(key))); };
    source_->setText(saved_text("source_folder"));
    audio_->setText(saved_text("audio_path"));
    const std::array<std::pair<const char*, QLineEdit*>, 7> numbers{{{"width", width_},
                                                                     {"height", height_},
                                                                     {"fps", fps_},
                                                                     {"cross_x", cross_x_},
                                                                     {"truncate", truncate_},
                                                                     {"cam_motion", cam_motion_},
                                                                     {"s_wiggle", s_wiggle_}}};
    for (const auto& [key, field] : numbers) {
        field->setText(decimal_text(saved(key)));
    }
    select_or(mode_, saved_text("wiggle_mode"), WIGGLE_MODES.front());
    // Only the name is selected here. The preset's numbers are not applied, so the fields show the
    // saved values even if they differ from the preset.
    select_or(preset_, saved_text("wiggle_preset"), CUSTOM);
    select_or(brand_, saved_text("brand"), BRAND_NONE);
    select_or(intro_, saved_text("brand_intro_mode"), INTRO_OVERLAY_ON_FIRST);
    title_->setText(saved_text("title"));
}

QPushButton* EncodeMergeTab::run_button() const { return panel_->run_button(); }

QProgressBar* EncodeMergeTab::progress_bar() const { return panel_->progress_bar(); }

QLabel* EncodeMergeTab::status_line() const { return panel_->status_line(); }

LogPanel* EncodeMergeTab::log_panel() const { return panel_->log_panel(); }

bool EncodeMergeTab::job_running() const { return panel_->running(); }

// Writes the complete set of controls whichever one changed. It also runs between the steps of
// write_wiggle(), so it can store a half-applied set, which the save at the end of
// apply_wiggle_preset() then replaces.
void EncodeMergeTab::save_state()
{
    settings_.edit([this](Json& data) {
        Json& section = data[SECTION];
        // Anything but an object here, including a section that does not exist yet, is replaced by
        // an empty object so that keys can be set.
        if (!section.is_object()) {
            section = Json::object();
        }
        section["source_folder"] = source_->text().toStdString();
        section["audio_path"] = audio_->text().toStdString();
        section["title"] = title_->text().toStdString();
        section["wiggle_mode"] = mode_->currentText().toStdString();
        section["wiggle_preset"] = preset_->currentText().toStdString();
        section["brand"] = brand_->currentText().toStdString();
        section["brand_intro_mode"] = intro_->currentText().toStdString();
        // A field that holds no whole number leaves its saved value.
        const std::array<std::pair<const char*, QLineEdit*>, 7> numbers{{{"width", width_},
                                                                         {"height", height_},
                                                                         {"fps", fps_},
                                                                         {"cross_x", cross_x_},
                                                                         {"truncate", truncate_},
                                                                         {"cam_motion", cam_motion_},
                                                                         {"s_wiggle", s_wiggle_}}};
        for (const auto& [key, field] : numbers) {
            // With a saved width of 1920, clearing the box keeps 1920 in the settings, and a run
            // uses that although the box is blank. If there is no usable saved number, 0 is
            // written.
            const long long saved = whole_number_or(section.value(key, Json()), 0);
            section[key] = to_int(field->text(), saved);
        }
        // The custom set is touched only while "Custom" is selected, so trying a named preset does
        // not lose it. A field without a whole number is stored here as 0, unlike the plain keys
        // above, which keep their saved value.
        if (preset_->currentText() == CUSTOM) {
            Json custom = Json::object();
            custom["cam_motion"] = to_int(cam_motion_->text(), 0);
            custom["s_wiggle"] = to_int(s_wiggle_->text(), 0);
            custom["wiggle_mode"] = mode_->currentText().toStdString();
            section["custom_wiggle"] = std::move(custom);
        }
    });
    settings_.save();
}

void EncodeMergeTab::write_wiggle(const QString& cam_motion, const QString& s_wiggle, const QString& mode)
{
    // The setters below emit change signals at once. The flag makes mark_wiggle_custom() ignore
    // them; otherwise the first changed field would throw the list back to "Custom" in the middle
    // of applying a preset.
    const FlagScope applying(applying_wiggle_preset_);
    cam_motion_->setText(cam_motion);
    s_wiggle_->setText(s_wiggle);
    const int found = mode_->findText(mode);
    // An unknown mode name, for instance from an edited settings file, leaves the current mode
    // selected.
    if (found >= 0) {
        mode_->setCurrentIndex(found);
    }
}

void EncodeMergeTab::apply_wiggle_preset(const QString& name)
{
    if (name == CUSTOM) {
        // "Custom" arrives here in two ways. Picked by the user, it brings back the stored set;
        // set by mark_wiggle_custom(), it must leave the fields alone, or the edit just typed
        // would be overwritten.
        if (!marking_wiggle_custom_) {
            // Taken now: writing the fields saves a new custom set on the way.
            const Json saved = settings_.get(SECTION, "custom_wiggle", Json::object());
            const Json custom = saved.is_object() ? saved : Json::object();
            // Say the stored set is 7 and 4 and the fields show "Low" (1, 10). Writing the 7 saves
            // a custom set of 7 and 10, so reading the seconds from the settings after that would
            // give 10; the copy still holds 4.
            write_wiggle(decimal_text(custom.value("cam_motion", Json(0))),
                         decimal_text(custom.value("s_wiggle", Json(0))),
                         QString::fromStdString(text_value(custom.value("wiggle_mode", Json("Flow")))));
        }
        // Needed even when the fields already hold these values: they then emit nothing, and this
        // call alone records the chosen entry.
        save_state();
        return;
    }
    // A name that matches no row falls through with nothing changed or saved.
    for (const WigglePreset& preset : WIGGLE_PRESETS) {
        if (name == preset.name) {
            write_wiggle(QString::number(preset.cam_motion), QString::number(preset.s_wiggle), preset.wiggle_mode);
            save_state();
            return;
        }
    }
}

void EncodeMergeTab::mark_wiggle_custom()
{
    // Changes made by write_wiggle() are not manual edits, and with "Custom" already selected the
    // save_state() connection has stored the edit.
    if (applying_wiggle_preset_ || preset_->currentText() == CUSTOM) {
        return;
    }
    {
        const FlagScope marking(marking_wiggle_custom_);
        // This runs apply_wiggle_preset("Custom") before it returns, so the flag has to be set
        // around exactly this call.
        preset_->setCurrentText(CUSTOM);
    }
    save_state();
}

void EncodeMergeTab::load_organizer_folder(const QString& folder)
{
    // Anything that is not an existing folder is ignored and the current source stays.
    if (QFileInfo(folder).isDir()) {
        source_->setText(folder);
        // Covers a folder that is already shown, for which setText() emits no change and so
        // triggers no save.
        save_state();
    }
}

void EncodeMergeTab::run_on_folder(const QString& folder)
{
    // This check cannot be left to on_process(), which would take the call as a stop request and
    // cancel the running merge. Returning here also leaves the source field as it was.
    if (job_running()) {
        panel_->show_log_line("Encode Merge is already running; " + QDir::toNativeSeparators(folder) +
                              " was not started.");
        return;
    }
    source_->setText(folder);
    save_state();
    on_process();
}

void EncodeMergeTab::on_process()
{
    // While a job runs, the button means stop; a true result ends the call before anything is
    // saved or started.
    if (panel_->request_stop()) {
        return;
    }
    save_state();
    // Built from the section just saved, so the fallbacks of save_state() for blank number fields
    // apply to the run as well.
    const MergeJob request = merge_job_from_section(settings_.get(SECTION));
    // Progress and status are reset before start(), so that they cannot overwrite what the new job
    // reports.
    panel_->progress_bar()->setValue(0);
    panel_->status_line()->setText("Processing...");
    panel_->show_log_line("Encode Merge started.");
    // The job is copied into the work function, which does not use the tab; later edits change the
    // settings but not this run. Of the merge result only the path is passed on to the finished
    // callback.
    panel_->start(
        "run_pipeline", [request](const JobContext& context) { return run_encode_merge(request, context).path; },
        {.finished =
             [this](const std::filesystem::path& result) {
                 const QString line = "Complete: " + QDir::toNativeSeparators(qt_path(result));
                 panel_->status_line()->setText(line);
                 panel_->show_log_line(line);
                 panel_->result_line()->show_file(result);
             },
         .stop_report = [] { return QStringLiteral("Stopped; the files this run had begun were removed."); }});
}

}  // namespace qmr
