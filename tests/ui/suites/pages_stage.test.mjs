// What the stage and the record setup show as a user sees them: every icon of the mode tabs drawn
// from a font that has it, and the "100%" view of the preview at the picture's own size.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import webdriver from 'selenium-webdriver';

import { fixtureTake } from '../lib/fixtures.mjs';
import { openTake, resizeWindow } from '../lib/pages.mjs';
import { appPerSuite } from '../lib/suite.mjs';

const { By } = webdriver;

// Each mode tab's icon drawn in its own computed font, against characters no font has (two of
// them, so that a missing glyph's box is known to look the same whatever the character).
const GLYPHS = `
const draw = (ch, font) => {
  const c = document.createElement('canvas');
  c.width = 48;
  c.height = 48;
  const g = c.getContext('2d');
  g.font = font;
  g.fillStyle = '#fff';
  g.textBaseline = 'top';
  g.fillText(ch, 8, 8);
  return Array.from(g.getImageData(0, 0, 48, 48).data).join(',');
};
return [...document.querySelectorAll('.rs-tab .rs-ico')].map((el) => {
  const st = getComputedStyle(el);
  const font = st.fontStyle + ' ' + st.fontWeight + ' ' + st.fontSize + ' ' + st.fontFamily;
  return { ch: el.textContent, icon: draw(el.textContent, font), missing: [draw('\\u0378', font), draw('\\u0379', font)] };
});`;

const STAGE = `
const r = (id) => { const b = document.getElementById(id).getBoundingClientRect(); return { x: b.x, y: b.y, w: b.width, h: b.height }; };
const stage = document.getElementById('stageView');
const c = document.getElementById('glcanvas');
return { stage: r('stageView'), frame: r('canvasFrame'), canvas: r('glcanvas'), buffer: [c.width, c.height],
  scroll: [stage.scrollWidth, stage.scrollHeight, stage.clientWidth, stage.clientHeight],
  chip: document.getElementById('btnFit').textContent };`;

describe('the stage and the mode tabs', () => {
  const ctx = appPerSuite({ prepare: (dataDir) => ({ take: fixtureTake(dataDir, { seconds: 1, cursor: true }) }) });

  test('every mode tab icon has a glyph', async () => {
    const icons = await ctx.app.driver.executeScript(GLYPHS);
    assert.deepEqual(
      icons.map((i) => i.ch),
      ['▭', '▢', '⌗', '▯'],
    );
    for (const i of icons) {
      assert.equal(i.missing[0], i.missing[1], `${i.ch}: a missing glyph draws alike for any character`);
      assert.notEqual(i.icon, i.missing[0], `${i.ch} (U+${i.ch.codePointAt(0).toString(16)}) draws as a missing glyph`);
    }
  });

  test('"100%" shows the preview at its own size, whole and scrollable, and "适应窗口" fits it again', async () => {
    const { app, prepared } = ctx;
    await resizeWindow(app, 1440, 900);
    await openTake(app, prepared.take);
    const fitted = await app.driver.executeScript(STAGE);
    assert.equal(fitted.chip, '适应窗口');
    await app.driver.findElement(By.id('btnFit')).click();
    await app.nextFrames(4);
    const full = await app.driver.executeScript(STAGE);
    assert.equal(full.chip, '100%');
    // 1600 wide at the canvas's 16:9, not squashed into the fitted frame's height.
    assert.equal(full.canvas.w, 1600, JSON.stringify(full));
    assert.ok(Math.abs(full.canvas.h - 900) <= 1, `canvas box ${full.canvas.w}x${full.canvas.h}`);
    assert.ok(Math.abs(full.buffer[0] / full.buffer[1] - 16 / 9) < 0.01, `buffer ${full.buffer}`);
    // The frame holds the whole canvas (nothing cut) and the stage's view scrolls over all of it.
    assert.ok(full.frame.w >= full.canvas.w && full.frame.h >= full.canvas.h - 1, JSON.stringify(full));
    assert.ok(full.scroll[0] >= 1600 && full.scroll[0] > full.scroll[2], `stage scroll ${full.scroll}`);
    assert.ok(full.canvas.x >= full.stage.x, 'the left edge is within reach');
    const end = await app.driver.executeScript(`const s = document.getElementById('stageView');
      s.scrollLeft = s.scrollWidth; s.scrollTop = s.scrollHeight;
      const c = document.getElementById('glcanvas').getBoundingClientRect(); const b = s.getBoundingClientRect();
      return [c.right - b.right, c.bottom - b.bottom];`);
    assert.ok(end[0] <= 0 && end[1] <= 0, `scrolled to the end, the canvas overhangs by ${end}`);

    await app.driver.findElement(By.id('btnFit')).click();
    await app.nextFrames(6);
    const back = await app.driver.executeScript(STAGE);
    assert.equal(back.chip, '适应窗口');
    assert.deepEqual(back.canvas, fitted.canvas);
    assert.ok(back.scroll[0] <= back.scroll[2] + 1, `nothing to scroll once fitted: ${back.scroll}`);
  });
});
