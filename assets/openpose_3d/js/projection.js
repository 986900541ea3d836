// Pinhole projection of world points into output image pixels, matching the
// three.js camera that renders the maps: looking from position at target with
// y up, vertical field of view fov (degrees), aspect width / height.

import * as V from "./vec.js";

export function cameraBasis(camera) {
  const forward = V.normalize(V.sub(camera.target, camera.position), [0, 0, -1]);
  let right = V.cross(forward, [0, 1, 0]);
  if (V.length(right) < 1e-6) right = V.cross(forward, [0, 0, -1]);
  right = V.normalize(right);
  const up = V.cross(right, forward);
  return { forward, right, up };
}

// Returns { x, y, depth } in pixels (x to the right, y downwards, origin at the
// top left corner of the image) or null for a point behind the camera.
export function makeProjector(camera, width, height) {
  const basis = cameraBasis(camera);
  const tanHalf = Math.tan((camera.fov * Math.PI) / 360);
  const aspect = width / height;
  return (point) => {
    const rel = V.sub(point, camera.position);
    const depth = V.dot(rel, basis.forward);
    if (!(depth > 1e-4)) return null;
    const ndcX = V.dot(rel, basis.right) / (depth * tanHalf * aspect);
    const ndcY = V.dot(rel, basis.up) / (depth * tanHalf);
    return { x: ((ndcX + 1) / 2) * width, y: ((1 - ndcY) / 2) * height, depth };
  };
}

// Whether a projected point lies inside the image.
export function inImage(p, width, height) {
  return p !== null && p.x >= 0 && p.y >= 0 && p.x < width && p.y < height;
}
