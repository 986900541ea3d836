// Turns the two geometry passes of the mannequin (view-space normals and
// packed depth, as read back from WebGL: rows bottom-up, RGBA) into the output
// maps, rows top-down, RGBA: depth (near white, far dark, background black),
// normal (view-space normal as RGB = n * 0.5 + 0.5, background black), an
// edge map (one pixel white lines on black where the silhouette, a depth step
// or a crease is) and a mask (the mannequin white on black).

const DEPTH_NEAR_LEVEL = 255;
const DEPTH_FAR_LEVEL = 40;
// A depth step counts as an edge above this share of the depth range.
const DEPTH_STEP = 0.04;
// Two neighbouring normals make a crease below this cosine (about 40 degrees).
const CREASE_COS = Math.cos((40 * Math.PI) / 180);

export function composeMaps(normalPass, depthPass, width, height) {
  const n = width * height;
  const covered = new Uint8Array(n);
  const depth = new Float32Array(n);     // 0 (near bound) .. 1 (far bound)
  const normals = new Float32Array(n * 3);
  let minDepth = Infinity;
  let maxDepth = -Infinity;
  for (let y = 0; y < height; y += 1) {
    const src = (height - 1 - y) * width;
    for (let x = 0; x < width; x += 1) {
      const i = y * width + x;
      const s = (src + x) * 4;
      if (depthPass[s + 3] < 128) continue;
      covered[i] = 1;
      const d = (depthPass[s] * 256 + depthPass[s + 1]) / 65535;
      depth[i] = d;
      if (d < minDepth) minDepth = d;
      if (d > maxDepth) maxDepth = d;
      let nx = normalPass[s] / 127.5 - 1;
      let ny = normalPass[s + 1] / 127.5 - 1;
      let nz = normalPass[s + 2] / 127.5 - 1;
      const len = Math.hypot(nx, ny, nz) || 1;
      nx /= len; ny /= len; nz /= len;
      normals[i * 3] = nx; normals[i * 3 + 1] = ny; normals[i * 3 + 2] = nz;
    }
  }
  const depthOut = new Uint8ClampedArray(n * 4);
  const normalOut = new Uint8ClampedArray(n * 4);
  const cannyOut = new Uint8ClampedArray(n * 4);
  const maskOut = new Uint8ClampedArray(n * 4);
  const range = maxDepth > minDepth ? maxDepth - minDepth : 1;
  for (let i = 0; i < n; i += 1) {
    const o = i * 4;
    depthOut[o + 3] = normalOut[o + 3] = cannyOut[o + 3] = maskOut[o + 3] = 255;
    if (!covered[i]) continue;
    const t = (depth[i] - minDepth) / range;
    const level = Math.round(DEPTH_NEAR_LEVEL + (DEPTH_FAR_LEVEL - DEPTH_NEAR_LEVEL) * t);
    depthOut[o] = depthOut[o + 1] = depthOut[o + 2] = level;
    // Stored straight from the pass, so the normal map matches the render exactly.
    const s = (((height - 1 - Math.floor(i / width)) * width) + (i % width)) * 4;
    normalOut[o] = normalPass[s];
    normalOut[o + 1] = normalPass[s + 1];
    normalOut[o + 2] = normalPass[s + 2];
    maskOut[o] = maskOut[o + 1] = maskOut[o + 2] = 255;
  }
  // Edges: a covered pixel is on an edge when a 4-neighbour is background, lies
  // clearly behind it, or turns away by more than the crease angle while not
  // lying in front of it. Marking only the nearer side keeps lines one pixel wide.
  const step = DEPTH_STEP * range;
  const isEdge = (i, j) => {
    if (!covered[j]) return true;
    const dz = depth[j] - depth[i];
    if (dz > step) return true;
    if (dz < -step) return false;
    const c = normals[i * 3] * normals[j * 3] + normals[i * 3 + 1] * normals[j * 3 + 1] + normals[i * 3 + 2] * normals[j * 3 + 2];
    return c < CREASE_COS && dz >= 0;
  };
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      const i = y * width + x;
      if (!covered[i]) continue;
      const edge = (x > 0 && isEdge(i, i - 1)) || (x < width - 1 && isEdge(i, i + 1))
        || (y > 0 && isEdge(i, i - width)) || (y < height - 1 && isEdge(i, i + width));
      if (edge) {
        const o = i * 4;
        cannyOut[o] = cannyOut[o + 1] = cannyOut[o + 2] = 255;
      }
    }
  }
  return { depth: depthOut, normal: normalOut, canny: cannyOut, mask: maskOut };
}
