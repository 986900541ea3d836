// Hand (21 keypoints each, OpenPose hand order) and face (70 keypoints,
// OpenPose face order) points, placed in 3D from a body's keypoints: the hands
// follow the forearms, the face follows the head (nose, eyes and ears).

import * as V from "./vec.js";
import { K, bodyFrame } from "./skeleton.js";

// Hand keypoints: 0 wrist, then four per finger from the base to the tip:
// thumb 1-4, index 5-8, middle 9-12, ring 13-16, little finger 17-20.
export const HAND_EDGES = [
  [0, 1], [1, 2], [2, 3], [3, 4],
  [0, 5], [5, 6], [6, 7], [7, 8],
  [0, 9], [9, 10], [10, 11], [11, 12],
  [0, 13], [13, 14], [14, 15], [15, 16],
  [0, 17], [17, 18], [18, 19], [19, 20],
];
export const HAND_POINT_COUNT = 21;
export const FACE_POINT_COUNT = 70;

// Per finger: base position (along the hand, towards the thumb side) and the
// three segment lengths, in metres.
const FINGERS = [
  { base: [0.088, 0.03], segments: [0.042, 0.025, 0.021] },   // index
  { base: [0.092, 0.009], segments: [0.046, 0.028, 0.023] },  // middle
  { base: [0.088, -0.011], segments: [0.043, 0.026, 0.022] }, // ring
  { base: [0.08, -0.029], segments: [0.034, 0.02, 0.018] },   // little
];

// The 21 hand points of one hand. side is "right" or "left"; curl runs from
// 0 (open hand) to 1 (fist).
export function handPoints(points, side, curl = 0.2) {
  const right = side === "right";
  const elbow = points[right ? K.R_ELBOW : K.L_ELBOW];
  const wrist = points[right ? K.R_WRIST : K.L_WRIST];
  const frame = bodyFrame(points);
  const along = V.normalize(V.sub(wrist, elbow), [0, -1, 0]);
  // Thumbs point where the chest faces when the arms hang; the palm faces the body.
  const thumbSide = V.normalize(V.reject(frame.forward, along), V.anyPerpendicular(along));
  const palmBase = V.normalize(V.cross(along, thumbSide));
  // palmBase points to the body's right when the arm hangs: towards the body
  // for the left hand, away from it for the right one.
  const palm = right ? V.scale(palmBase, -1) : palmBase;
  const c = Math.min(1, Math.max(0, Number.isFinite(curl) ? curl : 0));
  const at = (a, t, n) => V.add(wrist, V.add(V.scale(along, a), V.add(V.scale(thumbSide, t), V.scale(palm, n))));
  const out = [wrist.slice()];
  // Thumb: from the base of the palm, out towards the thumb side, curling across the palm.
  const thumbAngle = 0.55 - 0.6 * c;
  let dir = V.normalize(V.add(V.scale(along, Math.cos(thumbAngle)), V.add(V.scale(thumbSide, Math.sin(thumbAngle)), V.scale(palm, 0.35 + 0.4 * c))));
  let p = at(0.022, 0.018, 0.008);
  out.push(p);
  for (const segment of [0.04, 0.032, 0.027]) {
    p = V.add(p, V.scale(dir, segment));
    out.push(p);
    dir = V.normalize(V.add(dir, V.scale(V.sub(palm, V.scale(thumbSide, 0.4)), 0.35 * c + 0.08)));
  }
  for (const finger of FINGERS) {
    p = at(finger.base[0], finger.base[1], 0);
    out.push(p);
    const spread = finger.base[1] * 1.2 * (1 - c);
    dir = V.normalize(V.add(along, V.scale(thumbSide, spread)));
    for (let s = 0; s < 3; s += 1) {
      const bend = (0.12 + 1.25 * c) * (s === 0 ? 0.8 : 1.1);
      dir = V.normalize(V.add(V.scale(dir, Math.cos(bend)), V.scale(palm, Math.sin(bend))));
      p = V.add(p, V.scale(dir, finger.segments[s]));
      out.push(p);
    }
  }
  return out;
}

