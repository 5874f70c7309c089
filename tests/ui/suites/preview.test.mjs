// The live preview in the app's own web view, held against the export renderer's frames of the
// same take at the same source times, and its operations as the editor drives them.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { PNG } from 'pngjs';

import { buildDir } from '../lib/app.mjs';
import { fixtureTake, projectsDir, withProxy } from '../lib/fixtures.mjs';
import { openTake } from '../lib/pages.mjs';
import * as L from '../lib/preview_parity.mjs';
import { shotsDir } from '../lib/shots.mjs';
import { appPerSuite } from '../lib/suite.mjs';

const parityShots = path.join(shotsDir, 'parity');

// The main page normally carries the compositor; the check does not depend on the editor.
const ENSURE_PREVIEW = `
const done = arguments[arguments.length - 1];
if (!document.getElementById('glcanvas')) {
  const c = document.createElement('canvas');
  c.id = 'glcanvas';
  document.body.appendChild(c);
}
if (window.MorvixPreview) return done(true);
const s = document.createElement('script');
s.type = 'module';
s.src = 'preview.js';
s.onload = () => done(true);
s.onerror = () => done(false);
document.head.appendChild(s);
`;

function copyTake(from, to, { camera } = {}) {
  fs.mkdirSync(to, { recursive: true });
  for (const f of ['capture.mp4', 'capture.events.json', 'capture.camera.json', 'capture.camera.mp4']) {
    fs.copyFileSync(path.join(from, f), path.join(to, f));
  }
  if (camera) fs.writeFileSync(path.join(to, 'capture.camera.mp4'), camera);
  return path.join(to, 'capture.mp4');
}

// A Latin cue, and one whose Chinese the burn-in draws in a fallback font sized by its own metrics.
const CUES = {
  latin: { text: 'Parity 42 Hg', start: 0, end: 5 },
  mixed: { text: 'Parity 42 字幕', start: 0, end: 5 },
};

function withCue(capture, cue) {
  fs.writeFileSync(capture.replace(/\.mp4$/, '.srt'), `1\n00:00:00,000 --> 00:00:05,000\n${cue.text}\n\n`);
  return capture;
}

