// The preview held against the export: the export's composed frame (from tools/morvix-parity, the
// real renderer with its frame tap) and the preview's drawing buffer (read back in the page) on
// one grid, with the places where the two are documented to differ masked.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { PNG } from 'pngjs';

// The compositor's own per-frame maths, as node imports it.
import * as P from '../../../ui/preview_math.js';

export { P };

// What tools/morvix-parity draws into its take (source pixels), and where.
export const TAKE = {
  grey: [200, 200, 200],
  blocks: [
    { x: 200, y: 300, w: 500, h: 500, rgb: [200, 40, 40] },
    { x: 1100, y: 200, w: 600, h: 300, rgb: [40, 160, 60] },
    { x: 1100, y: 650, w: 600, h: 300, rgb: [40, 60, 200] },
    { x: 0, y: 0, w: 240, h: 135, rgb: [230, 200, 30] },
    // Shown from 1 s on.
    { x: 760, y: 880, w: 240, h: 140, rgb: [230, 120, 20], from: 1 },
  ],
  cursor: [1400, 350],
  click: { t: 1.0, x: 1400, y: 350 },
  camera: [200, 50, 200],
};

export function parityTool(buildDir) {
  const tool = path.join(buildDir, 'tools/morvix-parity');
  if (!fs.existsSync(tool)) throw new Error(`no parity tool at ${tool}: build it first`);
  return tool;
}

// Writes the parity take into `folder` and answers its capture.mp4.
export function parityTake(buildDir, folder) {
  execFileSync(parityTool(buildDir), ['take', folder], { timeout: 60_000 });
  return path.join(folder, 'capture.mp4');
}

// The export's frames nearest the given source times: {W, H, frames: [{t, bgra}]}. With `cue`
// ({text, start, end}) the export burns it in, and each frame also has `burned`: the same frame of
// the encoded output, subtitle drawn. With `look` ({padding, radius, shadow}, shadow null for a
// slider never moved) the export draws that look.
export function exportFrames(buildDir, capture, layout, times, cue = null, look = null) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'morvix-parity-'));
  try {
    const cueArgs = cue ? ['--cue', cue.text, String(cue.start), String(cue.end)] : [];
    const lookArgs = look
      ? ['--look', String(look.padding), String(look.radius), look.shadow === null ? '-' : String(look.shadow)]
      : [];
    const out = execFileSync(
      parityTool(buildDir),
      ['frames', ...cueArgs, ...lookArgs, capture, layout, path.join(dir, 'f'), ...times.map(String)],
      { timeout: 300_000, encoding: 'utf8' },
    );
    const res = JSON.parse(out.trim().split('\n').pop());
    return {
      W: res.W,
      H: res.H,
      frames: res.frames.map((f) => ({
        t: f.t,
        bgra: fs.readFileSync(f.path),
        burned: f.burned ? fs.readFileSync(f.burned) : null,
      })),
    };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// An RGB float image of w x h.
function image(w, h) {
  return { w, h, px: new Float32Array(w * h * 3) };
}

// Area-average scale of a BGRA frame to w x h, to 8 bits (the export as a person sees it at that size).
export function scaleExport(bgra, W, H, w, h) {
  const sx = W / w;
  const sy = H / h;
  // Horizontal pass into W -> w columns, then vertical.
  const mid = new Float32Array(w * H * 3);
  for (let x = 0; x < w; x++) {
    const a = x * sx;
    const b = a + sx;
    for (let X = Math.floor(a); X < Math.min(Math.ceil(b), W); X++) {
      const wt = (Math.min(b, X + 1) - Math.max(a, X)) / sx;
      for (let y = 0; y < H; y++) {
        const i = (y * W + X) * 4;
        const o = (y * w + x) * 3;
        mid[o] += bgra[i + 2] * wt;
        mid[o + 1] += bgra[i + 1] * wt;
        mid[o + 2] += bgra[i] * wt;
      }
    }
  }
  const out = image(w, h);
  for (let y = 0; y < h; y++) {
    const a = y * sy;
    const b = a + sy;
    for (let Y = Math.floor(a); Y < Math.min(Math.ceil(b), H); Y++) {
      const wt = (Math.min(b, Y + 1) - Math.max(a, Y)) / sy;
      for (let x = 0; x < w; x++) {
        const i = (Y * w + x) * 3;
        const o = (y * w + x) * 3;
        out.px[o] += mid[i] * wt;
        out.px[o + 1] += mid[i + 1] * wt;
        out.px[o + 2] += mid[i + 2] * wt;
      }
    }
  }
  // Stored as an 8-bit picture is, like the preview's buffer.
  for (let i = 0; i < out.px.length; i++) out.px[i] = Math.round(out.px[i]);
  return out;
}

// The drawing buffer as read by readPixels (RGBA, bottom row first), top row first.
export function fromReadPixels(rgba, w, h) {
  const out = image(w, h);
  for (let y = 0; y < h; y++) {
    const src = (h - 1 - y) * w * 4;
    for (let x = 0; x < w; x++) {
      const o = (y * w + x) * 3;
      out.px[o] = rgba[src + x * 4];
      out.px[o + 1] = rgba[src + x * 4 + 1];
      out.px[o + 2] = rgba[src + x * 4 + 2];
    }
  }
  return out;
}

export function rgbAt(img, x, y) {
  const o = (y * img.w + x) * 3;
  return [img.px[o], img.px[o + 1], img.px[o + 2]];
}

// Bilinear sample at buffer position (x, y), pixel centres at +0.5.
function sample(img, x, y, ch) {
  const fx = Math.min(Math.max(x - 0.5, 0), img.w - 1);
  const fy = Math.min(Math.max(y - 0.5, 0), img.h - 1);
  const x0 = Math.floor(fx);
  const y0 = Math.floor(fy);
  const x1 = Math.min(x0 + 1, img.w - 1);
  const y1 = Math.min(y0 + 1, img.h - 1);
  const tx = fx - x0;
  const ty = fy - y0;
  const v = (xx, yy) => img.px[(yy * img.w + xx) * 3 + ch];
  return (v(x0, y0) * (1 - tx) + v(x1, y0) * tx) * (1 - ty) + (v(x0, y1) * (1 - tx) + v(x1, y1) * tx) * ty;
}

export function writePng(img, file) {
  const png = new PNG({ width: img.w, height: img.h });
  for (let i = 0; i < img.w * img.h; i++) {
    for (let c = 0; c < 3; c++) png.data[i * 4 + c] = Math.max(0, Math.min(255, Math.round(img.px[i * 3 + c])));
    png.data[i * 4 + 3] = 255;
  }
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, PNG.sync.write(png));
}

