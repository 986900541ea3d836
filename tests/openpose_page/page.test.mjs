// The built editor page in headless Chromium with software WebGL, driven the
// way the Quillmore tab drives it: bridge detection, the OpenPoseKit calls
// wrapped in JSON.stringify, and the window-message calls with polling.

import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  launchBrowser, openPage, callEditorApi, callBridge, decodeDataUrl, sourceModule,
} from "./support.mjs";
import { posedScene, twoBodyScene } from "./scenes.mjs";

const S = await import(sourceModule("skeleton.js"));

const OUTPUT_PRESETS = [
  "Pose PNG only", "Pose PNG + JSON", "Pose PNG + scene", "Pose PNG + JSON + scene",
  "All maps", "Pose + hands/face detail", "Masks/details bundle",
];

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

async function freshPage(viewport) {
  const opened = await openPage(browser.context, viewport);
  opened.page.on("dialog", (d) => d.dismiss());
  return opened;
}

const loadScene = (page, scene) => callBridge(page, `window.OpenPoseKit.loadScene(${JSON.stringify(scene)})`);
const getScene = (page) => callBridge(page, "window.OpenPoseKit.getScene()");
const exportPreset = (page, preset, name, options) => callBridge(page,
  `window.OpenPoseKit.exportPreset(${JSON.stringify(preset)}, ${JSON.stringify(name)}${options ? `, ${JSON.stringify(options)}` : ""})`);

// The pinhole projection of the output camera, written out here independently
// of the page: y up, looking from position at target, vertical fov.
function project(camera, width, height, p) {
  const sub = (a, b) => a.map((v, i) => v - b[i]);
  const dot = (a, b) => a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  const norm = (a) => { const l = Math.hypot(...a); return a.map((v) => v / l); };
  const cross = (a, b) => [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]];
  const f = norm(sub(camera.target, camera.position));
  const r = norm(cross(f, [0, 1, 0]));
  const u = cross(r, f);
  const rel = sub(p, camera.position);
  const z = dot(rel, f);
  const t = Math.tan((camera.fov * Math.PI) / 360);
  return [(dot(rel, r) / (z * t * (width / height)) + 1) / 2 * width, (1 - dot(rel, u) / (z * t)) / 2 * height];
}

const same = (a, b) => a[0] === b[0] && a[1] === b[1] && a[2] === b[2];

