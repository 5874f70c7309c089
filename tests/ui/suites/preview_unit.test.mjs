// The preview's per-frame maths against the export's own numbers, written by the C++ tests into
// tests/fixtures. Runs under plain node, which imports ui/preview_math.js as it is.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';

import * as P from '../../../ui/preview_math.js';

const here = path.dirname(fileURLToPath(import.meta.url));

const fixture = (name) => JSON.parse(fs.readFileSync(path.join(here, '..', '..', 'fixtures', name), 'utf8'));

function infoOf(c) {
  return {
    canvas_w: c.canvas_w,
    canvas_h: c.canvas_h,
    padding: c.padding,
    src_width: c.src_width,
    src_height: c.src_height,
    keyframes: [],
    cursor: [],
    clicks: [],
    camera: c.camera ? { width: c.camera[0], height: c.camera[1], offset: 0, pauses: [] } : null,
    cam_layout: c.cam_layout,
  };
}

test('evalCamera follows every probe of the core zoom track', () => {
  const { cases } = fixture('zoom_track_cases.json');
  let probes = 0;
  for (const c of cases) {
    const info = { src_width: c.width, src_height: c.height, keyframes: c.keyframes };
    for (const [t, cx, cy, zoom] of c.probes) {
      const got = P.evalCamera(info, t);
      const at = `${c.name} at t ${t}`;
      assert.ok(Math.abs(got.cx - cx) <= 1e-9, `${at}: cx ${got.cx} != ${cx}`);
      assert.ok(Math.abs(got.cy - cy) <= 1e-9, `${at}: cy ${got.cy} != ${cy}`);
      assert.ok(Math.abs(got.scale - zoom) <= 1e-9, `${at}: zoom ${got.scale} != ${zoom}`);
      probes++;
    }
  }
  assert.ok(probes > 50);
  // Without keyframes the whole frame shows, centred.
  assert.deepEqual(P.evalCamera({ src_width: 1919, src_height: 1079, keyframes: [] }, 3), {
    cx: 959.5,
    cy: 539.5,
    scale: 1,
  });
});

// Where the preview may differ from the export, and by how much. Every other field is equal.
const oddCanvas = (c) => c.canvas_w % 2 === 1 || c.canvas_h % 2 === 1;
const oddSource = (c) => c.src_width % 2 === 1 || c.src_height % 2 === 1;
const GEOMETRY = [
  // [field, preview, export, allowed difference]
  // The preview draws on the canvas size as given; the export makes it even.
  ['W', (p) => p.lay.cw, (e) => e.layout.W, (c) => c.canvas_w % 2],
  ['H', (p) => p.lay.ch, (e) => e.layout.H, (c) => c.canvas_h % 2],
  ['pad', (p) => p.lay.pad, (e) => e.layout.pad, () => 0],
  ['screen_on', (p) => p.lay.screenOn, (e) => e.layout.screen_on, () => 0],
  ['split', (p) => p.lay.split, (e) => e.layout.split, () => 0],
  // The export fits the recorded size rounded down to even numbers (and an even canvas).
  ['rw', (p) => p.lay.rw, (e) => e.layout.rw, (c) => (oddCanvas(c) || oddSource(c) ? 1 : 0)],
  ['rh', (p) => p.lay.rh, (e) => e.layout.rh, (c) => (oddCanvas(c) || oddSource(c) ? 1 : 0)],
  // Halves: nearest in the preview, down in the export.
  ['x0', (p) => p.lay.x0, (e) => e.layout.x0, () => 1],
  ['y0', (p) => p.lay.y0, (e) => e.layout.y0, () => 1],
];
const CAMERA = [
  ['x', (p) => p.cam.x, (e) => e.cam.x, () => 0],
  ['y', (p) => p.cam.y, (e) => e.cam.y, () => 0],
  ['w', (p) => p.cam.w, (e) => e.cam.w, () => 0],
  ['h', (p) => p.cam.h, (e) => e.cam.h, () => 0],
  // Whole pixels from the unrounded box in the preview, unrounded from the rounded box in the export.
  ['radius', (p) => p.cam.radius, (e) => (e.cam.full ? 0 : e.cam.radius), () => 1],
  // Exact fractions in the preview, whole pixels in the export.
  ['crop_x', (p) => p.cam.crop[0] * p.camW, (e) => e.cam.crop_x, () => 1],
  ['crop_y', (p) => p.cam.crop[1] * p.camH, (e) => e.cam.crop_y, () => 1],
  ['crop_w', (p) => p.cam.crop[2] * p.camW, (e) => e.cam.crop_w, () => 1],
  ['crop_h', (p) => p.cam.crop[3] * p.camH, (e) => e.cam.crop_h, () => 1],
  ['shadow', (p) => p.cam.shadow, (e) => (e.cam.full ? 0 : 1), () => 0],
];