// |a - b| x 8, with the pixels that no check looks at tinted blue.
export function diffImage(a, b, kinds) {
  const out = image(a.w, a.h);
  for (let i = 0; i < a.w * a.h; i++) {
    for (let c = 0; c < 3; c++) out.px[i * 3 + c] = Math.abs(a.px[i * 3 + c] - b.px[i * 3 + c]) * 8;
    if (kinds[i] === MASKED) out.px[i * 3 + 2] = Math.max(out.px[i * 3 + 2], 60);
  }
  return out;
}

const inRect = (r, x, y, m = 0) => x >= r.x - m && x < r.x + r.w + m && y >= r.y - m && y < r.y + r.h + m;

export const MASKED = 0;
export const BACKGROUND = 1;
export const SCREEN = 2;
export const CAMERA = 3;

// The preview's geometry at source time t for a description (with its camera layout set).
export function geometry(info, t) {
  const lay = P.layout(info);
  const zoom = P.evalCamera(info, t);
  const cam = P.camRect(info, lay);
  const screen = { x: lay.x0, y: lay.y0, w: lay.rw, h: lay.rh };
  const cursor = P.cursorAt(info.cursor, t);
  const rip = P.rippleAt(info.clicks, t);
  return {
    lay,
    zoom,
    screen: lay.screenOn ? screen : null,
    cam,
    cursor: cursor && P.toCanvas(lay, zoom, cursor[0], cursor[1]),
    ripple: rip && { at: P.toCanvas(lay, zoom, rip.x, rip.y), age: rip.age },
  };
}

