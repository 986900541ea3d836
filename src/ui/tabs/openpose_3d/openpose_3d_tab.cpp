/*
 * Runs a pose editor tab: a row of controls above an embedded web page, with settings, saved poses
 * and generated files handled on the C++ side. Work for the page goes through run_editor_script,
 * whose answer arrives later in a callback. A page without window.OpenPoseKit is driven by posted
 * messages instead: call_editor_api sends the request and poll_editor_api_result fetches the
 * answer. has_bridge_api_, set after the page has loaded, chooses between the two routes.
 * current_saved_pose_ mirrors the combo box and is updated by hand where the box's signals are
 * blocked.
 */
#include "ui/tabs/openpose_3d/openpose_3d_tab.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <memory>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "core/base/platform.h"
#include "core/config/resources.h"
#include "core/config/settings.h"
#include "core/logs/debug.h"
#include "engines/base/qt_paths.h"
#include "engines/openpose_3d/openpose_files.h"
#include "ui/shell/tab_host.h"
#include "ui/tabs/openpose_3d/editor_view.h"
#include "ui/widgets/result_line.h"
#include "ui/widgets/widgets.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

// Names both the settings section and the child logger of this tab.
constexpr const char* SECTION = "openpose_3d";
// Shared by the placeholder, the view and its style sheet, so that the colour stays the same while
// the page takes the placeholder's place.
constexpr const char* BACKGROUND = "#03050a";
constexpr const char* NO_WEB_ENGINE = "Qt WebEngine is not available.";

std::string utf8(const QString& text) { return text.toStdString(); }

// A JSON value written as a JavaScript literal.
QString js_literal(const Json& value)
{
    // Dumping as JSON adds the quotes and escapes, so a pose name containing a quote stays one
    // string inside a script. The replace handler substitutes invalid UTF-8, where the default
    // handler would throw.
    return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// "qmr_3_142501123456": the call's number and the local time down to the
// microsecond, so that tokens of several calls never meet.
QString call_token(int index)
{
    const auto now = std::chrono::system_clock::now();
    // The remainder keeps the part below one second: 1700000000123456 microseconds leave 123456.
    // The padding to six digits below keeps a small remainder such as 42 at full width, as 000042.
    const auto micro = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    char digits[16];
    std::snprintf(digits, sizeof digits, "%06lld", static_cast<long long>(micro));
    return QString("qmr_%1_%2%3")
        .arg(index)
        .arg(QString::fromStdString(platform::local_time_text("%H%M%S", std::chrono::system_clock::to_time_t(now))))
        .arg(digits);
}

// Python's notion of an empty answer: nothing, false, zero, "", [] or {}.
bool is_empty_answer(const std::optional<Json>& value)
{
    // The optional is tested before its value is touched, so a call that timed out and a page that
    // answered null are both empty.
    if (!value || value->is_null()) return true;
    if (value->is_boolean()) return !value->get<bool>();
    if (value->is_number()) return value->get<double>() == 0;
    if (value->is_string() || value->is_array() || value->is_object()) return value->empty();
    return false;
}

// Calls loadScene and answers with its result as JSON text; a scene the page
// refuses by throwing gives { ok: false, error } with the page's reason.
constexpr const char* LOAD_SCENE_SCRIPT = R"JS((() => {
  try {
    return JSON.stringify(window.OpenPoseKit.loadScene(%1));
  } catch (error) {
    let reason = "";
    try {
      reason = error instanceof Error ? error.message : String(error);
    } catch (ignored) {
    }
    return JSON.stringify({ ok: false, error: reason ? reason.slice(0, 300) : "the editor refused it" });
  }
})();)JS";

// Rounds up, so that a size just over a limit does not read the same as the limit: 1048576 bytes
// give 1 MB, 1048577 give 2 MB.
std::string megabytes(std::size_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MB"; }

}  // namespace

