// The mannequin: a body built from spheres, tapered cylinders and ellipsoids
// laid along the keypoints of one body, so that the depth, normal and edge
// maps show a body.

import * as THREE from "three";
import * as V from "./vec.js";
import { K, bodyFrame, pelvis } from "./skeleton.js";
import { headFrame } from "./details.js";
import { MergedParts } from "./merged_parts.js";

const SPHERE = new THREE.SphereGeometry(1, 20, 14);
const CYLINDERS = new Map();
const UP = new THREE.Vector3(0, 1, 0);
const tmpA = new THREE.Vector3();
const tmpB = new THREE.Vector3();
const tmpM = new THREE.Matrix4();

// A unit-height cylinder along +y, radius rBottom at y = -0.5 and rTop at +0.5.
function cylinder(rBottom, rTop) {
  const key = `${rBottom}:${rTop}`;
  if (!CYLINDERS.has(key)) CYLINDERS.set(key, new THREE.CylinderGeometry(rTop, rBottom, 1, 20, 1, true));
  return CYLINDERS.get(key);
}

// Limbs: [from, to, radius at from, radius at to]; the joints get spheres.
const LIMB_PARTS = [
  [K.NECK, K.R_SHOULDER, 0.045, 0.05], [K.NECK, K.L_SHOULDER, 0.045, 0.05],
  [K.R_SHOULDER, K.R_ELBOW, 0.048, 0.037], [K.R_ELBOW, K.R_WRIST, 0.036, 0.027],
  [K.L_SHOULDER, K.L_ELBOW, 0.048, 0.037], [K.L_ELBOW, K.L_WRIST, 0.036, 0.027],
  [K.R_HIP, K.R_KNEE, 0.078, 0.05], [K.R_KNEE, K.R_ANKLE, 0.05, 0.034],
  [K.L_HIP, K.L_KNEE, 0.078, 0.05], [K.L_KNEE, K.L_ANKLE, 0.05, 0.034],
];
const JOINT_PARTS = [
  [K.R_SHOULDER, 0.05], [K.L_SHOULDER, 0.05], [K.R_ELBOW, 0.037], [K.L_ELBOW, 0.037],
  [K.R_WRIST, 0.027], [K.L_WRIST, 0.027], [K.R_HIP, 0.078], [K.L_HIP, 0.078],
  [K.R_KNEE, 0.05], [K.L_KNEE, 0.05], [K.R_ANKLE, 0.034], [K.L_ANKLE, 0.034],
];

// A part: position, rotation and scale of one template in the merged mesh.
function makePart() {
  return { position: new THREE.Vector3(), quaternion: new THREE.Quaternion(), scale: new THREE.Vector3(1, 1, 1) };
}

function placeBetween(part, a, b) {
  tmpA.fromArray(a);
  tmpB.fromArray(b);
  const len = tmpA.distanceTo(tmpB);
  part.position.copy(tmpA).add(tmpB).multiplyScalar(0.5);
  if (len > 1e-6) part.quaternion.setFromUnitVectors(UP, tmpB.sub(tmpA).divideScalar(len));
  part.scale.set(1, Math.max(len, 1e-4), 1);
}

// An ellipsoid with centre c and half-axes along the (right-handed) unit
// vectors x, y, z with lengths sx, sy, sz.
function placeEllipsoid(part, c, x, y, z, sx, sy, sz) {
  tmpM.makeBasis(tmpA.fromArray(x), tmpB.fromArray(y), new THREE.Vector3().fromArray(z));
  part.quaternion.setFromRotationMatrix(tmpM);
  part.position.fromArray(c);
  part.scale.set(sx, sy, sz);
}

