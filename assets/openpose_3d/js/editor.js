// The 3D view: mannequins with draggable joint handles, an orbit camera, the
// output frame, and the rendering of the output images with the scene's
// camera at exactly the requested size.

import * as THREE from "three";
import { OrbitControls } from "three/addons/controls/OrbitControls.js";
import { BODY_LIMBS, BODY_COLORS, ROOT_HANDLE, dragJoint, pelvis, turnBody, mirrorBody } from "./skeleton.js";
import { HAND_EDGES, handPoints, facePoints } from "./details.js";
import { Mannequin } from "./mannequin.js";
import { MergedParts } from "./merged_parts.js";
import { projectScene, keypointJson, drawPose } from "./pose_image.js";
import { composeMaps } from "./maps.js";
import { defaultScene, defaultBody, parseScene, copyScene, readOutputSize, MAX_BODIES } from "./scene_format.js";
import { cameraBasis } from "./projection.js";

const BACKGROUND = 0x03050a;
// The output frame takes at most this share of the view.
const FRAME_MARGIN = 0.9;
const PICK_RADIUS_PX = 16;
const HANDLE_RADIUS = 0.022;
const BONE_RADIUS = 0.0075;

const DEPTH_SHADER = {
  uniforms: { uNear: { value: 0.1 }, uFar: { value: 10 } },
  vertexShader: `
    varying float vDepth;
    void main() {
      vec4 mv = modelViewMatrix * vec4(position, 1.0);
      vDepth = -mv.z;
      gl_Position = projectionMatrix * mv;
    }`,
  fragmentShader: `
    uniform float uNear;
    uniform float uFar;
    varying float vDepth;
    void main() {
      float d = clamp((vDepth - uNear) / (uFar - uNear), 0.0, 1.0);
      float v = floor(d * 65535.0 + 0.5);
      float hi = floor(v / 256.0);
      float lo = v - hi * 256.0;
      gl_FragColor = vec4(hi / 255.0, lo / 255.0, 0.0, 1.0);
    }`,
};

const NORMAL_SHADER = {
  vertexShader: `
    varying vec3 vNormal;
    void main() {
      vNormal = normalize(normalMatrix * normal);
      gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);
    }`,
  fragmentShader: `
    varying vec3 vNormal;
    void main() {
      vec3 n = normalize(vNormal);
      gl_FragColor = vec4(n * 0.5 + 0.5, 1.0);
    }`,
};

function imageDataUrl(pixels, width, height) {
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext("2d");
  ctx.putImageData(new ImageData(pixels, width, height), 0, 0);
  return canvas.toDataURL("image/png");
}

export class Editor {
  constructor(container) {
    this.container = container;
    this.scene = defaultScene();
    this.bodies = [];
    this.selected = 0;
    this.showDetails = false;
    this.frames = 0;
    this.lastRenderMs = 0;
    this.needsRender = true;
    this.drag = null;
    this.listeners = new Set();
    this.error = null;

    this.world = new THREE.Scene();
    this.world.background = new THREE.Color(BACKGROUND);
    this.camera = new THREE.PerspectiveCamera(40, 1, 0.02, 200);
    try {
      this.renderer = new THREE.WebGLRenderer({ antialias: false });
    } catch (error) {
      this.renderer = null;
      this.error = `WebGL is not available: ${String(error && error.message).slice(0, 200)}`;
    }
    this.bodyMaterial = new THREE.MeshLambertMaterial({ color: 0xb9c2cf });
    this.depthMaterial = new THREE.ShaderMaterial(DEPTH_SHADER);
    this.normalMaterial = new THREE.ShaderMaterial(NORMAL_SHADER);
    this.handleGeometry = new THREE.SphereGeometry(HANDLE_RADIUS, 14, 10);
    this.boneGeometry = new THREE.CylinderGeometry(BONE_RADIUS, BONE_RADIUS, 1, 8, 1, true);
    // Bones and joint handles of a body share one mesh, drawn over the mannequin.
    this.handleMaterial = new THREE.MeshBasicMaterial({ vertexColors: true, depthTest: false, transparent: true, opacity: 0.95 });
    this.mannequins = new THREE.Group();
    this.helpers = new THREE.Group();
    this.world.add(this.mannequins, this.helpers);
    const hemi = new THREE.HemisphereLight(0xe8eeff, 0x20242c, 1.6);
    const key = new THREE.DirectionalLight(0xffffff, 1.8);
    key.position.set(2, 4, 3);
    this.world.add(hemi, key);
    const grid = new THREE.GridHelper(8, 16, 0x3a4660, 0x1a2233);
    this.helpers.add(grid);
    this.createFrameOverlay();

    if (this.renderer) {
      this.basePixelRatio = Math.min(window.devicePixelRatio || 1, 2);
      this.renderScale = 1;
      this.interacting = false;
      this.frameTimes = [];
      this.renderer.setPixelRatio(this.basePixelRatio);
      this.renderer.domElement.className = "view";
      container.appendChild(this.renderer.domElement);
      // Joint picking listens before the orbit controls so that grabbing a
      // joint does not also turn the camera.
      const canvas = this.renderer.domElement;
      canvas.addEventListener("pointerdown", (e) => this.onPointerDown(e));
      canvas.addEventListener("pointermove", (e) => this.onPointerMove(e));
      canvas.addEventListener("pointerup", (e) => this.onPointerUp(e));
      canvas.addEventListener("pointercancel", (e) => this.onPointerUp(e));
      this.controls = new OrbitControls(this.camera, canvas);
      this.controls.enableDamping = false;
      this.controls.addEventListener("change", () => this.onCameraMoved());
      this.controls.addEventListener("start", () => this.setInteracting(true));
      this.controls.addEventListener("end", () => this.setInteracting(false));
      new ResizeObserver(() => this.resize()).observe(container);
      this.resize();
      const loop = () => {
        if (this.needsRender) this.render();
        requestAnimationFrame(loop);
      };
      requestAnimationFrame(loop);
    }
    this.applyScene(this.scene);
  }

