// The editor's scene: what getScene returns and loadScene accepts, and what
// the saved pose files hold.
//
// {
//   "format": "quillmore-openpose-3d-scene",
//   "version": 1,
//   "output": { "width": 512, "height": 768 },
//   "camera": { "position": [x, y, z], "target": [x, y, z], "fov": 40 },
//   "object": {
//     "bodies": [
//       { "name": "Body 1",
//         "keypoints": [[x, y, z], ...18 points in OpenPose body order...],
//         "hands": { "left": { "curl": 0.2 }, "right": { "curl": 0.2 } } }
//     ]
//   }
// }
//
// Positions are metres with y up. The camera's fov is the vertical field of
// view of the output images in degrees; the images are width x height pixels.

import { DEFAULT_BODY_KEYPOINTS, BODY_KEYPOINT_NAMES } from "./skeleton.js";

export const SCENE_FORMAT = "quillmore-openpose-3d-scene";
export const SCENE_VERSION = 1;
export const MAX_BODIES = 8;
export const MIN_SIZE = 64;
export const MAX_SIZE = 2048;
export const MAX_SCENE_TEXT = 1000000;
export const MAX_COORDINATE = 1000;
export const MAX_NAME_LENGTH = 80;
export const DEFAULT_CURL = 0.2;

export class SceneError extends Error {}

export function defaultBody(index = 0) {
  const offset = index === 0 ? 0 : (index % 2 === 1 ? 1 : -1) * 0.7 * Math.ceil(index / 2);
  return {
    name: `Body ${index + 1}`,
    keypoints: DEFAULT_BODY_KEYPOINTS.map(([x, y, z]) => [x + offset, y, z]),
    hands: { left: { curl: DEFAULT_CURL }, right: { curl: DEFAULT_CURL } },
  };
}

export function defaultScene() {
  return {
    format: SCENE_FORMAT,
    version: SCENE_VERSION,
    output: { width: 512, height: 768 },
    camera: { position: [0, 1.0, 3.1], target: [0, 0.88, 0], fov: 40 },
    object: { bodies: [defaultBody(0)] },
  };
}

function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function fail(message) { throw new SceneError(message); }

function readVector(value, where) {
  if (!Array.isArray(value) || value.length !== 3) fail(`${where} must be a list of three numbers.`);
  return value.map((n) => {
    if (typeof n !== "number" || !Number.isFinite(n) || Math.abs(n) > MAX_COORDINATE) {
      fail(`${where} must hold finite numbers between -${MAX_COORDINATE} and ${MAX_COORDINATE}.`);
    }
    return n;
  });
}

function readSize(value, where) {
  if (!Number.isInteger(value) || value < MIN_SIZE || value > MAX_SIZE) {
    fail(`${where} must be a whole number from ${MIN_SIZE} to ${MAX_SIZE}.`);
  }
  return value;
}

export function readOutputSize(value, where = "output") {
  if (!isObject(value)) fail(`${where} must be an object with width and height.`);
  return { width: readSize(value.width, `${where}.width`), height: readSize(value.height, `${where}.height`) };
}

function readCurl(hands, side, where) {
  if (hands === undefined) return DEFAULT_CURL;
  if (!isObject(hands)) fail(`${where}.hands must be an object.`);
  const hand = hands[side];
  if (hand === undefined) return DEFAULT_CURL;
  if (!isObject(hand)) fail(`${where}.hands.${side} must be an object.`);
  if (hand.curl === undefined) return DEFAULT_CURL;
  if (typeof hand.curl !== "number" || !(hand.curl >= 0 && hand.curl <= 1)) {
    fail(`${where}.hands.${side}.curl must be a number from 0 to 1.`);
  }
  return hand.curl;
}

function readBody(value, index) {
  const where = `Body ${index + 1}`;
  if (!isObject(value)) fail(`${where} must be an object.`);
  const points = value.keypoints;
  if (!Array.isArray(points) || points.length !== BODY_KEYPOINT_NAMES.length) {
    fail(`${where}: keypoints must be a list of ${BODY_KEYPOINT_NAMES.length} [x, y, z] points.`);
  }
  const keypoints = points.map((p, i) => readVector(p, `${where} keypoint ${i} (${BODY_KEYPOINT_NAMES[i]})`));
  let name = `Body ${index + 1}`;
  if (value.name !== undefined) {
    if (typeof value.name !== "string") fail(`${where}: name must be text.`);
    name = value.name.slice(0, MAX_NAME_LENGTH);
  }
  return {
    name,
    keypoints,
    hands: {
      left: { curl: readCurl(value.hands, "left", where) },
      right: { curl: readCurl(value.hands, "right", where) },
    },
  };
}

// Checks a scene (an object, or its JSON text) and returns a clean copy with
// defaults filled in. Throws SceneError with a message for the user.
export function parseScene(input) {
  let value = input;
  if (typeof input === "string") {
    if (input.length > MAX_SCENE_TEXT) fail(`Scene text is too long (${input.length} characters, at most ${MAX_SCENE_TEXT}).`);
    try {
      value = JSON.parse(input);
    } catch (error) {
      fail(`Scene text is not valid JSON: ${String(error && error.message).slice(0, 200)}`);
    }
  }
  if (!isObject(value)) fail("Scene must be a JSON object.");
  if (value.format !== undefined && value.format !== SCENE_FORMAT) {
    fail(`Scene format must be "${SCENE_FORMAT}".`);
  }
  if (value.version !== undefined && value.version !== SCENE_VERSION) {
    fail(`Scene version ${String(value.version).slice(0, 20)} is not supported (expected ${SCENE_VERSION}).`);
  }
  if (!isObject(value.object) || !Array.isArray(value.object.bodies)) fail("Scene has no object.bodies list.");
  const bodies = value.object.bodies;
  if (bodies.length > MAX_BODIES) fail(`Scene has ${bodies.length} bodies; at most ${MAX_BODIES} are supported.`);
  const defaults = defaultScene();
  const scene = {
    format: SCENE_FORMAT,
    version: SCENE_VERSION,
    output: value.output === undefined ? defaults.output : readOutputSize(value.output),
    camera: defaults.camera,
    object: { bodies: bodies.map(readBody) },
  };
  if (value.camera !== undefined) {
    const c = value.camera;
    if (!isObject(c)) fail("camera must be an object.");
    const position = readVector(c.position, "camera.position");
    const target = readVector(c.target, "camera.target");
    const fov = c.fov === undefined ? defaults.camera.fov : c.fov;
    if (typeof fov !== "number" || !(fov >= 5 && fov <= 120)) fail("camera.fov must be a number of degrees from 5 to 120.");
    const gap = Math.hypot(position[0] - target[0], position[1] - target[1], position[2] - target[2]);
    if (!(gap > 1e-3)) fail("camera.position and camera.target must differ.");
    scene.camera = { position, target, fov };
  }
  return scene;
}

// A deep copy that holds only JSON values.
export function copyScene(scene) { return JSON.parse(JSON.stringify(scene)); }
