// The editor page's pose logic, run directly in Node: joint dragging keeps
// the bone lengths, scenes are checked with clear messages, hands and face
// follow the body, and keypoints project where a pinhole camera puts them.

import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { sourceModule } from "./support.mjs";

const S = await import(sourceModule("skeleton.js"));
const F = await import(sourceModule("scene_format.js"));
const D = await import(sourceModule("details.js"));
const P = await import(sourceModule("projection.js"));
const I = await import(sourceModule("pose_image.js"));

const dist = (a, b) => Math.hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
const base = () => S.DEFAULT_BODY_KEYPOINTS.map((p) => p.slice());

function assertLengthsKept(before, after, label) {
  const a = S.limbLengths(before);
  const b = S.limbLengths(after);
  a.forEach((len, i) => assert.ok(Math.abs(len - b[i]) < 1e-9,
    `${label}: limb ${S.BODY_LIMBS[i]} changed from ${len} to ${b[i]}`));
}

describe("dragging joints", () => {
  const joints = [S.ROOT_HANDLE, ...S.BODY_KEYPOINT_NAMES.map((_, i) => i)];
  const targets = {
    near: (p) => [p[0] + 0.05, p[1] + 0.04, p[2] - 0.03],
    far: (p) => [p[0] + 3, p[1] - 2, p[2] + 4],
    behind: (p) => [-p[0], p[1], -p[2] - 0.3],
    onItself: (p) => p.slice(),
  };

  test("every joint keeps every bone length, whatever the target", () => {
    for (const joint of joints) {
      for (const [name, makeTarget] of Object.entries(targets)) {
        let pts = base();
        // Several drags in a row, as a mouse drag does.
        for (let step = 0; step < 5; step += 1) {
          const current = joint === S.ROOT_HANDLE ? S.pelvis(pts) : pts[joint];
          const next = S.dragJoint(pts, joint, makeTarget(current));
          assertLengthsKept(pts, next, `joint ${joint}, target ${name}, step ${step}`);
          for (const p of next) assert.ok(p.every(Number.isFinite), `joint ${joint}, target ${name}: non-finite point`);
          pts = next;
        }
      }
    }
  });

  test("the dragged joint follows the target as far as its bones allow", () => {
    const cases = [
      // [joint, pivot the joint turns around (null: reaches the target)]
      [S.K.R_WRIST, null], [S.K.L_ANKLE, null],
      [S.K.R_ELBOW, S.K.R_SHOULDER], [S.K.L_KNEE, S.K.L_HIP],
      [S.K.NOSE, S.K.NECK], [S.K.L_EAR, S.K.NECK], [S.K.R_SHOULDER, S.K.NECK],
    ];
    for (const [joint, pivot] of cases) {
      const pts = base();
      const target = [pts[joint][0] + 0.04, pts[joint][1] + 0.05, pts[joint][2] + 0.06];
      const moved = S.dragJoint(pts, joint, target);
      if (pivot === null) {
        assert.ok(dist(moved[joint], target) < 1e-9, `joint ${joint} should reach a reachable target`);
      } else {
        // On the ray from the pivot through the target, at the bone's length.
        const toTarget = target.map((v, i) => v - pts[pivot][i]);
        const toJoint = moved[joint].map((v, i) => v - moved[pivot][i]);
        const cos = (toTarget[0] * toJoint[0] + toTarget[1] * toJoint[1] + toTarget[2] * toJoint[2])
          / (Math.hypot(...toTarget) * Math.hypot(...toJoint));
        assert.ok(cos > 1 - 1e-9, `joint ${joint} should point at the target from its pivot`);
      }
    }
  });

  test("an unreachable wrist target stretches the arm straight towards it", () => {
    const pts = base();
    const target = [-2, 1.42, 0];
    const moved = S.dragJoint(pts, S.K.R_WRIST, target);
    const reach = dist(pts[S.K.R_SHOULDER], pts[S.K.R_ELBOW]) + dist(pts[S.K.R_ELBOW], pts[S.K.R_WRIST]);
    assert.ok(Math.abs(dist(moved[S.K.R_SHOULDER], moved[S.K.R_WRIST]) - reach) < 1e-5);
    assert.ok(moved[S.K.R_WRIST][0] < moved[S.K.R_ELBOW][0] && moved[S.K.R_ELBOW][0] < moved[S.K.R_SHOULDER][0]);
  });

  test("the root moves the whole body, other drags leave unrelated joints alone", () => {
    const pts = base();
    const shift = [0.3, -0.1, 0.2];
    const moved = S.dragJoint(pts, S.ROOT_HANDLE, S.pelvis(pts).map((v, i) => v + shift[i]));
    moved.forEach((p, i) => p.forEach((v, k) => assert.ok(Math.abs(v - pts[i][k] - shift[k]) < 1e-12)));
    const elbow = S.dragJoint(pts, S.K.L_ELBOW, [0.5, 1.3, 0.2]);
    const unchanged = S.BODY_KEYPOINT_NAMES.map((_, i) => i).filter((i) => i !== S.K.L_ELBOW && i !== S.K.L_WRIST);
    for (const i of unchanged) assert.deepEqual(elbow[i], pts[i]);
    assert.throws(() => S.dragJoint(pts, 18, [0, 0, 0]), /No joint 18/);
  });

  test("turning and mirroring keep the bone lengths; mirroring twice gives the pose back", () => {
    const posed = S.dragJoint(S.dragJoint(base(), S.K.R_WRIST, [-0.4, 1.6, 0.2]), S.K.L_KNEE, [0.2, 0.6, 0.3]);
    assertLengthsKept(posed, S.turnBody(posed, 1.1), "turn");
    const mirrored = S.mirrorBody(posed);
    assertLengthsKept(posed, mirrored, "mirror");
    assert.ok(mirrored[S.K.L_WRIST][1] > 1.5, "the raised right wrist becomes the left one");
    S.mirrorBody(mirrored).forEach((p, i) => assert.ok(dist(p, posed[i]) < 1e-9));
  });
});