// Which check each buffer pixel belongs to. Masked: the shadow bands (the export's blurred shadows
// reach about 51 px beyond the lowered rectangle, the preview's 36), the cursor and ripple discs,
// and the bands along the edges in the picture.
export function classify(info, t, w, h) {
  const g = geometry(info, t);
  const s = Math.min(w / info.canvas_w, h / info.canvas_h);
  const kinds = new Uint8Array(w * h);
  const k = g.lay.k * g.zoom.scale;
  const near = (p, q, r) => Math.hypot(p[0] - q[0], p[1] - q[1]) < r;
  // The proxy is H.264 at 1280 wide: its chroma rings for a macroblock (16 proxy px) around a
  // sharp edge, so interiors start that far in, plus 6 canvas px.
  const edgeFree = (sx, sy) => {
    const m = (16 * info.src_width) / 1280 + 6 / k;
    if (sx < m || sy < m || sx > info.src_width - m || sy > info.src_height - m) return false;
    for (const b of TAKE.blocks) {
      const inside = sx >= b.x - m && sx < b.x + b.w + m && sy >= b.y - m && sy < b.y + b.h + m;
      const core = sx >= b.x + m && sx < b.x + b.w - m && sy >= b.y + m && sy < b.y + b.h - m;
      if (inside && !core) return false;
    }
    return true;
  };
  const camCore = g.cam && {
    x: g.cam.x + g.cam.radius + 6,
    y: g.cam.y + 6,
    w: g.cam.w - 2 * g.cam.radius - 12,
    h: g.cam.h - 12,
  };
  for (let by = 0; by < h; by++) {
    for (let bx = 0; bx < w; bx++) {
      const x = (bx + 0.5) / s;
      const y = (by + 0.5) / s;
      let kind = MASKED;
      const nearScreen = g.screen && inRect(g.screen, x, y, 70);
      const nearCam = g.cam && inRect(g.cam, x, y, 70);
      const discs =
        (g.cursor && near([x, y], [g.cursor[0] + 10, g.cursor[1] + 14], 36)) ||
        (g.ripple && near([x, y], g.ripple.at, 90));
      if (!nearScreen && !nearCam) kind = BACKGROUND;
      else if (camCore && inRect(camCore, x, y)) kind = CAMERA;
      else if (g.screen && !nearCam && !discs && inRect(g.screen, x, y, -(info.radius + 6))) {
        const sx = g.zoom.cx + (x - g.screen.x - g.screen.w / 2) / k;
        const sy = g.zoom.cy + (y - g.screen.y - g.screen.h / 2) / k;
        if (edgeFree(sx, sy)) kind = SCREEN;
      }
      kinds[by * w + bx] = kind;
    }
  }
  return { kinds, g, s };
}

// The largest channel difference per kind of pixel, and where it is.
export function worstByKind(a, b, kinds) {
  const worst = {};
  for (let i = 0; i < a.w * a.h; i++) {
    const kind = kinds[i];
    if (kind === MASKED) continue;
    let d = 0;
    for (let c = 0; c < 3; c++) d = Math.max(d, Math.abs(a.px[i * 3 + c] - b.px[i * 3 + c]));
    const cur = worst[kind];
    if (!cur || d > cur.d) worst[kind] = { d, x: i % a.w, y: Math.floor(i / a.w), count: (cur ? cur.count : 0) + 1 };
    else cur.count++;
  }
  return worst;
}

// Where a line crosses from one flat side to the other, in buffer pixels along the line, by the
// channel that differs most between the sides. `from`, `to` are buffer positions.
export function crossing(img, from, to) {
  const n = Math.ceil(Math.hypot(to[0] - from[0], to[1] - from[1]) * 8);
  const at = (i, ch) => sample(img, from[0] + ((to[0] - from[0]) * i) / n, from[1] + ((to[1] - from[1]) * i) / n, ch);
  let ch = 0;
  let best = -1;
  for (let c = 0; c < 3; c++) {
    const d = Math.abs(at(0, c) - at(n, c));
    if (d > best) {
      best = d;
      ch = c;
    }
  }
  const mid = (at(0, ch) + at(n, ch)) / 2;
  const up = at(n, ch) > at(0, ch);
  for (let i = 1; i <= n; i++) {
    const a = at(i - 1, ch);
    const b = at(i, ch);
    if (up ? a < mid && b >= mid : a > mid && b <= mid) {
      const f = (mid - a) / (b - a);
      return ((i - 1 + f) / n) * Math.hypot(to[0] - from[0], to[1] - from[1]);
    }
  }
  return NaN;
}

// Where the rounded top-left corner of a canvas rectangle crosses its diagonal, in canvas px from
// the rectangle's corner along it: about 0.414 x radius for a picture that fills its corner.
export function cornerCrossing(img, r, radius, s) {
  const inset = radius * 0.3 + 10;
  const from = [(r.x - 6) * s, (r.y - 6) * s];
  const to = [(r.x + inset) * s, (r.y + inset) * s];
  return crossing(img, from, to) / s - 6 * Math.SQRT2;
}

