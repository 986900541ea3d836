// The 3D OpenPose Kit tab on the tab test host, with Qt WebEngine on the
// offscreen platform: the real editor page (bridge) and small local pages
// that only answer window messages, or never answer at all.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>

#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "core/config/paths.h"
#include "core/config/resources.h"
#include "core/config/settings.h"
#include "engines/openpose_3d/openpose_files.h"
#include "tab_test_host.h"
#include "temp_root.h"
#include "ui/shell/application.h"
#include "ui/tabs/openpose_3d/editor_view.h"
#include "ui/tabs/openpose_3d/openpose_3d_tab.h"
#include "ui/widgets/result_line.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

// Upper limit for each wait on a page: loading it, an answer to a script, editor work or a
// download. The waits end as soon as the result is there.
constexpr int PAGE_TIMEOUT_MS = 30000;

// A page with only the window-message interface. MAX_BODIES caps what
// RestoreScene keeps; CANNY is what MakeImages gives for the edge image.
constexpr const char* MESSAGE_PAGE = R"HTML(<!DOCTYPE html>
<html><body style="background:#03050a"><script>
const MAX_BODIES = @MAX_BODIES@;
let scene = { format: "test", object: { bodies: [{ name: "Body 1" }] } };
function png(width, height, colour) {
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const g = canvas.getContext("2d");
  g.fillStyle = colour;
  g.fillRect(0, 0, width, height);
  return canvas.toDataURL("image/png");
}
const methods = {
  GetSceneData: () => scene,
  RestoreScene: (args) => {
    const next = JSON.parse(args[0]);
    next.object.bodies = next.object.bodies.slice(0, MAX_BODIES);
    scene = next;
    return { ok: true, bodies: scene.object.bodies.length };
  },
  MakeImages: () => ({ pose: png(8, 6, "#ff0000"), depth: png(8, 6, "#808080"), normal: png(8, 6, "#8080ff"),
                       canny: @CANNY@, width: 8, height: 6 }),
};
window.addEventListener("message", (event) => {
  const data = event.data;
  if (!data || data.type !== "call" || !methods[data.method]) return;
  window.postMessage({ type: "return", method: data.method, payload: methods[data.method](data.payload || []) }, "*");
});
window.startDownload = (name, text) => {
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob([text]));
  link.download = name;
  document.body.appendChild(link);
  link.click();
};
</script></body></html>
)HTML";

// A page that never answers; it counts how often the tab looks for an answer.
constexpr const char* SILENT_PAGE = R"HTML(<!DOCTYPE html>
<html><body><script>
window.__polls = 0;
window.__qmrResults = new Proxy({}, {
  get(target, key) {
    if (typeof key === "string" && key.startsWith("qmr_")) window.__polls += 1;
    return target[key];
  },
});
</script></body></html>
)HTML";

// A bridge page whose loadScene refuses a scene by throwing, as pages built
// on other editors do; an accepted scene gives no answer at all.
constexpr const char* THROWING_BRIDGE_PAGE = R"HTML(<!DOCTYPE html>
<html><body><script>
let scene = { format: "test", object: { bodies: [{ name: "Body 1" }] } };
window.OpenPoseKit = {
  loadScene(next) {
    if (!next.object || !Array.isArray(next.object.bodies)) throw new Error("The scene has no bodies.");
    if (next.object.bodies.length > 2) throw "At most 2 bodies fit.";
    if (next.object.bodies.length === 0) throw new Error("");
    scene = next;
  },
  getScene: () => scene,
  exportPreset: () => ({ files: [] }),
};
</script></body></html>
)HTML";

// Both values are pasted in as JavaScript source. An image for the edge map must therefore bring
// its own quotes, while the default is the bare word undefined, which means the page gives no such
// image.
QString message_page(const QString& max_bodies = "8", const QString& canny = "undefined")
{
    return QString(MESSAGE_PAGE).replace("@MAX_BODIES@", max_bodies).replace("@CANNY@", canny);
}

// Asks a new locator at each call, as the next two do, so no path from an earlier test is kept.
fs::path page_folder() { return ResourceLocator().openpose_3d_dir(); }

fs::path output_folder() { return ResourceLocator().openpose_3d_output_dir(); }

fs::path poses_folder() { return ResourceLocator().openpose_3d_saved_poses_dir(); }

// Gives the plain names in sorted order, so a test can compare them with a fixed list. A missing
// folder gives the same empty list as an empty one.
std::vector<std::string> files_in(const fs::path& folder)
{
    std::vector<std::string> names;
    if (fs::is_directory(folder)) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
    }
    // The order in which a directory is listed is not defined.
    std::sort(names.begin(), names.end());
    return names;
}

// Whether a library of that name is mapped into this process.
bool mapped(const char* library) { return test::read_text("/proc/self/maps").find(library) != std::string::npos; }

}  // namespace