describe('preview compositor', () => {
  const ctx = appPerSuite({
    prepare: (dataDir) => {
      const projects = projectsDir(dataDir);
      // With its proxy, which the parity is held for (until it is made the preview plays the take
      // itself, whose chroma at this small size is coarser than the proxy's).
      const main = withProxy(dataDir, L.parityTake(buildDir, path.join(projects, '1700000100')));
      const folder = path.dirname(main);
      return {
        main,
        // Camera bytes no decoder takes.
        brokenCamera: copyTake(folder, path.join(projects, '1700000101'), { camera: Buffer.alloc(4096, 0x5a) }),
        // Without a proxy yet: its prepare_preview encodes one, so its load is the slow one.
        slow: copyTake(folder, path.join(projects, '1700000102')),
        fast: fixtureTake(dataDir, { name: 1700000103, seconds: 1 }),
        // With one subtitle cue over the first seconds.
        subs: {
          latin: withCue(copyTake(folder, path.join(projects, '1700000104')), CUES.latin),
          mixed: withCue(copyTake(folder, path.join(projects, '1700000105')), CUES.mixed),
        },
      };
    },
  });
  const page = {
    exec: (script, ...args) => ctx.app.driver.executeScript(script, ...args),
    execAsync: (script, ...args) => ctx.app.driver.executeAsyncScript(script, ...args),
  };
  async function load(source, layout) {
    assert.equal(await page.execAsync(ENSURE_PREVIEW), true, 'preview.js in the page');
    const res = await page.execAsync(L.LOAD, source);
    assert.equal(res.error, undefined, res.error);
    const [w, h] = L.PARITY_SIZE;
    assert.deepEqual(await page.execAsync(L.SIZE_CANVAS, w, h), [w, h], 'the buffer follows the size shown');
    if (layout) await page.exec('MorvixPreview.setCamLayout(arguments[0])', layout);
    return { ...res.info, cam_layout: layout };
  }

  const layouts = [
    // [camera layout, source times]: zoom 1 without a ripple, then zooming in with the ripple.
    ['overlay', [0.5, 1.1]],
    ['split', [0.5]],
  ];
  for (const [layout, times] of layouts) {
    test(`${layout}: the preview looks as the export's frames at ${times.join(' and ')} s`, async (t) => {
      const { main } = ctx.prepared;
      const ex = L.exportFrames(buildDir, main, layout, times);
      assert.deepEqual([ex.W, ex.H], [2560, 1440]);
      const info = await load(main, layout);
      for (const frame of ex.frames) {
        const report = await L.parityAt(page, {
          info,
          frame,
          W: ex.W,
          H: ex.H,
          shotsDir: parityShots,
          name: `${layout}-${frame.t}`,
          check: assert,
        });
        t.diagnostic(JSON.stringify(report));
      }
    });
  }

  // Padding, corners and shadow at the inspector's maximum, in the preview (setStyle, as the sliders
  // set it) and in the export (the look as the export job hands it to the renderer).
  test('a look off the defaults: padding, corners and shadow as the export draws them', async (t) => {
    const { main } = ctx.prepared;
    const look = { padding: 0.12, radius: 40, shadow: 1 };
    const at = 0.5;
    const plain = L.exportFrames(buildDir, main, 'none', [at]);
    const styled = L.exportFrames(buildDir, main, 'none', [at], null, look);
    const base = await load(main, 'none');
    const prePlain = L.decodeRead(await page.execAsync(L.READ_PREVIEW, at));
    await page.exec('MorvixPreview.setStyle(arguments[0])', look);
    const info = { ...base, ...look };
    const frame = styled.frames[0];
    const report = await L.parityAt(page, {
      info,
      frame,
      W: styled.W,
      H: styled.H,
      shotsDir: parityShots,
      name: 'look-max',
      check: assert,
    });
    const pre = L.decodeRead(await page.execAsync(L.READ_PREVIEW, at));
    const s = pre.w / info.canvas_w;
    const exi = L.scaleExport(frame.bgra, styled.W, styled.H, pre.w, pre.h);
    const lay = L.P.layout(info);
    const rect = { x: lay.x0, y: lay.y0, w: lay.rw, h: lay.rh };
    const corner = {
      preview: L.cornerCrossing(pre, rect, look.radius, s),
      export: L.cornerCrossing(exi, rect, look.radius, s),
    };
    // The arc of a 40 px corner meets the diagonal 16.6 px in (a 16 px one 6.6).
    assert.ok(Math.abs(corner.export - 0.414 * look.radius) <= 3, `export corner at ${corner.export}`);
    assert.ok(Math.abs(corner.preview - corner.export) <= L.TOLERANCE.edge * Math.SQRT2, JSON.stringify(corner));

    // The shadow two canvas px below the picture, against the same row left of everything drawn:
    // how much darker the maximum is than the default, in both.
    const plainLay = L.P.layout(base);
    const band = (atPx, l) => L.rowDarkening(atPx, l.y0 + l.rh + 2, l.x0 + 60, l.x0 + l.rw - 60, 8);
    const fromExport = (ex) => (x, y) => {
      const o = (y * ex.W + x) * 4;
      const b = ex.frames[0].bgra;
      return [b[o + 2], b[o + 1], b[o]];
    };
    const fromPreview = (img) => (x, y) => L.rgbAt(img, Math.floor(x * s), Math.floor(y * s));
    const ratio = {
      export: band(fromExport(styled), lay) / band(fromExport(plain), plainLay),
      preview: band(fromPreview(pre), lay) / band(fromPreview(prePlain), plainLay),
    };
    t.diagnostic(JSON.stringify({ report, corner, ratio }));
    for (const [who, r] of Object.entries(ratio))
      assert.ok(Math.abs(r - 2) <= 0.3, `${who}: shadow ${r} x the default`);
    assert.ok(Math.abs(ratio.export - ratio.preview) <= 0.3, JSON.stringify(ratio));
  });

  test('the picture is the right way up and round: the corner mark at four corners', async () => {
    const info = await load(ctx.prepared.main, 'none');
    const [mark, ...others] = await L.previewAtSource(page, info, 0.5, [
      [120, 67],
      [1800, 67],
      [120, 1013],
      [1800, 1013],
    ]);
    assert.ok(L.near(mark, L.TAKE.blocks[3].rgb, 6), `top-left ${mark}`);
    for (const c of others) assert.ok(L.near(c, L.TAKE.grey, 6), `other corners ${others}`);
  });

  test('"full" with a camera that cannot be decoded shows only the gradient', async () => {
    const info = await load(ctx.prepared.brokenCamera, 'full');
    const pre = L.decodeRead(await page.execAsync(L.READ_PREVIEW, 0.5));
    for (let y = 0; y < pre.h; y++) {
      for (let c = 0; c < 3; c++) {
        let lo = 255;
        let hi = 0;
        for (let x = 0; x < pre.w; x++) {
          const v = pre.px[(y * pre.w + x) * 3 + c];
          lo = Math.min(lo, v);
          hi = Math.max(hi, v);
        }
        assert.ok(hi - lo <= 1, `row ${y} channel ${c}: ${lo}..${hi}`);
      }
    }
    assert.ok(L.near(L.rgbAt(pre, 0, 0), info.bg_top, 2), `top ${L.rgbAt(pre, 0, 0)}`);
    assert.ok(L.near(L.rgbAt(pre, 0, pre.h - 1), info.bg_bottom, 2), `bottom ${L.rgbAt(pre, 0, pre.h - 1)}`);
  });

  test('shadow: full strength until the slider moves, 0.6 of it at 30', async () => {
    const info = await load(ctx.prepared.main, 'none');
    const read = async (shadow) => {
      if (shadow !== undefined) await page.exec('MorvixPreview.setStyle({ shadow: arguments[0] })', shadow);
      return L.decodeRead(await page.execAsync(L.READ_PREVIEW, 0.5));
    };
    const untouched = await read();
    const at30 = await read(0.3);
    const at50 = await read(0.5);
    const none = await read(0);
    const { x0, y0, rw, rh } = L.P.layout(info);
    const s = untouched.w / info.canvas_w;
    // Two canvas px below the picture, inside the lowered shadow rectangle, away from the corners.
    const y = y0 + rh + 2;
    const band = (img) => L.darkening(img, none, y, x0 + 60, x0 + rw - 60, s);
    const full = band(untouched);
    // The falloff at that depth: 1 - smoothstep(-36, 6, d) at 0.42, d the distance inside.
    const d = Math.floor(y * s) + 0.5 - (y0 + 14 + rh) * s;
    const q = (d / s + 36) / 42;
    const expected = (1 - q * q * (3 - 2 * q)) * 0.42;
    assert.ok(Math.abs(full - expected) <= 0.02, `darkening ${full}, expected ${expected}`);
    assert.ok(Math.abs(band(at50) - full) <= 0.01, `slider 50 ${band(at50)} against ${full}`);
    assert.ok(Math.abs(band(at30) / full - 0.6) <= 0.08, `slider 30: ${band(at30) / full} of full`);
  });

  test('a seek shows the new picture once the video has it, with no further redraw', async (t) => {
    const info = await load(ctx.prepared.main, 'none');
    L.decodeRead(await page.execAsync(L.READ_PREVIEW, 0.3));
    // The block that appears at 1 s, read back on every animation frame after the seek until it
    // shows (the compositor takes the video's picture when the video presents it).
    const { rgb, from, ...block } = L.TAKE.blocks.find((b) => b.from);
    const lay = L.P.layout(info);
    const [cx, cy] = L.P.toCanvas(lay, L.P.evalCamera(info, 2), block.x + block.w / 2, block.y + block.h / 2);
    const seen = await page.execAsync(
      `const [x, y, rgb, done] = arguments;
       const v = document.querySelector('video[data-morvix-preview=proxy]');
       const c = document.getElementById('glcanvas');
       const gl = c.getContext('webgl2');
       let seekedAt = null;
       v.addEventListener('seeked', () => (seekedAt = performance.now()), { once: true });
       const t0 = performance.now();
       const read = () => {
         const px = new Uint8Array(4);
         gl.readPixels(Math.floor(x * c.width), c.height - 1 - Math.floor(y * c.height), 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
         const got = [px[0], px[1], px[2]];
         if (got.every((g, i) => Math.abs(g - rgb[i]) <= 8) || performance.now() - t0 > 10000) {
           const now = performance.now();
           done({ got, at: v.currentTime, afterSeek: now - t0, afterSeeked: seekedAt === null ? null : now - seekedAt });
         } else requestAnimationFrame(read);
       };
       MorvixPreview.seek(2);
       requestAnimationFrame(read);`,
      cx / info.canvas_w,
      cy / info.canvas_h,
      rgb,
    );
    // The picture may be drawn before the video tells its seek's end: it is the sought one all the same.
    t.diagnostic(
      `picture in ${seen.afterSeek.toFixed(0)} ms after the seek, ` +
        (seen.afterSeeked === null
          ? "before the video's seeked"
          : `${seen.afterSeeked.toFixed(0)} ms after its seeked`),
    );
    assert.ok(Math.abs(seen.at - 2) < 0.1, `the video is at ${seen.at} s after the seek to 2 s`);
    assert.ok(L.near(seen.got, rgb, 8), `after the seek ${seen.got}, the block is ${rgb}`);
  });

  test('setRate: 0 plays at 1, 8 at 4, 0.1 at 0.25', async () => {
    await load(ctx.prepared.main, 'overlay');
    const rows = [
      [0, 1],
      [8, 4],
      [0.1, 0.25],
      [1.5, 1.5],
    ];
    for (const [r, want] of rows) {
      const rates = await page.exec(
        `MorvixPreview.setRate(arguments[0]);
         return [...document.querySelectorAll('video[data-morvix-preview]')].map((v) => v.playbackRate);`,
        r,
      );
      assert.deepEqual(rates, [want, want], `setRate(${r})`);
    }
  });

  test('a load overtaken by a later one gives way to it', async () => {
    const { slow, fast } = ctx.prepared;
    const fastInfo = await load(fast);
    const res = await page.execAsync(
      `const [a, b, done] = arguments;
       const settle = (p) => p.then((i) => ({ duration: i.duration }), (e) => ({ error: e === MorvixPreview.OVERTAKEN ? 'overtaken' : String(e) }));
       Promise.all([settle(MorvixPreview.load(a)), settle(MorvixPreview.load(b))]).then(done);`,
      slow,
      fast,
    );
    assert.deepEqual(res, [{ error: 'overtaken' }, { duration: fastInfo.duration }]);
    const after = await page.exec(
      `return { duration: MorvixPreview.duration(),
                video: document.querySelector('video[data-morvix-preview=proxy]').duration,
                camera: !!document.querySelector('video[data-morvix-preview=camera]') }`,
    );
    assert.equal(after.duration, fastInfo.duration);
    assert.ok(after.video < 2, `the proxy playing is the later take's (${after.video} s)`);
    assert.equal(after.camera, false, 'the later take has no camera');
  });

  for (const [name, CUE] of Object.entries(CUES)) {
    test(`subtitles (${name}): the line sits where the export burns it in, at its size`, async (t) => {
      const { app, prepared } = ctx;
      const at = 0.5;
      const ex = L.exportFrames(buildDir, prepared.subs[name], 'none', [at], CUE);
      const frame = ex.frames[0];
      await page.exec(`const c = document.getElementById('glcanvas');
      Object.assign(c.style, { width: '', height: '', maxWidth: '', maxHeight: '' });`);
      await openTake(app, prepared.subs[name]);
      await page.exec('morvixPage.editor.seekOut(arguments[0])', frame.t);
      const before = await app.driver.manage().window().getRect();
      // A large window with the stage alone in it, so that a screen pixel is well under the tolerance.
      await app.driver.manage().window().setRect({ width: 1900, height: 1040 });
      await page.exec(`document.body.classList.add('cinema');
      document.getElementById('canvasFrame').style.setProperty('--max-h', '100vh');`);
      try {
        await app.driver.wait(
          () =>
            page.exec(
              `const s = document.getElementById('subOverlay');
            return !s.hidden && s.textContent === arguments[0] && document.getElementById('glcanvas').getBoundingClientRect().width > 1400;`,
              CUE.text,
            ),
          10_000,
          'the cue never showed on a large stage',
        );
        await app.nextFrames(6);
        const view = await page.exec(`const r = document.getElementById('glcanvas').getBoundingClientRect();
        return { x: r.x, y: r.y, w: r.width, h: r.height, inner: innerWidth };`);
        const shot = PNG.sync.read(Buffer.from(await app.driver.takeScreenshot(), 'base64'));
        const px = shot.width / view.inner;
        const k = view.w / ex.W;
        const from = (x, y) => {
          const o = (y * shot.width + x) * 4;
          return [shot.data[o], shot.data[o + 1], shot.data[o + 2]];
        };
        // Below the picture's middle: the cursor arrow (also white) is above it.
        const y0 = Math.ceil((view.y + view.h * 0.6) * px);
        const pre = L.whiteBox(
          from,
          Math.ceil(view.x * px),
          y0,
          Math.floor((view.x + view.w) * px),
          Math.floor((view.y + view.h) * px),
        );
        const bgra = frame.burned;
        const exp = L.whiteBox(
          (x, y) => {
            const o = (y * ex.W + x) * 4;
            return [bgra[o + 2], bgra[o + 1], bgra[o]];
          },
          0,
          Math.ceil(ex.H * 0.6),
          ex.W,
          ex.H,
        );
        assert.ok(pre, 'no subtitle on the preview');
        assert.ok(exp, 'no subtitle in the export');
        const canvasPx = (v, origin) => (v / px - origin) / k;
        const preview = {
          left: canvasPx(pre.left, view.x),
          right: canvasPx(pre.right, view.x),
          top: canvasPx(pre.top, view.y),
          bottom: canvasPx(pre.bottom, view.y),
        };
        const off = Object.fromEntries(Object.keys(preview).map((e) => [e, Number((preview[e] - exp[e]).toFixed(2))]));
        t.diagnostic(
          `subtitle box, canvas px: export ${JSON.stringify(exp)}, preview off by ${JSON.stringify(off)} (1 screen px = ${(1 / (k * px)).toFixed(2)})`,
        );
        for (const [edge, d] of Object.entries(off)) {
          assert.ok(Math.abs(d) <= L.TOLERANCE.subtitle, `subtitle ${edge} edge ${d} canvas px from the export's`);
        }
      } finally {
        await page.exec(`document.body.classList.remove('cinema');
        document.getElementById('canvasFrame').style.removeProperty('--max-h');`);
        await app.driver.manage().window().setRect({ width: before.width, height: before.height });
      }
    });
  }

  test('draw time per frame at 1600 and 1200 wide (measured, not asserted)', async (t) => {
    await load(ctx.prepared.main, 'overlay');
    for (const width of [1600, 1200]) {
      const m = await page.exec(L.DRAW_TIME, 1.1, 30, width);
      t.diagnostic(
        `draw ${m.w}x${m.h}: median ${m.median.toFixed(1)} ms, fastest ${m.min.toFixed(1)} ms (${m.renderer})`,
      );
    }
  });
});
