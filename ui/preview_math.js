// The preview's per-frame maths: layout, zoom, cursor, ripple and camera values with the export's
// own rules. Pure, so node imports it for the parity tests.

// Halves away from zero, as the export rounds (Math.round sends -2.5 to -2).
export function roundHalfAway(v) {
  return v < 0 ? -Math.round(-v) : Math.round(v);
}

function clamp(v, lo, hi) {
  return Math.min(Math.max(v, lo), hi);
}

// The layout names a camera mode only when the take has a camera, as in the export.
function camMode(info) {
  if (!info.camera) return 'none';
  const m = info.cam_layout;
  return m === 'overlay' || m === 'split' || m === 'full' ? m : 'none';
}

// The screen rectangle in canvas pixels.
export function layout(info) {
  const cw = info.canvas_w;
  const ch = info.canvas_h;
  const mode = camMode(info);
  const split = mode === 'split';
  const pad = roundHalfAway(cw * info.padding);
  const aw = split ? cw / 2 - 1.5 * pad : cw - 2 * pad;
  const ah = ch - 2 * pad;
  const k0 = Math.min(aw / info.src_width, ah / info.src_height);
  const rw = roundHalfAway(info.src_width * k0);
  const rh = roundHalfAway(info.src_height * k0);
  const x0 = split ? pad : roundHalfAway((cw - rw) / 2);
  const y0 = roundHalfAway((ch - rh) / 2);
  return { cw, ch, pad, split, screenOn: mode !== 'full', rw, rh, x0, y0, k: rw / info.src_width };
}

// The camera box, its corner radius, shadow and centre crop (fractions of the camera frame);
// null without a camera layer.
export function camRect(info, lay) {
  const mode = camMode(info);
  if (mode === 'none') return null;
  const cw = lay.cw;
  const ch = lay.ch;
  const pad = lay.pad;
  const ar = info.camera.width / info.camera.height;
  let r;
  if (mode === 'overlay') {
    let w = 0.24 * cw;
    let h = w / ar;
    if (h > 0.32 * ch) {
      h = 0.32 * ch;
      w = h * ar;
    }
    const m = 0.8 * pad;
    r = {
      x: roundHalfAway(cw - m - w),
      y: roundHalfAway(ch - m - h),
      w: Math.max(8, roundHalfAway(w)),
      h: Math.max(8, roundHalfAway(h)),
      radius: Math.max(6, roundHalfAway(0.07 * Math.min(w, h))),
      shadow: 1,
    };
  } else if (mode === 'split') {
    const w = Math.max(8, roundHalfAway(cw / 2 - 1.5 * pad));
    const h = Math.max(8, ch - 2 * pad);
    r = {
      x: roundHalfAway(cw / 2 + pad / 2),
      y: pad,
      w,
      h,
      radius: Math.max(6, roundHalfAway(0.07 * Math.min(w, h))),
      shadow: 1,
    };
  } else {
    r = { x: 0, y: 0, w: cw, h: ch, radius: 0, shadow: 0 };
  }
  const car = info.camera.width / info.camera.height;
  const dar = r.w / r.h;
  let fw = 1;
  let fh = 1;
  if (car > dar) fw = (info.camera.height * dar) / info.camera.width;
  else fh = info.camera.width / dar / info.camera.height;
  r.crop = [(1 - fw) / 2, (1 - fh) / 2, fw, fh];
  return r;
}

// The same expressions, in the same order, as the core's zoom track, so both agree to the bit.
export function easeInOutCubic(p) {
  if (p < 0.5) return 4 * p * p * p;
  const q = 2 - 2 * p;
  return 1 - (q * q * q) / 2;
}

function blendKeyframes(a, b, t) {
  const span = Math.max(b[0] - a[0], 1e-6);
  const p = clamp((t - a[0]) / span, 0, 1);
  const e = easeInOutCubic(p);
  return { cx: a[1] + (b[1] - a[1]) * e, cy: a[2] + (b[2] - a[2]) * e, scale: a[3] + (b[3] - a[3]) * e };
}

// The zoom state at source time t from keyframes [t, cx, cy, scale].
export function evalCamera(info, t) {
  const kf = info.keyframes || [];
  if (kf.length === 0) return { cx: info.src_width * 0.5, cy: info.src_height * 0.5, scale: 1 };
  const at = (k) => ({ cx: k[1], cy: k[2], scale: k[3] });
  if (t <= kf[0][0]) return at(kf[0]);
  // First keyframe not before t, by bisection; the walk below covers anything else.
  let lo = 1;
  let hi = kf.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (kf[mid][0] < t) lo = mid + 1;
    else hi = mid;
  }
  if (lo < kf.length && kf[lo - 1][0] <= t && t <= kf[lo][0]) return blendKeyframes(kf[lo - 1], kf[lo], t);
  for (let i = 0; i + 1 < kf.length; i++) {
    if (kf[i][0] <= t && t <= kf[i + 1][0]) return blendKeyframes(kf[i], kf[i + 1], t);
  }
  return at(kf[kf.length - 1]);
}

