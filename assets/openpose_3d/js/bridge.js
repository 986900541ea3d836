// What the Quillmore tab talks to: the global object OpenPoseKit with
// loadScene, getScene and exportPreset, and the window-message interface
// (GetSceneData, RestoreScene, MakeImages). Every answer is bounded in size:
// images are at most MAX_SIZE pixels a side, error texts are cut short, and
// nothing of a caller's input is echoed back at length.

import { SceneError, readOutputSize } from "./scene_format.js";

export const OUTPUT_PRESETS = [
  "Pose PNG only",
  "Pose PNG + JSON",
  "Pose PNG + scene",
  "Pose PNG + JSON + scene",
  "All maps",
  "Pose + hands/face detail",
  "Masks/details bundle",
];

// What each preset exports: [suffix, output kind]; "*_detail" kinds add hands and face.
export const PRESET_FILES = {
  "Pose PNG only": [["_pose.png", "pose"]],
  "Pose PNG + JSON": [["_pose.png", "pose"], ["_keypoints.json", "keypoints"]],
  "Pose PNG + scene": [["_pose.png", "pose"], ["_scene.json", "scene"]],
  "Pose PNG + JSON + scene": [["_pose.png", "pose"], ["_keypoints.json", "keypoints"], ["_scene.json", "scene"]],
  "All maps": [["_pose.png", "pose"], ["_depth.png", "depth"], ["_normal.png", "normal"], ["_canny.png", "canny"]],
  "Pose + hands/face detail": [["_pose.png", "pose_detail"], ["_keypoints.json", "keypoints_detail"]],
  "Masks/details bundle": [
    ["_pose.png", "pose_detail"], ["_depth.png", "depth"], ["_normal.png", "normal"], ["_canny.png", "canny"],
    ["_mask.png", "mask"], ["_keypoints.json", "keypoints_detail"], ["_scene.json", "scene"],
  ],
};
const FALLBACK_PRESET = "Pose PNG only";
const MAX_ERROR_LENGTH = 300;
const MAX_METHOD_LENGTH = 64;
export const VERSION = "1.0.0";

function errorText(error) {
  const text = error instanceof SceneError || error instanceof Error ? error.message : String(error);
  return text.length > MAX_ERROR_LENGTH ? `${text.slice(0, MAX_ERROR_LENGTH - 1)}…` : text;
}

function failure(error) { return { ok: false, error: errorText(error) }; }

export function installBridge(editor, target = window) {
  // Output size: the scene's own unless the options name another one.
  const resolveSize = (options) => {
    if (options === undefined || options === null) return { ...editor.scene.output };
    if (typeof options !== "object" || Array.isArray(options)) throw new Error("Options must be an object.");
    if (options.width === undefined && options.height === undefined) return { ...editor.scene.output };
    return readOutputSize({
      width: options.width === undefined ? editor.scene.output.width : options.width,
      height: options.height === undefined ? editor.scene.output.height : options.height,
    }, "options");
  };

  const kit = {
    version: VERSION,
    OUTPUT_PRESETS: OUTPUT_PRESETS.slice(),

    // Shows the scene (an object or its JSON text). Returns { ok: true,
    // bodies } or { ok: false, error } with the scene left as it was.
    loadScene(scene) {
      try {
        const loaded = editor.loadScene(scene);
        return { ok: true, bodies: loaded.object.bodies.length };
      } catch (error) {
        return failure(error);
      }
    },

    // The current scene as a plain JSON object.
    getScene() { return editor.getScene(); },

    // Files for a preset: { ok: true, preset, width, height, files: [{ suffix,
    // dataUrl } or { suffix, text }] }; an unknown preset gives the pose image
    // alone with a warning; a failure gives { ok: false, error, files: [] }.
    exportPreset(preset, poseName, options) {
      try {
        if (typeof preset !== "string") throw new Error("Preset must be text.");
        if (poseName !== undefined && poseName !== null && typeof poseName !== "string") throw new Error("Pose name must be text.");
        const known = Object.prototype.hasOwnProperty.call(PRESET_FILES, preset);
        const entries = PRESET_FILES[known ? preset : FALLBACK_PRESET];
        const { width, height } = resolveSize(options);
        const rendered = editor.renderOutputs(width, height, entries.map(([, kind]) => kind));
        const files = entries.map(([suffix, kind]) => (
          rendered[kind].startsWith("data:") ? { suffix, dataUrl: rendered[kind] } : { suffix, text: rendered[kind] }
        ));
        const result = { ok: true, preset: known ? preset : FALLBACK_PRESET, width, height, files };
        if (!known) result.warning = `Unknown preset; exported "${FALLBACK_PRESET}".`;
        return result;
      } catch (error) {
        return { ...failure(error), files: [] };
      }
    },

    // The four images of the scene: { pose, depth, normal, canny, width,
    // height } with PNG data URLs, or { ok: false, error }.
    makeImages(options) {
      try {
        const { width, height } = resolveSize(options);
        const kinds = ["depth", "normal", "canny"];
        const detail = options && typeof options === "object" && options.details === true;
        const rendered = editor.renderOutputs(width, height, [detail ? "pose_detail" : "pose", ...kinds]);
        return {
          pose: rendered[detail ? "pose_detail" : "pose"],
          depth: rendered.depth,
          normal: rendered.normal,
          canny: rendered.canny,
          width,
          height,
        };
      } catch (error) {
        return failure(error);
      }
    },

    // Sets the output size kept in the scene.
    setOutputSize(width, height) {
      try {
        editor.setOutputSize({ width, height });
        return { ok: true, width, height };
      } catch (error) {
        return failure(error);
      }
    },

    // Viewer figures for tests and benchmarks: frames drawn so far, the last
    // frame's time, and the client positions of the joint handles.
    viewState() {
      return {
        frames: editor.frames,
        lastRenderMs: editor.lastRenderMs,
        dragging: !!editor.drag,
        renderScale: editor.renderScale || 1,
        selected: editor.selected,
        webgl: !!editor.renderer,
        handles: editor.renderer ? editor.handleScreenPositions() : [],
      };
    },
  };

  const METHODS = {
    GetSceneData: () => kit.getScene(),
    RestoreScene: (args) => kit.loadScene(args[0]),
    MakeImages: (args) => kit.makeImages(args[0]),
  };

  // Window messages: { type: "call", method, payload: [arguments] } from this
  // window is answered with { type: "return", method, payload: result }.
  target.addEventListener("message", (event) => {
    if (event.source !== target) return;
    const data = event.data;
    if (!data || typeof data !== "object" || data.type !== "call") return;
    const method = data.method;
    if (typeof method !== "string" || method.length === 0 || method.length > MAX_METHOD_LENGTH) return;
    const args = Array.isArray(data.payload) ? data.payload : [];
    let payload;
    if (Object.prototype.hasOwnProperty.call(METHODS, method)) {
      try {
        payload = METHODS[method](args);
      } catch (error) {
        payload = failure(error);
      }
    } else {
      payload = { ok: false, error: `Unknown method "${method}".` };
    }
    target.postMessage({ type: "return", method, payload }, "*");
  });

  target.OpenPoseKit = Object.freeze(kit);
  return kit;
}