test('layout and camRect match the export within the documented differences', () => {
  const { cases } = fixture('canvas_geometry_cases.json');
  assert.ok(cases.length >= 8);
  for (const c of cases) {
    const info = infoOf(c);
    const lay = P.layout(info);
    const cam = P.camRect(info, lay);
    const pre = { lay, cam, camW: c.camera && c.camera[0], camH: c.camera && c.camera[1] };
    assert.equal(cam === null, c.cam === null, `${c.name}: camera box present`);
    const rows = c.cam ? GEOMETRY.concat(CAMERA) : GEOMETRY;
    for (const [field, mine, theirs, allowed] of rows) {
      const a = mine(pre);
      const b = theirs(c);
      const at = `${c.name} ${field}: preview ${a}, export ${b}`;
      if (typeof b === 'boolean') assert.equal(a, b, at);
      else assert.ok(Math.abs(a - b) <= allowed(c), at);
    }
    if (cam) assert.ok(Number.isInteger(cam.radius), `${c.name}: radius in whole pixels`);
    // Halving rounds to nearest in the preview, so it is never left of the export.
    assert.ok(lay.x0 >= c.layout.x0 || oddSource(c) || oddCanvas(c), `${c.name}: x0 not left of the export`);
  }
});

// The figures the compositor is specified by.
test('figures of a 1920 x 1080 take on the default canvas', () => {
  const base = {
    canvas_w: 2560,
    canvas_h: 1440,
    padding: 0.03,
    src_width: 1920,
    src_height: 1080,
    camera: { width: 1280, height: 720, offset: 0.5, pauses: [[5, 2]] },
  };
  const rows = [
    // [camera layout, layout fields, camera box or null]
    ['none', { pad: 77, rw: 2286, rh: 1286, x0: 137, y0: 77 }, null],
    ['split', { pad: 77, rw: 1165, rh: 655, x0: 77, y0: 393 }, { x: 1319, y: 77, w: 1165, h: 1286 }],
    ['overlay', { rw: 2286, rh: 1286, x0: 137, y0: 77 }, { x: 1884, y: 1033, w: 614, h: 346, radius: 24 }],
    ['full', { screenOn: false }, { x: 0, y: 0, w: 2560, h: 1440, radius: 0, shadow: 0 }],
  ];
  for (const [mode, want, wantCam] of rows) {
    const info = { ...base, cam_layout: mode };
    const lay = P.layout(info);
    for (const [k, v] of Object.entries(want)) assert.equal(lay[k], v, `${mode} ${k}`);
    const cam = P.camRect(info, lay);
    if (!wantCam) {
      assert.equal(cam, null, mode);
      continue;
    }
    for (const [k, v] of Object.entries(wantCam)) assert.equal(cam[k], v, `${mode} camera ${k}`);
  }
  assert.equal(P.camTime(base.camera, 4), 3.5);
  assert.equal(P.camTime(base.camera, 6), 7.5);
  // A pause counts from its resume time on.
  assert.equal(P.camTime(base.camera, 5), 6.5);
  assert.equal(P.camTime({ width: 1, height: 1 }, 2), 2);
  // A take without a camera has no camera layer, whatever layout the page names.
  const bare = { ...base, camera: null, cam_layout: 'split' };
  assert.equal(P.camRect(bare, P.layout(bare)), null);
  assert.equal(P.layout(bare).x0, 137);
  assert.equal(P.layout({ ...bare, cam_layout: 'full' }).screenOn, true);
  assert.equal(P.bufferHeight(base, 1600), 900);
});

test('cursorAt is the export cursor track, and the thinned description stays close to it', () => {
  const { cursor } = fixture('canvas_geometry_cases.json');
  const tri = (j) => Math.abs((j % 200) - 100);
  const all = [];
  for (let i = 0; i < cursor.samples; i++) all.push([i / 120, 100 + 3 * tri(i), 200 + 2 * tri(i + 50)]);
  const sent = all.filter((_, i) => i % cursor.sent_stride === 0);
  assert.equal(sent.length, cursor.sent);
  let worst = 0;
  for (const [t, x, y] of cursor.probes) {
    assert.deepEqual(P.cursorAt(all, t), [x, y], `t ${t}`);
    const [tx, ty] = P.cursorAt(sent, t);
    worst = Math.max(worst, Math.hypot(tx - x, ty - y));
  }
  // The cursor moves at most 3 source pixels a sample: between kept samples the line misses by less
  // than the distance it covers in one step of the thinning.
  assert.ok(worst > 0 && worst <= 3 * cursor.sent_stride, `thinned cursor off by ${worst} px`);
  assert.equal(P.cursorAt([], 1), null);
  // Ends stand still; a time on an inner sample gives that sample.
  const two = [
    [1, 100, 10],
    [2, 200, 20],
    [3, 200, 40],
  ];
  const rows = [
    [0.5, [100, 10]],
    [1.25, [125, 12.5]],
    [2, [200, 20]],
    [3, [200, 40]],
    [9, [200, 40]],
  ];
  for (const [t, want] of rows) assert.deepEqual(P.cursorAt(two, t), want, `t ${t}`);
});