// Builds the controls, fills them from the settings and connects them last. The web view is not
// made here but in showEvent.
OpenPose3DTab::OpenPose3DTab(SettingsStore& settings, QWidget* parent, bool use_web_engine)
    : QWidget(parent), settings_(settings), use_web_engine_(use_web_engine)
{
    // Held in a member that on_delete_pose calls, so the question can be replaced. No is the
    // default button, so pressing Enter straight away deletes nothing.
    ask_delete = [this](const QString& title, const QString& text) {
        return QMessageBox::question(this, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
               QMessageBox::Yes;
    };
    // Shown without waiting: the failure may be reported from inside a
    // callback of the web engine.
    show_write_failure = [this](const QString& title, const QString& text) {
        auto* box = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::Ok, this);
        // The box is not kept in any member; it frees itself when closed. If the tab goes first,
        // the box goes with it as its child.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::WindowModal);
        box->open();
    };

    auto* column = new QVBoxLayout(this);
    column->setSpacing(UI_SPACING);

    auto* row = new QHBoxLayout;
    row->setSpacing(UI_SPACING);
    row->addWidget(new QLabel("Pose name", this));
    pose_name_ = new QLineEdit(this);
    pose_name_->setPlaceholderText("Pose name");
    pose_name_->setToolTip("Name used for saving the reusable pose and generated OpenPose files.");
    row->addWidget(pose_name_, 2);
    save_ = make_button("Save Pose", "export", this);
    save_->setToolTip("Save the current viewer pose into Quillmore's saved poses folder.");
    save_->setEnabled(false);
    row->addWidget(save_);
    row->addWidget(new QLabel("Saved poses", this));
    saved_ = new QComboBox(this);
    saved_->setToolTip("Choose a saved pose. Click Load to apply it to the 3D OpenPose viewer.");
    row->addWidget(saved_, 2);
    load_ = make_button("Load", "load", this);
    load_->setToolTip("Load the selected saved pose into the 3D OpenPose viewer.");
    load_->setEnabled(false);
    row->addWidget(load_);
    delete_ = make_button("Delete", "delete", this);
    delete_->setToolTip("Delete the currently selected saved pose from the app resources folder.");
    delete_->setEnabled(false);
    row->addWidget(delete_);
    row->addWidget(new QLabel("Output", this));
    preset_ = new QComboBox(this);
    preset_->setToolTip("Choose which OpenPose, JSON, scene, map, mask, hand, face, and feet files to export.");
    // The preset's name is also its key: it is stored in the settings and handed to the export as
    // text, so renaming a preset makes a stored choice fall back to the first entry.
    for (const OutputPreset& preset : output_presets()) {
        preset_->addItem(preset.name);
    }
    row->addWidget(preset_, 2);
    generate_ = make_button("Generate", "play", this);
    generate_->setToolTip("Generate the selected OpenPose files in the resolved output folder.");
    row->addWidget(generate_);
    column->addLayout(row);
    result_ = new ResultLine(this);
    column->addWidget(result_);

    // The viewer keeps its place and colour until the web view is made.
    viewer_ = new QWidget(this);
    // The style sheet below selects by this name, so the background applies to this widget and is
    // not inherited by the widgets placed in it.
    viewer_->setObjectName("OpenPoseViewer");
    viewer_->setMinimumHeight(600);
    viewer_->setAttribute(Qt::WA_StyledBackground);
    viewer_->setStyleSheet(QString("#OpenPoseViewer { background-color: %1; }").arg(BACKGROUND));
    viewer_layout_ = new QVBoxLayout(viewer_);
    viewer_layout_->setContentsMargins(0, 0, 0, 0);
    column->addWidget(viewer_, 1);
    // Has to follow the creation of viewer_layout_, save_ and generate_, all of which the fallback
    // uses.
    if (!use_web_engine_) {
        show_without_web_engine();
    }

    // Saved values first, so that filling the controls writes nothing.
    pose_name_->setText(QString::fromStdString(settings_.get_string(SECTION, "pose_name", "")));
    const int preset =
        preset_->findText(QString::fromStdString(settings_.get_string(SECTION, "output_preset", "Pose PNG only")));
    // findText gives -1 for a stored preset that is not in the list; the first entry is taken
    // then.
    preset_->setCurrentIndex(preset >= 0 ? preset : 0);

    // Each change of the text writes the settings, including the setText made by on_load_pose.
    connect(pose_name_, &QLineEdit::textChanged, this, &OpenPose3DTab::save_state);
    connect(pose_name_, &QLineEdit::textChanged, this, &OpenPose3DTab::update_save_button);
    connect(preset_, &QComboBox::currentTextChanged, this, &OpenPose3DTab::save_state);
    connect(saved_, &QComboBox::currentIndexChanged, this, &OpenPose3DTab::on_saved_pose_chosen);
    connect(save_, &QPushButton::clicked, this, &OpenPose3DTab::on_save_pose);
    connect(load_, &QPushButton::clicked, this, &OpenPose3DTab::on_load_pose);
    connect(delete_, &QPushButton::clicked, this, &OpenPose3DTab::on_delete_pose);
    connect(generate_, &QPushButton::clicked, this, &OpenPose3DTab::on_generate);

    // current_saved_pose_ gets its stored value only here. A save_state run before this line would
    // write an empty selection over the stored one, which is why the controls are filled before
    // they are connected and the refresh blocks the box's signals.
    refresh_saved_poses(QString::fromStdString(settings_.get_string(SECTION, "selected_saved_pose", "")));
    update_save_button();
}

