// Starts the editor page: the 3D view, the toolbar and the bridge to Quillmore.

import { Editor } from "./editor.js";
import { installBridge } from "./bridge.js";

const TURN_STEP = Math.PI / 12;
const HINT = "Drag a joint to pose · drag the white root to move a body · drag empty space to orbit · right-drag pans · wheel zooms";

const $ = (id) => document.getElementById(id);
const viewport = $("viewport");
const status = $("status");
const editor = new Editor(viewport);
installBridge(editor);

function showStatus(text, isError = false) {
  status.textContent = text;
  status.classList.toggle("error", isError);
}
showStatus(editor.error || HINT, !!editor.error);

const widthInput = $("out-width");
const heightInput = $("out-height");
function showOutputSize() {
  widthInput.value = String(editor.scene.output.width);
  heightInput.value = String(editor.scene.output.height);
}
function applyOutputSize() {
  const clamp = (v, fallback) => {
    const n = Math.round(Number(v));
    return Number.isFinite(n) ? Math.min(2048, Math.max(64, n)) : fallback;
  };
  editor.setOutputSize({
    width: clamp(widthInput.value, editor.scene.output.width),
    height: clamp(heightInput.value, editor.scene.output.height),
  });
}
widthInput.addEventListener("change", applyOutputSize);
heightInput.addEventListener("change", applyOutputSize);
editor.onChange(showOutputSize);
showOutputSize();

$("add-body").addEventListener("click", () => {
  if (!editor.addBody()) showStatus("The scene already holds the most bodies it can.", true);
});
$("remove-body").addEventListener("click", () => editor.removeSelectedBody());
$("turn-left").addEventListener("click", () => editor.turnSelected(TURN_STEP));
$("turn-right").addEventListener("click", () => editor.turnSelected(-TURN_STEP));
$("mirror").addEventListener("click", () => editor.mirrorSelected());
$("reset-pose").addEventListener("click", () => editor.resetSelectedPose());
$("reset-view").addEventListener("click", () => editor.resetView());
$("show-details").addEventListener("change", (e) => editor.setShowDetails(e.target.checked));
