// A take opened in the editor plays its videos from the shell's loopback media server, in ranges,
// with no copy of the file in the page: the pictures drawn while playing and after seeks are read
// back from the preview's canvas and named by the fixture's moving marker.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { fixtureTake, withProxy } from '../lib/fixtures.mjs';
import { openTake } from '../lib/pages.mjs';
import * as L from '../lib/preview_parity.mjs';
import { appPerSuite } from '../lib/suite.mjs';

// The fixture's picture (tools/morvix-fixture-take): 640x360 at 60 fps, a 16 px white marker in
// the band y 8..24 at x = (4 n) mod 624 for frame n.
const FIX = { w: 640, fps: 60, marker: 16, top: 8, step: 4, span: 624 };

const markerX = (n) => (n * FIX.step) % FIX.span;

// Page side: seeks (paused) to t and waits on animation frames until the canvas's band (`points`:
// canvas places, as fractions, of source x 0..639 at the band's middle) shows the marker over
// source x `want` (or 20 s pass); answers the grey level at each source x and the proxy's time.
const SEEK_AND_WAIT = `
const [t, points, want, done] = arguments;
const c = document.getElementById('glcanvas');
const gl = c.getContext('webgl2');
const px = new Uint8Array(4);
const read = () =>
  points.map(([x, y]) => {
    gl.readPixels(Math.floor(x * c.width), c.height - 1 - Math.floor(y * c.height), 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
    return Math.min(px[0], px[1], px[2]);
  });
MorvixPreview.pause();
MorvixPreview.seek(t);
const t0 = performance.now();
const step = () => {
  const levels = read();
  if (levels[want] > 200 || performance.now() - t0 > 20000) done({ levels, time: MorvixPreview.time() });
  else requestAnimationFrame(step);
};
requestAnimationFrame(step);
`;

// Where the marker is in a band read: the source x of the middle of the bright run, or null.
function markerAt(levels) {
  const bright = [];
  levels.forEach((v, x) => v > 200 && bright.push(x));
  if (bright.length < FIX.marker / 2 || bright[bright.length - 1] - bright[0] > FIX.marker + 2) return null;
  return (bright[0] + bright[bright.length - 1]) / 2;
}