// Each test puts a tab into a fresh host and works it through its buttons or handlers, then checks
// the files written, the saved settings and the lines in the run log. open_page() writes a small
// test page and open_real_page() links the built editor; both go through open_tab(), which waits
// for the tab to inspect its page and tell which of the two interfaces it has. Editor work ends
// with a signal, so wait_done() wraps each action that reaches a page. Tests that need no page
// build the tab without the web engine.
class OpenPose3DTabTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<test::TabTestHost> host_;
    // Collects "title | text" for each write failure the tab reports, in place of a message box.
    QStringList failures_;
    // Collects the delete questions in the same form, so a test can check their wording and
    // number.
    QStringList questions_;
    // What the replaced delete question returns; false stands for a user who declines.
    bool answer_ = false;

    // The tab inside the host, its page loaded and inspected.
    OpenPose3DTab* open_tab(bool expect_bridge)
    {
        // Gives null when the page is not inspected in time or has the other interface, so callers
        // verify the pointer before using it.
        auto* tab = new OpenPose3DTab(host_->settings());
        // Both handlers are replaced before the tab is shown, since a real dialog would wait for a
        // user who is not there.
        tab->ask_delete = [this](const QString& title, const QString& text) {
            questions_ << title + " | " + text;
            return answer_;
        };
        tab->show_write_failure = [this](const QString& title, const QString& text) {
            failures_ << title + " | " + text;
        };
        // Connected before the tab is adopted: adopting shows the tab and starts the page, and a
        // spy made later could miss the signal.
        QSignalSpy inspected(tab, &OpenPose3DTab::editor_inspected);
        host_->adopt(tab);
        if (!inspected.wait(PAGE_TIMEOUT_MS)) {
            qWarning("the editor page was not inspected in time");
            return nullptr;
        }
        // The signal's first argument tells whether the page offers the bridge interface. A page
        // of the wrong kind would send the test down the other code path.
        if (inspected.first().first().toBool() != expect_bridge) {
            qWarning("the editor page is of the other kind");
            return nullptr;
        }
        return tab;
    }
    OpenPose3DTab* open_page(const QString& html)
    {
        // The page must be in place before the tab is shown, because that is when it gets loaded.
        test::write_text(page_folder() / "index.html", html.toStdString());
        return open_tab(false);
    }
    // Expects a bridge page. The link is made at the very path of the editor folder, so that path
    // must be free first; fs::remove() deletes an empty folder but throws on one with files in it.
    OpenPose3DTab* open_real_page()
    {
        // The folder layout has an empty editor folder: the built page takes its place.
        fs::remove(page_folder());
        fs::create_directories(page_folder().parent_path());
        // A link instead of a copy, so the test runs on the page exactly as it was built.
        fs::create_directory_symlink(QMR_BUILT_PAGE_DIR, page_folder());
        return open_tab(true);
    }

    // Reads the whole log again at each call, so it includes lines written a moment ago.
    QString run_log() const { return QString::fromStdString(test::read_text(host_->logging().run_log_path)); }
    // Matches from the level tag to the line end, so a longer line that merely begins with the
    // same words does not count. Lines of another level, such as errors, are not found either.
    bool logged(const QString& line) const { return run_log().contains("[INFO] " + line + "\n"); }

    // Runs a script in the tab's page and waits for its result.
    QVariant evaluate(OpenPose3DTab* tab, const QString& script)
    {
        // Shared with the callback, because the page may still answer after the wait below has
        // given up and this function has returned. The optional keeps "no answer yet" apart from
        // an answer that is itself empty.
        auto answer = std::make_shared<std::optional<QVariant>>();
        tab->editor_view()->run_script(script, [answer](const QVariant& value) { *answer = value; });
        if (!QTest::qWaitFor([&] { return answer->has_value(); }, PAGE_TIMEOUT_MS)) {
            qWarning("no answer from the page");
            return {};
        }
        // The first star reaches through the shared pointer, the second takes the value out of the
        // optional.
        return **answer;
    }

    // Runs the action and tells whether the tab reported the end of its editor work in time. A
    // refused or failed action counts as done as well, so callers still check the outcome.
    bool wait_done(OpenPose3DTab* tab, const std::function<void()>& action)
    {
        QSignalSpy done(tab, &OpenPose3DTab::editor_work_done);
        action();
        // The work may end inside the action itself. wait() only sees signals that come after it
        // is called, so the count is looked at first.
        return done.count() > 0 || done.wait(PAGE_TIMEOUT_MS);
    }

    // Parsed from disk at each call, so the checks cover what was saved.
    Json saved_settings() const { return parse_json_text(test::read_text(layout().SETTINGS_PATH)); }

