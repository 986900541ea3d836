// Small 3D vector and quaternion helpers on plain arrays ([x, y, z] and
// [x, y, z, w]). The pose logic uses these instead of three.js so that it runs
// in Node for the unit tests as well as in the page.

export function add(a, b) { return [a[0] + b[0], a[1] + b[1], a[2] + b[2]]; }
export function sub(a, b) { return [a[0] - b[0], a[1] - b[1], a[2] - b[2]]; }
export function scale(a, s) { return [a[0] * s, a[1] * s, a[2] * s]; }
export function dot(a, b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
export function cross(a, b) {
  return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]];
}
export function length(a) { return Math.sqrt(dot(a, a)); }
export function distance(a, b) { return length(sub(a, b)); }
export function lerp(a, b, t) { return [a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t]; }
export function mid(a, b) { return lerp(a, b, 0.5); }

// Unit vector of a, or the fallback when a is (almost) zero.
export function normalize(a, fallback = [0, 1, 0]) {
  const len = length(a);
  return len > 1e-9 ? scale(a, 1 / len) : fallback.slice();
}

// The part of a perpendicular to the unit vector axis.
export function reject(a, axis) { return sub(a, scale(axis, dot(a, axis))); }

// Any unit vector perpendicular to the unit vector a.
export function anyPerpendicular(a) {
  const other = Math.abs(a[0]) < 0.9 ? [1, 0, 0] : [0, 1, 0];
  return normalize(cross(a, other));
}

export function quatFromAxisAngle(axis, angle) {
  const n = normalize(axis);
  const s = Math.sin(angle / 2);
  return [n[0] * s, n[1] * s, n[2] * s, Math.cos(angle / 2)];
}

// Shortest rotation that turns direction a into direction b.
export function quatBetween(a, b) {
  const u = normalize(a);
  const v = normalize(b);
  const d = dot(u, v);
  if (d < -0.999999) return quatFromAxisAngle(anyPerpendicular(u), Math.PI);
  const c = cross(u, v);
  const q = [c[0], c[1], c[2], 1 + d];
  const len = Math.hypot(q[0], q[1], q[2], q[3]);
  return [q[0] / len, q[1] / len, q[2] / len, q[3] / len];
}

export function rotate(q, v) {
  const [x, y, z, w] = q;
  // t = 2 * cross(q.xyz, v); v' = v + w * t + cross(q.xyz, t)
  const tx = 2 * (y * v[2] - z * v[1]);
  const ty = 2 * (z * v[0] - x * v[2]);
  const tz = 2 * (x * v[1] - y * v[0]);
  return [
    v[0] + w * tx + (y * tz - z * ty),
    v[1] + w * ty + (z * tx - x * tz),
    v[2] + w * tz + (x * ty - y * tx),
  ];
}

// Rotates point p by q around the centre c.
export function rotateAround(q, p, c) { return add(c, rotate(q, sub(p, c))); }
