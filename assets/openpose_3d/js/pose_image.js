// The OpenPose outputs that come from the keypoints alone: the projected 2D
// keypoints, the OpenPose keypoint JSON and the pose image (limbs and joints in
// the standard OpenPose colours on black).

import { BODY_LIMBS, BODY_COLORS } from "./skeleton.js";
import { HAND_EDGES, handPoints, facePoints } from "./details.js";
import { makeProjector, inImage } from "./projection.js";

// Line sizes of a 512 pixel image; other sizes scale with the shorter side.
const BASE_SIZE = 512;
const LIMB_HALF_WIDTH = 4;
const JOINT_RADIUS = 4;
const HAND_LINE_WIDTH = 2;
const HAND_JOINT_RADIUS = 4;
const FACE_RADIUS = 3;
const LIMB_ALPHA = 0.6;
const HAND_JOINT_COLOR = [0, 0, 255];
// Large enough for a mark to cover the whole pixel its centre falls in.
const MIN_DETAIL_RADIUS = 1.5;
const FACE_COLOR = [255, 255, 255];

export function lineScale(width, height) { return Math.min(width, height) / BASE_SIZE; }

function hsvToRgb(h, s, v) {
  const i = Math.floor(h * 6);
  const f = h * 6 - i;
  const p = v * (1 - s);
  const q = v * (1 - f * s);
  const t = v * (1 - (1 - f) * s);
  const [r, g, b] = [[v, t, p], [q, v, p], [p, v, t], [p, q, v], [t, p, v], [v, p, q]][i % 6];
  return [Math.round(r * 255), Math.round(g * 255), Math.round(b * 255)];
}
export const HAND_EDGE_COLORS = HAND_EDGES.map((_, i) => hsvToRgb(i / HAND_EDGES.length, 1, 1));

// Projects a list of 3D points; points behind the camera or outside the image
// become null (OpenPose leaves such keypoints out).
function projectAll(project, points, width, height) {
  return points.map((p) => {
    const q = project(p);
    return inImage(q, width, height) ? { x: q.x, y: q.y } : null;
  });
}

// The 2D keypoints of every body of the scene in an image of width x height.
export function projectScene(scene, width, height) {
  const project = makeProjector(scene.camera, width, height);
  return scene.object.bodies.map((body) => ({
    body: projectAll(project, body.keypoints, width, height),
    rightHand: projectAll(project, handPoints(body.keypoints, "right", body.hands.right.curl), width, height),
    leftHand: projectAll(project, handPoints(body.keypoints, "left", body.hands.left.curl), width, height),
    face: projectAll(project, facePoints(body.keypoints), width, height),
  }));
}

function flatten(points) {
  const out = [];
  for (const p of points) {
    if (p) out.push(round(p.x), round(p.y), 1);
    else out.push(0, 0, 0);
  }
  return out;
}
function round(n) { return Math.round(n * 1000) / 1000; }

// OpenPose keypoint JSON (x, y in pixels and a confidence of 1 for every
// keypoint in the image, 0, 0, 0 for the others), with the canvas size as
// ComfyUI's ControlNet pose nodes read it. Hands and face only with details.
export function keypointJson(projected, width, height, withDetails) {
  return {
    version: 1.3,
    canvas_width: width,
    canvas_height: height,
    people: projected.map((p) => ({
      person_id: [-1],
      pose_keypoints_2d: flatten(p.body),
      face_keypoints_2d: withDetails ? flatten(p.face) : [],
      hand_left_keypoints_2d: withDetails ? flatten(p.leftHand) : [],
      hand_right_keypoints_2d: withDetails ? flatten(p.rightHand) : [],
      pose_keypoints_3d: [],
      face_keypoints_3d: [],
      hand_left_keypoints_3d: [],
      hand_right_keypoints_3d: [],
    })),
  };
}

const css = ([r, g, b]) => `rgb(${r},${g},${b})`;

// The larger side of the box around the points in the image, in pixels.
function extent(points) {
  let minX = Infinity; let minY = Infinity; let maxX = -Infinity; let maxY = -Infinity;
  for (const p of points) {
    if (!p) continue;
    minX = Math.min(minX, p.x); maxX = Math.max(maxX, p.x);
    minY = Math.min(minY, p.y); maxY = Math.max(maxY, p.y);
  }
  return maxX >= minX ? Math.max(maxX - minX, maxY - minY) : 0;
}

function fillCircle(ctx, p, radius, color) {
  ctx.fillStyle = css(color);
  ctx.beginPath();
  ctx.arc(p.x, p.y, radius, 0, Math.PI * 2);
  ctx.fill();
}

// Draws the pose image into a 2D context of width x height.
export function drawPose(ctx, projected, width, height, withDetails) {
  const s = lineScale(width, height);
  ctx.save();
  ctx.globalAlpha = 1;
  ctx.fillStyle = "#000";
  ctx.fillRect(0, 0, width, height);
  for (const person of projected) {
    const pts = person.body;
    // Limbs: filled ellipses along each bone, blended at 60 % over what is below.
    ctx.globalAlpha = LIMB_ALPHA;
    BODY_LIMBS.forEach(([a, b], i) => {
      const p = pts[a];
      const q = pts[b];
      if (!p || !q) return;
      const len = Math.hypot(q.x - p.x, q.y - p.y);
      ctx.fillStyle = css(BODY_COLORS[i]);
      ctx.beginPath();
      ctx.ellipse((p.x + q.x) / 2, (p.y + q.y) / 2, Math.max(len / 2, 0.5), LIMB_HALF_WIDTH * s,
        Math.atan2(q.y - p.y, q.x - p.x), 0, Math.PI * 2);
      ctx.fill();
    });
    ctx.globalAlpha = 1;
    pts.forEach((p, i) => { if (p) fillCircle(ctx, p, JOINT_RADIUS * s, BODY_COLORS[i]); });
  }
  if (withDetails) {
    ctx.lineCap = "round";
    for (const person of projected) {
      for (const hand of [person.rightHand, person.leftHand]) {
        // Small hands get smaller marks, so the fingers stay apart.
        const size = extent(hand);
        const radius = Math.max(MIN_DETAIL_RADIUS, Math.min(HAND_JOINT_RADIUS * s, size / 14));
        ctx.lineWidth = Math.max(1, Math.min(HAND_LINE_WIDTH * s, size / 28));
        HAND_EDGES.forEach(([a, b], i) => {
          const p = hand[a];
          const q = hand[b];
          if (!p || !q) return;
          ctx.strokeStyle = css(HAND_EDGE_COLORS[i]);
          ctx.beginPath();
          ctx.moveTo(p.x, p.y);
          ctx.lineTo(q.x, q.y);
          ctx.stroke();
        });
        for (const p of hand) if (p) fillCircle(ctx, p, radius, HAND_JOINT_COLOR);
      }
      const faceRadius = Math.max(MIN_DETAIL_RADIUS, Math.min(FACE_RADIUS * s, extent(person.face) / 32));
      for (const p of person.face) if (p) fillCircle(ctx, p, faceRadius, FACE_COLOR);
    }
  }
  ctx.restore();
}