test('one ripple at a time, the earliest click first', () => {
  const clicks = [
    [1, 10, 20],
    [1.3, 30, 40],
  ];
  const rows = [
    [0.99, null],
    [1, { x: 10, y: 20, age: 0 }],
    [1.4, { x: 10, y: 20, age: 0.8 }],
    [1.5, { x: 10, y: 20, age: 1 }],
    [1.55, { x: 30, y: 40, age: 0.5 }],
    [1.81, null],
  ];
  for (const [t, want] of rows) {
    const got = P.rippleAt(clicks, t);
    if (want === null) assert.equal(got, null, `t ${t}`);
    else {
      assert.equal(got.x, want.x, `t ${t}`);
      assert.ok(Math.abs(got.age - want.age) < 1e-12, `t ${t}: age ${got.age}`);
    }
  }
  assert.equal(P.rippleAt([], 1), null);
});

test('cursor and ripple positions follow the zoomed screen', () => {
  const info = { canvas_w: 2560, canvas_h: 1440, padding: 0.03, src_width: 1920, src_height: 1080 };
  const lay = P.layout(info);
  // The centre of the zoom lies at the centre of the screen rectangle; a source pixel away is k x scale.
  assert.deepEqual(P.toCanvas(lay, { cx: 500, cy: 300, scale: 2 }, 500, 300), [137 + 1143, 77 + 643]);
  const [x] = P.toCanvas(lay, { cx: 500, cy: 300, scale: 2 }, 501, 300);
  assert.ok(Math.abs(x - (1280 + (2286 / 1920) * 2)) < 1e-9);
  // One factor for both axes (the width's fit), as the export maps: the top-left source pixel lands
  // a sixteenth of a pixel below the rectangle's corner.
  assert.deepEqual(P.toCanvas(lay, { cx: 960, cy: 540, scale: 1 }, 0, 0), [137, 77 + 643 - 540 * (2286 / 1920)]);
});

test('rounding halves away from zero, shadow strength and playback rate', () => {
  const rows = [
    [P.roundHalfAway(0.5), 1],
    [P.roundHalfAway(-0.5), -1],
    [P.roundHalfAway(-2.5), -3],
    [P.roundHalfAway(76.8), 77],
    [P.roundHalfAway(-1.4), -1],
    [P.shadowStrength({}), 1],
    [P.shadowStrength({ shadow: 0.3 }), 0.6],
    [P.shadowStrength({ shadow: 0 }), 0],
    [P.clampRate(0), 1],
    [P.clampRate(undefined), 1],
    [P.clampRate(8), 4],
    [P.clampRate(0.1), 0.25],
    [P.clampRate(1.5), 1.5],
  ];
  rows.forEach(([got, want], i) => assert.equal(got, want, `row ${i}`));
  assert.equal(Object.is(P.roundHalfAway(-0.2), -0) || P.roundHalfAway(-0.2) === 0, true);
});

test('syncCamVideo seeks only past the drift it tolerates', () => {
  const rows = [
    // [video state, target, position afterwards]
    [{ readyState: 0, currentTime: 0, duration: 10, paused: true }, 5, 0],
    [{ readyState: 1, currentTime: 1, duration: 10, paused: false }, 1.25, 1],
    [{ readyState: 1, currentTime: 1, duration: 10, paused: false }, 1.35, 1.35],
    [{ readyState: 1, currentTime: 1, duration: 10, paused: true }, 1.03, 1],
    [{ readyState: 1, currentTime: 1, duration: 10, paused: true }, 1.05, 1.05],
    [{ readyState: 1, currentTime: 1, duration: 10, paused: false, ended: true }, 1.05, 1.05],
    [{ readyState: 1, currentTime: 5, duration: 10, paused: true }, 20, 9.98],
    [{ readyState: 1, currentTime: 5, duration: 10, paused: true }, -3, 0],
    [{ readyState: 1, currentTime: 0, duration: NaN, paused: true }, 4, 4],
  ];
  rows.forEach(([video, target, want], i) => {
    const v = { ...video };
    P.syncCamVideo(v, target);
    assert.ok(Math.abs(v.currentTime - want) < 1e-12, `row ${i}: ${v.currentTime} != ${want}`);
  });
});