// The face template in face units: x from the image left of a frontal face
// (the body's right) to the right, y downwards from the brows to the chin.
function faceTemplate() {
  const pts = [];
  for (let i = 0; i <= 16; i += 1) {              // 0-16 jaw line
    const t = Math.PI * (i / 16);
    pts.push([-0.92 * Math.cos(t), -0.12 + 1.02 * Math.pow(Math.sin(t), 0.9) * (0.55 + 0.45 * Math.sin(t))]);
  }
  for (let i = 0; i < 5; i += 1) {                // 17-21 right brow
    const x = -0.78 + 0.15 * i;
    pts.push([x, -0.5 - 0.08 * Math.sin(Math.PI * (i / 4))]);
  }
  for (let i = 0; i < 5; i += 1) {                // 22-26 left brow
    const x = 0.18 + 0.15 * i;
    pts.push([x, -0.5 - 0.08 * Math.sin(Math.PI * (i / 4))]);
  }
  for (let i = 0; i < 4; i += 1) pts.push([0, -0.3 + 0.13 * i]);      // 27-30 nose bridge
  for (let i = 0; i < 5; i += 1) pts.push([-0.2 + 0.1 * i, 0.2 + 0.04 * (i === 2 ? 1 : 0)]); // 31-35 nostrils
  const eye = (cx) => {
    // Six points, clockwise from the image-left corner.
    const ring = [[-1, 0], [-0.45, -0.55], [0.45, -0.55], [1, 0], [0.45, 0.45], [-0.45, 0.45]];
    return ring.map(([x, y]) => [cx + 0.15 * x, -0.3 + 0.09 * y]);
  };
  pts.push(...eye(-0.42));                         // 36-41 right eye
  pts.push(...eye(0.42));                          // 42-47 left eye
  const outer = [[-1, 0], [-0.6, -0.35], [-0.25, -0.55], [0, -0.45], [0.25, -0.55], [0.6, -0.35],
    [1, 0], [0.6, 0.45], [0.25, 0.62], [0, 0.65], [-0.25, 0.62], [-0.6, 0.45]];
  for (const [x, y] of outer) pts.push([0.34 * x, 0.55 + 0.16 * y]);  // 48-59 outer lips
  const inner = [[-0.85, 0], [-0.35, -0.2], [0, -0.2], [0.35, -0.2], [0.85, 0], [0.35, 0.2], [0, 0.2], [-0.35, 0.2]];
  for (const [x, y] of inner) pts.push([0.34 * x, 0.55 + 0.16 * y]);  // 60-67 inner lips
  pts.push([-0.42, -0.3], [0.42, -0.3]);          // 68 right pupil, 69 left pupil
  return pts;
}
const FACE_TEMPLATE = faceTemplate();

// The head's centre and axes (right towards the body's right ear, up, and
// forward through the nose), from the five head keypoints.
export function headFrame(points) {
  const earMid = V.mid(points[K.R_EAR], points[K.L_EAR]);
  const right = V.normalize(V.sub(points[K.R_EAR], points[K.L_EAR]), [-1, 0, 0]);
  const eyeMid = V.mid(points[K.R_EYE], points[K.L_EYE]);
  let forward = V.normalize(V.reject(V.sub(V.lerp(eyeMid, points[K.NOSE], 0.5), earMid), right), bodyFrame(points).forward);
  const up = V.normalize(V.cross(right, forward));
  forward = V.normalize(V.cross(up, right));
  const width = Math.max(0.02, V.distance(points[K.R_EAR], points[K.L_EAR]) / 2);
  const depth = Math.max(0.02, V.length(V.reject(V.sub(points[K.NOSE], earMid), right)));
  return { centre: earMid, right, up, forward, width, depth };
}

// The 70 face points, on the front of the head; the pupils sit on the eye keypoints.
export function facePoints(points) {
  const h = headFrame(points);
  const eyeMid = V.mid(points[K.R_EYE], points[K.L_EYE]);
  const eyeHalf = Math.max(0.01, V.distance(points[K.R_EYE], points[K.L_EYE]) / 2);
  const unit = eyeHalf / 0.42;                     // face units to metres
  const eyeLevel = V.dot(V.sub(eyeMid, h.centre), h.up);
  return FACE_TEMPLATE.map(([x, y]) => {
    const lateral = -x * unit;                     // image left is the body's right
    const vertical = eyeLevel - (y + 0.3) * unit;
    const rx = lateral / (h.width * 1.05);
    const ry = vertical / (h.width * 1.35);
    const bulge = Math.sqrt(Math.max(0.05, 1 - rx * rx - ry * ry * 0.6));
    const forward = h.depth * 0.93 * bulge;
    return V.add(h.centre, V.add(V.scale(h.right, lateral), V.add(V.scale(h.up, vertical), V.scale(h.forward, forward))));
  });
}