  // ---- scene -------------------------------------------------------------

  onChange(listener) { this.listeners.add(listener); }
  changed() {
    this.needsRender = true;
    for (const listener of this.listeners) listener();
  }

  getScene() { return copyScene(this.scene); }

  // Replaces the scene; throws SceneError when the input is no usable scene,
  // in which case nothing changes.
  loadScene(input) {
    const scene = parseScene(input);
    this.applyScene(scene);
    return scene;
  }

  applyScene(scene) {
    this.scene = scene;
    for (const body of this.bodies) this.disposeBodyView(body);
    this.bodies = [];
    for (const data of scene.object.bodies) this.addBodyView(data);
    this.selected = Math.min(this.selected, Math.max(0, this.bodies.length - 1));
    this.placeCamera();
    this.refreshAll();
    this.changed();
  }

  addBodyView(data) {
    const mannequin = new Mannequin(this.bodyMaterial);
    this.mannequins.add(mannequin.group);
    const handles = new THREE.Group();
    const toColor = (c) => [c[0] / 255, c[1] / 255, c[2] / 255];
    const templates = [
      ...BODY_LIMBS.map(() => this.boneGeometry),
      ...data.keypoints.map(() => this.handleGeometry),
      this.handleGeometry,
    ];
    const colors = [
      ...BODY_LIMBS.map((_, i) => toColor(BODY_COLORS[i])),
      ...data.keypoints.map((_, i) => toColor(BODY_COLORS[i])),
      [1, 1, 1],
    ];
    const skeleton = new MergedParts(templates, colors);
    const skeletonMesh = new THREE.Mesh(skeleton.geometry, this.handleMaterial);
    skeletonMesh.renderOrder = 10;
    handles.add(skeletonMesh);
    const detailGeometry = new THREE.BufferGeometry();
    const details = new THREE.LineSegments(detailGeometry, new THREE.LineBasicMaterial({
      vertexColors: true, depthTest: false, transparent: true,
    }));
    details.renderOrder = 12;
    handles.add(details);
    this.helpers.add(handles);
    this.bodies.push({ data, mannequin, handles, skeleton, details });
  }

  disposeBodyView(view) {
    view.mannequin.dispose();
    view.skeleton.dispose();
    view.details.geometry.dispose();
    view.handles.removeFromParent();
  }