describe('videos streamed from the media server', () => {
  const ctx = appPerSuite({
    // With its proxy: these cases are the proxy's streaming (a take without one plays itself meanwhile).
    prepare: (dataDir) => ({ take: withProxy(dataDir, fixtureTake(dataDir, { seconds: 4, camera: true })) }),
  });
  const exec = (script, ...args) => ctx.app.driver.executeScript(script, ...args);
  const execAsync = (script, ...args) => ctx.app.driver.executeAsyncScript(script, ...args);

  let info;
  let points;
  test('the take opens with both videos playing from the loopback address, no blob', async () => {
    await openTake(ctx.app, ctx.prepared.take);
    // The core's answer for the take, as the editor got it (the proxy is made by now).
    info = await execAsync(
      `const [source, done] = arguments;
       window.morvixShell.invoke('prepare_preview', { source }).then(
         (i) => done(typeof i === 'string' ? JSON.parse(i) : i), (e) => done({ error: String(e) }));`,
      ctx.prepared.take,
    );
    assert.equal(info.error, undefined, info.error);
    await exec('MorvixPreview.setCamLayout("none")');
    info = { ...info, cam_layout: 'none' };
    assert.match(info.proxy_url, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{64}\/projects\/\d+\/preview\.mp4$/);
    assert.match(info.camera.url, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{64}\/projects\/\d+\/capture\.camera\.mp4$/);
    const videos = await exec(`return [...document.querySelectorAll('video')].map((v) => ({
      role: v.dataset.morvixPreview || '', src: v.currentSrc, crossOrigin: v.crossOrigin }))`);
    assert.deepEqual(
      videos.filter((v) => v.role).sort((a, b) => a.role.localeCompare(b.role)),
      [
        { role: 'camera', src: info.camera.url, crossOrigin: 'anonymous' },
        { role: 'proxy', src: info.proxy_url, crossOrigin: 'anonymous' },
      ],
    );
    for (const v of videos) assert.ok(!v.src.startsWith('blob:'), `a video plays ${v.src}`);
    // The page's own address for the file cannot be had without the run's token.
    const refused = await execAsync(
      `const [url, done] = arguments;
       fetch(url.replace(/\\/[0-9a-f]{64}\\//, '/' + '0'.repeat(64) + '/')).then((r) => done(r.status), (e) => done(String(e)));`,
      info.proxy_url,
    );
    assert.notEqual(refused, 200, 'a wrong token got the file');

    const lay = L.P.layout(info);
    const cam = L.P.evalCamera(info, 0);
    const y = FIX.top + FIX.marker / 2;
    points = Array.from({ length: FIX.w }, (_, x) => {
      const [cx, cy] = L.P.toCanvas(lay, cam, x + 0.5, y);
      return [cx / info.canvas_w, cy / info.canvas_h];
    });
  });

  test('seeks show the picture of the time asked for, read from the canvas', async () => {
    assert.ok(points, 'the take opened');
    // Forward, back, and onto a time past the first wrap of the marker.
    for (const t of [2, 0.5, 3.5, 1]) {
      const n = Math.round(t * FIX.fps);
      const want = markerX(n) + FIX.marker / 2;
      const res = await execAsync(SEEK_AND_WAIT, t, points, want);
      const at = markerAt(res.levels);
      assert.notEqual(at, null, `after seeking to ${t} s no marker on the canvas`);
      // Frame n, or one beside it where the seek lands between two.
      assert.ok(Math.abs(at - want) <= FIX.step + 1, `at ${t} s the marker is at ${at}, frame ${n} puts it at ${want}`);
    }
  });

  test('playing draws later pictures as the video moves on', async () => {
    assert.ok(points, 'the take opened');
    await execAsync(SEEK_AND_WAIT, 0, points, FIX.marker / 2);
    // Reads the band on every animation frame while the video plays, until the canvas has shown
    // pictures of four different frames (or 60 s pass).
    const seen = await execAsync(
      `const [points, done] = arguments;
       const c = document.getElementById('glcanvas');
       const gl = c.getContext('webgl2');
       const px = new Uint8Array(4);
       const found = new Set();
       const t0 = performance.now();
       MorvixPreview.play();
       const step = () => {
         const bright = [];
         points.forEach(([x, y], i) => {
           gl.readPixels(Math.floor(x * c.width), c.height - 1 - Math.floor(y * c.height), 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
           if (Math.min(px[0], px[1], px[2]) > 200) bright.push(i);
         });
         if (bright.length) found.add(Math.round((bright[0] + bright[bright.length - 1]) / 2));
         if (found.size >= 4 || performance.now() - t0 > 60000 || MorvixPreview.ended()) {
           MorvixPreview.pause();
           done({ found: [...found], time: MorvixPreview.time() });
         } else requestAnimationFrame(step);
       };
       requestAnimationFrame(step);`,
      points,
    );
    assert.ok(seen.found.length >= 4, `playing to ${seen.time} s drew the marker only at ${seen.found}`);
    // Each is a picture of the take: the marker on its 4 px steps.
    for (const x of seen.found) {
      const off = (x - FIX.marker / 2) % FIX.step;
      assert.ok(Math.min(off, FIX.step - off) <= 1.5, `marker at ${x} is off the fixture's steps`);
    }
  });

  test('the page keeps turning while a picture takes longer to take than the video shows it', async () => {
    assert.ok(points, 'the take opened');
    await execAsync(SEEK_AND_WAIT, 0, points, FIX.marker / 2);
    // A machine too busy to copy a picture out before the next one is presented, made on any
    // machine by a copy that holds the page's thread for 50 ms (the proxy shows one every 33 ms):
    // a timer set as the video starts still runs while it plays, not once it has ended.
    const res = await execAsync(
      `const done = arguments[0];
       const copy = VideoFrame.prototype.copyTo;
       VideoFrame.prototype.copyTo = function (...a) {
         const until = performance.now() + 50;
         while (performance.now() < until);
         return copy.apply(this, a);
       };
       MorvixPreview.play();
       setTimeout(() => {
         const v = document.querySelector('video[data-morvix-preview=proxy]');
         const at = { time: v.currentTime, ended: v.ended, length: v.duration };
         VideoFrame.prototype.copyTo = copy;
         MorvixPreview.pause();
         done(at);
       }, 100);`,
    );
    assert.ok(
      !res.ended && res.time < res.length - 0.5,
      `the timer ran with the video at ${res.time} of ${res.length} s`,
    );
  });
});