describe("scene checking", () => {
  const good = () => F.defaultScene();
  const bad = [
    ["not JSON", "{bodies:", /not valid JSON/],
    ["an array", [], /must be a JSON object/],
    ["no object", { version: 1 }, /no object\.bodies list/],
    ["bodies not a list", { object: { bodies: {} } }, /no object\.bodies list/],
    ["too many bodies", { object: { bodies: Array.from({ length: 9 }, () => F.defaultBody()) } }, /at most 8/],
    ["17 keypoints", { object: { bodies: [{ keypoints: base().slice(1) }] } }, /keypoints must be a list of 18/],
    ["a text coordinate", { object: { bodies: [{ keypoints: base().map((p, i) => (i === 3 ? [0, "1", 0] : p)) }] } }, /keypoint 3 \(right_elbow\)/],
    ["an infinite coordinate", { object: { bodies: [{ keypoints: base().map((p, i) => (i === 0 ? [0, 1e9, 0] : p)) }] } }, /finite numbers/],
    ["a curl above 1", { object: { bodies: [{ keypoints: base(), hands: { left: { curl: 2 } } }] } }, /hands\.left\.curl/],
    ["a name that is no text", { object: { bodies: [{ keypoints: base(), name: 5 }] } }, /name must be text/],
    ["a huge output", { ...good(), output: { width: 100000, height: 512 } }, /output\.width must be a whole number from 64 to 2048/],
    ["a fractional output", { ...good(), output: { width: 512.5, height: 512 } }, /output\.width/],
    ["camera on its target", { ...good(), camera: { position: [0, 1, 0], target: [0, 1, 0], fov: 40 } }, /must differ/],
    ["a wild fov", { ...good(), camera: { ...good().camera, fov: 170 } }, /camera\.fov/],
    ["another format", { ...good(), format: "someone-else" }, /Scene format must be/],
    ["a later version", { ...good(), version: 2 }, /version 2 is not supported/],
    ["an overlong text", `{"object":{"bodies":[]},"pad":"${"x".repeat(F.MAX_SCENE_TEXT)}"}`, /too long/],
  ];
  for (const [name, input, message] of bad) {
    test(`refuses ${name}`, () => {
      assert.throws(() => F.parseScene(input), (error) => error instanceof F.SceneError && message.test(error.message)
        && error.message.length < 400);
    });
  }

  test("fills in defaults and accepts the JSON text of a scene", () => {
    const minimal = { object: { bodies: [{ keypoints: base() }] } };
    const scene = F.parseScene(JSON.stringify(minimal));
    assert.equal(scene.format, F.SCENE_FORMAT);
    assert.deepEqual(scene.output, good().output);
    assert.deepEqual(scene.camera, good().camera);
    assert.deepEqual(scene.object.bodies[0].hands, { left: { curl: F.DEFAULT_CURL }, right: { curl: F.DEFAULT_CURL } });
    assert.equal(scene.object.bodies[0].name, "Body 1");
    assert.deepEqual(F.parseScene(scene), scene);
    assert.deepEqual(F.parseScene({ object: { bodies: [] } }).object.bodies, []);
  });
});