describe("bridge and messages", () => {
  test("the page is detected as a bridge editor as soon as it has loaded", async () => {
    const { page, errors } = await freshPage();
    assert.equal(await page.evaluate("typeof window.OpenPoseKit === 'object';"), true);
    const kit = await page.evaluate(() => ({
      presets: window.OpenPoseKit.OUTPUT_PRESETS,
      functions: ["loadScene", "getScene", "exportPreset"].map((n) => typeof window.OpenPoseKit[n]),
      webgl: window.OpenPoseKit.viewState().webgl,
    }));
    assert.deepEqual(kit.presets, OUTPUT_PRESETS);
    assert.deepEqual(kit.functions, ["function", "function", "function"]);
    assert.equal(kit.webgl, true, "software WebGL should be available");
    const scene = await getScene(page);
    assert.equal(scene.object.bodies.length, 1);
    assert.equal(scene.object.bodies[0].keypoints.length, 18);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("getScene gives back what loadScene and RestoreScene were given", async () => {
    const { page, errors } = await freshPage();
    for (const scene of [posedScene(), twoBodyScene()]) {
      const count = scene.object.bodies.length;
      assert.deepEqual(await loadScene(page, scene), { ok: true, bodies: count });
      assert.deepEqual(await getScene(page), scene);
      // The tab restores through messages with the scene as JSON text.
      await loadScene(page, { object: { bodies: [] } });
      assert.deepEqual(await callEditorApi(page, "RestoreScene", [JSON.stringify(scene)]), { ok: true, bodies: count });
      assert.deepEqual(await callEditorApi(page, "GetSceneData"), scene);
    }
    // A saved scene text goes into loadScene as it is.
    const text = JSON.stringify(posedScene(), null, 2);
    assert.deepEqual(await page.evaluate(`window.OpenPoseKit.loadScene(${JSON.stringify(text)})`), { ok: true, bodies: 1 });
    assert.deepEqual(await getScene(page), posedScene());
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("bad scenes give a short error and leave the page as it was", async () => {
    const { page, errors } = await freshPage();
    await loadScene(page, twoBodyScene());
    const bad = [
      ["not JSON", "{\"object\": ", /not valid JSON/],
      ["no bodies", { object: {} }, /no object\.bodies list/],
      ["a short body", { object: { bodies: [{ keypoints: [[0, 0, 0]] }] } }, /keypoints must be a list of 18/],
      ["a huge text", `{"object":{"bodies":[]},"x":"${"y".repeat(1200000)}"}`, /too long/],
      ["nothing", undefined, /must be a JSON object/],
    ];
    for (const [name, input, message] of bad) {
      const direct = await page.evaluate((arg) => window.OpenPoseKit.loadScene(arg), input);
      assert.equal(direct.ok, false, name);
      assert.match(direct.error, message, name);
      assert.ok(direct.error.length <= 300, `${name}: error text is bounded`);
      const viaMessage = await callEditorApi(page, "RestoreScene", input === undefined ? [] : [input]);
      assert.equal(viaMessage.ok, false, name);
      assert.match(viaMessage.error, message, name);
      assert.deepEqual(await getScene(page), twoBodyScene(), `${name}: scene unchanged`);
    }
    const unknown = await callEditorApi(page, "Explode", [1, 2]);
    assert.deepEqual(unknown, { ok: false, error: "Unknown method \"Explode\"." });
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe("exports", () => {
  const EXPECTED = {
    "Pose PNG only": ["_pose.png"],
    "Pose PNG + JSON": ["_pose.png", "_keypoints.json"],
    "Pose PNG + scene": ["_pose.png", "_scene.json"],
    "Pose PNG + JSON + scene": ["_pose.png", "_keypoints.json", "_scene.json"],
    "All maps": ["_pose.png", "_depth.png", "_normal.png", "_canny.png"],
    "Pose + hands/face detail": ["_pose.png", "_keypoints.json"],
    "Masks/details bundle": ["_pose.png", "_depth.png", "_normal.png", "_canny.png", "_mask.png", "_keypoints.json", "_scene.json"],
  };

  test("exportPreset returns the files of each preset at the scene's output size", async () => {
    const { page, errors } = await freshPage();
    const scene = posedScene({ width: 320, height: 448 });
    await loadScene(page, scene);
    for (const preset of OUTPUT_PRESETS) {
      const result = await exportPreset(page, preset, "hero");
      assert.equal(result.ok, true, preset);
      assert.deepEqual(result.files.map((f) => f.suffix), EXPECTED[preset], preset);
      for (const file of result.files) {
        if (file.suffix.endsWith(".png")) {
          assert.equal(file.text, undefined);
          const png = decodeDataUrl(file.dataUrl);
          assert.deepEqual([png.width, png.height], [320, 448], `${preset} ${file.suffix}`);
        } else if (file.suffix === "_scene.json") {
          assert.deepEqual(JSON.parse(file.text), scene);
        } else {
          const json = JSON.parse(file.text);
          assert.deepEqual([json.canvas_width, json.canvas_height, json.people.length], [320, 448, 1]);
          const detail = preset !== "Pose PNG + JSON" && preset !== "Pose PNG + JSON + scene";
          assert.equal(json.people[0].hand_right_keypoints_2d.length, detail ? 63 : 0, preset);
          assert.equal(json.people[0].face_keypoints_2d.length, detail ? 210 : 0, preset);
        }
      }
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("exportPreset handles other presets, other sizes and bad arguments", async () => {
    const { page } = await freshPage();
    const unknown = await exportPreset(page, "Pose PNG + everything", "x");
    assert.equal(unknown.ok, true);
    assert.deepEqual(unknown.files.map((f) => f.suffix), ["_pose.png"]);
    assert.match(unknown.warning, /Unknown preset/);
    const sized = await exportPreset(page, "All maps", "x", { width: 200, height: 96 });
    for (const file of sized.files) {
      const png = decodeDataUrl(file.dataUrl);
      assert.deepEqual([png.width, png.height], [200, 96]);
    }
    const bad = [
      [["All maps", "x", { width: 4096, height: 512 }], /options\.width must be a whole number from 64 to 2048/],
      [["All maps", "x", { width: 63 }], /options\.width/],
      [[7, "x"], /Preset must be text/],
      [["All maps", 7], /Pose name must be text/],
    ];
    for (const [args, message] of bad) {
      const result = await page.evaluate((a) => window.OpenPoseKit.exportPreset(...a), args);
      assert.equal(result.ok, false);
      assert.match(result.error, message);
      assert.deepEqual(result.files, []);
    }
    await page.close();
  });

  test("MakeImages answers with PNG data URLs of the output size, maps aligned pixel for pixel", async () => {
    const { page, errors } = await freshPage();
    for (const [width, height] of [[512, 768], [640, 360], [96, 64]]) {
      await loadScene(page, twoBodyScene({ width, height }));
      const images = await callEditorApi(page, "MakeImages");
      const decoded = {};
      for (const key of ["pose", "depth", "normal", "canny"]) {
        assert.ok(images[key].startsWith("data:image/png;base64,"), key);
        decoded[key] = decodeDataUrl(images[key]);
        assert.deepEqual([decoded[key].width, decoded[key].height], [width, height], `${key} at ${width}x${height}`);
      }
      // The depth and normal maps cover the same pixels; edges lie on the body.
      let covered = 0;
      for (let i = 0; i < width * height; i += 1) {
        const o = i * 4;
        const inDepth = decoded.depth.pixels[o] > 0;
        const inNormal = decoded.normal.pixels[o] + decoded.normal.pixels[o + 1] + decoded.normal.pixels[o + 2] > 0;
        assert.equal(inDepth, inNormal, `pixel ${i % width},${Math.floor(i / width)} at ${width}x${height}`);
        if (decoded.canny.pixels[o] > 0) assert.ok(inDepth, "edge pixels lie on the mannequin");
        if (inDepth) covered += 1;
      }
      assert.ok(covered > width * height * 0.02, `the mannequin shows at ${width}x${height}`);
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("the pose image's joints sit at the keypoints of the JSON, on the mannequin", async () => {
    const { page, errors } = await freshPage();
    for (const scene of [posedScene({ width: 512, height: 768 }), twoBodyScene({ width: 768, height: 512 })]) {
      const { width, height } = scene.output;
      await loadScene(page, scene);
      const result = await exportPreset(page, "Masks/details bundle", "check");
      const file = (suffix) => result.files.find((f) => f.suffix === suffix);
      const json = JSON.parse(file("_keypoints.json").text);
      const plain = JSON.parse((await exportPreset(page, "Pose PNG + JSON", "check")).files[1].text);
      const plainPose = decodeDataUrl((await exportPreset(page, "Pose PNG only", "check")).files[0].dataUrl);
      const mask = decodeDataUrl(file("_mask.png").dataUrl);
      assert.equal(json.people.length, scene.object.bodies.length);
      let checked = 0;
      let centred = 0;
      json.people.forEach((person, b) => {
        assert.deepEqual(plain.people[b].pose_keypoints_2d, person.pose_keypoints_2d);
        const k = person.pose_keypoints_2d;
        const keypoints = scene.object.bodies[b].keypoints;
        for (let j = 0; j < 18; j += 1) {
          const [x, y, c] = k.slice(j * 3, j * 3 + 3);
          assert.equal(c, 1, `body ${b} joint ${j} is in the image`);
          const [ex, ey] = project(scene.camera, width, height, keypoints[j]);
          assert.ok(Math.abs(x - ex) < 0.01 && Math.abs(y - ey) < 0.01, `body ${b} joint ${j}: JSON ${x},${y}, expected ${ex},${ey}`);
          // Joints drawn later (or of a later body) may cover this one.
          const radius = 4 * Math.min(width, height) / 512;
          const covered = json.people.some((other, ob) => other.pose_keypoints_2d.some((_, i) => {
            if (i % 3 !== 0 || (ob === b && i / 3 <= j) || ob < b) return false;
            return Math.hypot(other.pose_keypoints_2d[i] - x, other.pose_keypoints_2d[i + 1] - y) < radius + 1.5;
          }));
          if (covered) continue;
          const px = plainPose.pixel(Math.floor(x), Math.floor(y));
          assert.deepEqual(px.slice(0, 3), S.BODY_COLORS[j], `body ${b} joint ${j} colour at ${x},${y}`);
          checked += 1;
          // The joint's disc is centred on the keypoint: the centroid of the
          // pixels of its colour around it lies within half a pixel.
          const reach = Math.ceil(radius) + 2;
          const alone = json.people.every((other, ob) => other.pose_keypoints_2d.every((_, i) => i % 3 !== 0
            || (ob === b && i / 3 === j)
            || Math.hypot(other.pose_keypoints_2d[i] - x, other.pose_keypoints_2d[i + 1] - y) > 2 * reach + 2));
          if (!alone) continue;
          let [sx, sy, n] = [0, 0, 0];
          for (let py = Math.floor(y) - reach; py <= Math.floor(y) + reach; py += 1) {
            for (let qx = Math.floor(x) - reach; qx <= Math.floor(x) + reach; qx += 1) {
              if (same(plainPose.pixel(qx, py), S.BODY_COLORS[j])) { sx += qx + 0.5; sy += py + 0.5; n += 1; }
            }
          }
          assert.ok(Math.hypot(sx / n - x, sy / n - y) < 0.5, `body ${b} joint ${j}: disc centred at ${sx / n},${sy / n}, keypoint ${x},${y}`);
          centred += 1;
        }
        // The torso joints lie inside the mannequin of the maps.
        for (const j of [S.K.NECK, S.K.R_HIP, S.K.L_HIP, S.K.R_KNEE, S.K.L_KNEE, S.K.R_ELBOW, S.K.L_ELBOW]) {
          const m = mask.pixel(Math.floor(k[j * 3]), Math.floor(k[j * 3 + 1]));
          assert.equal(m[0], 255, `body ${b} joint ${j} lies on the mask`);
        }
      });
      assert.ok(checked >= 12 * json.people.length, `enough joints checked (${checked})`);
      assert.ok(centred >= 8 * json.people.length, `enough joint discs measured (${centred})`);
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("the maps line up with the keypoints to the pixel", async () => {
    const { page } = await freshPage();
    // Arms straight out to the sides and the body off the image centre, so
    // that a camera mismatch shows at the elbows and the knees.
    let pts = S.DEFAULT_BODY_KEYPOINTS.map(([x, y, z]) => [x + 0.35, y, z]);
    pts = S.dragJoint(pts, S.K.R_WRIST, [-1.5, pts[S.K.R_SHOULDER][1], 0]);
    pts = S.dragJoint(pts, S.K.L_WRIST, [2, pts[S.K.L_SHOULDER][1], 0]);
    const scene = {
      output: { width: 640, height: 512 },
      camera: { position: [0, 0.9, 3], target: [0, 0.9, 0], fov: 42 },
      object: { bodies: [{ keypoints: pts }] },
    };
    assert.equal((await loadScene(page, scene)).ok, true);
    const result = await exportPreset(page, "Masks/details bundle", "align");
    const mask = decodeDataUrl(result.files.find((f) => f.suffix === "_mask.png").dataUrl);
    const k = JSON.parse(result.files.find((f) => f.suffix === "_keypoints.json").text).people[0].pose_keypoints_2d;
    // Centre of the run of mask pixels through (x, y), along a row or a column.
    const runCentre = (x, y, dx, dy) => {
      const on = (i) => mask.pixel(x + dx * i, y + dy * i)[0] === 255;
      assert.ok(on(0), `mask covers ${x},${y}`);
      let lo = 0;
      let hi = 0;
      while (on(lo - 1)) lo -= 1;
      while (on(hi + 1)) hi += 1;
      return (lo + hi) / 2 + 0.5;
    };
    for (const j of [S.K.R_ELBOW, S.K.L_ELBOW]) {
      const [x, y] = [k[j * 3], k[j * 3 + 1]];
      const offset = runCentre(Math.floor(x), Math.floor(y), 0, 1) + Math.floor(y) - y;
      assert.ok(Math.abs(offset) <= 1.5, `joint ${j}: the arm is centred on the elbow row (${offset.toFixed(2)} px)`);
    }
    for (const j of [S.K.R_KNEE, S.K.L_KNEE]) {
      const [x, y] = [k[j * 3], k[j * 3 + 1]];
      const offset = runCentre(Math.floor(x), Math.floor(y), 1, 0) + Math.floor(x) - x;
      assert.ok(Math.abs(offset) <= 1.5, `joint ${j}: the leg is centred on the knee column (${offset.toFixed(2)} px)`);
    }
    await page.close();
  });

  test("the detail presets add hands and face to the pose image", async () => {
    const { page } = await freshPage();
    await loadScene(page, posedScene({ width: 512, height: 768 }));
    const detail = await exportPreset(page, "Pose + hands/face detail", "d");
    const plain = decodeDataUrl((await exportPreset(page, "Pose PNG only", "d")).files[0].dataUrl);
    const pose = decodeDataUrl(detail.files[0].dataUrl);
    const person = JSON.parse(detail.files[1].text).people[0];
    const white = (img, x, y) => same(img.pixel(Math.floor(x), Math.floor(y)), [255, 255, 255]);
    const face = person.face_keypoints_2d;
    let faceHits = 0;
    for (let i = 0; i < face.length; i += 3) if (face[i + 2] === 1 && white(pose, face[i], face[i + 1])) faceHits += 1;
    assert.ok(faceHits >= 60, `face points drawn white (${faceHits} of 70)`);
    for (let y = 0; y < plain.height; y += 1) {
      for (let x = 0; x < plain.width; x += 1) assert.ok(!white(plain, x, y), "the plain pose image has no face points");
    }
    for (const hand of [person.hand_left_keypoints_2d, person.hand_right_keypoints_2d]) {
      let hits = 0;
      for (let i = 0; i < hand.length; i += 3) {
        if (hand[i + 2] === 1 && same(pose.pixel(Math.floor(hand[i]), Math.floor(hand[i + 1])), [0, 0, 255])) hits += 1;
      }
      assert.ok(hits >= 15, `hand points drawn blue (${hits} of 21)`);
    }
    await page.close();
  });

  test("pose lines get wider with the image size", async () => {
    const { page } = await freshPage();
    await loadScene(page, posedScene());
    const lit = async (width, height) => {
      const png = decodeDataUrl((await exportPreset(page, "Pose PNG only", "s", { width, height })).files[0].dataUrl);
      let n = 0;
      for (let i = 0; i < png.pixels.length; i += 4) if (png.pixels[i] + png.pixels[i + 1] + png.pixels[i + 2] > 0) n += 1;
      return n;
    };
    // Four times the size: lines four times as long and as wide, so about 16
    // times the lit pixels (4 times if the width stayed the same).
    const ratio = (await lit(1024, 1536)) / (await lit(256, 384));
    assert.ok(ratio > 11 && ratio < 21, `lit pixel ratio ${ratio}`);
    await page.close();
  });
});

describe("posing with the mouse", () => {
  test("dragging a joint moves it with all bone lengths kept; dragging empty space orbits", async () => {
    const { page, errors } = await freshPage({ width: 1280, height: 720 });
    const before = await getScene(page);
    const handles = (await page.evaluate(() => window.OpenPoseKit.viewState())).handles[0].joints;
    const wrist = handles[S.K.R_WRIST];
    await page.mouse.move(wrist.x, wrist.y);
    await page.mouse.down();
    for (let i = 1; i <= 20; i += 1) await page.mouse.move(wrist.x - 4 * i, wrist.y - 9 * i);
    assert.equal(await page.evaluate(() => window.OpenPoseKit.viewState().dragging), true);
    await page.mouse.up();
    const after = await getScene(page);
    const moved = after.object.bodies[0].keypoints;
    const start = before.object.bodies[0].keypoints;
    assert.ok(moved[S.K.R_WRIST][1] > start[S.K.R_WRIST][1] + 0.2, "the wrist went up");
    const lengths = [S.limbLengths(start), S.limbLengths(moved)];
    lengths[0].forEach((len, i) => assert.ok(Math.abs(len - lengths[1][i]) < 1e-9, `limb ${i} kept its length`));
    assert.deepEqual(after.camera, before.camera, "the camera did not move while posing");

    // A drag far from any joint turns the camera and leaves the pose alone.
    await page.mouse.move(150, 400);
    await page.mouse.down();
    for (let i = 1; i <= 10; i += 1) await page.mouse.move(150 + 20 * i, 400);
    await page.mouse.up();
    const orbited = await getScene(page);
    assert.notDeepEqual(orbited.camera.position, after.camera.position);
    assert.deepEqual(orbited.object, after.object);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