  refreshBody(index) {
    const view = this.bodies[index];
    const pts = view.data.keypoints;
    view.mannequin.update(pts);
    const q = new THREE.Quaternion();
    const one = new THREE.Vector3(1, 1, 1);
    const up = new THREE.Vector3(0, 1, 0);
    BODY_LIMBS.forEach(([a, b], i) => {
      const from = new THREE.Vector3().fromArray(pts[a]);
      const to = new THREE.Vector3().fromArray(pts[b]);
      const len = from.distanceTo(to);
      const centre = from.clone().add(to).multiplyScalar(0.5);
      if (len > 1e-6) q.setFromUnitVectors(up, to.sub(from).divideScalar(len));
      else q.identity();
      view.skeleton.setMatrix(i, centre, q, new THREE.Vector3(1, Math.max(len, 1e-4), 1));
    });
    q.identity();
    pts.forEach((p, j) => view.skeleton.setMatrix(BODY_LIMBS.length + j, new THREE.Vector3().fromArray(p), q, one));
    // The selected body shows a larger root handle.
    const rootScale = index === this.selected ? 1.6 : 1;
    view.skeleton.setMatrix(BODY_LIMBS.length + pts.length, new THREE.Vector3().fromArray(pelvis(pts)), q,
      new THREE.Vector3(rootScale, rootScale, rootScale));
    view.skeleton.commit();
    view.details.visible = this.showDetails;
    if (this.showDetails) this.updateDetailLines(view);
  }

  updateDetailLines(view) {
    const body = view.data;
    const positions = [];
    const colors = [];
    const push = (a, b, color) => { positions.push(...a, ...b); colors.push(...color, ...color); };
    for (const [side, curl] of [["right", body.hands.right.curl], ["left", body.hands.left.curl]]) {
      const hand = handPoints(body.keypoints, side, curl);
      for (const [a, b] of HAND_EDGES) push(hand[a], hand[b], [0.4, 0.6, 1]);
    }
    const face = facePoints(body.keypoints);
    for (let i = 0; i < face.length; i += 1) {
      // Short ticks make the face points visible as lines.
      const p = face[i];
      push([p[0] - 0.003, p[1], p[2]], [p[0] + 0.003, p[1], p[2]], [1, 1, 1]);
    }
    const geometry = view.details.geometry;
    geometry.setAttribute("position", new THREE.Float32BufferAttribute(positions, 3));
    geometry.setAttribute("color", new THREE.Float32BufferAttribute(colors, 3));
    geometry.computeBoundingSphere();
  }

  refreshAll() { this.bodies.forEach((_, i) => this.refreshBody(i)); }

  setShowDetails(on) {
    this.showDetails = !!on;
    this.refreshAll();
    this.needsRender = true;
  }

  setOutputSize(size) {
    this.scene.output = readOutputSize(size);
    this.placeCamera();
    this.changed();
  }

  addBody() {
    if (this.scene.object.bodies.length >= MAX_BODIES) return false;
    const data = defaultBody(this.scene.object.bodies.length);
    this.scene.object.bodies.push(data);
    this.addBodyView(data);
    this.selected = this.bodies.length - 1;
    this.refreshAll();
    this.changed();
    return true;
  }

  removeSelectedBody() {
    if (this.bodies.length === 0) return;
    this.disposeBodyView(this.bodies[this.selected]);
    this.bodies.splice(this.selected, 1);
    this.scene.object.bodies.splice(this.selected, 1);
    this.selected = Math.max(0, Math.min(this.selected, this.bodies.length - 1));
    this.refreshAll();
    this.changed();
  }

  editSelected(change) {
    const view = this.bodies[this.selected];
    if (!view) return;
    view.data.keypoints = change(view.data.keypoints);
    this.refreshBody(this.selected);
    this.changed();
  }

  turnSelected(angle) { this.editSelected((pts) => turnBody(pts, angle)); }
  mirrorSelected() { this.editSelected((pts) => mirrorBody(pts)); }
  resetSelectedPose() {
    const view = this.bodies[this.selected];
    if (!view) return;
    const fresh = defaultBody(0).keypoints;
    const shift = pelvis(view.data.keypoints).map((v, i) => v - pelvis(fresh)[i]);
    shift[1] = 0;
    this.editSelected(() => fresh.map((p) => p.map((v, i) => v + shift[i])));
  }

  resetView() {
    this.scene.camera = defaultScene().camera;
    this.placeCamera();
    this.changed();
  }

  // ---- camera and view ---------------------------------------------------