OpenPose3DTab::~OpenPose3DTab()
{
    // Answers that arrive while the page goes find the tab closing.
    closing_ = true;
    // Deleted here and not left to the QWidget destructor, which removes children only after this
    // class's members are gone. The view's callbacks and download_target use those members.
    delete view_;
    view_ = nullptr;
}

// Called by the constructor when no engine is wanted and by create_editor_view when the library
// cannot be loaded.
void OpenPose3DTab::show_without_web_engine()
{
    // This flag keeps the state in place: showEvent makes no further attempt, update_save_button
    // leaves Save disabled whatever name is typed, and run_editor_script turns requests away.
    use_web_engine_ = false;
    fallback_ = new QLabel(QString(NO_WEB_ENGINE) +
                               "\nInstall Qt WebEngine support (the Qt 6 WebEngine package of your system) "
                               "to use the embedded 3D OpenPose viewer.",
                           viewer_);
    fallback_->setAlignment(Qt::AlignCenter);
    fallback_->setWordWrap(true);
    fallback_->setMinimumHeight(600);
    fallback_->setToolTip("The embedded OpenPose editor appears here when Qt WebEngine is available.");
    viewer_layout_->addWidget(fallback_);
    generate_->setEnabled(false);
    save_->setEnabled(false);
}

const Logger& OpenPose3DTab::log()
{
    // The host is looked up on use, because the tab may not yet sit in one when it first logs.
    // Until a host is found the empty logger is returned without being stored, so a later call
    // looks again.
    if (!logger_) {
        if (TabHost* host = tab_host(this)) {
            logger_ = host->logger().child(SECTION);
        } else {
            static const Logger NONE;
            return NONE;
        }
    }
    return *logger_;
}

// What escapes a handler called by the web engine must not unwind through
// the engine's own code: it is put on record as the window's handler does.
void OpenPose3DTab::handle_failure(const char* where)
{
    // Only valid inside a catch block, where both callers are; elsewhere current_exception gives a
    // null pointer.
    const std::exception_ptr failure = std::current_exception();
    log().error(std::string("Unexpected failure in ") + where + ": " + failure_message(failure));
    record_uncaught_failure("main thread", stack_text(failure));
}

void OpenPose3DTab::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // view_ stays set after the first show, so hiding and showing the tab again keeps the page and
    // the pose in it.
    if (use_web_engine_ && !view_) {
        create_editor_view();
    }
}

void OpenPose3DTab::create_editor_view()
{
    // The library and the web engine are loaded once per run, on the first
    // show of the tab.
    static std::string load_error;
    // A static is initialised once per process, so a failed load is not repeated. load_error is
    // static too: a second tab that finds make_view null can still log the original reason.
    static const auto make_view = reinterpret_cast<MakeEditorView>(
        platform::load_program_library(EDITOR_VIEW_LIBRARY, EDITOR_VIEW_FACTORY, load_error));
    if (!make_view) {
        log().error(std::string(NO_WEB_ENGINE) + " " + load_error);
        show_without_web_engine();
        return;
    }
    view_ = make_view(viewer_);
    view_->set_background(QColor(BACKGROUND));
    view_->setMinimumHeight(600);
    view_->setStyleSheet(QString("background-color: %1;").arg(BACKGROUND));
    view_->setToolTip("Embedded 3D OpenPose editor. Drag joints to pose the mannequin.");
    view_->download_target = [this](const QString& suggested) { return download_target(suggested); };
    viewer_layout_->addWidget(view_);
    connect(view_, &EditorView::page_loaded, this, &OpenPose3DTab::on_editor_loaded);
    connect(view_, &EditorView::page_stopped, this, [this](const QString& reason) {
        // A page that ends because the tab is closing is expected and not logged as an error.
        if (!closing_) {
            log().error("The 3D OpenPose editor page stopped (" + utf8(reason) + ").");
        }
    });
    connect(view_, &EditorView::page_message, this,
            [this](const QString& line) { log().debug("Editor page: " + utf8(line)); });
    connect(view_, &EditorView::log_line, this, [this](bool error, const QString& line) {
        if (error) {
            log().error(utf8(line));
        } else {
            log().info(utf8(line));
        }
    });
    // Comes last, when the signals are connected and the download target is set, so that neither
    // page_loaded nor an early download is missed.
    load_editor();
}

