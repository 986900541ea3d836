#include "ui/tabs/scenarios/scenarios_model.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <QRegularExpression>

#include "core/base/platform.h"
#include "core/comfyui/assets.h"
#include "core/config/paths.h"
#include "core/config/resources.h"
#include "core/config/settings.h"
#include "core/scenarios/scenario_library.h"
#include "engines/scenarios/scenario_autosave.h"

namespace qmr {

namespace fs = std::filesystem;

fs::path scenario_draft_path() { return qmr::layout().SCENARIOS_DIR / SCENARIO_DRAFT_FILE; }

std::string default_workflow_path()
{
    const fs::path shipped = ResourceLocator().comfyui_workflows_dir() / WAN22_WORKFLOW_FILE;
    std::error_code error;
    return fs::is_regular_file(shipped, error) ? platform::utf8_of(shipped) : std::string();
}

std::optional<long long> typed_whole_number(const QString& text)
{
    static const QRegularExpression WHOLE(QStringLiteral("^\\s*[+-]?\\d+\\s*$"));
    if (!WHOLE.match(text).hasMatch()) {
        return std::nullopt;
    }
    bool ok = false;
    const long long value = text.trimmed().toLongLong(&ok);
    return ok ? std::optional<long long>(value) : std::nullopt;
}

ScenariosModel::ScenariosModel(SettingsStore& settings, ScenarioNotices notices)
    : settings_(settings), notices_(std::move(notices))
{
    autosave_ = std::make_unique<ScenarioAutosave>(settings_, [this](const std::string& message) {
        if (notices_.save_failed) {
            notices_.save_failed(message);
        }
    });
}

ScenariosModel::~ScenariosModel()
{
    // What is still waiting is written before anything else goes.
    autosave_.reset();
}

void ScenariosModel::start()
{
    project_ = {};
    project_.width = DEFAULT_SCENARIO_WIDTH;
    project_.height = DEFAULT_SCENARIO_HEIGHT;
    project_.frame_count = DEFAULT_SCENARIO_FRAME_COUNT;
    project_.run_encode_after = settings_.get_bool("scenarios", "run_encode_after_default", false);
    const std::string last = settings_.get_string("scenarios", "last_scenario_path", "");
    std::error_code error;
    if (!last.empty() && fs::is_regular_file(platform::path_of_utf8(last), error)) {
        try {
            project_ = load_scenario(platform::path_of_utf8(last));
            if (fs::equivalent(platform::path_of_utf8(last), scenario_draft_path(), error)) {
                // The draft stays a draft: its edits go on into the draft file.
                project_.current_path.clear();
            }
        } catch (const std::exception& failure) {
            if (notices_.log) {
                notices_.log(std::string("Could not load last scenario: ") + failure.what());
            }
        }
    }
    apply_default_dimensions(project_);
}

void ScenariosModel::take_controls(const ScenarioControls& controls)
{
    const QString name = controls.name.trimmed();
    project_.name = name.isEmpty() ? UNTITLED_SCENARIO : name.toStdString();
    project_.run_encode_after = controls.run_encode_after;
    project_.width = typed_whole_number(controls.width).value_or(0);
    project_.height = typed_whole_number(controls.height).value_or(0);
    project_.frame_count = typed_whole_number(controls.frames).value_or(DEFAULT_SCENARIO_FRAME_COUNT);
}

void ScenariosModel::take_events(std::vector<ScenarioEvent> events)
{
    project_.events = std::move(events);
    project_.selected_source_images.clear();
    for (const ScenarioEvent& event : project_.events) {
        if (!event.image_path.empty()) {
            project_.selected_source_images.push_back(event.image_path);
        }
    }
    resolve_source_following(project_.events);
}

bool ScenariosModel::add_image_folder(const std::string& resolved)
{
    std::vector<std::string>& folders = project_.image_folders;
    if (std::find(folders.begin(), folders.end(), resolved) != folders.end()) {
        return false;
    }
    folders.push_back(resolved);
    return true;
}

std::string ScenariosModel::add_image_event(const std::string& image, const std::string& workflow)
{
    ScenarioEvent event;
    event.id = unique_event_id(project_.events);
    event.image_path = image;
    event.workflow_path = workflow;
    project_.events.push_back(event);
    project_.selected_source_images.push_back(image);
    return event.id;
}

std::optional<std::string> ScenariosModel::add_dependent(const std::string& id)
{
    const auto at = add_dependent_event(project_.events, id);
    if (!at) {
        return std::nullopt;
    }
    return project_.events[*at].id;
}

bool ScenariosModel::remove(const std::string& id) { return remove_event(project_.events, id); }

bool ScenariosModel::duplicate(const std::string& id) { return duplicate_event(project_.events, id).has_value(); }

MoveOutcome ScenariosModel::move(const std::string& id, int direction)
{
    return move_event_group(project_.events, id, direction);
}

bool ScenariosModel::draft_has_work() const
{
    return is_draft() &&
           (!project_.events.empty() || !project_.image_folders.empty() || project_.name != UNTITLED_SCENARIO);
}

void ScenariosModel::autosave()
{
    // The writer copies, so the project keeps an empty path as a draft.
    const fs::path target = is_draft() ? scenario_draft_path() : platform::path_of_utf8(project_.current_path);
    autosave_->submit(project_, target);
}

void ScenariosModel::flush() { autosave_->flush(); }

fs::path ScenariosModel::save(const std::optional<fs::path>& target)
{
    autosave_->flush();
    ScenarioProject written = project_;
    const fs::path path = save_scenario(written, target);
    project_.current_path = written.current_path;
    remove_draft();
    remember_last(platform::utf8_of(path));
    return path;
}

ScenarioProject ScenariosModel::read(const fs::path& path) { return load_scenario(path); }

void ScenariosModel::open(ScenarioProject loaded, const fs::path& path)
{
    autosave_->flush();
    project_ = std::move(loaded);
    apply_default_dimensions(project_);
    remove_draft();
    remember_last(platform::utf8_of(path));
}

void ScenariosModel::start_new(bool run_encode_after)
{
    autosave_->flush();
    ScenarioProject fresh;
    fresh.width = DEFAULT_SCENARIO_WIDTH;
    fresh.height = DEFAULT_SCENARIO_HEIGHT;
    fresh.frame_count = DEFAULT_SCENARIO_FRAME_COUNT;
    fresh.run_encode_after = run_encode_after;
    project_ = std::move(fresh);
    remove_draft();
    remember_last("");
}

void ScenariosModel::forget_deleted(const fs::path& path)
{
    if (!is_draft() && platform::path_of_utf8(project_.current_path).lexically_normal() == path.lexically_normal()) {
        // Its content lives on in the draft.
        project_.current_path.clear();
        autosave();
        autosave_->flush();
        remember_last(platform::utf8_of(scenario_draft_path()));
    } else if (settings_.get_string("scenarios", "last_scenario_path", "") == platform::utf8_of(path)) {
        remember_last("");
    }
}

ScenarioProject ScenariosModel::run_project() const
{
    ScenarioProject copy = project_;
    resolve_source_following(copy.events);
    return copy;
}

void ScenariosModel::remember_last(const std::string& path)
{
    try {
        settings_.set("scenarios", "last_scenario_path", path);
    } catch (const std::exception& error) {
        if (notices_.log) {
            notices_.log(std::string("Could not save the settings: ") + error.what());
        }
    }
}

void ScenariosModel::remove_draft()
{
    std::error_code ignored;
    fs::remove(scenario_draft_path(), ignored);
}

}  // namespace qmr