// Mean darkening (0..1) of the canvas row `y` between x0 and x1 against the same row at canvas
// column `clear`, where nothing is drawn over the vertical gradient. `at(x, y)` gives [r, g, b] in
// canvas px of the image.
export function rowDarkening(at, y, x0, x1, clear) {
  const bg = at(clear, y);
  const b = bg[0] + bg[1] + bg[2];
  let sum = 0;
  let n = 0;
  for (let x = Math.ceil(x0); x < Math.floor(x1); x++) {
    const a = at(x, y);
    sum += 1 - (a[0] + a[1] + a[2]) / b;
    n++;
  }
  return sum / n;
}

// The four edges of a canvas rectangle, each as [name, from, to] buffer lines across it at its
// middle, 14 canvas px either side.
export function edgeLines(r, s) {
  const cx = (r.x + r.w / 2) * s;
  const cy = (r.y + r.h / 2) * s;
  const d = 14 * s;
  return [
    ['left', [r.x * s - d, cy], [r.x * s + d, cy]],
    ['right', [(r.x + r.w) * s + d, cy], [(r.x + r.w) * s - d, cy]],
    ['top', [cx, r.y * s - d], [cx, r.y * s + d]],
    ['bottom', [cx, (r.y + r.h) * s + d], [cx, (r.y + r.h) * s - d]],
  ];
}

// The arrow's white pixels near the tip: their top-most row and left-most column (buffer px).
export function arrowTip(img, tip, s) {
  let top = Infinity;
  let left = Infinity;
  const x0 = Math.floor((tip[0] - 6) * s);
  const y0 = Math.floor((tip[1] - 6) * s);
  for (let y = y0; y < y0 + 40 * s; y++) {
    for (let x = x0; x < x0 + 30 * s; x++) {
      const [r, g, b] = rgbAt(img, x, y);
      if (Math.min(r, g, b) >= 200) {
        top = Math.min(top, y);
        left = Math.min(left, x);
      }
    }
  }
  return [left, top];
}

// The ring's radius (canvas px) along a ray from its centre: where it is brightest.
export function ringRadius(img, centre, dir, s) {
  let best = -1;
  let at = NaN;
  for (let r = 8; r <= 60; r += 0.125) {
    const x = (centre[0] + dir[0] * r) * s;
    const y = (centre[1] + dir[1] * r) * s;
    const v = sample(img, x, y, 0) + sample(img, x, y, 1) + sample(img, x, y, 2);
    if (v > best) {
      best = v;
      at = r;
    }
  }
  return at;
}

// Page side: seek, wait until the proxy (and the camera) stand on the new frame, draw, read back.
// Answers {w, h, b64} (RGBA, bottom row first) or {error}.
export const READ_PREVIEW = `
const [t, done] = arguments;
(async () => {
  const proxy = document.querySelector('video[data-morvix-preview=proxy]');
  const cam = document.querySelector('video[data-morvix-preview=camera]');
  const frames = (n) => new Promise((r) => { const step = () => (n-- <= 0 ? r() : requestAnimationFrame(step)); step(); });
  const settle = async (v) => {
    if (!v) return;
    for (let i = 0; i < 1000 && (v.seeking || v.readyState < 2); i++) await new Promise((r) => setTimeout(r, 10));
    if (v.requestVideoFrameCallback) await Promise.race([new Promise((r) => v.requestVideoFrameCallback(() => r())), frames(6)]);
    else await frames(3);
  };
  MorvixPreview.pause();
  MorvixPreview.seek(t);
  await settle(proxy);
  MorvixPreview.redraw(t);
  await settle(cam);
  const c = document.getElementById('glcanvas');
  const gl = c.getContext('webgl2');
  MorvixPreview.redraw(t);
  const px = new Uint8Array(c.width * c.height * 4);
  gl.readPixels(0, 0, c.width, c.height, gl.RGBA, gl.UNSIGNED_BYTE, px);
  let s = '';
  for (let i = 0; i < px.length; i += 0x8000) s += String.fromCharCode.apply(null, px.subarray(i, i + 0x8000));
  return { w: c.width, h: c.height, b64: btoa(s), time: proxy.currentTime };
})().then(done, (e) => done({ error: String(e && e.message ? e.message : e) }));
`;

