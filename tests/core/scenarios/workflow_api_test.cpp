/*
 * Checks two steps that prepare a ComfyUI workflow for sending: turning the editor's saved node
 * list into the API form, and writing prompts and an image size into an API-form document. Both
 * are driven by case tables, whose rows pair an input document with the expected result, and each
 * table has its own set of node definitions, parsed once and shared read-only. Conversion cases
 * end either in an exact API document or in an error whose message is compared by its beginning.
 * Routing cases compare the changed document as well as the report of what was placed and what was
 * not. Plain tests at the end of each half cover refused, muted and empty input.
 */
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "core/scenarios/workflow_api.h"

namespace qmr {
namespace {

// Node definitions in the shape of a server's GET /object_info answer.
const Json& definitions()
{
    // Parsed on the first call and kept for the rest of the run, so the returned reference stays
    // valid. The entries differ on purpose, and changing one can empty a case of its meaning.
    // KSampler flags its seed with control_after_generate while OlderSampler has only the name
    // noise_seed to go by. OlderSampler, LoadImageMask, TextSource and SDTurboScheduler have no
    // display_name, so an untitled node of theirs gets its type as title. ImageScale lists crop
    // before mask under optional, but its input_order puts mask first.
    static const Json made = Json::parse(R"({
      "CheckpointLoader": {"input": {"required": {"ckpt_name": [["m.safetensors", "n.safetensors"], {}]}},
                           "output": ["MODEL", "CLIP"], "display_name": "Load Checkpoint"},
      "CLIPTextEncode": {"input": {"required": {"text": ["STRING", {"multiline": true}], "clip": ["CLIP"]}},
                         "input_order": {"required": ["text", "clip"]},
                         "output": ["CONDITIONING"], "display_name": "CLIP Text Encode"},
      "KSampler": {"input": {"required": {"model": ["MODEL"],
                                          "seed": ["INT", {"default": 0, "control_after_generate": true}],
                                          "steps": ["INT", {"default": 20}],
                                          "sampler_name": [["euler", "dpm"]],
                                          "positive": ["CONDITIONING"]}},
                   "output": ["LATENT"], "display_name": "KSampler"},
      "OlderSampler": {"input": {"required": {"noise_seed": ["INT", {"default": 0}], "cfg": ["FLOAT"]}},
                       "output": ["LATENT"]},
      "LoadImage": {"input": {"required": {"image": [["a.png", "b.png"], {"image_upload": true}]}},
                    "output": ["IMAGE", "MASK"], "display_name": "Load Image"},
      "LoadImageMask": {"input": {"required": {"image": [["a.png"], {"image_upload": true}],
                                               "channel": [["alpha", "red"]]}},
                        "output": ["MASK"]},
      "ImageScale": {"input": {"required": {"image": ["IMAGE"], "width": ["INT"], "height": ["INT"]},
                               "optional": {"crop": ["COMBO", {"options": ["none", "center"]}],
                                            "mask": ["MASK"], "scale": ["FLOAT", {"forceInput": true}]}},
                     "input_order": {"required": ["image", "width", "height"], "optional": ["mask", "crop", "scale"]},
                     "output": ["IMAGE"], "display_name": "Scale Image"},
      "TextSource": {"input": {"required": {"value": ["STRING"]}}, "output": ["STRING"]},
      "SDTurboScheduler": {"input": {"required": {"model": ["MODEL"], "steps": ["INT", {"default": 1}],
                                                  "denoise": ["FLOAT", {"default": 1.0, "min": 0.0}]}},
                           "output": ["SIGMAS"]},
      "SaveImage": {"input": {"required": {"images": ["IMAGE"], "filename_prefix": ["STRING"]},
                              "hidden": {"prompt": "PROMPT"}},
                    "output": [], "output_node": true, "display_name": "Save Image"}
    })");
    return made;
}

// One row of the conversion table. The pointers refer to string literals, which live as long as
// the program, so rows can be copied freely; a pointer into a temporary string would dangle by the
// time the test runs.
struct ConversionCase {
    // Becomes part of the test's name through the lambda at the end of the table. GoogleTest
    // accepts only letters, digits and underscores there and needs each name to be unique within
    // the suite, so a space, a hyphen or a repeated name stops the run.
    const char* name;
    // Workflow as the editor saves it. Links come in two shapes, and the table uses both: an array
    // such as [2, 1, 1, 2, 0, "CLIP"], read as link 2 from node 1 slot 1 to node 2 slot 0, and an
    // object with origin_id, origin_slot, target_id and target_slot. Node ids may be numbers or
    // strings, as in "id": "9"; the API form has them as string keys.
    const char* document;
    // Nothing marks which of the two a row holds; the test finds out by whether the conversion
    // throws. A mix-up still fails: error text is not JSON and cannot match a converted document,
    // and an error message does not begin with the JSON of an expected document.
    const char* expected;  // the API form, or the start of the error message
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ConversionCase. Without it a failing case would be printed as the raw bytes of the struct, which
// are just pointers.
void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }

// Holds no state; it ties the parameter type to the suite name, which TEST_P and
// INSTANTIATE_TEST_SUITE_P must both repeat.
class Conversion : public ::testing::TestWithParam<ConversionCase> {};

// Runs once for each row of the table. The rows for success and for failure share this body, so a
// new case needs only a new row, whichever way it ends.
TEST_P(Conversion, MatchesTheEditorsApiForm)
{
    const ConversionCase& c = GetParam();
    // Parsed outside the try block, so a typing mistake in a row's document shows up as a parse
    // failure of that case and is not compared with an expected conversion error.
    const Json document = Json::parse(c.document);
    // Rows that expect an error must pass this check too: a document with an unknown node type or
    // a subgraph is still a node list, and its refusal has to come from the conversion. ASSERT
    // leaves the test at once, since the comparison below means little for a document of another
    // form.
    ASSERT_TRUE(is_node_list_workflow(document));
    // Only the conversion's own error type counts as an expected refusal. An exception of another
    // type leaves the test body and is reported by GoogleTest as a failure.
    try {
        // For a group node the widget values are dealt out to the inner nodes in index order. In
        // group_node_expanded, [640, 360, "center", "grouped"] gives width 640, height 360 and
        // crop "center" to 37:0 and leaves "grouped" as the filename_prefix of 37:1, in place of
        // the inner nodes' stored values. The inner link [0, 0, 1, 0, 12, "IMAGE"] becomes
        // ["37:0", 0] on 37:1. The outer link 2, which leaves node 37 at slot 0, resolves to the
        // same ["37:0", 0] on node 40.
        const Json api = workflow_to_api(document, definitions());
        // The dump is attached because a mismatch between two large documents is easier to find in
        // the full text of the actual result.
        EXPECT_EQ(api, Json::parse(c.expected)) << api.dump();
        // The text also separates 1.0 from 1, which compare equal as JSON numbers. In
        // widgets_added_after_saving the default of denoise must come out as 1.0.
        EXPECT_EQ(api.dump(), Json::parse(c.expected).dump());  // member order too
    } catch (const WorkflowConversionError& error) {
        // With a start position of 0, rfind can match only at the very beginning, so this is a
        // prefix test: the result is 0 on a match and npos otherwise. A row may therefore give
        // just the first part of a long message.
        EXPECT_EQ(std::string(error.what()).rfind(c.expected, 0), 0u) << error.what();
    }
}

// Widget values have no names and are matched by position. In linked_graph, KSampler stores [7,
// "randomize", 30, "dpm"]: model takes no value because it is a connection, seed takes 7, the run
// control "randomize" is dropped, steps takes 30 and sampler_name "dpm". Connections are followed
// back to a node that is sent. In the reroute case, link 3 leads to node 5, link 2 to node 2 and
// link 1 to node 1, giving ["1", 0]. Reroute, Note, PrimitiveNode, muted and bypassed nodes do not
// appear in the result.
INSTANTIATE_TEST_SUITE_P(
    Cases, Conversion,
    ::testing::Values(
        ConversionCase{
            "linked_graph",
            R"({"nodes": [
          {"id": 1, "type": "CheckpointLoader", "title": "Model",
           "outputs": [{"name": "MODEL", "type": "MODEL", "links": [1]}, {"name": "CLIP", "type": "CLIP", "links": [2]}],
           "widgets_values": ["n.safetensors"]},
          {"id": 2, "type": "CLIPTextEncode", "title": "Positive", "inputs": [{"name": "clip", "type": "CLIP", "link": 2}],
           "outputs": [{"name": "CONDITIONING", "type": "CONDITIONING", "links": [3]}], "widgets_values": ["a cat"]},
          {"id": 3, "type": "KSampler",
           "inputs": [{"name": "model", "type": "MODEL", "link": 1}, {"name": "positive", "type": "CONDITIONING", "link": 3}],
           "widgets_values": [7, "randomize", 30, "dpm"]}],
          "links": [[1, 1, 0, 3, 0, "MODEL"], [2, 1, 1, 2, 0, "CLIP"], [3, 2, 0, 3, 1, "CONDITIONING"]]})",
            R"({"1": {"inputs": {"ckpt_name": "n.safetensors"}, "class_type": "CheckpointLoader", "_meta": {"title": "Model"}},
          "2": {"inputs": {"text": "a cat", "clip": ["1", 1]}, "class_type": "CLIPTextEncode", "_meta": {"title": "Positive"}},
          "3": {"inputs": {"model": ["1", 0], "seed": 7, "steps": 30, "sampler_name": "dpm", "positive": ["2", 0]},
                "class_type": "KSampler", "_meta": {"title": "KSampler"}}})"},
        // A seed stored without its run control, and an older definition
        // that does not flag the seed: the values still line up.
        ConversionCase{"seed_without_control_value",
                       R"({"nodes": [{"id": 3, "type": "KSampler", "widgets_values": [7, 30, "dpm"]}]})",
                       R"({"3": {"inputs": {"seed": 7, "steps": 30, "sampler_name": "dpm"}, "class_type": "KSampler",
                                 "_meta": {"title": "KSampler"}}})"},
        ConversionCase{
            "seed_named_without_flag",
            R"({"nodes": [{"id": "9", "type": "OlderSampler", "title": "Old", "widgets_values": [42, "fixed", 6.5]}]})",
            R"({"9": {"inputs": {"noise_seed": 42, "cfg": 6.5}, "class_type": "OlderSampler", "_meta": {"title": "Old"}}})"},
        ConversionCase{
            "image_upload_widget",
            R"({"nodes": [{"id": 1, "type": "LoadImage", "widgets_values": ["b.png", "image"]},
                                     {"id": 2, "type": "LoadImageMask", "widgets_values": ["a.png", "red", "image"]}]})",
            R"({"1": {"inputs": {"image": "b.png"}, "class_type": "LoadImage", "_meta": {"title": "Load Image"}},
                           "2": {"inputs": {"image": "a.png", "channel": "red"}, "class_type": "LoadImageMask",
                                 "_meta": {"title": "LoadImageMask"}}})"},
        // The text widget was turned into an input and fed by a link: the
        // link wins over the stale widget value, which still holds its place.
        ConversionCase{
            "converted_widget_fed_by_link",
            R"({"nodes": [
          {"id": 4, "type": "TextSource", "outputs": [{"name": "STRING", "type": "STRING", "links": [7]}], "widgets_values": ["from a link"]},
          {"id": 5, "type": "CLIPTextEncode",
           "inputs": [{"name": "clip", "type": "CLIP", "link": null},
                      {"name": "text", "type": "STRING", "widget": {"name": "text"}, "link": 7}],
           "widgets_values": ["stale"]}],
          "links": [{"id": 7, "origin_id": 4, "origin_slot": 0, "target_id": 5, "target_slot": 1, "type": "STRING"}]})",
            R"({"4": {"inputs": {"value": "from a link"}, "class_type": "TextSource", "_meta": {"title": "TextSource"}},
                           "5": {"inputs": {"text": ["4", 0]}, "class_type": "CLIPTextEncode", "_meta": {"title": "CLIP Text Encode"}}})"},
        // Optional inputs follow the required ones in the server's order; a
        // forced input takes no widget value.
        ConversionCase{
            "optional_inputs_and_primitive_node",
            R"({"nodes": [
          {"id": 1, "type": "LoadImage", "outputs": [{"name": "IMAGE", "type": "IMAGE", "links": [1]}], "widgets_values": ["a.png", "image"]},
          {"id": 2, "type": "PrimitiveNode", "outputs": [{"name": "INT", "type": "INT", "links": [2]}], "widgets_values": [768, "fixed"]},
          {"id": 3, "type": "ImageScale",
           "inputs": [{"name": "image", "type": "IMAGE", "link": 1}, {"name": "width", "type": "INT", "widget": {"name": "width"}, "link": 2}],
           "widgets_values": [512, 320, "center"]}],
          "links": [[1, 1, 0, 3, 0, "IMAGE"], [2, 2, 0, 3, 1, "INT"]]})",
            R"({"1": {"inputs": {"image": "a.png"}, "class_type": "LoadImage", "_meta": {"title": "Load Image"}},
                           "3": {"inputs": {"image": ["1", 0], "width": 768, "height": 320, "crop": "center"},
                                 "class_type": "ImageScale", "_meta": {"title": "Scale Image"}}})"},
        ConversionCase{
            "muted_node_and_its_links_left_out",
            R"({"nodes": [
          {"id": 1, "type": "LoadImage", "mode": 2, "outputs": [{"name": "IMAGE", "type": "IMAGE", "links": [1]}], "widgets_values": ["a.png", "image"]},
          {"id": 2, "type": "SaveImage", "inputs": [{"name": "images", "type": "IMAGE", "link": 1}], "widgets_values": ["out"]}],
          "links": [[1, 1, 0, 2, 0, "IMAGE"]]})",
            R"({"2": {"inputs": {"filename_prefix": "out"}, "class_type": "SaveImage", "_meta": {"title": "Save Image"}}})"},
        // A bypassed scaler hands on its image input (slot 0 matches by
        // type even though the mask input comes first in its list).
        ConversionCase{
            "bypassed_node_passes_its_input",
            R"({"nodes": [
          {"id": 1, "type": "LoadImage", "outputs": [{"name": "IMAGE", "type": "IMAGE", "links": [1]}, {"name": "MASK", "type": "MASK", "links": [2]}],
           "widgets_values": ["a.png", "image"]},
          {"id": 2, "type": "ImageScale", "mode": 4,
           "inputs": [{"name": "mask", "type": "MASK", "link": 2}, {"name": "image", "type": "IMAGE", "link": 1}],
           "outputs": [{"name": "IMAGE", "type": "IMAGE", "links": [3]}], "widgets_values": [512, 320, "none"]},
          {"id": 3, "type": "SaveImage", "inputs": [{"name": "images", "type": "IMAGE", "link": 3}], "widgets_values": ["out"]}],
          "links": [[1, 1, 0, 2, 1, "IMAGE"], [2, 1, 1, 2, 0, "MASK"], [3, 2, 0, 3, 0, "IMAGE"]]})",
            R"({"1": {"inputs": {"image": "a.png"}, "class_type": "LoadImage", "_meta": {"title": "Load Image"}},
                           "3": {"inputs": {"images": ["1", 0], "filename_prefix": "out"}, "class_type": "SaveImage",
                                 "_meta": {"title": "Save Image"}}})"},
        ConversionCase{
            "reroutes_resolve_to_their_source",
            R"({"nodes": [
          {"id": 1, "type": "LoadImage", "outputs": [{"name": "IMAGE", "type": "IMAGE", "links": [1]}], "widgets_values": ["a.png", "image"]},
          {"id": 2, "type": "Reroute", "inputs": [{"name": "", "type": "*", "link": 1}], "outputs": [{"name": "", "type": "IMAGE", "links": [2]}]},
          {"id": 5, "type": "Reroute", "inputs": [{"name": "", "type": "*", "link": 2}], "outputs": [{"name": "", "type": "IMAGE", "links": [3]}]},
          {"id": 3, "type": "SaveImage", "inputs": [{"name": "images", "type": "IMAGE", "link": 3}], "widgets_values": ["out"]},
          {"id": 4, "type": "Note", "widgets_values": ["remember the seed"]}],
          "links": [[1, 1, 0, 2, 0, "*"], [2, 2, 0, 5, 0, "*"], [3, 5, 0, 3, 0, "IMAGE"]]})",
            R"({"1": {"inputs": {"image": "a.png"}, "class_type": "LoadImage", "_meta": {"title": "Load Image"}},
                           "3": {"inputs": {"images": ["1", 0], "filename_prefix": "out"}, "class_type": "SaveImage",
                                 "_meta": {"title": "Save Image"}}})"},
        ConversionCase{"unknown_type_is_named",
                       R"({"nodes": [
          {"id": 1, "type": "LoadImage", "outputs": [{"name": "IMAGE", "type": "IMAGE", "links": [1]}], "widgets_values": ["a.png", "image"]},
          {"id": 6, "type": "FancyUpscaler", "title": "Make it big", "inputs": [{"name": "image", "type": "IMAGE", "link": 1}]}],
          "links": [[1, 1, 0, 6, 0, "IMAGE"]]})",
                       "ComfyUI does not know the node type \"FancyUpscaler\" (node 6, \"Make it big\"). Install the "
                       "custom nodes that provide it, or remove the node from the workflow."},
        // Widgets the node types gained after the workflow was saved take
        // their defaults, as the editor gives them: a stated default, else
        // the first choice.
        ConversionCase{
            "widgets_added_after_saving",
            R"({"nodes": [
          {"id": 1, "type": "LoadImage", "outputs": [{"name": "IMAGE", "type": "IMAGE", "links": [1]}], "widgets_values": ["a.png", "image"]},
          {"id": 2, "type": "ImageScale", "inputs": [{"name": "image", "type": "IMAGE", "link": 1}], "widgets_values": [512, 320]},
          {"id": 3, "type": "SDTurboScheduler", "widgets_values": [4]}],
          "links": [[1, 1, 0, 2, 0, "IMAGE"]]})",
            R"({"1": {"inputs": {"image": "a.png"}, "class_type": "LoadImage", "_meta": {"title": "Load Image"}},
                "2": {"inputs": {"image": ["1", 0], "width": 512, "height": 320, "crop": "none"},
                      "class_type": "ImageScale", "_meta": {"title": "Scale Image"}},
                "3": {"inputs": {"steps": 4, "denoise": 1.0}, "class_type": "SDTurboScheduler",
                      "_meta": {"title": "SDTurboScheduler"}}})"},
        // Older editors stored the seed's run control as true/false.
        ConversionCase{"seed_control_stored_as_boolean",
                       R"({"nodes": [{"id": 3, "type": "KSampler", "widgets_values": [7, true, 30, "dpm"]},
                                     {"id": 4, "type": "OlderSampler", "widgets_values": [42, false, 8.5]}]})",
                       R"({"3": {"inputs": {"seed": 7, "steps": 30, "sampler_name": "dpm"}, "class_type": "KSampler",
                                 "_meta": {"title": "KSampler"}},
                           "4": {"inputs": {"noise_seed": 42, "cfg": 8.5}, "class_type": "OlderSampler",
                                 "_meta": {"title": "OlderSampler"}}})"},
        // A group node is sent as its inner nodes, "<group id>:<index>",
        // with the group's widget values and links.
        ConversionCase{
            "group_node_expanded", R"({"nodes": [
          {"id": 1, "type": "LoadImage", "outputs": [{"name": "IMAGE", "type": "IMAGE", "links": [1]}], "widgets_values": ["b.png", "image"]},
          {"id": 37, "type": "workflow>Scale and save",
           "inputs": [{"name": "image", "type": "IMAGE", "link": 1}],
           "outputs": [{"name": "IMAGE", "type": "IMAGE", "links": [2]}],
           "widgets_values": [640, 360, "center", "grouped"]},
          {"id": 40, "type": "SaveImage", "inputs": [{"name": "images", "type": "IMAGE", "link": 2}], "widgets_values": ["out"]}],
          "links": [[1, 1, 0, 37, 0, "IMAGE"], [2, 37, 0, 40, 0, "IMAGE"]],
          "extra": {"groupNodes": {"Scale and save": {
            "nodes": [
              {"type": "ImageScale", "index": 0, "inputs": [{"name": "image", "type": "IMAGE", "link": null}],
               "outputs": [{"name": "IMAGE", "type": "IMAGE", "links": [], "slot_index": 0}], "widgets_values": [512, 512, "none"]},
              {"type": "SaveImage", "index": 1, "inputs": [{"name": "images", "type": "IMAGE", "link": null}],
               "outputs": [], "widgets_values": ["inner"]}],
            "links": [[0, 0, 1, 0, 12, "IMAGE"]], "external": [[0, 0, "IMAGE"]]}}}})",
            R"({"1": {"inputs": {"image": "b.png"}, "class_type": "LoadImage", "_meta": {"title": "Load Image"}},
                "37:0": {"inputs": {"image": ["1", 0], "width": 640, "height": 360, "crop": "center"},
                         "class_type": "ImageScale", "_meta": {"title": "Scale Image"}},
                "37:1": {"inputs": {"images": ["37:0", 0], "filename_prefix": "grouped"}, "class_type": "SaveImage",
                         "_meta": {"title": "Save Image"}},
                "40": {"inputs": {"images": ["37:0", 0], "filename_prefix": "out"}, "class_type": "SaveImage",
                       "_meta": {"title": "Save Image"}}})"},
        ConversionCase{"group_node_of_the_older_separator", R"({"nodes": [
          {"id": 5, "type": "workflow/Saver", "inputs": [{"name": "images", "type": "IMAGE", "link": null}],
           "widgets_values": ["from the group"]}],
          "extra": {"groupNodes": {"Saver": {"nodes": [{"type": "SaveImage", "index": 0, "widgets_values": ["x"],
                                                         "inputs": [{"name": "images", "type": "IMAGE", "link": null}]},
                                                        {"type": "SDTurboScheduler", "index": 1, "widgets_values": [2, 0.5]}],
                                              "links": []}}}})",
                       R"({"5:0": {"inputs": {"filename_prefix": "from the group"}, "class_type": "SaveImage",
                                   "_meta": {"title": "Save Image"}},
                           "5:1": {"inputs": {"steps": 2, "denoise": 0.5}, "class_type": "SDTurboScheduler",
                                   "_meta": {"title": "SDTurboScheduler"}}})"},
        ConversionCase{"several_unknown_types_are_all_named",
                       R"({"nodes": [
          {"id": 1, "type": "LoadImage", "outputs": [{"name": "IMAGE", "type": "IMAGE", "links": [1, 2]}], "widgets_values": ["a.png", "image"]},
          {"id": 6, "type": "FancyUpscaler", "inputs": [{"name": "image", "type": "IMAGE", "link": 1}]},
          {"id": 7, "type": "FancyBlur", "title": "Soften", "inputs": [{"name": "image", "type": "IMAGE", "link": 2}]}],
          "links": [[1, 1, 0, 6, 0, "IMAGE"], [2, 1, 0, 7, 0, "IMAGE"]]})",
                       "ComfyUI does not know 2 node types of the workflow (node 6: \"FancyUpscaler\"; node 7, "
                       "\"Soften\": \"FancyBlur\"). Install the custom nodes that provide them, or remove those "
                       "nodes from the workflow."},
        ConversionCase{
            "subgraphs_are_refused",
            R"({"nodes": [{"id": 1, "type": "0b5c2a56-7d7e-4d1b-9f57-4f1d2a6c9e11", "inputs": [], "outputs": []}],
                           "definitions": {"subgraphs": [{"id": "0b5c2a56-7d7e-4d1b-9f57-4f1d2a6c9e11", "name": "Upscale group",
                                                          "nodes": [], "links": []}]}})",
            "The workflow places nodes in a subgraph (\"Upscale group\"), which Quillmore cannot send to "
            "ComfyUI. Unpack the subgraph in ComfyUI's editor and save the workflow again."}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers the boundary between the two document forms, where no table row can go because the