void OpenPose3DTab::load_editor()
{
    const fs::path entry = ResourceLocator().openpose_3d_entrypoint();
    std::error_code error;
    // With the error code overload, a path that cannot be examined counts as missing and throws
    // nothing. The view then stays empty in its background colour.
    if (!fs::is_regular_file(entry, error)) {
        log().info("Missing OpenPose editor asset: " + platform::display_path(entry));
        return;
    }
    view_->load_page(qt_path(entry));
}

void OpenPose3DTab::on_editor_loaded(bool ok)
{
    if (closing_) {
        return;
    }
    if (!ok) {
        log().info("The 3D OpenPose editor did not finish loading.");
        return;
    }
    // Asks the page itself which route it supports. An invalid answer converts to false and so
    // selects the posted message route.
    run_editor_script("typeof window.OpenPoseKit === 'object';", [this](const QVariant& result) {
        has_bridge_api_ = result.toBool();
        log().info(has_bridge_api_ ? "Loaded Quillmore OpenPose bridge editor."
                                   : "Loaded official 3D OpenPose editor. Use its File and Generate menus; downloads "
                                     "are routed by Quillmore.");
        // Emitted after the flag is set, so a listener may start saving or generating at once. It
        // is not emitted when loading failed or the page gave no answer.
        emit editor_inspected(has_bridge_api_);
    });
}

// ---- State and saved poses ----------------------------------------------

void OpenPose3DTab::save_state()
{
    // Only trimmed here, so the settings keep what the user typed; safe_name is applied later,
    // where a file name is needed.
    const std::string pose_name = utf8(pose_name_->text().trimmed());
    const std::string selected = utf8(current_saved_pose_);
    const std::string preset = utf8(preset_->currentText());
    settings_.edit([&](Json& data) {
        Json& section = data[SECTION];
        // A missing section starts as null, and a damaged file may hold another type there, on
        // which the key assignments below would throw. An existing object is kept, so other keys
        // such as last_output_folder survive.
        if (!section.is_object()) {
            section = Json::object();
        }
        section["pose_name"] = pose_name;
        section["selected_saved_pose"] = selected;
        section["output_preset"] = preset;
    });
    // Runs as a slot on each edit, so a failed write is logged and does not escape into Qt's event
    // handling. The edited values remain in memory.
    try {
        settings_.save();
    } catch (const std::exception& error) {
        log().error(std::string("Cannot save the settings: ") + error.what());
    }
}

void OpenPose3DTab::update_save_button()
{
    // Tests the name as on_save_pose will use it: text of which safe_name leaves nothing keeps the
    // button disabled.
    save_->setEnabled(use_web_engine_ && !openpose_3d::safe_name(utf8(pose_name_->text())).empty());
}

void OpenPose3DTab::update_pose_buttons()
{
    load_->setEnabled(!current_saved_pose_.isEmpty());
    delete_->setEnabled(!current_saved_pose_.isEmpty());
}

// Rebuilds the list from the folder and selects the wanted pose if it is there. When the folder
// cannot be listed, only the empty entry remains and the selection becomes empty.
void OpenPose3DTab::refresh_saved_poses(const QString& wanted)
{
    std::vector<std::string> names;
    try {
        names = list_saved_poses(ResourceLocator().openpose_3d_saved_poses_dir());
    } catch (const std::exception& error) {
        log().error(std::string("Could not list the saved poses: ") + error.what());
    }
    {
        // Without the blocker, clearing and refilling would call on_saved_pose_chosen for passing
        // states and write them to the settings. The inner scope ends the blocking before the
        // selection is read back.
        const QSignalBlocker quiet(saved_);
        saved_->clear();
        // The empty entry stands for no selection. As the first item added it becomes current, so
        // it stays selected when the wanted pose is not found.
        saved_->addItem("");
        for (const std::string& name : names) {
            saved_->addItem(QString::fromStdString(name));
        }
        const int index = wanted.isEmpty() ? -1 : saved_->findText(wanted);
        if (index >= 0) {
            saved_->setCurrentIndex(index);
        }
    }
    // With the signals blocked no slot has run, so the mirror and the buttons are brought up to
    // date here. Callers that want the selection stored call save_state themselves.
    current_saved_pose_ = saved_->currentText();
    update_pose_buttons();
}

