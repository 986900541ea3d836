#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "core/scenarios/workflow_api.h"

namespace qmr {
namespace {

// Node definitions in the shape of a server's GET /object_info answer.
const Json& definitions()
{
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
      "SaveImage": {"input": {"required": {"images": ["IMAGE"], "filename_prefix": ["STRING"]},
                              "hidden": {"prompt": "PROMPT"}},
                    "output": [], "output_node": true, "display_name": "Save Image"}
    })");
    return made;
}

struct ConversionCase {
    const char* name;
    const char* document;
    const char* expected;  // the API form, or the start of the error message
};

void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }

class Conversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(Conversion, MatchesTheEditorsApiForm)
{
    const ConversionCase& c = GetParam();
    const Json document = Json::parse(c.document);
    ASSERT_TRUE(is_node_list_workflow(document));
    try {
        const Json api = workflow_to_api(document, definitions());
        EXPECT_EQ(api, Json::parse(c.expected)) << api.dump();
        EXPECT_EQ(api.dump(), Json::parse(c.expected).dump());  // member order too
    } catch (const WorkflowConversionError& error) {
        EXPECT_EQ(std::string(error.what()).rfind(c.expected, 0), 0u) << error.what();
    }
}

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
        ConversionCase{
            "subgraphs_are_refused",
            R"({"nodes": [{"id": 1, "type": "0b5c2a56-7d7e-4d1b-9f57-4f1d2a6c9e11", "inputs": [], "outputs": []}],
                           "definitions": {"subgraphs": [{"id": "0b5c2a56-7d7e-4d1b-9f57-4f1d2a6c9e11", "name": "Upscale group",
                                                          "nodes": [], "links": []}]}})",
            "The workflow places nodes in a subgraph (\"Upscale group\"), which Quillmore cannot send to "
            "ComfyUI. Unpack the subgraph in ComfyUI's editor and save the workflow again."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConversionForm, OnlyNodeListsAreConverted)
{
    EXPECT_TRUE(is_node_list_workflow(Json::parse(R"({"nodes": []})")));
    EXPECT_FALSE(is_node_list_workflow(Json::parse(R"({"3": {"class_type": "KSampler", "inputs": {}}})")));
    EXPECT_FALSE(is_node_list_workflow(Json::parse(R"({"nodes": {}})")));
    EXPECT_FALSE(is_node_list_workflow(Json::array()));
    EXPECT_THROW(workflow_to_api(Json::object(), definitions()), WorkflowConversionError);
    // A muted node of an unknown type is no reason to fail.
    const Json muted =
        Json::parse(R"({"nodes": [{"id": 1, "type": "Gone", "mode": 2, "inputs": [{"name": "x", "link": 4}]}]})");
    EXPECT_EQ(workflow_to_api(muted, definitions()), Json::object());
}

}  // namespace
}  // namespace qmr