  // The output frame is drawn into the view itself (shaded outside, outlined)
  // rather than as page elements over the canvas: an element over a WebGL
  // canvas makes every frame a compositing pass, which software renderers
  // pay for dearly.
  createFrameOverlay() {
    this.overlayScene = new THREE.Scene();
    this.overlayCamera = new THREE.OrthographicCamera(-1, 1, 1, -1, -1, 1);
    const shadeGeometry = new THREE.BufferGeometry();
    shadeGeometry.setAttribute("position", new THREE.BufferAttribute(new Float32Array(8 * 3), 3));
    // Four quads between the outer corners (0-3) and the frame corners (4-7).
    shadeGeometry.setIndex([0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7]);
    this.frameShade = new THREE.Mesh(shadeGeometry, new THREE.MeshBasicMaterial({
      color: 0x000000, transparent: true, opacity: 0.35, depthTest: false, depthWrite: false,
    }));
    const borderGeometry = new THREE.BufferGeometry();
    borderGeometry.setAttribute("position", new THREE.BufferAttribute(new Float32Array(4 * 3), 3));
    this.frameBorder = new THREE.LineLoop(borderGeometry, new THREE.LineBasicMaterial({
      color: 0xffffff, transparent: true, opacity: 0.6, depthTest: false,
    }));
    for (const o of [this.frameShade, this.frameBorder]) o.frustumCulled = false;
    this.overlayScene.add(this.frameShade, this.frameBorder);
  }

  // Frame half-size in normalised device coordinates.
  setFrameOverlay(fx, fy) {
    const shade = this.frameShade.geometry.attributes.position;
    const corners = [[-1, -1], [1, -1], [1, 1], [-1, 1], [-fx, -fy], [fx, -fy], [fx, fy], [-fx, fy]];
    corners.forEach(([x, y], i) => shade.setXYZ(i, x, y, 0));
    shade.needsUpdate = true;
    const border = this.frameBorder.geometry.attributes.position;
    corners.slice(4).forEach(([x, y], i) => border.setXYZ(i, x, y, 0));
    border.needsUpdate = true;
  }

  // The view camera sits where the scene's camera is and sees a little more
  // than the output frame, which is outlined on top of the view.
  placeCamera() {
    const c = this.scene.camera;
    if (this.controls) {
      // The controls' own update would round the position through spherical
      // coordinates; the scene keeps the exact values it was given.
      this.placing = true;
      this.controls.target.fromArray(c.target);
      this.camera.position.fromArray(c.position);
      this.controls.update();
      this.placing = false;
    }
    this.camera.position.fromArray(c.position);
    this.camera.lookAt(new THREE.Vector3().fromArray(c.target));
    this.fitView();
  }

  fitView() {
    const width = Math.max(1, this.container.clientWidth);
    const height = Math.max(1, this.container.clientHeight);
    const viewAspect = width / height;
    const { width: ow, height: oh } = this.scene.output;
    const outAspect = ow / oh;
    const tanOut = Math.tan((this.scene.camera.fov * Math.PI) / 360);
    const tanView = Math.max(tanOut, (tanOut * outAspect) / viewAspect) / FRAME_MARGIN;
    this.camera.fov = (Math.atan(tanView) * 360) / Math.PI;
    this.camera.aspect = viewAspect;
    this.camera.updateProjectionMatrix();
    const frameH = height * (tanOut / tanView);
    const frameW = frameH * outAspect;
    // Whole pixels inside the border line, so it is drawn crisply.
    this.setFrameOverlay((frameW - 1) / width, (frameH - 1) / height);
    this.needsRender = true;
  }

  resize() {
    if (!this.renderer) return;
    const width = Math.max(1, this.container.clientWidth);
    const height = Math.max(1, this.container.clientHeight);
    this.renderer.setSize(width, height, false);
    this.fitView();
  }

  onCameraMoved() {
    if (this.placing) return;
    const c = this.scene.camera;
    c.position = this.camera.position.toArray();
    c.target = this.controls.target.toArray();
    this.needsRender = true;
  }

  // While a joint or the camera moves, the view drops to a lower resolution
  // when frames come slower than about 30 a second (software renderers), and
  // goes back to full resolution as soon as the movement ends.
  setInteracting(on) {
    this.interacting = on;
    this.frameTimes = [];
    if (!on && this.renderScale !== 1) this.setRenderScale(1);
  }

  setRenderScale(scale) {
    this.renderScale = scale;
    this.renderer.setPixelRatio(this.basePixelRatio * scale);
    this.resize();
  }

