// Saves pictures of the editor page for a person to look at: the page with a
// posed mannequin, and the exported pose, depth, normal and edge images side
// by side (also with hands and face). Usage:
//   node tests/openpose_page/take_screenshots.mjs [OUT_DIR]   (default screenshots/)

import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { REPO_ROOT, launchBrowser, openPage, callBridge, dataUrlBytes } from "./support.mjs";
import { posedScene, twoBodyScene } from "./scenes.mjs";

const out = path.resolve(process.argv[2] || path.join(REPO_ROOT, "screenshots"));
mkdirSync(out, { recursive: true });
const { context, close } = await launchBrowser();
try {
  const { page, errors } = await openPage(context, { width: 1280, height: 800 });
  const loaded = await callBridge(page, `window.OpenPoseKit.loadScene(${JSON.stringify(posedScene())})`);
  if (!loaded.ok) throw new Error(loaded.error);
  await page.click("#show-details");
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(out, "openpose-page.png") });
  const saved = ["openpose-page.png"];
  const { page: twoPage } = await openPage(context, { width: 1280, height: 800 });
  await callBridge(twoPage, `window.OpenPoseKit.loadScene(${JSON.stringify(twoBodyScene())})`);
  await twoPage.waitForTimeout(300);
  await twoPage.screenshot({ path: path.join(out, "openpose-page-two-bodies.png") });
  saved.push("openpose-page-two-bodies.png");
  const twoPose = await callBridge(twoPage, 'window.OpenPoseKit.exportPreset("Pose + hands/face detail", "two")');
  writeFileSync(path.join(out, "openpose-two-bodies_pose.png"), dataUrlBytes(twoPose.files[0].dataUrl));
  saved.push("openpose-two-bodies_pose.png");
  for (const [preset, name] of [["All maps", "maps"], ["Masks/details bundle", "details"]]) {
    const result = await callBridge(page, `window.OpenPoseKit.exportPreset(${JSON.stringify(preset)}, "shot")`);
    if (!result.ok) throw new Error(result.error);
    const images = result.files.filter((f) => f.dataUrl);
    for (const f of images) writeFileSync(path.join(out, `openpose-${name}${f.suffix}`), dataUrlBytes(f.dataUrl));
    // A strip of all images of the preset, side by side.
    const html = `<body style="margin:0;background:#222;display:flex;gap:6px">${images.map((f) =>
      `<img src="${f.dataUrl}" style="height:${result.height}px">`).join("")}</body>`;
    const strip = await context.newPage();
    await strip.setViewportSize({ width: images.length * (result.width + 6), height: result.height });
    await strip.setContent(html);
    await strip.screenshot({ path: path.join(out, `openpose-${name}-strip.png`) });
    await strip.close();
    saved.push(`openpose-${name}-strip.png`);
  }
  if (errors.length) console.error(`Page errors:\n${errors.join("\n")}`);
  console.log(saved.map((f) => path.join(out, f)).join("\n"));
} finally {
  await close();
}