private slots:
    void init()
    {
        host_ = std::make_unique<test::TabTestHost>();
        ensure_resource_dirs();
        // One test object serves all tests and rows, so records and the answer of the test before
        // must be cleared.
        failures_.clear();
        questions_.clear();
        answer_ = false;
    }
    void cleanup() { host_.reset(); }

    // ---- Without a page ------------------------------------------------

    void controls_start_from_the_saved_settings_data()
    {
        QTest::addColumn<QString>("stored_preset");
        QTest::addColumn<QString>("shown_preset");
        // The second row stores a name that is no preset, to show which one the list falls back
        // to.
        QTest::newRow("a preset") << "All maps"
                                  << "All maps";
        QTest::newRow("no preset") << "Everything"
                                   << "Pose PNG only";
    }
    void controls_start_from_the_saved_settings()
    {
        QFETCH(QString, stored_preset);
        QFETCH(QString, shown_preset);
        // Written in reverse order and without a preset selection of their own; the stored
        // settings pick "b".
        test::write_text(poses_folder() / "b.json", "{}");
        test::write_text(poses_folder() / "a.json", "{}");
        const Json stored = {
            {"openpose_3d",
             {{"pose_name", "Hero"}, {"selected_saved_pose", "b"}, {"output_preset", stored_preset.toStdString()}}}};
        test::write_text(layout().SETTINGS_PATH, stored.dump());
        // The last argument turns the web engine off, so the controls can be checked without
        // loading a page.
        auto* tab = new OpenPose3DTab(host_->settings(), nullptr, false);
        host_->adopt(tab);
        QCOMPARE(tab->pose_name_field()->text(), QString("Hero"));
        QCOMPARE(tab->preset_list()->currentText(), shown_preset);
        QCOMPARE(tab->preset_list()->count(), 7);
        // The two pose files and an empty entry at the top, which means no pose is selected.
        QCOMPARE(tab->saved_pose_list()->count(), 3);
        QCOMPARE(tab->saved_pose_list()->itemText(0), QString());
        QCOMPARE(tab->current_saved_pose(), QString("b"));
        QVERIFY(tab->load_button()->isEnabled());
        QVERIFY(tab->delete_button()->isEnabled());
        // Filling the controls wrote nothing.
        QCOMPARE(saved_settings()["openpose_3d"]["output_preset"].get<std::string>(), stored_preset.toStdString());
        // The field keeps the spaces while the setting is saved without them.
        tab->pose_name_field()->setText("  Hero B  ");
        QCOMPARE(saved_settings()["openpose_3d"]["pose_name"].get<std::string>(), std::string("Hero B"));
        // Choosing the empty entry also clears the stored selection, so the next start does not
        // bring the old pose back.
        tab->saved_pose_list()->setCurrentIndex(0);
        QCOMPARE(tab->current_saved_pose(), QString());
        QVERIFY(!tab->load_button()->isEnabled());
        QCOMPARE(saved_settings()["openpose_3d"]["selected_saved_pose"].get<std::string>(), std::string());
    }

    void without_the_web_engine_the_viewer_is_a_note()
    {
        // The bodies can be empty objects, as only their number is used for the log line.
        test::write_text(poses_folder() / "pose.json", R"({"object":{"bodies":[{},{}]}})");
        auto* tab = new OpenPose3DTab(host_->settings(), nullptr, false);
        // Set here because this test builds its tab directly and not through open_tab().
        tab->ask_delete = [this](const QString&, const QString&) { return answer_; };
        host_->adopt(tab);
        QVERIFY(tab->editor_view() == nullptr);
        QVERIFY(tab->fallback_label()->text().startsWith("Qt WebEngine is not available."));
        QCOMPARE(tab->fallback_label()->minimumHeight(), 600);
        tab->pose_name_field()->setText("Hero");
        // Even with a valid name, saving and generating need a scene or images from the page, so
        // both stay off.
        QVERIFY(!tab->save_button()->isEnabled());
        QVERIFY(!tab->generate_button()->isEnabled());
        // Load and Delete still work on the files.
        tab->saved_pose_list()->setCurrentText("pose");
        tab->on_load_pose();
        // Loading takes the name over from the pose, replacing the "Hero" typed above.
        QCOMPARE(tab->pose_name_field()->text(), QString("pose"));
        QVERIFY(logged("Loading saved pose 'pose' with 2 body object(s)."));
        // The load ends with this note in place of a report that the pose reached an editor.
        QVERIFY(logged("Qt WebEngine is not available."));
        answer_ = true;
        tab->on_delete_pose();
        QVERIFY(!fs::exists(poses_folder() / "pose.json"));
        QVERIFY(logged("Deleted saved pose: pose"));
    }

    void the_web_view_is_made_when_the_tab_is_first_shown()
    {
        test::write_text(page_folder() / "index.html", message_page().toStdString());
        auto* tab = new OpenPose3DTab(host_->settings());
        // Building the tab alone must not make the view, so starting the program does not pay for
        // the web engine.
        QVERIFY(tab->editor_view() == nullptr);
        // The tests before this one never show a web view: nothing of the
        // web engine is loaded until now.
        QVERIFY(!mapped("libQt6WebEngineCore.so"));
        QSignalSpy inspected(tab, &OpenPose3DTab::editor_inspected);
        // Adopting shows the tab, and the view is there as soon as the call returns; only the page
        // takes longer.
        host_->adopt(tab);
        QVERIFY(tab->editor_view() != nullptr);
        // The view comes from a library loaded on demand, and that library brings in the web
        // engine. Linking the engine directly would make the earlier check fail.
        QVERIFY(mapped("libquillmore_webview.so"));
        QVERIFY(mapped("libQt6WebEngineCore.so"));
        QCOMPARE(tab->editor_view()->minimumHeight(), 600);
        QCOMPARE(tab->editor_view()->toolTip(),
                 QString("Embedded 3D OpenPose editor. Drag joints to pose the mannequin."));
        QVERIFY(inspected.wait(PAGE_TIMEOUT_MS));
        QVERIFY(
            logged("Loaded official 3D OpenPose editor. Use its File and Generate menus; downloads are routed by "
                   "Quillmore."));
        // The page answers window messages but has no OpenPoseKit object, so it counts as the
        // official editor.
        QVERIFY(!tab->has_bridge_api());
        // Showing it again makes no second view.
        EditorView* view = tab->editor_view();
        // Hiding and showing must keep the same view, or the pose being edited would be lost with
        // the old page.
        host_->hide_tab();
        host_->show_tab();
        QCOMPARE(tab->editor_view(), view);
    }

    void a_missing_page_is_logged()
    {
        // The editor folder exists but has no index.html in this test.
        auto* tab = new OpenPose3DTab(host_->settings());
        host_->adopt(tab);
        QVERIFY(tab->editor_view() != nullptr);
        // No wait is needed, as the missing file is noticed while the tab is being shown.
        QVERIFY(logged("Missing OpenPose editor asset: " +
                       QString::fromStdString((page_folder() / "index.html").string())));
    }

    // ---- The real editor page (bridge) ---------------------------------

    void bridge_saves_loads_and_generates()
    {
        // One long walk through saving, loading and generating on a single page, so each part
        // starts with the scene the part before left behind.
        OpenPose3DTab* tab = open_real_page();
        QVERIFY(tab);
        QVERIFY(tab->has_bridge_api());
        QVERIFY(logged("Loaded Quillmore OpenPose bridge editor."));

        // Save: a name made only of symbols keeps the button off.
        tab->pose_name_field()->setText("***");
        QVERIFY(!tab->save_button()->isEnabled());
        // The name becomes the file name "My_Pose_1": the outer spaces go, and the space and "#"
        // together turn into one underscore.
        tab->pose_name_field()->setText(" My Pose #1 ");
        QVERIFY(tab->save_button()->isEnabled());
        QVERIFY(wait_done(tab, [&] { QTest::mouseClick(tab->save_button(), Qt::LeftButton); }));
        const fs::path saved = poses_folder() / "My_Pose_1.json";
        QVERIFY(fs::exists(saved));
        const Json scene = parse_json_text(test::read_text(saved));
        // The page starts with one body, and that is what gets saved.
        QCOMPARE(scene_body_count(scene), 1);
        // A saved pose is added to the list and selected at once.
        QCOMPARE(tab->current_saved_pose(), QString("My_Pose_1"));
        QCOMPARE(tab->saved_pose_list()->currentText(), QString("My_Pose_1"));
        QVERIFY(logged("Saved pose: " + QString::fromStdString(saved.string())));

        // Load: a saved scene with two bodies reaches the page.
        const QString two = evaluate(tab, R"JS((() => {
            const scene = window.OpenPoseKit.getScene();
            const body = JSON.parse(JSON.stringify(scene.object.bodies[0]));
            body.name = "Body 2";
            body.keypoints = body.keypoints.map(([x, y, z]) => [x + 0.6, y, z]);
            scene.object.bodies.push(body);
            return JSON.stringify(scene);
        })();)JS")
                                .toString();
        // Made from the page's own scene with a copy of its body moved aside by 0.6, so the page
        // accepts it as valid.
        test::write_text(poses_folder() / "two.json", two.toStdString());
        // The file was written behind the tab's back, so the list has to be read again before the
        // pose can be selected.
        tab->refresh_saved_poses("two");
        QVERIFY(wait_done(tab, [&] { QTest::mouseClick(tab->load_button(), Qt::LeftButton); }));
        QVERIFY(logged("Loaded saved pose: two"));
        QCOMPARE(tab->pose_name_field()->text(), QString("two"));
        // Asks the page itself, since the log line alone would not prove that the scene arrived.
        QCOMPARE(evaluate(tab, "window.OpenPoseKit.getScene().object.bodies.length;").toInt(), 2);

        // A scene the page refuses is not reported as loaded.
        test::write_text(poses_folder() / "bad.json", R"({"format":"other"})");
        tab->refresh_saved_poses("bad");
        QVERIFY(wait_done(tab, [&] { tab->on_load_pose(); }));
        // Only the start is compared, because the reason in quotes is the page's own wording.
        QVERIFY(run_log().contains("[INFO] Could not load saved pose bad: '"));
        QVERIFY(!logged("Loaded saved pose: bad"));
        // Still the two bodies from the load before: a refused scene must leave the current one
        // untouched.
        QCOMPARE(evaluate(tab, "window.OpenPoseKit.getScene().object.bodies.length;").toInt(), 2);

        // Generate: the preset's files in the app's output folder, then numbered.
        tab->pose_name_field()->setText("hero");
        tab->preset_list()->setCurrentText("Pose PNG + JSON + scene");
        QVERIFY(wait_done(tab, [&] { QTest::mouseClick(tab->generate_button(), Qt::LeftButton); }));
        // One file for each part of the preset, named after the pose with the kind added.
        QCOMPARE(files_in(output_folder()),
                 (std::vector<std::string>{"hero_keypoints.json", "hero_pose.png", "hero_scene.json"}));
        const QImage pose(QString::fromStdString((output_folder() / "hero_pose.png").string()));
        const Json written_scene = parse_json_text(test::read_text(output_folder() / "hero_scene.json"));
        // The image must have the size that the scene written next to it states.
        QCOMPARE(pose.width(), written_scene["output"]["width"].get<int>());
        QCOMPARE(pose.height(), written_scene["output"]["height"].get<int>());
        QCOMPARE(scene_body_count(written_scene), 2);
        const Json keypoints = parse_json_text(test::read_text(output_folder() / "hero_keypoints.json"));
        // One entry for each body, so both bodies of the loaded scene made it into the keypoints.
        QCOMPARE(keypoints["people"].size(), std::size_t(2));
        QVERIFY(logged("Generated 3 OpenPose file(s) in " + QString::fromStdString(output_folder().string())));
        QVERIFY(logged("  hero_pose.png"));
        // The folder is remembered once the files are written; a failed write must leave it alone,
        // which a later test checks.
        QCOMPARE(saved_settings()["openpose_3d"]["last_output_folder"].get<std::string>(), output_folder().string());
        // The same name again must not overwrite anything: the number goes after the kind, as in
        // "hero_pose_001.png".
        QVERIFY(wait_done(tab, [&] { tab->on_generate(); }));
        QVERIFY(fs::exists(output_folder() / "hero_pose_001.png"));
        QVERIFY(fs::exists(output_folder() / "hero_scene_001.json"));
        QVERIFY(failures_.isEmpty());
    }

    void bridge_generation_goes_to_comfyui_output_when_it_qualifies_data()
    {
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<bool>("comfy");
        // An output folder alone is not enough. Only together with a models folder is the place
        // taken for a ComfyUI installation.
        QTest::newRow("output and models") << QStringList{"output", "models"} << true;
        QTest::newRow("output only") << QStringList{"output"} << false;
    }
    void bridge_generation_goes_to_comfyui_output_when_it_qualifies()
    {
        QFETCH(QStringList, folders);
        QFETCH(bool, comfy);
        const fs::path root = fs::path(host_->root().toStdString()) / "ComfyUI";
        for (const QString& folder : folders) {
            fs::create_directories(root / folder.toStdString());
        }
        // Set before the tab is opened, so the folder choice is in place for the whole test.
        host_->settings().set("settings", "comfyui_root", root.string());
        OpenPose3DTab* tab = open_real_page();
        QVERIFY(tab);
        // An empty name is allowed for generating; the files are then called "openpose".
        tab->pose_name_field()->clear();
        QVERIFY(wait_done(tab, [&] { tab->on_generate(); }));
        const fs::path folder = comfy ? root / "output" : output_folder();
        QCOMPARE(files_in(folder), std::vector<std::string>{"openpose_pose.png"});
        // The fallback is reported only when it is used, so the line must be absent in the row
        // that qualifies.
        QCOMPARE(logged(OUTPUT_FALLBACK_LINE), !comfy);
    }

    void a_scene_the_bridge_refuses_by_throwing_is_not_loaded_data()
    {
        QTest::addColumn<QString>("scene");
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("bodies");
        // The page returns nothing from loadScene(), and that silence must count as success.
        QTest::newRow("accepted, no answer") << R"({"object":{"bodies":[{},{}]}})"
                                             << "Loaded saved pose: pose" << 2;
        // The scene has no "object" at all, so the page throws before it looks at any bodies.
        QTest::newRow("an error thrown") << R"({"format":"other"})"
                                         << "Could not load saved pose pose: 'The scene has no bodies.'" << 1;
        // JavaScript can throw a plain text as well as an Error; three bodies are over the page's
        // limit of two.
        QTest::newRow("a text thrown") << R"({"object":{"bodies":[{},{},{}]}})"
                                       << "Could not load saved pose pose: 'At most 2 bodies fit.'" << 1;
        // An Error with an empty message would leave the log without a reason, so the tab puts in
        // its own words.
        QTest::newRow("an error without a message") << R"({"object":{"bodies":[]}})"
                                                    << "Could not load saved pose pose: 'the editor refused it'" << 1;
    }
    void a_scene_the_bridge_refuses_by_throwing_is_not_loaded()
    {
        QFETCH(QString, scene);
        QFETCH(QString, line);
        QFETCH(int, bodies);
        test::write_text(page_folder() / "index.html", THROWING_BRIDGE_PAGE);
        // The page defines OpenPoseKit, so it has to be recognised as a bridge although it is not
        // the real editor.
        OpenPose3DTab* tab = open_tab(true);
        QVERIFY(tab);
        test::write_text(poses_folder() / "pose.json", scene.toStdString());
        tab->refresh_saved_poses("pose");
        QVERIFY(wait_done(tab, [&] { tab->on_load_pose(); }));
        QVERIFY2(logged(line), qPrintable(run_log()));
        // Only the accepted row may log success, so a refusal cannot be reported both ways.
        QCOMPARE(logged("Loaded saved pose: pose"), line.startsWith("Loaded"));
        // A refused scene leaves the one body the page began with, an accepted one gives two.
        QCOMPARE(evaluate(tab, "window.OpenPoseKit.getScene().object.bodies.length;").toInt(), bodies);
    }

    // ---- Pages that answer window messages -------------------------------

    void official_editor_writes_the_images_of_the_preset()
    {
        OpenPose3DTab* tab = open_page(message_page());
        QVERIFY(tab);
        // The pose name is the start of each file name below.
        tab->pose_name_field()->setText("hero");
        tab->preset_list()->setCurrentText("All maps");
        QVERIFY(wait_done(tab, [&] { tab->on_generate(); }));
        // The page gave no edge image: it is skipped.
        QCOMPARE(files_in(output_folder()),
                 (std::vector<std::string>{"hero_depth.png", "hero_normal.png", "hero_pose.png"}));
        // 8 by 6 is the size the page draws, so the image arrived whole and was not scaled.
        QCOMPARE(QImage(QString::fromStdString((output_folder() / "hero_pose.png").string())).size(), QSize(8, 6));
        QVERIFY(logged("Generated 3 OpenPose image file(s) in " + QString::fromStdString(output_folder().string())));
        // Said on screen too: the folder and how many, to open from here.
        QCOMPARE(tab->result_line()->text_label()->text(),
                 "Saved 3 files in " + QString::fromStdString(output_folder().string()));
        QCOMPARE(tab->result_line()->open_url(), QUrl::fromLocalFile(QString::fromStdString(output_folder().string())));
        // A second run numbers its files and keeps those of the first.
        QVERIFY(wait_done(tab, [&] { tab->on_generate(); }));
        QVERIFY(fs::exists(output_folder() / "hero_pose_001.png"));
        QVERIFY(fs::exists(output_folder() / "hero_depth_001.png"));
        // Presets that mention JSON or a scene still give the pose image alone.
        tab->preset_list()->setCurrentText("Pose PNG + JSON + scene");
        QVERIFY(wait_done(tab, [&] { tab->on_generate(); }));
        // Three files from each of the first two runs and a single pose image from this one make
        // seven.
        QCOMPARE(files_in(output_folder()).size(), std::size_t(7));
        QVERIFY(fs::exists(output_folder() / "hero_pose_002.png"));
    }

    void official_editor_saves_and_restores_poses_data()
    {
        QTest::addColumn<QString>("max_bodies");
        QTest::addColumn<QString>("kept");
        QTest::addColumn<QString>("last_line");
        // The limit of 8 leaves the pair of bodies whole, while the limit of 1 in the next row
        // makes the page keep only the first and answer with that count.
        QTest::newRow("all bodies kept") << "8"
                                         << "2"
                                         << "Loaded saved pose 'pair' into editor (2 body object(s)).";
        QTest::newRow("the editor drops one")
            << "1"
            << "1"
            << "Loaded saved pose 'pair', but editor reports 1 body object(s); expected 2.";
    }
    void official_editor_saves_and_restores_poses()
    {
        QFETCH(QString, max_bodies);
        QFETCH(QString, kept);
        QFETCH(QString, last_line);
        OpenPose3DTab* tab = open_page(message_page(max_bodies));
        QVERIFY(tab);
        tab->pose_name_field()->setText("single");
        // The result line stays hidden until there is something to open.
        QVERIFY(!tab->result_line()->isVisibleTo(tab));
        QVERIFY(wait_done(tab, [&] { tab->on_save_pose(); }));
        QVERIFY(tab->result_line()->isVisibleTo(tab));
        QCOMPARE(tab->result_line()->open_url(),
                 QUrl::fromLocalFile(QString::fromStdString((poses_folder() / "single.json").string())));
        // Fixes the exact layout of a saved pose: two spaces for each level, keys in the page's
        // order and no line end after the last brace.
        QCOMPARE(
            test::read_text(poses_folder() / "single.json"),
            std::string("{\n  \"format\": \"test\",\n  \"object\": {\n    \"bodies\": [\n      {\n        \"name\": "
                        "\"Body 1\"\n      }\n    ]\n  }\n}"));
        test::write_text(poses_folder() / "pair.json",
                         R"({"format":"test","object":{"bodies":[{"name":"A"},{"name":"B"}]}})");
        tab->refresh_saved_poses("pair");
        QVERIFY(wait_done(tab, [&] { tab->on_load_pose(); }));
        QVERIFY(logged("Loading saved pose 'pair' with 2 body object(s)."));
        // The page's answer is logged in Python notation, with single quotes and a capital True.
        QVERIFY(logged("RestoreScene returned {'ok': True, 'bodies': " + kept + "} for saved pose 'pair'."));
        // The tab compares the count the page reports with the count in the file, so a dropped
        // body is noted and not passed over.
        QVERIFY(logged(last_line));
    }

    void a_page_that_never_answers_times_out_after_150_polls()
    {
        OpenPose3DTab* tab = open_page(SILENT_PAGE);
        QVERIFY(tab);
        // Shortens the pause between polls so the test is quick; the number of polls before giving
        // up stays the same.
        tab->set_poll_interval(2);
        tab->pose_name_field()->setText("hero");
        QVERIFY(wait_done(tab, [&] { tab->on_generate(); }));
        QVERIFY(logged("Timed out waiting for the official OpenPose editor API."));
        QVERIFY(logged("The official OpenPose editor did not return generated images."));
        // The page counts each read of a result key, and one attempt makes one read. Asking for
        // the counter does not touch the results object, so it adds nothing.
        QCOMPARE(evaluate(tab, "window.__polls;").toInt(), EDITOR_POLL_ATTEMPTS);
        QVERIFY(files_in(output_folder()).empty());
        // Save Pose gives up the same way and says so.
        QVERIFY(wait_done(tab, [&] { tab->on_save_pose(); }));
        QVERIFY(logged("The official OpenPose editor did not return scene data."));
        // The counter runs on in the page, so after the second timeout it stands at twice the
        // limit.
        QCOMPARE(evaluate(tab, "window.__polls;").toInt(), 2 * EDITOR_POLL_ATTEMPTS);
        QVERIFY(files_in(poses_folder()).empty());
    }

    void a_failed_write_keeps_nothing_and_says_so()
    {
        // The edge image is marked as base64, but "@" is not a base64 character, so it cannot be
        // decoded. The quotes are part of the value because it is pasted in as source.
        OpenPose3DTab* tab = open_page(message_page("8", "\"data:image/png;base64,@@@@\""));
        QVERIFY(tab);
        // A value from before, to show that a failed write does not replace it.
        host_->settings().set("openpose_3d", "last_output_folder", "/earlier");
        tab->pose_name_field()->setText("hero");
        tab->preset_list()->setCurrentText("All maps");
        QVERIFY(wait_done(tab, [&] { tab->on_generate(); }));
        // The other three images were fine but are not kept either: a set is written whole or not
        // at all.
        QVERIFY(files_in(output_folder()).empty());
        QCOMPARE(failures_,
                 QStringList{"OpenPose files not written | No OpenPose files were written.\n\nUnsupported data URL "
                             "for hero_canny.png"});
        QVERIFY(
            run_log().contains("[ERROR] No OpenPose files were written: Unsupported data URL for hero_canny.png\n"));
        // The failure must not be followed by a line that claims success.
        QVERIFY(!run_log().contains("Generated"));
        QCOMPARE(saved_settings()["openpose_3d"]["last_output_folder"].get<std::string>(), std::string("/earlier"));
    }

    void page_downloads_are_saved_in_the_output_folder_data()
    {
        QTest::addColumn<QString>("suggested");
        QTest::addColumn<QString>("pose");
        QTest::addColumn<QStringList>("saved");
        // A generic download name is replaced by the pose name, with the extension in lower case.
        QTest::newRow("renamed after the pose") << "download.PNG"
                                                << "Hero A" << QStringList{"Hero_A.png", "Hero_A_001.png"};
        // A name that says something is kept, even though a pose name is set.
        QTest::newRow("own name kept") << "scene.json"
                                       << "Hero A" << QStringList{"scene.json", "scene_001.json"};
    }
    void page_downloads_are_saved_in_the_output_folder()
    {
        QFETCH(QString, suggested);
        QFETCH(QString, pose);
        QFETCH(QStringList, saved);
        OpenPose3DTab* tab = open_page(message_page());
        QVERIFY(tab);
        tab->pose_name_field()->setText(pose);
        // Offers the same name twice with different contents, so the second download must get a
        // number and leave the first file as it is.
        for (int i = 0; i < saved.size(); ++i) {
            // The script ends in "true" so that it has a plain value to return. That value says
            // the download was started, not that it is finished.
            evaluate(tab, QString("window.startDownload(%1, 'content %2'); true;").arg("'" + suggested + "'").arg(i));
            const fs::path path = output_folder() / saved[i].toStdString();
            // The contents are compared as well, because a file can exist before all of it has
            // been written.
            QTRY_VERIFY_WITH_TIMEOUT(fs::exists(path) && test::read_text(path) == "content " + std::to_string(i),
                                     PAGE_TIMEOUT_MS);
            QVERIFY(logged("Saving editor download: " + QString::fromStdString(path.string())));
        }
    }

    void deleting_asks_first()
    {
        test::write_text(poses_folder() / "keep.json", "{}");
        // The selection is stored beforehand, so the tab opens with the pose chosen and its Delete
        // button on.
        test::write_text(layout().SETTINGS_PATH, R"({"openpose_3d": {"selected_saved_pose": "keep"}})");
        auto* tab = new OpenPose3DTab(host_->settings(), nullptr, false);
        // The same recorder as in open_tab(), which this test does not use because it needs no
        // page.
        tab->ask_delete = [this](const QString& title, const QString& text) {
            questions_ << title + " | " + text;
            return answer_;
        };
        host_->adopt(tab);
        answer_ = false;
        QTest::mouseClick(tab->delete_button(), Qt::LeftButton);
        QCOMPARE(questions_, QStringList{"Delete saved pose? | Delete saved pose 'keep'?"});
        // After a refusal both the file and the selection must still be there.
        QVERIFY(fs::exists(poses_folder() / "keep.json"));
        QCOMPARE(tab->current_saved_pose(), QString("keep"));
        answer_ = true;
        // With the answer changed, the same click now deletes the file.
        QTest::mouseClick(tab->delete_button(), Qt::LeftButton);
        QVERIFY(!fs::exists(poses_folder() / "keep.json"));
        QCOMPARE(tab->current_saved_pose(), QString());
        // Only the empty entry is left, and with nothing selected the button turns itself off.
        QCOMPARE(tab->saved_pose_list()->count(), 1);
        QVERIFY(!tab->delete_button()->isEnabled());
        // The stored selection is cleared too, so it does not name a pose that is gone.
        QCOMPARE(saved_settings()["openpose_3d"]["selected_saved_pose"].get<std::string>(), std::string());
        QVERIFY(logged("Deleted saved pose: keep"));
    }

    void an_unreadable_saved_pose_is_only_logged()
    {
        // The list shows files by name without reading them, so a broken one can still be
        // selected.
        test::write_text(poses_folder() / "broken.json", "{not json");
        auto* tab = new OpenPose3DTab(host_->settings(), nullptr, false);
        host_->adopt(tab);
        tab->pose_name_field()->setText("before");
        tab->saved_pose_list()->setCurrentText("broken");
        tab->on_load_pose();
        QVERIFY(run_log().contains("[INFO] Could not load saved pose broken: "));
        // The name is only taken over from a pose that could be read, so the typed text survives.
        QCOMPARE(tab->pose_name_field()->text(), QString("before"));
    }
};

}  // namespace qmr

// Has its own main because the settings below must all be made before the application object
// exists.
int main(int argc, char** argv)
{
    // Qt picks its platform plugin while the application is being built, so setting this later
    // would have no effect.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Chromium refuses to run as root with its sandbox, and test machines
    // often run as root. Only tests do this; the program never does.
    if (::geteuid() == 0) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
    // Qt WebEngine needs shared OpenGL contexts, and Qt only honours this before the application
    // is created. The engine is loaded long after that point, so it cannot ask for them itself.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    qmr::Application app(argc, argv);
    // Declared after the application, so it is destroyed before it; widgets must not outlive the
    // application.
    qmr::OpenPose3DTabTest test;
    // The result is zero only when no test failed, which makes it fit to be the exit status.
    return QTest::qExec(&test, argc, argv);
}

#include "openpose_3d_tab_test.moc"