  adaptRenderScale(now) {
    if (!this.interacting) return;
    this.frameTimes.push(now);
    if (this.frameTimes.length < 7) return;
    const intervals = this.frameTimes.slice(1).map((t, i) => t - this.frameTimes[i]).sort((a, b) => a - b);
    const median = intervals[Math.floor(intervals.length / 2)];
    this.frameTimes = [];
    if (median > 36 && this.renderScale > 0.5) this.setRenderScale(this.renderScale > 0.75 ? 0.75 : 0.5);
  }

  render() {
    const t0 = performance.now();
    this.adaptRenderScale(t0);
    this.needsRender = false;
    this.renderer.autoClear = false;
    this.renderer.clear();
    this.renderer.render(this.world, this.camera);
    this.renderer.render(this.overlayScene, this.overlayCamera);
    this.frames += 1;
    this.lastRenderMs = performance.now() - t0;
  }

  // ---- joint dragging ----------------------------------------------------

  // Client position of every handle: bodies[b][j] for joint j, and the root
  // under the key "root".
  handleScreenPositions() {
    const rect = this.renderer.domElement.getBoundingClientRect();
    const toScreen = (p) => {
      const v = new THREE.Vector3().fromArray(p).project(this.camera);
      return { x: rect.left + ((v.x + 1) / 2) * rect.width, y: rect.top + ((1 - v.y) / 2) * rect.height, z: v.z };
    };
    return this.bodies.map((view) => ({
      joints: view.data.keypoints.map(toScreen),
      root: toScreen(pelvis(view.data.keypoints)),
    }));
  }

  pick(clientX, clientY) {
    let best = null;
    this.handleScreenPositions().forEach((body, b) => {
      const candidates = body.joints.map((p, j) => [p, j]).concat([[body.root, ROOT_HANDLE]]);
      for (const [p, j] of candidates) {
        if (p.z > 1) continue;
        const d = Math.hypot(p.x - clientX, p.y - clientY);
        const bonus = b === this.selected ? 0 : 2;
        if (d <= PICK_RADIUS_PX && (!best || d + bonus < best.score)) best = { body: b, joint: j, score: d + bonus };
      }
    });
    return best;
  }

  rayAt(clientX, clientY) {
    const rect = this.renderer.domElement.getBoundingClientRect();
    const ndc = new THREE.Vector2(((clientX - rect.left) / rect.width) * 2 - 1, -((clientY - rect.top) / rect.height) * 2 + 1);
    const raycaster = new THREE.Raycaster();
    raycaster.setFromCamera(ndc, this.camera);
    return raycaster.ray;
  }

  onPointerDown(event) {
    if (event.button !== 0 || this.drag) return;
    const hit = this.pick(event.clientX, event.clientY);
    if (!hit) return;
    const view = this.bodies[hit.body];
    const start = hit.joint === ROOT_HANDLE ? pelvis(view.data.keypoints) : view.data.keypoints[hit.joint];
    const point = new THREE.Vector3().fromArray(start);
    const normal = new THREE.Vector3();
    this.camera.getWorldDirection(normal);
    const plane = new THREE.Plane().setFromNormalAndCoplanarPoint(normal, point);
    const grab = new THREE.Vector3();
    this.rayAt(event.clientX, event.clientY).intersectPlane(plane, grab);
    this.drag = { body: hit.body, joint: hit.joint, plane, offset: point.clone().sub(grab || point), pointer: event.pointerId };
    this.controls.enabled = false;
    this.setInteracting(true);
    this.renderer.domElement.setPointerCapture(event.pointerId);
    if (this.selected !== hit.body) {
      this.selected = hit.body;
      this.refreshAll();
    }
    this.container.classList.add("dragging");
    event.preventDefault();
  }

  onPointerMove(event) {
    if (!this.drag) {
      const hit = this.pick(event.clientX, event.clientY);
      this.container.classList.toggle("over-joint", !!hit);
      return;
    }
    const hitPoint = new THREE.Vector3();
    if (!this.rayAt(event.clientX, event.clientY).intersectPlane(this.drag.plane, hitPoint)) return;
    const target = hitPoint.add(this.drag.offset).toArray();
    const view = this.bodies[this.drag.body];
    view.data.keypoints = dragJoint(view.data.keypoints, this.drag.joint, target);
    this.refreshBody(this.drag.body);
    this.needsRender = true;
  }

  onPointerUp(event) {
    if (!this.drag) return;
    if (this.renderer.domElement.hasPointerCapture(event.pointerId)) {
      this.renderer.domElement.releasePointerCapture(event.pointerId);
    }
    this.drag = null;
    this.controls.enabled = true;
    this.setInteracting(false);
    this.container.classList.remove("dragging");
    this.changed();
  }

