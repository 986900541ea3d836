// Scenes used by the tests and the screenshot script, built with the page's
// own pose functions so that every bone has the mannequin's lengths.

import { sourceModule } from "./support.mjs";

const { DEFAULT_BODY_KEYPOINTS, K, dragJoint, turnBody } = await import(sourceModule("skeleton.js"));

// One body with raised and bent arms, a bent knee and a turned head, seen a
// little from the side and above.
export function posedScene({ width = 512, height = 768 } = {}) {
  let pts = DEFAULT_BODY_KEYPOINTS.map((p) => p.slice());
  pts = dragJoint(pts, K.R_WRIST, [-0.45, 1.62, 0.2]);
  pts = dragJoint(pts, K.L_ELBOW, [0.42, 1.3, 0.15]);
  pts = dragJoint(pts, K.L_WRIST, [0.2, 1.25, 0.35]);
  pts = dragJoint(pts, K.R_ANKLE, [-0.2, 0.35, 0.3]);
  pts = dragJoint(pts, K.NOSE, [0.05, 1.6, 0.12]);
  pts = turnBody(pts, 0.35);
  return {
    format: "quillmore-openpose-3d-scene",
    version: 1,
    output: { width, height },
    camera: { position: [0.9, 1.3, 2.9], target: [0, 0.9, 0], fov: 40 },
    object: {
      bodies: [{ name: "Dancer", keypoints: pts, hands: { left: { curl: 0.6 }, right: { curl: 0.1 } } }],
    },
  };
}

// Two bodies side by side, the second one turned.
export function twoBodyScene({ width = 640, height = 480 } = {}) {
  const first = DEFAULT_BODY_KEYPOINTS.map(([x, y, z]) => [x - 0.45, y, z]);
  const second = turnBody(DEFAULT_BODY_KEYPOINTS.map(([x, y, z]) => [x + 0.45, y, z]), -0.6);
  return {
    format: "quillmore-openpose-3d-scene",
    version: 1,
    output: { width, height },
    camera: { position: [0, 1.0, 3.4], target: [0, 0.9, 0], fov: 40 },
    object: {
      bodies: [
        { name: "Left", keypoints: first, hands: { left: { curl: 0.2 }, right: { curl: 0.2 } } },
        { name: "Right", keypoints: dragJoint(second, K.R_WRIST, [0.2, 1.5, 0.3]), hands: { left: { curl: 0 }, right: { curl: 1 } } },
      ],
    },
  };
}