// parameterized test insists on a node list.
TEST(ConversionForm, OnlyNodeListsAreConverted)
{
    // An empty list still counts as the editor's form; what decides is that "nodes" is an array,
    // not that it has entries.
    EXPECT_TRUE(is_node_list_workflow(Json::parse(R"({"nodes": []})")));
    // This is already the API form: its top-level keys are node ids and there is no "nodes"
    // member, so it must not be sent through the conversion again.
    EXPECT_FALSE(is_node_list_workflow(Json::parse(R"({"3": {"class_type": "KSampler", "inputs": {}}})")));
    // The member name alone is not enough, because "nodes" has to be an array; here it is an
    // object.
    EXPECT_FALSE(is_node_list_workflow(Json::parse(R"({"nodes": {}})")));
    // A document whose root is not an object must get a plain false. An exception from the lookup
    // of "nodes" would fail the test.
    EXPECT_FALSE(is_node_list_workflow(Json::array()));
    // The conversion checks the form itself and does not rely on the caller having asked
    // is_node_list_workflow first. It reports a wrong form with the same error type as an unknown
    // node, so a caller needs one handler for both.
    EXPECT_THROW(workflow_to_api(Json::object(), definitions()), WorkflowConversionError);
    // A muted node of an unknown type is no reason to fail.
    const Json muted =
        Json::parse(R"({"nodes": [{"id": 1, "type": "Gone", "mode": 2, "inputs": [{"name": "x", "link": 4}]}]})");
    // The type "Gone" is in no definition, and its input names link 4 although the document has no
    // link list. Mode 2 takes the node out before either matters. With no node left the result is
    // an empty object, not null.
    EXPECT_EQ(workflow_to_api(muted, definitions()), Json::object());
}

