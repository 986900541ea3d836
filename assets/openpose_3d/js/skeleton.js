// The OpenPose body skeleton (18 keypoints, COCO order) in 3D, and the rules
// for dragging its joints so that every bone keeps its length.
//
// World units are metres, y points up, a body in its default pose faces +z,
// so the body's right side is towards -x.

import * as V from "./vec.js";

export const BODY_KEYPOINT_NAMES = [
  "nose", "neck",
  "right_shoulder", "right_elbow", "right_wrist",
  "left_shoulder", "left_elbow", "left_wrist",
  "right_hip", "right_knee", "right_ankle",
  "left_hip", "left_knee", "left_ankle",
  "right_eye", "left_eye", "right_ear", "left_ear",
];

export const K = Object.freeze({
  NOSE: 0, NECK: 1,
  R_SHOULDER: 2, R_ELBOW: 3, R_WRIST: 4,
  L_SHOULDER: 5, L_ELBOW: 6, L_WRIST: 7,
  R_HIP: 8, R_KNEE: 9, R_ANKLE: 10,
  L_HIP: 11, L_KNEE: 12, L_ANKLE: 13,
  R_EYE: 14, L_EYE: 15, R_EAR: 16, L_EAR: 17,
});

// The limbs drawn in an OpenPose image, in drawing order; limb i takes colour i.
export const BODY_LIMBS = [
  [1, 2], [1, 5], [2, 3], [3, 4], [5, 6], [6, 7],
  [1, 8], [8, 9], [9, 10], [1, 11], [11, 12], [12, 13],
  [1, 0], [0, 14], [14, 16], [0, 15], [15, 17],
];

// Keypoint j and limb j share colour j (RGB).
export const BODY_COLORS = [
  [255, 0, 0], [255, 85, 0], [255, 170, 0], [255, 255, 0], [170, 255, 0], [85, 255, 0],
  [0, 255, 0], [0, 255, 85], [0, 255, 170], [0, 255, 255], [0, 170, 255], [0, 85, 255],
  [0, 0, 255], [85, 0, 255], [170, 0, 255], [255, 0, 255], [255, 0, 170], [255, 0, 85],
];

export const DEFAULT_BODY_KEYPOINTS = [
  [0, 1.6, 0.1],            // nose
  [0, 1.45, 0],             // neck
  [-0.19, 1.42, 0],         // right shoulder
  [-0.27, 1.15, -0.02],     // right elbow
  [-0.32, 0.9, 0.04],       // right wrist
  [0.19, 1.42, 0],          // left shoulder
  [0.27, 1.15, -0.02],      // left elbow
  [0.32, 0.9, 0.04],        // left wrist
  [-0.1, 0.95, 0],          // right hip
  [-0.11, 0.52, 0.03],      // right knee
  [-0.12, 0.09, -0.01],     // right ankle
  [0.1, 0.95, 0],           // left hip
  [0.11, 0.52, 0.03],       // left knee
  [0.12, 0.09, -0.01],      // left ankle
  [-0.034, 1.635, 0.082],   // right eye
  [0.034, 1.635, 0.082],    // left eye
  [-0.078, 1.615, -0.005],  // right ear
  [0.078, 1.615, -0.005],   // left ear
];

const HEAD = [K.NOSE, K.R_EYE, K.L_EYE, K.R_EAR, K.L_EAR];
const RIGHT_ARM = [K.R_SHOULDER, K.R_ELBOW, K.R_WRIST];
const LEFT_ARM = [K.L_SHOULDER, K.L_ELBOW, K.L_WRIST];
const RIGHT_LEG = [K.R_HIP, K.R_KNEE, K.R_ANKLE];
const LEFT_LEG = [K.L_HIP, K.L_KNEE, K.L_ANKLE];
// The torso turns as one piece: neck, shoulders and hips, carrying head and arms.
const UPPER = [K.NECK, ...HEAD, ...RIGHT_ARM, ...LEFT_ARM];

// The hidden root between the hips; dragging it moves the whole body.
export const ROOT_HANDLE = -1;

export function pelvis(points) { return V.mid(points[K.R_HIP], points[K.L_HIP]); }

// Body axes: right (towards the body's right hand), up (pelvis to neck) and
// forward (where the chest faces).
export function bodyFrame(points) {
  const up = V.normalize(V.sub(points[K.NECK], pelvis(points)));
  let right = V.add(V.sub(points[K.R_HIP], points[K.L_HIP]), V.sub(points[K.R_SHOULDER], points[K.L_SHOULDER]));
  right = V.normalize(V.reject(right, up), V.anyPerpendicular(up));
  const forward = V.normalize(V.cross(up, right));
  return { right, up, forward };
}

export function clonePoints(points) { return points.map((p) => p.slice()); }

function rotateGroup(points, indices, q, centre) {
  for (const i of indices) points[i] = V.rotateAround(q, points[i], centre);
}

// Turns the torso (neck, shoulders, hips, head and arms) around the pelvis;
// the legs follow the hips without turning, so every bone keeps its length.
function turnTorso(points, q) {
  const centre = pelvis(points);
  const oldHips = [points[K.R_HIP], points[K.L_HIP]];
  rotateGroup(points, [...UPPER, K.R_HIP, K.L_HIP], q, centre);
  const shifts = [V.sub(points[K.R_HIP], oldHips[0]), V.sub(points[K.L_HIP], oldHips[1])];
  for (const i of [K.R_KNEE, K.R_ANKLE]) points[i] = V.add(points[i], shifts[0]);
  for (const i of [K.L_KNEE, K.L_ANKLE]) points[i] = V.add(points[i], shifts[1]);
}