void OpenPose3DTab::on_saved_pose_chosen()
{
    current_saved_pose_ = saved_->currentText();
    update_pose_buttons();
    save_state();
}

void OpenPose3DTab::on_save_pose()
{
    const std::string name = openpose_3d::safe_name(utf8(pose_name_->text()));
    if (name.empty()) {
        log().info("Enter a pose name before saving.");
        return;
    }
    // The name is fixed when the button is pressed and captured by the callbacks; typing on while
    // the page answers does not change where the pose is saved.
    const QString pose = QString::fromStdString(name);
    if (has_bridge_api_) {
        // The page turns the scene into text itself, so the answer arrives as one string whose
        // length result_text can check before it is parsed.
        run_editor_script("JSON.stringify(window.OpenPoseKit.getScene());", [this, pose](const QVariant& result) {
            const std::optional<std::string> text = result_text(result);
            if (!text) {
                emit editor_work_done();
                return;
            }
            Json scene;
            try {
                scene = parse_json_text(*text);
            } catch (const std::exception& error) {
                log().info(std::string("Could not read pose scene: ") + error.what());
                emit editor_work_done();
                return;
            }
            write_saved_pose(pose, scene);
        });
        return;
    }
    call_editor_api("GetSceneData", [this, pose](const std::optional<Json>& scene) {
        // Covers a timeout and an answer without content alike. Past this point the optional holds
        // a value and may be dereferenced.
        if (is_empty_answer(scene)) {
            log().info("The official OpenPose editor did not return scene data.");
            emit editor_work_done();
            return;
        }
        write_saved_pose(pose, *scene);
    });
}

void OpenPose3DTab::write_saved_pose(const QString& name, const Json& scene)
{
    fs::path path;
    try {
        // The qualifier is needed: inside the class the plain name finds this member function,
        // which hides the namespace function that writes the file.
        path = qmr::write_saved_pose(ResourceLocator().openpose_3d_saved_poses_dir(), utf8(name), scene);
    } catch (const std::exception& error) {
        log().error("Could not save pose " + utf8(name) + ": " + error.what());
        report_write_failure(
            "Pose not saved",
            QString("The pose %1 was not saved.\n\n%2").arg(name, QString::fromStdString(error.what())));
        emit editor_work_done();
        return;
    }
    current_saved_pose_ = name;
    refresh_saved_poses(name);
    // The refresh selected the new pose with signals blocked, so on_saved_pose_chosen did not
    // store it; this call does.
    save_state();
    log().info("Saved pose: " + platform::display_path(path));
    result_->show_file(path);
    emit editor_work_done();
}

void OpenPose3DTab::on_load_pose()
{
    if (current_saved_pose_.isEmpty()) {
        return;
    }
    const QString name = current_saved_pose_;
    Json scene;
    try {
        // Read before anything changes, so that an unreadable pose leaves the name field and the
        // editor as they were.
        scene = read_saved_pose(ResourceLocator().openpose_3d_saved_poses_dir(), utf8(name));
    } catch (const std::exception& error) {
        log().info("Could not load saved pose " + utf8(name) + ": " + error.what());
        return;
    }
    // Fires textChanged, which saves the settings and updates the Save button. The name stays
    // changed even if the page then refuses the scene.
    pose_name_->setText(name);
    if (has_bridge_api_) {
        // The page says whether it took the scene, by its answer or by
        // throwing; a refused one is not reported as loaded.
        run_editor_script(QString(LOAD_SCENE_SCRIPT).arg(js_literal(scene)), [this, name](const QVariant& result) {
            Json answer;
            try {
                answer = parse_json_text(utf8(result.toString()));
            } catch (const std::exception&) {
            }
            // Only an object whose "ok" is false counts as a refusal. An object without that key,
            // or an answer that is not JSON and so leaves a null here, is logged as loaded.
            if (answer.is_object() && answer.value("ok", true) == false) {
                log().info("Could not load saved pose " + utf8(name) + ": " +
                           literal_text(answer.value("error", Json("the editor refused it"))));
            } else {
                log().info("Loaded saved pose: " + utf8(name));
            }
            emit editor_work_done();
        });
        return;
    }
    restore_official_scene(name, scene);
}