// Cursor position [x, y] in source pixels at t, or null without samples.
export function cursorAt(cursor, t) {
  const n = cursor ? cursor.length : 0;
  if (n === 0) return null;
  if (t <= cursor[0][0]) return [cursor[0][1], cursor[0][2]];
  if (t >= cursor[n - 1][0]) return [cursor[n - 1][1], cursor[n - 1][2]];
  let lo = 0;
  let hi = n - 1;
  while (hi - lo > 1) {
    const mid = (lo + hi) >> 1;
    if (t >= cursor[mid][0]) lo = mid;
    else hi = mid;
  }
  const a = cursor[lo];
  const b = cursor[hi];
  const p = (t - a[0]) / Math.max(b[0] - a[0], 1e-6);
  return [a[1] + (b[1] - a[1]) * p, a[2] + (b[2] - a[2]) * p];
}

// The ripple of the first click at most half a second old: {x, y, age 0..1}, or null.
export function rippleAt(clicks, t) {
  for (const c of clicks || []) {
    const d = t - c[0];
    if (d >= 0 && d <= 0.5) return { x: c[1], y: c[2], age: d / 0.5 };
  }
  return null;
}

// Source pixels to canvas pixels through the zoom.
export function toCanvas(lay, cam, x, y) {
  const s = lay.k * cam.scale;
  return [lay.x0 + (x - cam.cx) * s + lay.rw / 2, lay.y0 + (y - cam.cy) * s + lay.rh / 2];
}

// Screen time to camera-file time: pauses resumed by t are added back, then the offset removed.
export function camTime(camera, t) {
  let wall = t;
  for (const p of camera.pauses || []) {
    if (p[0] > t) break;
    wall += p[1];
  }
  return wall - (camera.offset || 0);
}

// Keeps the camera video near `target` seconds; seeks only past the drift it tolerates.
export function syncCamVideo(video, target) {
  if (video.readyState < 1) return;
  const d = video.duration;
  const end = Number.isFinite(d) ? Math.max(0, d - 0.02) : Math.max(0, target || 0);
  const want = clamp(target, 0, end);
  const playing = !video.paused && !video.ended;
  if (Math.abs(video.currentTime - want) > (playing ? 0.3 : 0.04)) video.currentTime = want;
}

export function shadowStrength(info) {
  return info.shadow === undefined || info.shadow === null ? 1.0 : 2 * info.shadow;
}

export function clampRate(r) {
  return !r ? 1 : clamp(r, 0.25, 4);
}

// Drawing-buffer height for a width, keeping the canvas aspect.
export function bufferHeight(info, width) {
  return roundHalfAway((width * info.canvas_h) / info.canvas_w);
}

// The drawing buffer for a canvas element shown at cssW x cssH CSS pixels: the picture fitted into
// that box (the element letterboxes it), at the screen's own pixels, with the canvas aspect.
export function bufferSize(info, cssW, cssH, dpr) {
  const shown = Math.min(cssW, (cssH * info.canvas_w) / info.canvas_h);
  const w = Math.max(16, roundHalfAway(shown * (dpr > 0 ? dpr : 1)));
  return { w, h: Math.max(16, bufferHeight(info, w)) };
}

// From a video frame's Y'CbCr (each 0..1 as a texture reads it) to R'G'B': rgb = m * (yuv - off),
// m as nine numbers column by column. The matrix and range the frame names; BT.601 in limited
// range (what the export's decoder assumes) when it names none.
export function yuvToRgb(colorSpace) {
  const m = colorSpace && colorSpace.matrix;
  const [kr, kb] = m === 'bt709' ? [0.2126, 0.0722] : m === 'bt2020-ncl' ? [0.2627, 0.0593] : [0.299, 0.114];
  const kg = 1 - kr - kb;
  const full = !!(colorSpace && colorSpace.fullRange);
  const ys = full ? 1 : 255 / 219;
  const cs = full ? 1 : 255 / 224;
  return {
    m: [
      ys,
      ys,
      ys,
      0,
      ((-2 * kb * (1 - kb)) / kg) * cs,
      2 * (1 - kb) * cs,
      2 * (1 - kr) * cs,
      ((-2 * kr * (1 - kr)) / kg) * cs,
      0,
    ],
    off: [full ? 0 : 16 / 255, 128 / 255, 128 / 255],
  };
}

// The burned-in subtitle's style for a canvas of w x h, in canvas pixels, as the export's
// subtitle script states it: font size (the line's height, ascent plus descent), outline width,
// shadow depth, side margin and the bottom margin of the last line.
export function subtitleStyle(w, h) {
  const size = Math.max(roundHalfAway(0.036 * h), 16);
  return {
    size,
    outline: Math.max(0.075 * size, 1.8),
    shadow: Math.max(0.045 * size, 1.0),
    side: roundHalfAway(0.06 * w),
    bottom: roundHalfAway(0.052 * h),
  };
}

// The picture's rectangle in an element of w x h that letterboxes a canvas of cw x ch.
export function fittedRect(w, h, cw, ch) {
  const k = Math.min(w / cw, h / ch);
  const pw = cw * k;
  const ph = ch * k;
  return { x: (w - pw) / 2, y: (h - ph) / 2, w: pw, h: ph, k };
}