// Page side: shows #glcanvas at w x h CSS px (the compositor draws at the size shown) and waits
// until its buffer has followed; answers the buffer's size.
export const SIZE_CANVAS = `
const [w, h, done] = arguments;
const c = document.getElementById('glcanvas');
Object.assign(c.style, { width: w + 'px', height: h + 'px', maxWidth: 'none', maxHeight: 'none' });
const want = [Math.round(w * devicePixelRatio), Math.round(h * devicePixelRatio)];
const t0 = performance.now();
const step = () => {
  if ((c.width === want[0] && c.height === want[1]) || performance.now() - t0 > 5000) done([c.width, c.height]);
  else requestAnimationFrame(step);
};
step();
`;

// The buffer size the parity checks are made at: big enough that one buffer pixel is well under
// the tolerances in canvas pixels.
export const PARITY_SIZE = [1600, 900];

// Page side: loads a take; answers {info} or {error} (the marker of an overtaken load as 'overtaken').
export const LOAD = `
const [source, done] = arguments;
MorvixPreview.load(source).then(
  (info) => done({ info: JSON.parse(JSON.stringify(info)) }),
  (e) => done({ error: e === MorvixPreview.OVERTAKEN ? 'overtaken' : String(e) }));
`;

export function decodeRead(res) {
  if (res.error) throw new Error(res.error);
  return fromReadPixels(Buffer.from(res.b64, 'base64'), res.w, res.h);
}

// ---- the checks, shared by the page suite and anyone holding a page ({exec, execAsync}) ----

export const TOLERANCE = {
  background: 2,
  // Block interiors: nearly all pixels within 4; the export truncates at every pass and its
  // decoder reads saturated colours a level or two low, so a few go to 5.
  interior: 4,
  interiorShare: 0.995,
  interiorMax: 6,
  // The camera goes through two different YUV converters (ffmpeg's, GStreamer's).
  camera: 6,
  // Canvas px: 1, plus the documented rounding of x0 and y0 (nearest against down).
  edge: 2,
  // The subtitle line's inked box (canvas px): the export's and the preview's text rasterised
  // by two engines, the preview's read from a screen at its shown size.
  subtitle: 2,
  tip: 2,
  ring: 2,
};

// Holds one export frame against the preview drawn at the same source time. Writes the three
// pictures to shotsDir and answers what it measured; `check` is node:assert.
export async function parityAt(page, { info, frame, W, H, shotsDir, name, check }) {
  const res = await page.execAsync(READ_PREVIEW, frame.t);
  const pre = decodeRead(res);
  const exi = scaleExport(frame.bgra, W, H, pre.w, pre.h);
  const { kinds, g, s } = classify(info, frame.t, pre.w, pre.h);
  writePng(exi, path.join(shotsDir, `${name}-export.png`));
  writePng(pre, path.join(shotsDir, `${name}-preview.png`));
  writePng(diffImage(exi, pre, kinds), path.join(shotsDir, `${name}-diff.png`));

  const report = { name, t: frame.t };
  const counts = { [BACKGROUND]: [0, 0, 0], [SCREEN]: [0, 0, 0], [CAMERA]: [0, 0, 0] };
  for (let i = 0; i < kinds.length; i++) {
    const kind = kinds[i];
    if (kind === MASKED) continue;
    let d = 0;
    for (let c = 0; c < 3; c++) d = Math.max(d, Math.abs(exi.px[i * 3 + c] - pre.px[i * 3 + c]));
    const n = counts[kind];
    n[0]++;
    if (d <= TOLERANCE.interior) n[1]++;
    n[2] = Math.max(n[2], d);
  }
  report.background = counts[BACKGROUND][2];
  report.screen = { max: counts[SCREEN][2], within4: counts[SCREEN][1] / counts[SCREEN][0] };
  check.ok(counts[BACKGROUND][0] > 10000, `${name}: background pixels checked`);
  check.ok(counts[SCREEN][0] > 100000, `${name}: screen pixels checked`);
  check.ok(report.background <= TOLERANCE.background, `${name}: background off by ${report.background}`);
  check.ok(report.screen.max <= TOLERANCE.interiorMax, `${name}: block interior off by ${report.screen.max}`);
  check.ok(report.screen.within4 >= TOLERANCE.interiorShare, `${name}: ${report.screen.within4} of interiors within 4`);
  if (g.cam) {
    report.camera = counts[CAMERA][2];
    check.ok(counts[CAMERA][0] > 1000, `${name}: camera pixels checked`);
    check.ok(report.camera <= TOLERANCE.camera, `${name}: camera interior off by ${report.camera}`);
  }

  report.edges = {};
  for (const [rn, rect] of [
    ['screen', g.screen],
    ['camera', g.cam && g.cam.w < info.canvas_w ? g.cam : null],
  ]) {
    if (!rect) continue;
    for (const [en, a, b] of edgeLines(rect, s)) {
      const d = (crossing(pre, a, b) - crossing(exi, a, b)) / s;
      report.edges[`${rn}.${en}`] = Number(d.toFixed(3));
      check.ok(Math.abs(d) <= TOLERANCE.edge, `${name}: ${rn} ${en} edge ${d} canvas px apart`);
    }
  }
  if (g.cursor) {
    const a = arrowTip(exi, g.cursor, s);
    const b = arrowTip(pre, g.cursor, s);
    report.tip = [(b[0] - a[0]) / s, (b[1] - a[1]) / s];
    check.ok(report.tip.every(Number.isFinite), `${name}: arrow found in both`);
    check.ok(Math.max(...report.tip.map(Math.abs)) <= TOLERANCE.tip, `${name}: arrow tips ${report.tip} apart`);
  }
  if (g.ripple) {
    // Rays away from the arrow, which hangs down and right of the press.
    const rays = [
      [0, -1],
      [-1, 0],
      [-Math.SQRT1_2, -Math.SQRT1_2],
      [-Math.SQRT1_2, Math.SQRT1_2],
    ];
    report.ring = rays.map((d) => ringRadius(pre, g.ripple.at, d, s) - ringRadius(exi, g.ripple.at, d, s));
    for (const d of report.ring) check.ok(Math.abs(d) <= TOLERANCE.ring, `${name}: ring radii ${d} apart`);
  }
  return report;
}

