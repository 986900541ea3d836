// Frame rate of the 3D OpenPose editor page while a joint is dragged, in
// Debian's headless Chromium on the software WebGL renderer (SwiftShader).
// Grabs the right wrist and drags it in circles for a few seconds, counting
// the frames the page draws; the page draws only when something changed, so
// every counted frame shows a new pose. Target: at least 30 frames a second.
//
//   node bench/openpose_drag_fps.mjs [seconds] [width]x[height]
//
// Needs the built assets (quillmore_assets target) and third_party/web's
// node_modules (scripts/setup.sh).

import { launchBrowser, openPage } from "../tests/openpose_page/support.mjs";

const seconds = Number(process.argv[2] || 5);
const [width, height] = (process.argv[3] || "1280x720").split("x").map(Number);
const TARGET_FPS = 30;
const RIGHT_WRIST = 4;

// Further Chromium switches for experiments: QMR_CHROMIUM_ARGS="--switch --other".
const extra = (process.env.QMR_CHROMIUM_ARGS || "").split(" ").filter(Boolean);
const { context, close } = await launchBrowser(extra);
try {
  const { page, errors } = await openPage(context, { width, height });
  // Let the first frames (shader compilation) pass before measuring.
  await page.waitForTimeout(1500);
  const state = () => page.evaluate(() => window.OpenPoseKit.viewState());
  const wrist = (await state()).handles[0].joints[RIGHT_WRIST];
  // The press is real input; the moves then come once per animation frame,
  // as a browser delivers mouse moves (coalesced to the frame rate).
  await page.mouse.move(wrist.x, wrist.y);
  await page.mouse.down();
  const result = await page.evaluate(({ seconds, wrist }) => new Promise((resolve) => {
    const canvas = document.querySelector("canvas.view");
    const kit = window.OpenPoseKit;
    const startFrames = kit.viewState().frames;
    const t0 = performance.now();
    let moves = 0;
    let slowest = 0;
    let last = t0;
    let gaps = [];
    const step = (now) => {
      const t = (now - t0) / 1000;
      gaps.push(now - last);
      last = now;
      if (t >= seconds) {
        const frames = kit.viewState().frames - startFrames;
        gaps.sort((a, b) => a - b);
        resolve({ frames, elapsed: (performance.now() - t0) / 1000, moves, slowest, p95: gaps[Math.floor(gaps.length * 0.95)],
          dragging: kit.viewState().dragging, renderScale: kit.viewState().renderScale });
        return;
      }
      // Circles of 80 pixels around a point above the wrist, one turn a second.
      canvas.dispatchEvent(new PointerEvent("pointermove", {
        pointerId: 1, pointerType: "mouse", isPrimary: true, buttons: 1, bubbles: true,
        clientX: wrist.x + 80 * Math.sin(2 * Math.PI * t), clientY: wrist.y - 80 + 80 * Math.cos(2 * Math.PI * t),
      }));
      moves += 1;
      slowest = Math.max(slowest, kit.viewState().lastRenderMs);
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  }), { seconds, wrist });
  await page.mouse.up();
  const fps = result.frames / result.elapsed;
  console.log(`view ${width}x${height}, ${result.elapsed.toFixed(2)} s of dragging: ${result.frames} frames, ${fps.toFixed(1)} fps `
    + `(${result.moves} pointer moves, 95th percentile frame interval ${result.p95.toFixed(1)} ms, `
    + `slowest frame ${result.slowest.toFixed(1)} ms of script time, view resolution x${result.renderScale} while dragging); `
    + `target >= ${TARGET_FPS} fps`);
  if (!result.dragging) throw new Error("The wrist was not grabbed.");
  if (errors.length) throw new Error(`Page errors: ${errors.join("; ")}`);
  process.exitCode = fps >= TARGET_FPS ? 0 : 1;
} finally {
  await close();
}