void OpenPose3DTab::restore_official_scene(const QString& name, const Json& scene)
{
    // Counted before the call, as the yardstick for the count read back from the editor
    // afterwards.
    const int expected = scene_body_count(scene);
    log().info("Loading saved pose '" + utf8(name) + "' with " + std::to_string(expected) + " body object(s).");
    // The scene travels as text inside a one-element array: a scene {"a":1} becomes ["{\"a\":1}"],
    // so the method receives a string and not an object.
    const Json arguments = Json::array({scene.dump(-1, ' ', false, Json::error_handler_t::replace)});
    call_editor_api(
        "RestoreScene",
        [this, name, expected](const std::optional<Json>& restored) {
            log().info("RestoreScene returned " + (restored ? literal_text(*restored) : std::string("None")) +
                       " for saved pose '" + utf8(name) + "'.");
            // Sent only after RestoreScene has answered or timed out, so the two calls do not
            // overlap. The comparison of body counts, not RestoreScene's own answer, decides which
            // line is logged; no scene counts as 0.
            call_editor_api("GetSceneData", [this, name, expected](const std::optional<Json>& current) {
                const int actual = current ? scene_body_count(*current) : 0;
                if (actual == expected) {
                    log().info("Loaded saved pose '" + utf8(name) + "' into editor (" + std::to_string(actual) +
                               " body object(s)).");
                } else {
                    log().info("Loaded saved pose '" + utf8(name) + "', but editor reports " + std::to_string(actual) +
                               " body object(s); expected " + std::to_string(expected) + ".");
                }
                emit editor_work_done();
            });
        },
        arguments);
}

void OpenPose3DTab::on_delete_pose()
{
    if (current_saved_pose_.isEmpty()) {
        return;
    }
    // A copy, because the member is cleared below while the name is still needed for the last log
    // line.
    const QString name = current_saved_pose_;
    if (!ask_delete("Delete saved pose?", QString("Delete saved pose '%1'?").arg(name))) {
        return;
    }
    try {
        delete_saved_pose(ResourceLocator().openpose_3d_saved_poses_dir(), utf8(name));
    } catch (const std::exception& error) {
        log().error("Could not delete saved pose " + utf8(name) + ": " + error.what());
        return;
    }
    current_saved_pose_.clear();
    refresh_saved_poses();
    // Stores the changed selection, which the refresh did not do with its signals blocked. A
    // failed deletion returns before this and leaves the selection alone.
    save_state();
    log().info("Deleted saved pose: " + utf8(name));
}

// ---- Generation -----------------------------------------------------------

void OpenPose3DTab::on_generate()
{
    std::string base = openpose_3d::safe_name(utf8(pose_name_->text()));
    // Unlike saving, generating does not insist on a name and falls back to a default base.
    if (base.empty()) {
        base = DEFAULT_POSE_BASE;
    }
    const QString name = QString::fromStdString(base);
    if (!has_bridge_api_) {
        call_editor_api("MakeImages", [this, name](const std::optional<Json>& result) {
            write_official_images(name, result);
            emit editor_work_done();
        });
        return;
    }
    // The preset is read at the click and sent along. On the other route write_official_images
    // reads it when the answer arrives, so a change made in between counts there.
    const QString script = "JSON.stringify(window.OpenPoseKit.exportPreset(" +
                           js_literal(utf8(preset_->currentText())) + ", " + js_literal(base) + "));";
    run_editor_script(script, [this, name](const QVariant& result) {
        write_generated_files(name, result);
        emit editor_work_done();
    });
}

fs::path OpenPose3DTab::output_folder()
{
    // Resolved anew on each call, so a changed root setting takes effect with the next generation
    // or download without reopening the tab.
    const OutputFolder resolved = resolved_output_dir(settings_.get_string("settings", "comfyui_root", ""));
    if (resolved.fallback) {
        log().info(OUTPUT_FALLBACK_LINE);
    }
    return resolved.folder;
}

void OpenPose3DTab::report_write_failure(const QString& title, const QString& message)
{
    // The member may be left empty, in which case the failure appears only in the log.
    if (show_write_failure) {
        show_write_failure(title, message);
    }
}