// Colour at a source point of the preview's picture, drawn at t.
export async function previewAtSource(page, info, t, points) {
  const pre = decodeRead(await page.execAsync(READ_PREVIEW, t));
  const g = geometry(info, t);
  const s = Math.min(pre.w / info.canvas_w, pre.h / info.canvas_h);
  return points.map(([x, y]) => {
    const [cx, cy] = P.toCanvas(g.lay, g.zoom, x, y);
    return rgbAt(pre, Math.floor(cx * s), Math.floor(cy * s));
  });
}

export const near = (a, b, tol) => a.every((v, i) => Math.abs(v - b[i]) <= tol);

// Mean darkening (0..1 of the background) along the canvas row `y` between x0 and x1.
export function darkening(pre, bgImg, y, x0, x1, s) {
  let sum = 0;
  let n = 0;
  const by = Math.floor(y * s);
  for (let bx = Math.ceil(x0 * s); bx < Math.floor(x1 * s); bx++) {
    const a = rgbAt(pre, bx, by);
    const b = rgbAt(bgImg, bx, by);
    sum += 1 - (a[0] + a[1] + a[2]) / (b[0] + b[1] + b[2]);
    n++;
  }
  return sum / n;
}

// Draw time per frame (ms) at a buffer width: redraw and wait for the pixels, frame by frame (each
// at its own time, as a draw that changes nothing is skipped); answers the median and the fastest
// (the machine may be busy with other work).
export const DRAW_TIME = `
const [t, n, width] = arguments;
const c = document.getElementById('glcanvas');
if (width) { c.width = width; c.height = Math.round(width * 9 / 16); }
const gl = c.getContext('webgl2');
const px = new Uint8Array(4);
MorvixPreview.redraw(t);
gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
const times = [];
for (let i = 0; i < n; i++) {
  const t0 = performance.now();
  MorvixPreview.redraw(t + (i + 1) * 1e-4);
  gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
  times.push(performance.now() - t0);
}
times.sort((a, b) => a - b);
return { median: times[n >> 1], min: times[0], w: c.width, h: c.height, renderer: gl.getParameter(gl.RENDERER) };
`;

// The box of the white text pixels (all channels at least 235) of a picture inside [x0, x1) x
// [y0, y1), in that picture's pixels: {left, top, right, bottom} (right and bottom exclusive), or
// null. `at(x, y)` gives [r, g, b].
export function whiteBox(at, x0, y0, x1, y1) {
  let box = null;
  for (let y = y0; y < y1; y++) {
    for (let x = x0; x < x1; x++) {
      const [r, g, b] = at(x, y);
      if (Math.min(r, g, b) < 235) continue;
      if (!box) box = { left: x, top: y, right: x + 1, bottom: y + 1 };
      box.left = Math.min(box.left, x);
      box.right = Math.max(box.right, x + 1);
      box.top = Math.min(box.top, y);
      box.bottom = Math.max(box.bottom, y + 1);
    }
  }
  return box;
}