describe("hands and face", () => {
  test("each hand has 21 points from the wrist out, and curling pulls the tips in", () => {
    const pts = base();
    for (const side of ["right", "left"]) {
      const open = D.handPoints(pts, side, 0);
      const fist = D.handPoints(pts, side, 1);
      assert.equal(open.length, D.HAND_POINT_COUNT);
      assert.deepEqual(open[0], pts[side === "right" ? S.K.R_WRIST : S.K.L_WRIST]);
      for (const tip of [8, 12, 16, 20]) {
        assert.ok(dist(open[tip], open[0]) > dist(open[tip - 3], open[0]), `${side} finger ${tip} points away from the wrist`);
        assert.ok(dist(fist[tip], fist[0]) < dist(open[tip], open[0]) - 0.02, `${side} finger ${tip} curls in`);
      }
      // The hand hangs below the wrist, on the side of the body it belongs to.
      const centre = open.reduce((s, p) => s.map((v, i) => v + p[i] / open.length), [0, 0, 0]);
      assert.ok(centre[1] < pts[S.K.R_WRIST][1]);
      assert.ok(side === "right" ? centre[0] < 0 : centre[0] > 0);
    }
  });

  test("the face has 70 points on the front of the head with the pupils on the eyes", () => {
    const pts = S.turnBody(base(), 0.7);
    const face = D.facePoints(pts);
    assert.equal(face.length, D.FACE_POINT_COUNT);
    assert.ok(dist(face[68], pts[S.K.R_EYE]) < 0.015, "right pupil on the right eye");
    assert.ok(dist(face[69], pts[S.K.L_EYE]) < 0.015, "left pupil on the left eye");
    // The jaw starts on the body's right side and ends on its left.
    assert.ok(dist(face[0], pts[S.K.R_EAR]) < dist(face[0], pts[S.K.L_EAR]));
    assert.ok(dist(face[16], pts[S.K.L_EAR]) < dist(face[16], pts[S.K.R_EAR]));
    for (const p of face) assert.ok(dist(p, pts[S.K.NOSE]) < 0.16);
  });
});

describe("projection and keypoint JSON", () => {
  const camera = { position: [0, 1, 3], target: [0, 1, 0], fov: 40 };
  test("a pinhole camera maps world points to pixels", () => {
    const project = P.makeProjector(camera, 640, 480);
    const centre = project([0, 1, 0]);
    assert.ok(Math.abs(centre.x - 320) < 1e-9 && Math.abs(centre.y - 240) < 1e-9);
    const tan = Math.tan((20 * Math.PI) / 180);
    const top = project([0, 1 + 3 * tan, 0]);
    assert.ok(Math.abs(top.y) < 1e-9, "the top of the field of view is row 0");
    const right = project([0.5, 1, 0]);
    assert.ok(Math.abs(right.x - (320 + (0.5 / (3 * tan)) * 240)) < 1e-9, "x scales with the image height");
    assert.equal(project([0, 1, 4]), null, "behind the camera");
  });

  test("keypoints outside the image are written as 0, 0, 0 and the canvas size is given", () => {
    const pts = S.dragJoint(base(), S.ROOT_HANDLE, [3, 0.95, 0]).map((p, i) => (i < 2 ? p : p));
    const scene = { camera, object: { bodies: [F.defaultBody(0), { ...F.defaultBody(1), keypoints: pts }] } };
    const projected = I.projectScene(scene, 512, 512);
    const json = I.keypointJson(projected, 512, 512, true);
    assert.equal(json.canvas_width, 512);
    assert.equal(json.canvas_height, 512);
    assert.equal(json.people.length, 2);
    const [inside, outside] = json.people;
    assert.equal(inside.pose_keypoints_2d.length, 54);
    assert.equal(inside.hand_left_keypoints_2d.length, 63);
    assert.equal(inside.face_keypoints_2d.length, 210);
    for (let i = 0; i < 18; i += 1) assert.equal(inside.pose_keypoints_2d[i * 3 + 2], 1);
    assert.deepEqual(outside.pose_keypoints_2d, new Array(54).fill(0));
    assert.deepEqual(I.keypointJson(projected, 512, 512, false).people[0].face_keypoints_2d, []);
  });
});
