// The helpers the page suites stand on, checked in the real window: the fake page clock and
// screenshots that show the change made just before them.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, test } from 'node:test';

import { differingPixels, pixel, readPng } from '../lib/shots.mjs';
import { appPerSuite } from '../lib/suite.mjs';

describe('harness', () => {
  const ctx = appPerSuite();

  test('the fake clock alone moves page timers, Date and performance.now', async () => {
    const { app } = ctx;
    const clock = await app.fakeClock({ now: 1_000_000 });
    try {
      await app.driver.executeScript(`
        const fired = (window.__fired = []);
        window.__t0 = performance.now();
        setTimeout(() => fired.push('timeout 500'), 500);
        const id = setInterval(() => fired.push('interval ' + Date.now()), 200);
        setTimeout(() => clearInterval(id), 650);
        requestAnimationFrame(() => fired.push('frame'));`);
      const state = () =>
        app.driver.executeScript('return [window.__fired.slice(), Date.now(), performance.now() - window.__t0]');
      assert.deepEqual(await state(), [[], 1_000_000, 0]);
      await clock.tick(450);
      assert.deepEqual(await state(), [['frame', 'interval 1000200', 'interval 1000400'], 1_000_450, 450]);
      await clock.tick(1000);
      assert.deepEqual((await state())[0].slice(3), ['timeout 500', 'interval 1000600']);
    } finally {
      await clock.uninstall();
    }
    // The real timers work again.
    const real = await app.driver.executeAsyncScript(
      'const done = arguments[0]; setTimeout(() => done(Date.now()), 10);',
    );
    assert.ok(Math.abs(real - Date.now()) < 60_000);
  });

  test('a shot shows the change made just before it, window and screen', async () => {
    const { app } = ctx;
    const paint = (colour) =>
      app.driver.executeScript(
        `let el = document.getElementById('harness-fill');
         if (!el) { el = document.createElement('div'); el.id = 'harness-fill'; document.body.appendChild(el); }
         el.style.cssText = 'position:fixed;inset:0;z-index:99;background:' + arguments[0];`,
        colour,
      );
    const shots = [];
    for (const [colour, rgb] of [
      ['#ff0000', [255, 0, 0]],
      ['#0000ff', [0, 0, 255]],
    ]) {
      await paint(colour);
      const s = await app.shot(`fill-${colour.slice(1)}`);
      const centre = pixel(s.png, s.png.width >> 1, s.png.height >> 1);
      assert.deepEqual(centre.slice(0, 3), rgb, `window shot after painting ${colour}`);
      shots.push(s);
    }
    await app.driver.executeScript('document.getElementById("harness-fill").remove()');
    const [a, b] = shots.map((s) => s.png);
    assert.equal(differingPixels(a, b), a.width * a.height);
    for (const s of shots) {
      const screen = readPng(s.screen);
      assert.deepEqual([screen.width, screen.height], [1920, 1080]);
      assert.ok(fs.statSync(s.window).size > 0);
    }
  });
});