export class Mannequin {
  constructor(material) {
    const templates = [];
    const parts = [];
    const make = (geometry) => {
      templates.push(geometry);
      const part = makePart();
      parts.push(part);
      return part;
    };
    this.limbs = LIMB_PARTS.map(([, , r0, r1]) => make(cylinder(r0, r1)));
    this.joints = JOINT_PARTS.map(() => make(SPHERE));
    this.neck = make(cylinder(0.05, 0.045));
    this.head = make(SPHERE);
    this.chest = make(SPHERE);
    this.belly = make(SPHERE);
    this.hips = make(SPHERE);
    this.hands = [make(SPHERE), make(SPHERE)];
    this.feet = [make(SPHERE), make(SPHERE)];
    this.parts = parts;
    this.merged = new MergedParts(templates);
    this.group = new THREE.Mesh(this.merged.geometry, material);
  }

  update(points) {
    LIMB_PARTS.forEach(([a, b], i) => placeBetween(this.limbs[i], points[a], points[b]));
    JOINT_PARTS.forEach(([j, r], i) => {
      this.joints[i].position.fromArray(points[j]);
      this.joints[i].quaternion.identity();
      this.joints[i].scale.setScalar(r);
    });
    const f = bodyFrame(points);
    const left = V.scale(f.right, -1);
    const p = pelvis(points);
    const spine = V.distance(points[K.NECK], p);
    const shoulderHalf = V.distance(points[K.R_SHOULDER], points[K.L_SHOULDER]) / 2;
    const hipHalf = V.distance(points[K.R_HIP], points[K.L_HIP]) / 2;
    const along = (t, fwd = 0) => V.add(V.lerp(p, points[K.NECK], t), V.scale(f.forward, fwd));
    placeEllipsoid(this.chest, along(0.7, 0.005), left, f.up, f.forward, shoulderHalf * 0.88, spine * 0.3, 0.11);
    placeEllipsoid(this.belly, along(0.38, 0.0), left, f.up, f.forward, (shoulderHalf + hipHalf) * 0.42, spine * 0.28, 0.095);
    placeEllipsoid(this.hips, along(0.06), left, f.up, f.forward, hipHalf + 0.075, spine * 0.2, 0.1);

    const h = headFrame(points);
    const headLeft = V.scale(h.right, -1);
    const headCentre = V.add(h.centre, V.add(V.scale(h.forward, h.depth * 0.12), V.scale(h.up, h.width * 0.12)));
    placeEllipsoid(this.head, headCentre, headLeft, h.up, h.forward, h.width * 1.12, h.width * 1.45, h.depth * 1.05);
    placeBetween(this.neck, points[K.NECK], V.sub(headCentre, V.scale(h.up, h.width * 0.7)));

    [[K.R_ELBOW, K.R_WRIST], [K.L_ELBOW, K.L_WRIST]].forEach(([e, w], i) => {
      const dir = V.normalize(V.sub(points[w], points[e]), [0, -1, 0]);
      const thumb = V.normalize(V.reject(f.forward, dir), V.anyPerpendicular(dir));
      const palm = V.cross(thumb, dir);
      placeEllipsoid(this.hands[i], V.add(points[w], V.scale(dir, 0.075)), thumb, dir, palm, 0.043, 0.08, 0.022);
    });
    [[K.R_KNEE, K.R_ANKLE], [K.L_KNEE, K.L_ANKLE]].forEach(([k, a], i) => {
      const shin = V.normalize(V.sub(points[a], points[k]), [0, -1, 0]);
      const toe = V.normalize(V.reject(f.forward, shin), V.anyPerpendicular(shin));
      const side = V.cross(V.scale(shin, -1), toe);
      const centre = V.add(points[a], V.add(V.scale(toe, 0.06), V.scale(shin, 0.045)));
      placeEllipsoid(this.feet[i], centre, side, V.scale(shin, -1), toe, 0.045, 0.035, 0.12);
    });
    this.parts.forEach((part, i) => this.merged.setMatrix(i, part.position, part.quaternion, part.scale));
    this.merged.commit();
  }

  dispose() {
    this.group.removeFromParent();
    this.merged.dispose();
  }
}