  // ---- outputs -------------------------------------------------------------

  // Renders what an export needs at width x height with the scene's camera.
  // kinds: any of "pose", "pose_detail", "depth", "normal", "canny", "mask",
  // "keypoints", "keypoints_detail", "scene". Returns data URLs for images
  // and text for the JSON files.
  renderOutputs(width, height, kinds) {
    const want = new Set(kinds);
    const out = {};
    const projected = projectScene(this.scene, width, height);
    for (const kind of ["pose", "pose_detail"]) {
      if (!want.has(kind)) continue;
      const canvas = document.createElement("canvas");
      canvas.width = width;
      canvas.height = height;
      drawPose(canvas.getContext("2d"), projected, width, height, kind === "pose_detail");
      out[kind] = canvas.toDataURL("image/png");
    }
    if (want.has("keypoints")) out.keypoints = JSON.stringify(keypointJson(projected, width, height, false), null, 2);
    if (want.has("keypoints_detail")) out.keypoints_detail = JSON.stringify(keypointJson(projected, width, height, true), null, 2);
    if (want.has("scene")) out.scene = JSON.stringify(this.scene, null, 2);
    if (["depth", "normal", "canny", "mask"].some((k) => want.has(k))) {
      const maps = this.renderMaps(width, height);
      for (const kind of ["depth", "normal", "canny", "mask"]) {
        if (want.has(kind)) out[kind] = imageDataUrl(maps[kind], width, height);
      }
    }
    return out;
  }

  outputCamera(width, height) {
    const c = this.scene.camera;
    const camera = new THREE.PerspectiveCamera(c.fov, width / height, 0.01, 500);
    camera.position.fromArray(c.position);
    camera.up.set(0, 1, 0);
    camera.lookAt(new THREE.Vector3().fromArray(c.target));
    camera.updateMatrixWorld();
    return camera;
  }

  // Depth bounds around all bodies along the camera's view direction.
  depthBounds() {
    const c = this.scene.camera;
    const forward = cameraBasis(c).forward;
    let near = Infinity;
    let far = -Infinity;
    for (const body of this.scene.object.bodies) {
      for (const p of body.keypoints) {
        const d = (p[0] - c.position[0]) * forward[0] + (p[1] - c.position[1]) * forward[1] + (p[2] - c.position[2]) * forward[2];
        near = Math.min(near, d);
        far = Math.max(far, d);
      }
    }
    if (!Number.isFinite(near)) return { near: 0.01, far: 10 };
    return { near: Math.max(0.01, near - 0.4), far: Math.max(near + 0.5, far + 0.4) };
  }

  renderMaps(width, height) {
    if (!this.renderer) throw new Error(this.error || "WebGL is not available.");
    const renderer = this.renderer;
    const camera = this.outputCamera(width, height);
    const target = new THREE.WebGLRenderTarget(width, height, { depthBuffer: true });
    const normalPass = new Uint8Array(width * height * 4);
    const depthPass = new Uint8Array(width * height * 4);
    const saved = {
      background: this.world.background,
      helpers: this.helpers.visible,
      clear: renderer.getClearColor(new THREE.Color()),
      alpha: renderer.getClearAlpha(),
      target: renderer.getRenderTarget(),
    };
    const bounds = this.depthBounds();
    this.depthMaterial.uniforms.uNear.value = bounds.near;
    this.depthMaterial.uniforms.uFar.value = bounds.far;
    try {
      this.world.background = null;
      this.helpers.visible = false;
      renderer.setClearColor(0x000000, 0);
      renderer.setRenderTarget(target);
      for (const [material, buffer] of [[this.normalMaterial, normalPass], [this.depthMaterial, depthPass]]) {
        this.world.overrideMaterial = material;
        renderer.clear(true, true, true);
        renderer.render(this.world, camera);
        renderer.readRenderTargetPixels(target, 0, 0, width, height, buffer);
      }
    } finally {
      this.world.overrideMaterial = null;
      this.world.background = saved.background;
      this.helpers.visible = saved.helpers;
      renderer.setRenderTarget(saved.target);
      renderer.setClearColor(saved.clear, saved.alpha);
      target.dispose();
      this.needsRender = true;
    }
    return composeMaps(normalPass, depthPass, width, height);
  }
}