void OpenPose3DTab::write_files(const std::function<std::vector<PlannedFile>()>& plan, const char* what)
{
    fs::path folder;
    std::vector<fs::path> written;
    try {
        // The plan runs inside the try block, so an exception while preparing the files is
        // reported just like a failed write. An empty plan ends quietly, since both callers' plans
        // have already logged the reason, and no output folder is resolved for it.
        const std::vector<PlannedFile> planned = plan();
        if (planned.empty()) {
            return;
        }
        folder = output_folder();
        written = write_planned_files(folder, planned);
    } catch (const std::exception& error) {
        // Nothing of a failed generation is kept: the user is told so here
        // and in the log, and the last output folder stays as it was.
        log().error(std::string("No OpenPose files were written: ") + error.what());
        report_write_failure(
            "OpenPose files not written",
            QString("No OpenPose files were written.\n\n%1").arg(QString::fromStdString(error.what())));
        return;
    }
    try {
        // Kept apart from the block above: the files exist by now, so a settings failure must not
        // be reported as a failed generation, and the results are still shown.
        settings_.set(SECTION, "last_output_folder", platform::utf8_of(folder));
    } catch (const std::exception& error) {
        log().error(std::string("Cannot save the settings: ") + error.what());
    }
    log().info("Generated " + std::to_string(written.size()) + " OpenPose " + what + "(s) in " +
               platform::display_path(folder));
    result_->show_outputs(folder, written);
    for (const fs::path& path : written) {
        log().info("  " + platform::utf8_of(path.filename()));
    }
}

void OpenPose3DTab::write_generated_files(const QString& name, const QVariant& result)
{
    Json parsed;
    // An answer of another type leaves parsed null, and planning goes on with that null. Text that
    // is too long or not JSON ends here with its own log line.
    if (result.typeId() == QMetaType::QString) {
        const std::optional<std::string> text = result_text(result);
        if (!text) {
            return;
        }
        try {
            parsed = parse_json_text(*text);
        } catch (const std::exception& error) {
            log().info(std::string("Could not read generated OpenPose data: ") + error.what());
            return;
        }
    }
    write_files(
        [&] {
            std::vector<PlannedFile> planned = plan_bridge_files(parsed, utf8(name));
            if (planned.empty()) {
                log().info("The OpenPose editor did not return any files for this preset.");
                // Checked for an object first, since looking up a key on another type would throw.
                // The page's own reason follows the general line when there is one.
                if (parsed.is_object() && parsed.contains("error")) {
                    log().info("The OpenPose editor reported: " + literal_text(parsed["error"]));
                }
            }
            return planned;
        },
        "file");
}

void OpenPose3DTab::write_official_images(const QString& name, const std::optional<Json>& result)
{
    // Also the path after a timeout, when call_editor_api's callback receives no value.
    if (!result || !result->is_object()) {
        log().info("The official OpenPose editor did not return generated images.");
        return;
    }
    const std::string preset = utf8(preset_->currentText());
    write_files(
        [&] {
            std::vector<PlannedFile> planned = plan_official_images(*result, utf8(name), preset);
            if (planned.empty()) {
                log().info("No image data was returned for the selected OpenPose output preset.");
            }
            return planned;
        },
        "image file");
}

// ---- Talking to the page --------------------------------------------------

std::optional<std::string> OpenPose3DTab::result_text(const QVariant& value)
{
    const QString text = value.toString();
    // Counted in UTF-16 units, before the text is copied once more.
    if (static_cast<std::size_t>(text.size()) > MAX_EDITOR_RESULT_CHARS) {
        log().error("The OpenPose editor sent " + megabytes(static_cast<std::size_t>(text.size())) +
                    ", more than the " + megabytes(MAX_EDITOR_RESULT_CHARS) + " accepted; the answer was dropped.");
        return std::nullopt;
    }
    return text.toStdString();
}

void OpenPose3DTab::run_editor_script(const QString& script, ScriptCallback callback)
{
    // On both early returns the callback is dropped without being called, so the caller's
    // follow-up, including editor_work_done, does not happen.
    if (!use_web_engine_) {
        log().info(NO_WEB_ENGINE);
        return;
    }
    if (!view_) {
        log().info("The 3D OpenPose editor is not open yet.");
        return;
    }
    // The answer may come after the tab is destroyed, when the pointer reads null. During the
    // destructor it is not yet null, and closing_ covers that span.
    QPointer<OpenPose3DTab> guard(this);
    view_->run_script(script, [guard, callback = std::move(callback)](const QVariant& result) {
        if (!guard || guard->closing_ || !callback) {
            return;
        }
        try {
            callback(result);
        } catch (...) {
            guard->handle_failure("the OpenPose editor's answer");
        }
    });
}