test('the subtitle style is the burn-in script of each delivery canvas', () => {
  // [W, H, font size, outline, shadow, side margin, bottom margin] as the script writes them.
  const rows = [
    [2560, 1440, 52, 3.9, 2.34, 154, 75],
    [1920, 1080, 39, 2.925, 1.755, 115, 56],
    [1280, 720, 26, 1.95, 1.17, 77, 37],
    [1080, 1920, 69, 5.175, 3.105, 65, 100],
    // The font's floor of 16 and the outline's and shadow's floors.
    [320, 180, 16, 1.8, 1, 19, 9],
  ];
  for (const [w, h, size, outline, shadow, side, bottom] of rows) {
    const s = P.subtitleStyle(w, h);
    assert.equal(s.size, size, `${w}x${h} size`);
    assert.ok(Math.abs(s.outline - outline) < 1e-9, `${w}x${h} outline ${s.outline}`);
    assert.ok(Math.abs(s.shadow - shadow) < 1e-9, `${w}x${h} shadow ${s.shadow}`);
    assert.deepEqual([s.side, s.bottom], [side, bottom], `${w}x${h} margins`);
  }
});

test('the buffer is the canvas as shown, in screen pixels, with the canvas aspect', () => {
  const wide = { canvas_w: 2560, canvas_h: 1440 };
  const rows = [
    // [info, CSS width, CSS height, pixel ratio, buffer]
    [wide, 832, 468, 1, [832, 468]],
    [wide, 832, 468, 2, [1664, 936]],
    // Letterboxed: the element is taller than the picture.
    [wide, 832, 600, 1, [832, 468]],
    [wide, 1600, 900, 1.25, [2000, 1125]],
    [{ canvas_w: 1080, canvas_h: 1920 }, 300, 533.33, 1, [300, 533]],
    // Never below 16 pixels.
    [wide, 4, 2, 1, [16, 16]],
  ];
  for (const [info, w, h, dpr, want] of rows) {
    const b = P.bufferSize(info, w, h, dpr);
    assert.deepEqual([b.w, b.h], want, `${w}x${h} at ${dpr}`);
  }
});

test('Y′CbCr to R′G′B′ undoes the encoding the frame names', () => {
  // The standard encoding of R′G′B′ (0..255) in 8-bit levels, for the matrix's Kr and Kb.
  const encode = ([kr, kb], full, rgb) => {
    const [r, g, b] = rgb.map((c) => c / 255);
    const y = kr * r + (1 - kr - kb) * g + kb * b;
    const cb = (b - y) / (2 * (1 - kb));
    const cr = (r - y) / (2 * (1 - kr));
    return full ? [y * 255, 128 + cb * 255, 128 + cr * 255] : [16 + 219 * y, 128 + 224 * cb, 128 + 224 * cr];
  };
  const decode = (conv, yuv) => {
    const d = yuv.map((v, i) => v / 255 - conv.off[i]);
    return [0, 1, 2].map((r) => (conv.m[r] * d[0] + conv.m[3 + r] * d[1] + conv.m[6 + r] * d[2]) * 255);
  };
  const rows = [
    // [colour space the frame names, Kr and Kb, full range]: a frame naming none is taken as the
    // export's decoder takes the recording, BT.601 in limited range.
    [null, [0.299, 0.114], false],
    [{ matrix: 'smpte170m', fullRange: false }, [0.299, 0.114], false],
    [{ matrix: 'bt470bg', fullRange: false }, [0.299, 0.114], false],
    [{ matrix: 'bt709', fullRange: false }, [0.2126, 0.0722], false],
    [{ matrix: 'smpte170m', fullRange: true }, [0.299, 0.114], true],
  ];
  for (const [cs, k, full] of rows) {
    const conv = P.yuvToRgb(cs);
    for (const rgb of [
      [0, 0, 0],
      [255, 255, 255],
      [255, 0, 0],
      [200, 64, 32],
      [0, 192, 96],
    ]) {
      const back = decode(conv, encode(k, full, rgb));
      assert.ok(
        back.every((v, i) => Math.abs(v - rgb[i]) < 1e-6),
        `${JSON.stringify(cs)}: ${rgb} came back ${back}`,
      );
    }
  }
});
