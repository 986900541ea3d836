// Shared pieces of the editor page tests, the screenshot script and the drag
// benchmark: starting Debian's Chromium headless with software WebGL,
// opening the built page, talking to it the way the Quillmore tab does, and
// reading PNG files.

import { createRequire } from "node:module";
import { existsSync } from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { inflateSync } from "node:zlib";

export const REPO_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const require = createRequire(path.join(REPO_ROOT, "third_party/web/package.json"));
const { chromium } = require("playwright-core");

// The built page: QMR_OPENPOSE_PAGE_DIR, else the first build folder that has it.
export function pageDir() {
  const candidates = [process.env.QMR_OPENPOSE_PAGE_DIR,
    path.join(REPO_ROOT, "build/QMR resources/assets/openpose_3d"),
    path.join(REPO_ROOT, "build-openpose/QMR resources/assets/openpose_3d")].filter(Boolean);
  const found = candidates.find((dir) => existsSync(path.join(dir, "index.html")));
  if (!found) throw new Error(`No built editor page in ${candidates.join(", ")}; build the quillmore_assets target first.`);
  if (!existsSync(path.join(found, "vendor/three/three.module.js"))) {
    throw new Error(`${found} has no vendored three.js; run scripts/setup.sh and build the quillmore_assets target.`);
  }
  return found;
}

// The page's own JavaScript modules, for tests that run them directly in Node.
export function sourceModule(name) {
  return pathToFileURL(path.join(REPO_ROOT, "assets/openpose_3d/js", name)).href;
}

// Chromium as the tab's web view runs the page: from a file URL with access to
// the files beside it (as QtWebEngine allows local content by default), WebGL
// on the SwiftShader software renderer through ANGLE, no network. The page is
// composited on the CPU, as on a machine without a graphics card: compositing
// through SwiftShader as well costs more than half of every frame.
export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--allow-file-access-from-files",
  "--use-angle=swiftshader",
  "--enable-unsafe-swiftshader",
  "--ignore-gpu-blocklist",
  "--disable-gpu-compositing",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--disable-quic",
];

export async function launchBrowser(extraArgs = []) {
  const browser = await chromium.launch({
    executablePath: process.env.QMR_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: [...CHROMIUM_ARGS, ...extraArgs],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  return { context, close: () => browser.close() };
}

// Opens the page in a new tab and waits until its load has finished, as the
// Quillmore tab's load-finished notification does. Page errors are collected.
export async function openPage(context, viewport) {
  const page = await context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  page.on("console", (message) => { if (message.type() === "error") errors.push(message.text()); });
  await page.goto(pathToFileURL(path.join(pageDir(), "index.html")).href, { waitUntil: "load" });
  return { page, errors };
}

// Calls a method of the window-message interface exactly as the tab does: a
// listener stores the first matching "return" message under a token in
// window.__qmrResults, the call is posted to the window, and the result is
// polled every 100 ms (at most 150 times).
let callIndex = 0;
export async function callEditorApi(page, method, args = []) {
  callIndex += 1;
  const token = `qmr_${callIndex}_test`;
  const setup = `(() => {
    const method = ${JSON.stringify(method)};
    const payload = ${JSON.stringify(args)};
    const token = ${JSON.stringify(token)};
    window.__qmrResults = window.__qmrResults || {};
    const listener = (event) => {
      const data = event.data || {};
      if (data.type !== "return" || data.method !== method) return;
      window.removeEventListener("message", listener);
      window.__qmrResults[token] = { done: true, payload: data.payload === undefined ? null : data.payload };
    };
    window.addEventListener("message", listener);
    window.postMessage({ type: "call", method, payload }, "*");
    return true;
  })();`;
  await page.evaluate(setup);
  const poll = `(() => {
    const entry = window.__qmrResults && window.__qmrResults[${JSON.stringify(token)}];
    if (!entry) return null;
    delete window.__qmrResults[${JSON.stringify(token)}];
    return JSON.stringify(entry);
  })();`;
  for (let attempt = 0; attempt < 150; attempt += 1) {
    const text = await page.evaluate(poll);
    if (text) return JSON.parse(text).payload;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`No reply to ${method} within 150 polls.`);
}

// Evaluates a bridge call the way the tab does (wrapped in JSON.stringify)
// and parses the JSON text that comes back.
export async function callBridge(page, expression) {
  const text = await page.evaluate(`JSON.stringify(${expression});`);
  return JSON.parse(text);
}

// ---- PNG -------------------------------------------------------------------

export function dataUrlBytes(url) {
  const comma = url.indexOf(",");
  if (!url.startsWith("data:image/png;base64,") || comma < 0) throw new Error(`Not a PNG data URL: ${url.slice(0, 40)}`);
  return Buffer.from(url.slice(comma + 1), "base64");
}

// Decodes an 8-bit, non-interlaced grey, RGB or RGBA PNG into RGBA pixels.
export function decodePng(bytes) {
  const signature = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);
  if (!bytes.subarray(0, 8).equals(signature)) throw new Error("Not a PNG file.");
  let offset = 8;
  let header = null;
  const data = [];
  while (offset < bytes.length) {
    const length = bytes.readUInt32BE(offset);
    const type = bytes.toString("ascii", offset + 4, offset + 8);
    const body = bytes.subarray(offset + 8, offset + 8 + length);
    if (type === "IHDR") {
      header = { width: body.readUInt32BE(0), height: body.readUInt32BE(4), depth: body[8], colour: body[9], interlace: body[12] };
    } else if (type === "IDAT") {
      data.push(body);
    } else if (type === "IEND") {
      break;
    }
    offset += 12 + length;
  }
  if (!header) throw new Error("PNG without IHDR.");
  const channels = { 0: 1, 2: 3, 4: 2, 6: 4 }[header.colour];
  if (header.depth !== 8 || !channels || header.interlace !== 0) {
    throw new Error(`Unsupported PNG: depth ${header.depth}, colour type ${header.colour}, interlace ${header.interlace}.`);
  }
  const { width, height } = header;
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const rows = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y += 1) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const out = rows.subarray(y * stride, (y + 1) * stride);
    const prev = y > 0 ? rows.subarray((y - 1) * stride, y * stride) : Buffer.alloc(stride);
    for (let i = 0; i < stride; i += 1) {
      const a = i >= channels ? out[i - channels] : 0;
      const b = prev[i];
      const c = i >= channels ? prev[i - channels] : 0;
      let v = line[i];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[i] = v & 255;
    }
  }
  const rgba = new Uint8Array(width * height * 4);
  for (let i = 0; i < width * height; i += 1) {
    const s = i * channels;
    if (channels >= 3) {
      rgba[i * 4] = rows[s]; rgba[i * 4 + 1] = rows[s + 1]; rgba[i * 4 + 2] = rows[s + 2];
    } else {
      rgba[i * 4] = rgba[i * 4 + 1] = rgba[i * 4 + 2] = rows[s];
    }
    rgba[i * 4 + 3] = channels === 4 ? rows[s + 3] : channels === 2 ? rows[s + 1] : 255;
  }
  return { width, height, pixels: rgba, pixel(x, y) { const o = (y * width + x) * 4; return Array.from(rgba.subarray(o, o + 4)); } };
}

export function decodeDataUrl(url) { return decodePng(dataUrlBytes(url)); }