// Node definitions for the routing of prompts and sizes.
const Json& routing_definitions()
{
    // A separate set, because routing depends on output names that the conversion definitions do
    // not carry. WanImageToVideo names its three outputs positive, negative and latent, matching
    // the names of its two conditioning inputs. That lets a trace that arrives at slot 1 go on
    // through the input "negative". LatentUpscaleBy has no width or height, so a search for the
    // size has to pass through it to the node behind its samples input.
    static const Json made = Json::parse(R"({
      "CLIPTextEncode": {"input": {"required": {"text": ["STRING", {"multiline": true}], "clip": ["CLIP"]}},
                         "output": ["CONDITIONING"], "output_name": ["CONDITIONING"]},
      "ConditioningZeroOut": {"input": {"required": {"conditioning": ["CONDITIONING"]}},
                              "output": ["CONDITIONING"], "output_name": ["CONDITIONING"]},
      "EmptyLatentImage": {"input": {"required": {"width": ["INT", {"default": 512}], "height": ["INT", {"default": 512}],
                                                  "batch_size": ["INT", {"default": 1}]}},
                           "output": ["LATENT"], "output_name": ["LATENT"]},
      "LatentUpscaleBy": {"input": {"required": {"samples": ["LATENT"], "scale_by": ["FLOAT"]}},
                          "output": ["LATENT"], "output_name": ["LATENT"]},
      "WanImageToVideo": {"input": {"required": {"positive": ["CONDITIONING"], "negative": ["CONDITIONING"],
                                                 "width": ["INT"], "height": ["INT"], "length": ["INT"]}},
                          "output": ["CONDITIONING", "CONDITIONING", "LATENT"],
                          "output_name": ["positive", "negative", "latent"]},
      "KSampler": {"input": {"required": {"positive": ["CONDITIONING"], "negative": ["CONDITIONING"],
                                          "latent_image": ["LATENT"]}},
                   "output": ["LATENT"], "output_name": ["LATENT"]}
    })");
    return made;
}

