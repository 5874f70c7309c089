// A take whose every picture says which one it is: a 1920x1080, 60 fps recording of a moving test
// pattern with the frame number written in binary as a row of white and black squares across the
// top-left, so a picture read back from the preview (or from an export) names its source time.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

export const CODED = {
  width: 1920,
  height: 1080,
  fps: 60,
  bits: 11,
  // Squares of `size` source px, `step` apart, on a black band.
  x: 56,
  y: 56,
  size: 96,
  step: 112,
};

// Centres of the code's squares in source pixels, lowest bit first.
export function codeCentres() {
  const c = CODED;
  return Array.from({ length: c.bits }, (_, k) => [c.x + k * c.step + c.size / 2, c.y + c.size / 2]);
}

// The frame number from the squares' grey levels (0..255), or -1 when a level is neither white nor
// black (a picture that is not one of the take's, or a blend of two).
export function decodeCode(levels) {
  let n = 0;
  for (let k = 0; k < levels.length; k++) {
    const v = levels[k];
    if (v > 170) n |= 1 << k;
    else if (v > 85) return -1;
  }
  return n;
}

function filter(seconds) {
  const c = CODED;
  const band = `drawbox=x=${c.x - 16}:y=${c.y - 16}:w=${c.bits * c.step + 16}:h=${c.size + 32}:color=black:t=fill`;
  const squares = Array.from(
    { length: c.bits },
    (_, k) =>
      `drawbox=x=${c.x + k * c.step}:y=${c.y}:w=${c.size}:h=${c.size}:color=white:t=fill` +
      `:enable='eq(mod(floor(n/${2 ** k}),2),1)'`,
  );
  return [`testsrc2=s=${c.width}x${c.height}:r=${c.fps}:d=${seconds}`, band, ...squares].join(',');
}

// Writes capture.mp4 and its events (a slow cursor sweep at 120 Hz, `clicks` left presses) into
// `folder`; answers the capture's path.
export function codedTake(folder, { seconds = 10, clicks = [] } = {}) {
  fs.mkdirSync(folder, { recursive: true });
  const capture = path.join(folder, 'capture.mp4');
  execFileSync(
    'ffmpeg',
    [
      ...['-y', '-v', 'error', '-f', 'lavfi', '-i', filter(seconds)],
      ...['-c:v', 'libx264', '-preset', 'veryfast', '-crf', '18', '-pix_fmt', 'yuv420p'],
      ...['-colorspace', 'smpte170m', '-color_range', 'tv', capture],
    ],
    { timeout: 300_000 },
  );
  const samples = [];
  for (let i = 0; i <= seconds * 120; i++) {
    const t = i / 120;
    samples.push({ t, x: Math.round(400 + 1100 * (t / seconds)), y: Math.round(500 + 200 * Math.sin(t)) });
  }
  const events = {
    version: 1,
    sample_hz: 120,
    frame: { width: CODED.width, height: CODED.height },
    window: { left: 0, top: 0, width: CODED.width, height: CODED.height },
    samples,
    clicks: clicks.flatMap((t) => [
      { t, x: 1200, y: 600, button: 'left', down: true },
      { t: t + 0.08, x: 1200, y: 600, button: 'left', down: false },
    ]),
  };
  fs.writeFileSync(path.join(folder, 'capture.events.json'), JSON.stringify(events, null, 2) + '\n');
  return capture;
}

// Two points of the pattern's bars that are bright in every picture (yellow and green), in source px.
export const BRIGHT = [
  [800, 420],
  [480, 420],
];

// Where the code's squares and the bright points lie on the preview's canvas, as fractions of it,
// for a take without zoom. `P` is the compositor's maths (ui/preview_math.js).
export function probePoints(P, info) {
  const lay = P.layout(info);
  const cam = P.evalCamera(info, 0);
  const at = ([x, y]) => {
    const [cx, cy] = P.toCanvas(lay, cam, x, y);
    return [cx / info.canvas_w, cy / info.canvas_h];
  };
  return { code: codeCentres().map(at), bright: BRIGHT.map(at) };
}

// Page side: `action` on the editor ({seekOut: t}, {play: true}, {none: true}), then the preview's
// canvas read back on every animation frame for `ms`, or until `want` (a frame number, or SETTLED:
// whatever the canvas holds once the proxy is not seeking) has been read `stable` frames running.
// Answers {reads: [[ms since the action, code, brightest level]]}.
export const SETTLED = -2;

export const WATCH_CODED = `
const [points, action, ms, want, stable, done] = arguments;
const c = document.getElementById('glcanvas');
const gl = c.getContext('webgl2');
const px = new Uint8Array(4);
const at = ([fx, fy]) => {
  gl.readPixels(Math.floor(fx * c.width), c.height - 1 - Math.floor(fy * c.height), 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
  return [px[0], px[1], px[2]];
};
const decode = (levels) => {
  let n = 0;
  for (let k = 0; k < levels.length; k++) {
    if (levels[k] > 170) n |= 1 << k;
    else if (levels[k] > 85) return -1;
  }
  return n;
};
const reads = [];
let run = 0;
const t0 = performance.now();
const step = () => {
  const code = decode(points.code.map((p) => { const v = at(p); return (v[0] + v[1] + v[2]) / 3; }));
  const bright = Math.max(...points.bright.map((p) => Math.max(...at(p))));
  reads.push([performance.now() - t0, code, bright]);
  const settled = want === -2 && !MorvixPreview.seeking() && reads.length > 1 && reads[reads.length - 2][1] === code;
  run = (want !== null && code === want) || settled ? run + 1 : 0;
  if ((want !== null && run >= stable) || performance.now() - t0 > ms) done({ reads, t0 });
  else requestAnimationFrame(step);
};
if (action.seekOut !== undefined) morvixPage.editor.seekOut(action.seekOut);
if (action.play) document.getElementById('btnPlay').click();
requestAnimationFrame(step);
`;
