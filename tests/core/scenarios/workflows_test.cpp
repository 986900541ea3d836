/*
 * Exercises how scenario workflows are recognised, read, found on disk and installed into a
 * ComfyUI folder. The in-memory tests feed small JSON texts to the checks and extractors, while
 * the Discovery and Provisioning fixtures work on real files below a temporary root. compatible()
 * is the shared good document, which tests spoil in one place or write out as file text.
 * Provisioning tests that expect an install first call ship(), which fills the resource folder
 * that provision_wan22_assets copies from, and then create the ComfyUI folder.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/comfyui/assets.h"
#include "core/config/paths.h"
#include "core/scenarios/workflows.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

// The smallest document that passes the compatibility test.
Json compatible(const std::string& video_node = "SaveVideo")
{
    // The two LIGHT names are placed differently, one as a member name and one as a value, so the
    // document passes without both of them being values.
    Json document = Json::parse(R"({"nodes": [
        {"type": "LoadImage", "widgets_values": ["a.png"]},
        {"type": "UnetLoaderGGUF", "widgets_values": ["Wan2.2-I2V-high.gguf"]},
        {"type": "KSamplerAdvanced"},
        {"type": "WanImageToVideo"}],
        "loras": {"LIGHT_high_noise": "x", "b": "LIGHT_low_noise.safetensors"}})");
    // An empty name leaves the video node out, which gives a document that lacks nothing else.
    if (!video_node.empty()) {
        document["nodes"].push_back({{"type", video_node}});
    }
    return document;
}

TEST(WorkflowTest, CompatibilityNeedsEveryNodeAndModel)
{
    // SaveVideo and CreateVideo are interchangeable here: one of the two satisfies the check, none
    // fails it.
    EXPECT_TRUE(workflow_contains_required_identifiers(compatible()));
    EXPECT_TRUE(workflow_contains_required_identifiers(compatible("CreateVideo")));
    EXPECT_FALSE(workflow_contains_required_identifiers(compatible("")));
    Json other_case = compatible();
    // Node types compare with their case, so a lower-case spelling counts as absent.
    other_case["nodes"][0]["type"] = "loadimage";
    EXPECT_FALSE(workflow_contains_required_identifiers(other_case));
    Json missing_text = compatible();
    missing_text.erase("loras");
    EXPECT_FALSE(workflow_contains_required_identifiers(missing_text));
    Json not_nodes = compatible();
    // Wrong shapes, such as an object where the node list belongs or an array as the whole
    // document, must give false and not throw.
    not_nodes["nodes"] = Json::object();
    EXPECT_FALSE(workflow_contains_required_identifiers(not_nodes));
    EXPECT_FALSE(workflow_contains_required_identifiers(Json::array()));
}

// One row of the prompt table: JSON text going in and the two texts expected out, where an empty
// string means that no prompt was found.
struct PromptCase {
    const char* name;
    const char* document;
    const char* positive;
    const char* negative;
};

// GoogleTest finds this overload by argument type and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.name; }

class Prompts : public ::testing::TestWithParam<PromptCase> {};

TEST_P(Prompts, AreReadFromObjectMembers)
{
    const auto [positive, negative] = extract_prompts(Json::parse(GetParam().document));
    EXPECT_EQ(positive, GetParam().positive);
    EXPECT_EQ(negative, GetParam().negative);
}

// Members without a telling name are ranked by length: 20 characters become the positive prompt
// and 11 the negative one. Such texts need more than 8 characters after trimming, so "12345678" is
// dropped and " 123456789 " is taken. A text that begins with positive or negative, or a path that
// contains the word, decides the role directly, which is why the four letters of "dull" still
// count. The case names become test names, so they must be unique and hold just letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Prompts,
    ::testing::Values(
        PromptCase{"named", R"({"positive": "a cat", "negative": "blurry"})", "a cat", "blurry"},
        PromptCase{"generic_longest_first", R"({"a": {"text": "a short one"}, "b": {"text": "a much longer prompt"}})",
                   "a much longer prompt", "a short one"},
        PromptCase{"eight_characters_are_too_few", R"({"text": "12345678", "prompt": " 123456789 "})", "123456789", ""},
        PromptCase{"arrays_hide_prompts", R"({"widgets_values": ["positive: a long prompt in an array"]})", "", ""},
        PromptCase{"head_decides", R"({"x": "Negative: ugly", "y": "positive vibes only"})", "positive vibes only",
                   "Negative: ugly"},
        PromptCase{"path_decides", R"({"negative_prompt": {"t": "dull"}, "clip": {"positive": {"t": "bright sky"}}})",
                   "bright sky", "dull"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WorkflowTest, SizesComeFromTheFirstPlausibleMembers)
{
    // The width of 32 is too small to be believed, so the search goes on to w with 1280, which
    // also wins over the later image_width of 512.
    EXPECT_EQ(extract_dimensions(Json::parse(R"({"a": {"width": 32, "w": 1280}, "image_width": 512, "h": 720})")),
              std::make_pair(1280LL, 720LL));
    // Bare numbers in an array are not taken for a size, so the width stays 0 for not found, while
    // a height written as text is converted.
    EXPECT_EQ(extract_dimensions(Json::parse(R"({"values": [1280, 720], "height": "800"})")),
              std::make_pair(0LL, 800LL));
}

TEST(WorkflowTest, ChainsFollowDependentEvents)
{
    std::vector<ScenarioEvent> events;
    for (const auto& [id, dependent] : std::vector<std::pair<std::string, bool>>{
             {"A", false}, {"B", true}, {"C", false}, {"D", true}, {"E", true}, {"F", false}}) {
        ScenarioEvent event;
        event.id = id;
        event.use_previous_last_frame = dependent;
        events.push_back(event);
    }
    // An independent event starts a new group, and a group needs at least one dependent event to
    // count as a chain. A and B form the first, C, D and E the second, and F stays alone and is
    // not reported.
    const auto chains = detect_last_frame_chains(events);
    // Stops the test here if the count is wrong, because the indexes below would read past the
    // end.
    ASSERT_EQ(chains.size(), 2u);
    EXPECT_EQ(chains[0].chain_id, "chain_1");
    EXPECT_EQ(chains[0].event_ids, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(chains[1].chain_id, "chain_2");
    EXPECT_EQ(chains[1].event_ids, (std::vector<std::string>{"C", "D", "E"}));
    EXPECT_TRUE(chains[1].auto_join);
    EXPECT_TRUE(detect_last_frame_chains({}).empty());
}

class Discovery : public test::TempRootTest {
protected:
    void write(const std::string& relative, const std::string& text) { test::write_text(root() / relative, text); }
};

TEST_F(Discovery, FindsCompatibleWorkflowsOnceSkippingExcludedFolders)
{
    const std::string good = compatible().dump();
    write("flows/b.json", good);
    write("flows/A.JSON", good);
    write("flows/notes.txt", good);
    // This file and the next three must be passed over without ending the scan: cut-off JSON, a
    // byte order mark before good text, bytes that are not UTF-8, and arrays nested 5001 deep,
    // which would strain a recursive parser.
    write("flows/broken.json", "{");
    write("flows/bom.json", "\xEF\xBB\xBF" + good);
    write("flows/not_utf8.json", "{\"x\": \"\xFF\"}");
    write("flows/deep/nested.json", "[" + std::string(5000, '[') + std::string(5000, ']') + "]");
    write("flows/sub/c.json", good);
    // Folders called output and Models are skipped with everything below them, whatever their case
    // and even when a workflows folder lies inside.
    write("flows/output/workflows/hidden.json", good);
    write("flows/Models/hidden.json", good);
    // The link leads back to its own ancestor, so a scan that followed it would go round in
    // circles or list files twice.
    fs::create_symlink(root() / "flows", root() / "flows" / "sub" / "loop");
    // The file is written before the folder's mode drops to 0, since an ordinary user could not
    // create it afterwards. The mode is restored straight after the scan, ahead of the checks, so
    // a failing check cannot leave a locked folder behind.
    fs::create_directories(root() / "flows" / "locked");
    write("flows/locked/d.json", good);
    ::chmod((root() / "flows" / "locked").c_str(), 0);

    // The second root lies inside the first, so sub/c.json is reachable twice but must be listed
    // once. The root that does not exist is ignored.
    const auto found = discover_compatible_workflows(
        {(root() / "flows").string(), (root() / "flows" / "sub").string(), (root() / "missing").string()});
    std::vector<std::string> names;
    for (const WorkflowInfo& info : found) {
        names.push_back(info.name);
    }
    ::chmod((root() / "flows" / "locked").c_str(), 0755);
    // As root the locked folder is still readable; elsewhere it is skipped.
    if (::geteuid() == 0) {
        // The order follows the path and not the name: locked/d.json comes before sub/c.json.
        EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "d", "c"}));
    } else {
        EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "c"}));
    }
    // Prompts and sizes are optional, so their absence gives warnings and the workflow is still
    // listed.
    EXPECT_EQ(found[0].warnings, (std::vector<std::string>{"Positive prompt not found.", "Negative prompt not found.",
                                                           "Width/height not found."}));
}

TEST_F(Discovery, TheShippedWorkflowIsCompatibleAndCarriesDefaults)
{
    const fs::path shipped = fs::path(QMR_SOURCE_ASSETS) / "comfyui" / "workflows" / "qmr w22 i2v.json";
    const auto info = inspect_workflow(shipped);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->name, "qmr w22 i2v");
    EXPECT_TRUE(info->warnings.empty());
    EXPECT_EQ(info->width, 1080);
    EXPECT_EQ(info->height, 768);
    EXPECT_NE(info->positive_prompt.find("camera"), std::string::npos);
    EXPECT_NE(info->negative_prompt.find("blurry"), std::string::npos);
}

// Works with two trees below the temporary root: the resource folder as the source and comfy() as
// the target. comfy() merely names the target, and a test that wants an install has to create it.
class Provisioning : public test::TempRootTest {
protected:
    fs::path comfy() const { return root() / "ComfyUI"; }
    void ship(bool with_loras)
    {
        fs::create_directories(resources() / "assets" / "comfyui" / "workflows");
        fs::copy_file(fs::path(QMR_SOURCE_ASSETS) / "comfyui" / "workflows" / WAN22_WORKFLOW_FILE,
                      resources() / "assets" / "comfyui" / "workflows" / WAN22_WORKFLOW_FILE);
        if (with_loras) {
            // Short, distinct texts are enough, since the tests compare contents and times and do
            // not load the weights.
            test::write_text(resources() / "assets" / "comfyui" / "loras" / WAN22_HIGH_NOISE_LORA, "high weights");
            test::write_text(resources() / "assets" / "comfyui" / "loras" / WAN22_LOW_NOISE_LORA, "low weights");
        }
    }
};

TEST_F(Provisioning, AMissingRootCopiesNothing)
{
    // An unset root and a root that does not exist are reported alike.
    for (const std::string& missing : {std::string(), (root() / "nowhere").string()}) {
        const ProvisionResult result = provision_wan22_assets(missing);
        EXPECT_EQ(result.errors, std::vector<std::string>{"Configured ComfyUI root folder was not found."});
        EXPECT_TRUE(result.installed.empty());
    }
}

TEST_F(Provisioning, InstallsOnceAndNeverOverwrites)
{
    ship(true);
    fs::create_directories(comfy());
    const ProvisionResult first = provision_wan22_assets(comfy().string());
    const fs::path workflow = comfy() / "user" / "default" / "workflows" / WAN22_WORKFLOW_FILE;
    const fs::path high = comfy() / "models" / "loras" / WAN22_HIGH_NOISE_LORA;
    // The list keeps a fixed order: the workflow, then the high noise file, then the low noise
    // file.
    EXPECT_EQ(first.installed,
              (std::vector<fs::path>{workflow, high, comfy() / "models" / "loras" / WAN22_LOW_NOISE_LORA}));
    EXPECT_TRUE(first.errors.empty());
    EXPECT_EQ(test::read_text(high), "high weights");
    // A copy keeps the modification time of its source.
    EXPECT_EQ(fs::last_write_time(high),
              fs::last_write_time(resources() / "assets" / "comfyui" / "loras" / WAN22_HIGH_NOISE_LORA));
    // Changes the installed file so that the second run has something to lose: a file already in
    // place counts as existing even when its content differs.
    test::write_text(high, "the user's own weights");
    const ProvisionResult second = provision_wan22_assets(comfy().string());
    EXPECT_TRUE(second.installed.empty());
    EXPECT_EQ(second.existing.size(), 3u);
    EXPECT_EQ(test::read_text(high), "the user's own weights");
    // No half-written copy may stay behind under its .partial- name.
    for (const auto& entry : fs::directory_iterator(comfy() / "models" / "loras")) {
        EXPECT_EQ(entry.path().string().find(".partial-"), std::string::npos);
    }
}

TEST_F(Provisioning, MissingLorasAreReportedAndTheWorkflowStillInstalled)
{
    ship(false);
    fs::create_directories(comfy());
    const ProvisionResult result = provision_wan22_assets(comfy().string());
    EXPECT_EQ(result.missing_bundled, (std::vector<std::string>{WAN22_HIGH_NOISE_LORA, WAN22_LOW_NOISE_LORA}));
    EXPECT_EQ(result.installed.size(), 1u);
}

TEST_F(Provisioning, FailuresBecomeEntries)
{
    ship(true);
    fs::create_directories(comfy());
    // A plain file called models makes it impossible to create models/loras, so both LoRA copies
    // fail. The workflow goes below user and still gets installed, which gives one success and two
    // errors.
    test::write_text(comfy() / "models", "a file where a folder belongs");
    const ProvisionResult result = provision_wan22_assets(comfy().string());
    EXPECT_EQ(result.installed.size(), 1u);
    ASSERT_EQ(result.errors.size(), 2u);
    // A reverse search limited to position 0 is a test for a prefix: the error starts with the
    // name of the file it concerns.
    EXPECT_EQ(result.errors[0].rfind(std::string(WAN22_HIGH_NOISE_LORA) + ": ", 0), 0u) << result.errors[0];
}

}  // namespace
}  // namespace qmr
