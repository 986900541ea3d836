// Many small parts (spheres, cylinders) drawn as one mesh: each part is a
// template geometry placed by its own matrix, and the merged vertex buffer is
// rewritten on the CPU when parts move. One draw call per merged mesh keeps
// the view fast on software renderers, where every draw call is expensive.

import * as THREE from "three";

const tmpNormalMatrix = new THREE.Matrix3();
const tmpV = new THREE.Vector3();

export class MergedParts {
  // templates: indexed BufferGeometries with position and normal; colors: an
  // optional [r, g, b] (0..1) per part for vertex colours.
  constructor(templates, colors = null) {
    this.templates = templates;
    this.matrices = templates.map(() => new THREE.Matrix4());
    this.offsets = [];
    let vertices = 0;
    let indices = 0;
    for (const t of templates) {
      this.offsets.push(vertices);
      vertices += t.attributes.position.count;
      indices += t.index.count;
    }
    this.geometry = new THREE.BufferGeometry();
    this.positions = new Float32Array(vertices * 3);
    this.normals = new Float32Array(vertices * 3);
    const index = new (vertices > 65535 ? Uint32Array : Uint16Array)(indices);
    let at = 0;
    templates.forEach((t, i) => {
      for (let k = 0; k < t.index.count; k += 1) index[at + k] = t.index.array[k] + this.offsets[i];
      at += t.index.count;
    });
    this.geometry.setIndex(new THREE.BufferAttribute(index, 1));
    this.geometry.setAttribute("position", new THREE.BufferAttribute(this.positions, 3).setUsage(THREE.DynamicDrawUsage));
    this.geometry.setAttribute("normal", new THREE.BufferAttribute(this.normals, 3).setUsage(THREE.DynamicDrawUsage));
    if (colors) {
      const colorArray = new Float32Array(vertices * 3);
      templates.forEach((t, i) => {
        for (let k = 0; k < t.attributes.position.count; k += 1) colorArray.set(colors[i], (this.offsets[i] + k) * 3);
      });
      this.geometry.setAttribute("color", new THREE.BufferAttribute(colorArray, 3));
    }
  }

  setMatrix(i, position, quaternion, scale) { this.matrices[i].compose(position, quaternion, scale); }

  // Writes every part's transformed vertices into the merged buffers.
  commit() {
    this.templates.forEach((t, i) => {
      const m = this.matrices[i];
      tmpNormalMatrix.getNormalMatrix(m);
      const src = t.attributes.position;
      const nrm = t.attributes.normal;
      let o = this.offsets[i] * 3;
      for (let k = 0; k < src.count; k += 1, o += 3) {
        tmpV.fromBufferAttribute(src, k).applyMatrix4(m);
        this.positions[o] = tmpV.x; this.positions[o + 1] = tmpV.y; this.positions[o + 2] = tmpV.z;
        tmpV.fromBufferAttribute(nrm, k).applyMatrix3(tmpNormalMatrix).normalize();
        this.normals[o] = tmpV.x; this.normals[o + 1] = tmpV.y; this.normals[o + 2] = tmpV.z;
      }
    });
    this.geometry.attributes.position.needsUpdate = true;
    this.geometry.attributes.normal.needsUpdate = true;
    this.geometry.computeBoundingSphere();
  }

  dispose() { this.geometry.dispose(); }
}