// One row of the routing table. The values to place are the same for all rows and stand in the
// test body, so the expected texts must be written for "sunny", "dark" and 640 x 384.
struct RoutingCase {
    const char* name;
    const char* prompt;    // API form
    const char* expected;  // the API form afterwards
    // Report lines in the order positive prompt, negative prompt, size. In each row of the table
    // the three values are divided between this list and unplaced, so the two lengths add up to
    // three: 2 and 1 in through_image_to_video, 0 and 3 in nothing_to_reach.
    std::vector<std::string> placed;
    std::vector<std::string> unplaced;
};

// Has to share a namespace with RoutingCase for GoogleTest to find it; it keeps the long documents
// and the raw bytes of the vectors out of the test listing.
void PrintTo(const RoutingCase& c, std::ostream* os) { *os << c.name; }

class Routing : public ::testing::TestWithParam<RoutingCase> {};

// Compares both effects of a routing call, the edited document and the report. A value written to
// the right node but reported wrongly fails as well.
TEST_P(Routing, PromptsAndSizeReachTheNodesThatUseThem)
{
    const RoutingCase& c = GetParam();
    // Not const, because the routing edits the document in place and returns only its report.
    Json api = Json::parse(c.prompt);
    // The values are the positive prompt, the negative prompt, the width and the height. They
    // differ from every text and size in the input documents, so a value left unchanged cannot
    // pass for one that was set.
    const ValueRouting routing = route_workflow_values(api, routing_definitions(), {"sunny", "dark", 640, 384});
    // The whole document is compared, so a change in the wrong place fails too. In titles_first,
    // node 6 feeds the sampler's positive input and must still keep its text "a", because node 8
    // was chosen by its title.
    EXPECT_EQ(api, Json::parse(c.expected)) << api.dump();
    // Order and exact wording both count, so a change to a report text in the routing code has to
    // be repeated in the rows.
    EXPECT_EQ(routing.placed, c.placed);
    EXPECT_EQ(routing.unplaced, c.unplaced);
}