void OpenPose3DTab::call_editor_api(const QString& method, ApiCallback callback, const Json& arguments)
{
    // Raised for each call, so two calls made within the same microsecond still get different
    // tokens.
    ++api_call_index_;
    const QString token = call_token(api_call_index_);
    // The script only registers a listener and posts the request; the reply is kept under the
    // token until polled. An undefined payload is stored as null because JSON.stringify would drop
    // the key. All three values go into a single arg call, which replaces the markers in one pass:
    // a "%2" inside a pose's text is not taken for a marker, as it could be with chained calls.
    const QString script = QString(R"JS((() => {
  const method = %1;
  const payload = %2;
  const token = %3;
  window.__qmrResults = window.__qmrResults || {};
  const listener = (event) => {
    const data = event.data || {};
    if (data.type !== "return" || data.method !== method) return;
    window.removeEventListener("message", listener);
    window.__qmrResults[token] = { done: true, payload: data.payload === undefined ? null : data.payload };
  };
  window.addEventListener("message", listener);
  window.postMessage({ type: "call", method, payload }, "*");
  return true;
})();)JS")
                               .arg(js_literal(utf8(method)), js_literal(arguments), js_literal(utf8(token)));
    // The script's own result says nothing about the reply and is ignored. It shows that the
    // request was posted, so polling starts now with attempt 0.
    run_editor_script(script, [this, token, callback = std::move(callback)](const QVariant&) {
        poll_editor_api_result(token, callback, 0);
    });
}

void OpenPose3DTab::poll_editor_api_result(const QString& token, ApiCallback callback, int attempt)
{
    // Attempts count from 0. With a limit of 3 the page would be asked at 0, 1 and 2, and attempt
    // 3 would give up. The callback still runs, without a value, so the caller can finish its
    // work.
    if (attempt >= EDITOR_POLL_ATTEMPTS) {
        log().info("Timed out waiting for the official OpenPose editor API.");
        callback(std::nullopt);
        return;
    }
    // The entry is removed as it is read, so each reply is delivered once and does not pile up in
    // the page. Both markers carry the same number and are filled by one arg call.
    const QString script = QString(R"JS((() => {
  const results = window.__qmrResults;
  const entry = results ? results[%1] : undefined;
  if (!entry) return null;
  delete results[%1];
  return JSON.stringify(entry);
})();)JS")
                               .arg(js_literal(utf8(token)));
    run_editor_script(script, [this, token, callback, attempt](const QVariant& result) {
        // No reply yet: the script returned null, which is accepted here as an invalid, null or
        // empty value.
        if (!result.isValid() || result.isNull() || result.toString().isEmpty()) {
            // With the tab as context, the timer does not fire once the tab is destroyed. The
            // lambda runs from the event loop, outside the catch in run_editor_script, and so
            // needs its own.
            QTimer::singleShot(poll_interval_ms_, this, [this, token, callback, attempt] {
                try {
                    poll_editor_api_result(token, callback, attempt + 1);
                } catch (...) {
                    handle_failure("polling the OpenPose editor");
                }
            });
            return;
        }
        const std::optional<std::string> text = result_text(result);
        if (!text) {
            callback(std::nullopt);
            return;
        }
        Json parsed;
        try {
            parsed = parse_json_text(*text);
        } catch (const std::exception&) {
            log().info("Could not decode the official OpenPose editor API result.");
            callback(std::nullopt);
            return;
        }
        if (!parsed.is_object()) {
            callback(std::nullopt);
            return;
        }
        // A null payload and a missing one stay distinct: {"done":true,"payload":null} gives an
        // optional holding null, while an object without the key gives no value.
        callback(parsed.contains("payload") ? std::optional<Json>(parsed["payload"]) : std::nullopt);
    });
}

// ---- Downloads ------------------------------------------------------------

std::optional<fs::path> OpenPose3DTab::download_target(const QString& suggested_name)
{
    // The view requires that this does not throw, so failures of the folder or the name end here
    // as a refused download.
    try {
        const fs::path folder = output_folder();
        // A download may be the first file to go there; an existing folder is not an error.
        fs::create_directories(folder);
        const std::string name = download_name(utf8(suggested_name), utf8(pose_name_->text()), std::time(nullptr));
        // Downloads share the folder with generated files, so the path goes through next_available
        // before it is handed to the view.
        return openpose_3d::next_available(folder / platform::path_of_utf8(name));
    } catch (const std::exception& error) {
        log().error(std::string("The editor download was not saved: ") + error.what());
        report_write_failure(
            "Download not saved",
            QString("The editor download was not saved.\n\n%1").arg(QString::fromStdString(error.what())));
        return std::nullopt;
    }
}

}  // namespace qmr
