// Screenshots of the main window for a person to look at, at the default and the smallest size:
// the library, the editor with three slices, 9:16, cinema, the card menu and a notice.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { fixtureTake } from '../lib/fixtures.mjs';
import { SUITE_TIMEOUT_MS, Key, press, pressClip, resizeWindow, rightClick, seek, waitLoaded } from '../lib/pages.mjs';
import { appPerSuite } from '../lib/suite.mjs';

describe('main window screenshots', { timeout: SUITE_TIMEOUT_MS }, () => {
  const ctx = appPerSuite({
    prepare: (dataDir) => ({
      other: fixtureTake(dataDir, { seconds: 3, cursor: true, color: '3060c0' }),
      take: fixtureTake(dataDir, { seconds: 9, cursor: true, camera: true, srt: true }),
    }),
  });

  for (const [w, h] of [
    [1440, 900],
    [1100, 720],
  ]) {
    test(`the main states at ${w}×${h}`, async () => {
      const { app, prepared } = ctx;
      const { driver } = app;
      await resizeWindow(app, w, h);
      await driver.executeScript(
        'morvixPage.model.resetEdits(); document.body.classList.remove("cinema"); morvixPage.editor.refreshTimelineUI()',
      );
      await waitLoaded(app, prepared.take);
      const size = `${w}x${h}`;
      const checkShot = async (name) => {
        const s = await app.shot(`${name}-${size}`);
        assert.deepEqual([s.png.width, s.png.height], [w, h], name);
      };
      await checkShot('library');

      await seek(app, 3);
      await press(app, 's');
      await seek(app, 6);
      await press(app, 's');
      await pressClip(app, 2);
      await driver.findElement({ css: '.spd-chip[data-speed="2"]' }).click();
      await pressClip(app, 1);
      await seek(app, 0.5);
      await checkShot('editor-three-slices');

      await driver.findElement({ css: '[data-ratio="9:16"]' }).click();
      await checkShot('ratio-9x16');
      await driver.findElement({ css: '[data-ratio="16:9"]' }).click();

      await driver.findElement({ css: '#btnPreview' }).click();
      await driver.findElement({ css: '#btnPlay' }).click(); // cinema started playback; hold the picture still
      await checkShot('cinema');
      await press(app, Key.ESCAPE);

      await rightClick(app, `.project[data-path="${prepared.other}"]`);
      await checkShot('context-menu');
      await driver.findElement({ css: '#tlHint' }).click();

      await driver.findElement({ css: '#btnMute' }).click();
      await checkShot('notice');
    });
  }
});