// In titles_first, node 7 is titled "Positive or NEGATIVE" and takes the negative prompt, so
// letter case does not matter and a title with both words does not claim the positive one. The
// size goes from latent_image to node 9 and through samples to node 5, which gets 640 x 384 as
// given, not divided by scale_by 1.5. In through_image_to_video the negative trace runs from node
// 10 slot 1 to node 11 and must stop there. Going on would reach node 6 and overwrite "sunny" with
// "dark". In nothing_to_reach there is no sampler to start from, so even a matching latent node
// keeps 512 x 512.
INSTANTIATE_TEST_SUITE_P(
    Cases, Routing,
    ::testing::Values(
        // ComfyUI's own default workflow: no node is titled for its prompt.
        RoutingCase{
            "default_workflow",
            R"({"3": {"class_type": "KSampler", "inputs": {"positive": ["6", 0], "negative": ["7", 0], "latent_image": ["5", 0]}},
                        "5": {"class_type": "EmptyLatentImage", "inputs": {"width": 512, "height": 512, "batch_size": 1}},
                        "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "a bottle", "clip": ["4", 1]}, "_meta": {"title": "CLIP Text Encode - Prompt"}},
                        "7": {"class_type": "CLIPTextEncode", "inputs": {"text": "text, watermark", "clip": ["4", 1]}}})",
            R"({"3": {"class_type": "KSampler", "inputs": {"positive": ["6", 0], "negative": ["7", 0], "latent_image": ["5", 0]}},
                        "5": {"class_type": "EmptyLatentImage", "inputs": {"width": 640, "height": 384, "batch_size": 1}},
                        "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "sunny", "clip": ["4", 1]}, "_meta": {"title": "CLIP Text Encode - Prompt"}},
                        "7": {"class_type": "CLIPTextEncode", "inputs": {"text": "dark", "clip": ["4", 1]}}})",
            {"Positive prompt set in node 6 (CLIPTextEncode) that feeds the sampler",
             "Negative prompt set in node 7 (CLIPTextEncode) that feeds the sampler",
             "Size 640 x 384 set in node 5 (EmptyLatentImage)"},
            {}},
        // Titles come first; the sampler's own links are not followed then.
        RoutingCase{
            "titles_first",
            R"({"3": {"class_type": "KSampler", "inputs": {"positive": ["6", 0], "negative": ["7", 0], "latent_image": ["9", 0]}},
                        "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "a", "clip": ["4", 1]}},
                        "7": {"class_type": "CLIPTextEncode", "inputs": {"text": "b", "clip": ["4", 1]}, "_meta": {"title": "Positive or NEGATIVE"}},
                        "8": {"class_type": "CLIPTextEncode", "inputs": {"text": "c", "clip": ["4", 1]}, "_meta": {"title": "My positive"}},
                        "9": {"class_type": "LatentUpscaleBy", "inputs": {"samples": ["5", 0], "scale_by": 1.5}},
                        "5": {"class_type": "EmptyLatentImage", "inputs": {"width": 512, "height": 512, "batch_size": 1}}})",
            R"({"3": {"class_type": "KSampler", "inputs": {"positive": ["6", 0], "negative": ["7", 0], "latent_image": ["9", 0]}},
                        "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "a", "clip": ["4", 1]}},
                        "7": {"class_type": "CLIPTextEncode", "inputs": {"text": "dark", "clip": ["4", 1]}, "_meta": {"title": "Positive or NEGATIVE"}},
                        "8": {"class_type": "CLIPTextEncode", "inputs": {"text": "sunny", "clip": ["4", 1]}, "_meta": {"title": "My positive"}},
                        "9": {"class_type": "LatentUpscaleBy", "inputs": {"samples": ["5", 0], "scale_by": 1.5}},
                        "5": {"class_type": "EmptyLatentImage", "inputs": {"width": 640, "height": 384, "batch_size": 1}}})",
            {"Positive prompt set in node 8 (CLIPTextEncode) by its title",
             "Negative prompt set in node 7 (CLIPTextEncode) by its title",
             "Size 640 x 384 set in node 5 (EmptyLatentImage)"},
            {}},
        // Through an image-to-video node, which hands on conditioning of
        // the same name and makes the latent itself; the negative is the
        // positive zeroed out, so the negative prompt has no node.
        RoutingCase{
            "through_image_to_video",
            R"({"3": {"class_type": "KSampler", "inputs": {"positive": ["10", 0], "negative": ["10", 1], "latent_image": ["10", 2]}},
                        "10": {"class_type": "WanImageToVideo", "inputs": {"positive": ["6", 0], "negative": ["11", 0], "width": 832, "height": 480, "length": 81}},
                        "11": {"class_type": "ConditioningZeroOut", "inputs": {"conditioning": ["6", 0]}},
                        "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "a", "clip": ["4", 1]}}})",
            R"({"3": {"class_type": "KSampler", "inputs": {"positive": ["10", 0], "negative": ["10", 1], "latent_image": ["10", 2]}},
                        "10": {"class_type": "WanImageToVideo", "inputs": {"positive": ["6", 0], "negative": ["11", 0], "width": 640, "height": 384, "length": 81}},
                        "11": {"class_type": "ConditioningZeroOut", "inputs": {"conditioning": ["6", 0]}},
                        "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "sunny", "clip": ["4", 1]}}})",
            {"Positive prompt set in node 6 (CLIPTextEncode) that feeds the sampler",
             "Size 640 x 384 set in node 10 (WanImageToVideo)"},
            {"The negative prompt reaches no node of the workflow."}},
        RoutingCase{
            "nothing_to_reach",
            R"({"1": {"class_type": "EmptyLatentImage", "inputs": {"width": 512, "height": 512, "batch_size": 1}}})",
            R"({"1": {"class_type": "EmptyLatentImage", "inputs": {"width": 512, "height": 512, "batch_size": 1}}})",
            {},
            {"The positive prompt reaches no node of the workflow.",
             "The negative prompt reaches no node of the workflow.",
             "The size 640 x 384 reaches no node of the workflow."}}),
    [](const auto& info) { return std::string(info.param.name); });

// A value that was not given is a different matter from one that found no node: it must neither
// change the document nor be reported.
TEST(RoutingValues, EmptyValuesAreLeftOut)
{
    Json api = Json::parse(R"({"1": {"class_type": "EmptyLatentImage", "inputs": {"width": 512, "height": 512}}})");
    // Copied before the call, since the routing works on api itself and would leave nothing to
    // compare with.
    const Json before = api;
    // The empty braces leave every value at its default, which the routing takes as not given.
    const ValueRouting routing = route_workflow_values(api, routing_definitions(), {});
    EXPECT_EQ(api, before);
    EXPECT_TRUE(routing.placed.empty());
    // This tells the case apart from nothing_to_reach, which also leaves its document unchanged
    // but lists all three values here. A caller can thus show each unplaced line as a warning
    // without raising one for a prompt or size that nobody asked for.
    EXPECT_TRUE(routing.unplaced.empty());
}

}  // namespace
}  // namespace qmr
