// The inspector's look (padding "内边距", corners "圆角", shadow "阴影") through the real window:
// the sliders set it, the take keeps it, opening the take again brings it back to the sliders and
// the preview, and the file the delivery writes has it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import webdriver from 'selenium-webdriver';

import { buildDir } from '../lib/app.mjs';
import { fixtureTake, projectsDir } from '../lib/fixtures.mjs';
import { Key, editsPath, openTake, press } from '../lib/pages.mjs';
import * as L from '../lib/preview_parity.mjs';
import { appPerSuite } from '../lib/suite.mjs';

const { By } = webdriver;

const SLIDERS = `return ['sldPadding', 'sldRadius', 'sldShadow'].map((id) => {
  const s = document.getElementById(id);
  return [s.value, s.parentElement.querySelector('.val').textContent];
});`;

const MAX = { padding: 0.12, radius: 40, shadow: 1 };

// One decoded picture of a video at `t` seconds, RGB: {w, h, at(x, y)}.
function pictureAt(file, t, w, h) {
  const rgb = execFileSync(
    'ffmpeg',
    ['-v', 'error', '-ss', String(t), '-i', file, '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'],
    { maxBuffer: 64 << 20 },
  );
  assert.equal(rgb.length, w * h * 3, `one ${w}x${h} picture of ${file}`);
  return { w, h, at: (x, y) => Array.from(rgb.subarray((y * w + x) * 3, (y * w + x) * 3 + 3)) };
}

// As an RGB float image of preview_parity's (for its crossing measures).
function asImage(pic) {
  const px = new Float32Array(pic.w * pic.h * 3);
  for (let y = 0; y < pic.h; y++) for (let x = 0; x < pic.w; x++) px.set(pic.at(x, y), (y * pic.w + x) * 3);
  return { w: pic.w, h: pic.h, px };
}

// Where the picture's left edge crosses the middle row of `img` (canvas px; `s` image px per canvas px).
function leftEdge(img, lay, s) {
  const y = (lay.y0 + lay.rh / 2) * s;
  const from = [(lay.x0 - 14) * s, y];
  return lay.x0 - 14 + L.crossing(img, from, [(lay.x0 + 14) * s, y]) / s;
}

async function previewLeftEdge(app, info) {
  const page = {
    execAsync: (script, ...args) => app.driver.executeAsyncScript(script, ...args),
  };
  const [w, h] = L.PARITY_SIZE;
  assert.deepEqual(await page.execAsync(L.SIZE_CANVAS, w, h), [w, h], 'the buffer follows the size shown');
  const pre = L.decodeRead(await page.execAsync(L.READ_PREVIEW, 0.5));
  return leftEdge(pre, L.P.layout(info), pre.w / info.canvas_w);
}

describe('the look of a take', () => {
  const ctx = appPerSuite({
    prepare: (dataDir) => ({
      styled: L.parityTake(buildDir, path.join(projectsDir(dataDir), '1700000300')),
      other: fixtureTake(dataDir, { seconds: 1 }),
    }),
  });

  test('the sliders set the look, the take keeps it, opening restores it and the delivery has it', async (t) => {
    const { app, prepared } = ctx;
    await openTake(app, prepared.styled);
    assert.deepEqual(await app.driver.executeScript(SLIDERS), [
      ['3', '3%'],
      ['16', '16'],
      ['30', '30'],
    ]);
    // Each slider to its end, as a user's keyboard moves it.
    for (const id of ['sldPadding', 'sldRadius', 'sldShadow']) {
      await app.driver.findElement(By.id(id)).click();
      await press(app, Key.END);
    }
    assert.deepEqual(await app.driver.executeScript(SLIDERS), [
      ['12', '12%'],
      ['40', '40'],
      ['100', '100'],
    ]);
    await app.driver.wait(
      () => {
        try {
          return (
            JSON.stringify(JSON.parse(fs.readFileSync(editsPath(prepared.styled), 'utf8')).look) === JSON.stringify(MAX)
          );
        } catch (e) {
          return false;
        }
      },
      10_000,
      'the take never kept its look',
    );

    // Another take has the default look; the first one's comes back with it.
    const base = (await app.invoke('prepare_preview', { source: prepared.styled })).value;
    await openTake(app, prepared.other);
    assert.deepEqual(await app.driver.executeScript(SLIDERS), [
      ['3', '3%'],
      ['16', '16'],
      ['30', '30'],
    ]);
    await openTake(app, prepared.styled);
    assert.deepEqual(await app.driver.executeScript(SLIDERS), [
      ['12', '12%'],
      ['40', '40'],
      ['100', '100'],
    ]);
    const info = { ...base, ...MAX };
    const shown = await previewLeftEdge(app, info);
    assert.ok(Math.abs(shown - L.P.layout(info).x0) <= 2, `the preview's picture starts at ${shown}`);

    // Delivered through the pop-over.
    await app.recordEvents('render-done');
    const heard = (await app.events('render-done')).length;
    await app.driver.findElement(By.id('btnDeliver')).click();
    await app.driver.wait(() => app.driver.executeScript('return !!document.querySelector(".deliver-pop")'), 5000);
    for (const row of await app.driver.findElements(By.css('.deliver-pop .drow.on'))) await row.click();
    await app.driver.findElement(By.css('.deliver-pop .drow[data-preset="slack"]')).click();
    await app.driver.findElement(By.css('.fmt-btn[data-fmt="mp4"]')).click();
    await app.driver.findElement(By.id('doExport')).click();
    await app.waitEvent('render-done', { count: heard + 1, timeoutMs: 240_000 });
    const done = (await app.events('render-done'))[heard];
    assert.ok(done.ok, JSON.stringify(done));

    const [W, H] = [1280, 720];
    const lay = L.P.layout({ ...info, canvas_w: W, canvas_h: H });
    const pic = pictureAt(done.path, 0.5, W, H);
    const img = asImage(pic);
    const edge = leftEdge(img, lay, 1);
    const corner = L.cornerCrossing(img, { x: lay.x0, y: lay.y0, w: lay.rw, h: lay.rh }, MAX.radius, 1);
    // The shadow two px below the picture, against the same row left of it: the default look
    // darkens by at most 0.3 there, the maximum by about twice as much.
    const shadow = L.rowDarkening(pic.at, lay.y0 + lay.rh + 2, lay.x0 + 40, lay.x0 + lay.rw - 40, 4);
    t.diagnostic(JSON.stringify({ x0: lay.x0, edge, corner, shadow }));
    assert.ok(Math.abs(edge - lay.x0) <= 2, `the export's picture starts at ${edge}, padding 12% puts it at ${lay.x0}`);
    // A 40 px corner meets the diagonal 16.6 px in, a 16 px one 6.6.
    assert.ok(Math.abs(corner - 0.414 * MAX.radius) <= 3, `the export's corner at ${corner}`);
    assert.ok(shadow > 0.36, `the export's shadow darkens by ${shadow}`);
  });
});