// Places mid and end of the chain root-mid-end so that end is as close to
// target as the two bone lengths allow, keeping the bend on the side it was.
function solveTwoBone(points, [root, midJoint, end], target, bendHint) {
  const a = points[root];
  const l1 = V.distance(a, points[midJoint]);
  const l2 = V.distance(points[midJoint], points[end]);
  let dir = V.sub(target, a);
  let d = V.length(dir);
  dir = V.normalize(dir, V.normalize(V.sub(points[end], a)));
  const minReach = Math.abs(l1 - l2) + 1e-6;
  const maxReach = l1 + l2 - 1e-6;
  d = Math.min(Math.max(d, minReach), Math.max(maxReach, minReach));
  let bend = V.reject(V.sub(points[midJoint], a), dir);
  if (V.length(bend) < 1e-6 * Math.max(l1, 1e-6)) bend = V.reject(bendHint, dir);
  bend = V.normalize(bend, V.anyPerpendicular(dir));
  const cosA = l1 > 0 && d > 0 ? Math.min(1, Math.max(-1, (l1 * l1 + d * d - l2 * l2) / (2 * l1 * d))) : 1;
  const sinA = Math.sqrt(Math.max(0, 1 - cosA * cosA));
  points[midJoint] = V.add(a, V.add(V.scale(dir, l1 * cosA), V.scale(bend, l1 * sinA)));
  const toEnd = V.normalize(V.sub(V.add(a, V.scale(dir, d)), points[midJoint]), dir);
  points[end] = V.add(points[midJoint], V.scale(toEnd, l2));
}

// Moves joint `index` (or the ROOT_HANDLE) of a body towards `target` and
// returns the new keypoints; the input is left unchanged. Every OpenPose limb
// keeps its length:
// - the root moves the whole body;
// - the neck and the hips turn the torso around the pelvis;
// - a head point turns the head around the neck;
// - a shoulder swings its arm around the neck, an elbow the forearm around
//   the shoulder, a knee the shin around the hip;
// - a wrist or an ankle bends its arm or leg to reach the target.
export function dragJoint(input, index, target) {
  const points = clonePoints(input);
  const frame = bodyFrame(points);
  const swing = (pivot, moving, indices) => {
    const q = V.quatBetween(V.sub(points[moving], points[pivot]), V.sub(target, points[pivot]));
    rotateGroup(points, indices, q, points[pivot].slice());
  };
  switch (index) {
    case ROOT_HANDLE: {
      const shift = V.sub(target, pelvis(points));
      for (let i = 0; i < points.length; i += 1) points[i] = V.add(points[i], shift);
      break;
    }
    case K.NECK: case K.R_HIP: case K.L_HIP: {
      const centre = pelvis(points);
      turnTorso(points, V.quatBetween(V.sub(points[index], centre), V.sub(target, centre)));
      break;
    }
    case K.NOSE: case K.R_EYE: case K.L_EYE: case K.R_EAR: case K.L_EAR:
      swing(K.NECK, index, HEAD);
      break;
    case K.R_SHOULDER: swing(K.NECK, index, RIGHT_ARM); break;
    case K.L_SHOULDER: swing(K.NECK, index, LEFT_ARM); break;
    case K.R_ELBOW: swing(K.R_SHOULDER, index, [K.R_ELBOW, K.R_WRIST]); break;
    case K.L_ELBOW: swing(K.L_SHOULDER, index, [K.L_ELBOW, K.L_WRIST]); break;
    case K.R_KNEE: swing(K.R_HIP, index, [K.R_KNEE, K.R_ANKLE]); break;
    case K.L_KNEE: swing(K.L_HIP, index, [K.L_KNEE, K.L_ANKLE]); break;
    case K.R_WRIST: solveTwoBone(points, RIGHT_ARM, target, V.scale(frame.forward, -1)); break;
    case K.L_WRIST: solveTwoBone(points, LEFT_ARM, target, V.scale(frame.forward, -1)); break;
    case K.R_ANKLE: solveTwoBone(points, RIGHT_LEG, target, frame.forward); break;
    case K.L_ANKLE: solveTwoBone(points, LEFT_LEG, target, frame.forward); break;
    default:
      throw new Error(`No joint ${index} to drag.`);
  }
  return points;
}

// Turns the whole body by `angle` radians around the vertical through its pelvis.
export function turnBody(input, angle) {
  const points = clonePoints(input);
  const q = V.quatFromAxisAngle([0, 1, 0], angle);
  const centre = pelvis(points);
  for (let i = 0; i < points.length; i += 1) points[i] = V.rotateAround(q, points[i], centre);
  return points;
}

// Swaps left and right: mirrors across the body's own sagittal plane.
export function mirrorBody(input) {
  const points = clonePoints(input);
  const frame = bodyFrame(points);
  const centre = pelvis(points);
  const reflect = (p) => {
    const rel = V.sub(p, centre);
    return V.sub(p, V.scale(frame.right, 2 * V.dot(rel, frame.right)));
  };
  const mirrored = points.map(reflect);
  const pairs = [[2, 5], [3, 6], [4, 7], [8, 11], [9, 12], [10, 13], [14, 15], [16, 17]];
  for (const [a, b] of pairs) [mirrored[a], mirrored[b]] = [mirrored[b], mirrored[a]];
  return mirrored;
}

export function limbLengths(points) {
  return BODY_LIMBS.map(([a, b]) => V.distance(points[a], points[b]));
}
