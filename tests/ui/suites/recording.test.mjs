// The recording flow of the main page against the real core: setup, region inputs, monitor chips,
// countdown, a real take with the pill's timer on the fake page clock, and the end events.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import webdriver from 'selenium-webdriver';

import { grabScreen, shotsDir } from '../lib/shots.mjs';
import { appPerSuite } from '../lib/suite.mjs';

const { By, Key } = webdriver;

const SETUP = `const t = (id) => document.getElementById(id);
  return { setup: !t('recSetup').hidden, countdown: !t('recCountdown').hidden, pill: !t('recPill').hidden,
    title: t('rsTitle').textContent, sub: t('rsSub').textContent, stage: t('rsStageHint').textContent,
    chips: Array.from(document.querySelectorAll('#rsChips .rs-chip'), (c) => [c.firstChild.textContent, c.classList.contains('on')]),
    time: t('recTime').textContent, pause: t('recPause').textContent, paused: t('recPill').classList.contains('paused'),
    cards: Array.from(document.querySelectorAll('#projects .project .name'), (n) => n.textContent),
    toast: t('toast').classList.contains('on') ? t('toast').textContent : '' };`;

const click = (app, id) => app.driver.findElement(By.id(id)).click();
const state = (app) => app.driver.executeScript(SETUP);
const send = (app, name, payload) =>
  app.driver.executeScript('window.morvixShell.__event(arguments[0], arguments[1])', name, JSON.stringify(payload));

// In the picker page only, and only while the main page has set morvixTestStill: the still's
// answer is held, for ever ('never') or until a held button first moves ('midDrag'), so the
// tests know a drag began before the still was drawn.
const HOLD_STILL = `(() => {
  if (!location.pathname.endsWith('picker.html')) return;
  const realFetch = window.fetch.bind(window);
  window.fetch = (input, init) => {
    const url = typeof input === 'string' ? input : input.url;
    const hold = localStorage.getItem('morvixTestStill');
    if (!hold || !url.endsWith('/__ipc/picker_shot')) return realFetch(input, init);
    if (hold === 'never') return new Promise(() => {});
    return new Promise((resolve, reject) => {
      const go = (e) => {
        if (!(e.buttons & 1)) return;
        document.removeEventListener('mousemove', go, true);
        realFetch(input, init).then(resolve, reject);
      };
      document.addEventListener('mousemove', go, true);
    });
  };
})();`;

// In a window's page: answers, once a frame is painted, whether it is the picker with its still loaded.
const STILL_DRAWN = `const done = arguments[0];
  const img = document.getElementById('shot');
  if (!location.pathname.endsWith('picker.html') || !img || !img.classList.contains('loaded')) done(false);
  else requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`;

const pickerVisible = () => {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Morvix 选择$']).toString().trim() !== '';
  } catch {
    return false;
  }
};

// A mode tab that opens the picker is clicked by the page itself: the driver's own click waits for
// the main page to settle after the click, and with the picker's window opening over it that wait
// now and then never ended (the same click handler runs either way).
const pickMode = (app, mode) =>
  app.driver.executeScript(`document.querySelector('.rs-tab[data-mode="${mode}"]').click()`);

async function openSetup(app) {
  await click(app, 'btnRecord');
  await app.driver.wait(async () => (await state(app)).setup, 5000, 'the record setup never opened');
}

describe('recording from the page', () => {
  const ctx = appPerSuite({ preload: HOLD_STILL });

  test('one monitor: the heading names it, no chips; region inputs stay on the monitor', async () => {
    const { app } = ctx;
    await openSetup(app);
    const s = await state(app);
    assert.equal(s.title, '显示器 1');
    assert.equal(s.sub, '1920×1080 · 60 FPS · 主屏');
    assert.equal(s.stage, '将录制整个屏幕');
    assert.deepEqual(s.chips, []);
    await app.shot('record-setup-monitor');
    // Region mode without the picker: typed sizes.
    await app.driver.executeScript(
      `morvixPage.recording.rec.mode = 'region'; document.getElementById('rsAreaInfo').hidden = false;`,
    );
    const cases = [
      ['', '', { x: 640, y: 360, w: 640, h: 360 }],
      ['5', '5', { x: 640, y: 360, w: 16, h: 16 }], // x and y are kept once there is a region
      ['-5', '-40', { x: 640, y: 360, w: 16, h: 16 }],
      ['0', '17', { x: 640, y: 360, w: 16, h: 17 }],
      ['5000', '360', { x: 0, y: 360, w: 1920, h: 360 }],
      ['800', '5000', { x: 0, y: 0, w: 800, h: 1080 }],
    ];
    for (const [w, h, want] of cases) {
      const got = await app.driver.executeScript(
        `const [w, h] = arguments; areaW.value = w; areaH.value = h; morvixPage.recording.applyRegionInputs();
         return [morvixPage.recording.rec.regionRect, document.getElementById('rsTitle').textContent, areaW.value];`,
        w,
        h,
      );
      assert.deepEqual(got[0], { name: got[0].name, ...want }, `inputs ${w}×${h}`);
      assert.equal(got[1], `区域 ${want.w}×${want.h}`);
      assert.equal(got[2], String(want.w));
    }
    await click(app, 'recClose');
    assert.equal((await state(app)).setup, false);
  });

  test('Escape at "2" cancels the countdown: the setup is back and nothing started', async () => {
    const { app } = ctx;
    const spy = await app.spyIpc();
    await openSetup(app);
    const clock = await app.fakeClock({ now: 1_000_000 });
    try {
      await click(app, 'recStart');
      assert.equal((await state(app)).countdown, true);
      await clock.tick(1000);
      assert.equal(await app.driver.executeScript('return cdNum.textContent'), '2');
      await app.shot('record-countdown');
      await app.driver.actions().sendKeys(Key.ESCAPE).perform();
      await clock.tick(5000);
      const s = await state(app);
      assert.equal(s.countdown, false);
      assert.equal(s.setup, true);
      assert.deepEqual(
        (await spy.calls()).filter((c) => c.command === 'start_record'),
        [],
      );
    } finally {
      await clock.uninstall();
    }
    await click(app, 'recClose');
  });

  test('a take: start after 3 s, the pill counts only running time, stop opens the new card', async () => {
    const { app } = ctx;
    const spy = await app.spyIpc();
    await app.recordEvents('record-done');
    await openSetup(app);
    const clock = await app.fakeClock({ now: 2_000_000 });
    try {
      await click(app, 'recStart');
      await clock.tick(2999);
      assert.deepEqual(
        (await spy.calls()).filter((c) => c.command === 'start_record'),
        [],
      );
      await clock.tick(1);
      await app.driver.wait(async () => (await state(app)).pill, 10_000, 'no pill');
      const start = (await spy.calls()).find((c) => c.command === 'start_record');
      assert.deepEqual(start.args, {
        target: { kind: 'monitor', name: start.args.target.name },
        maxSeconds: 3600,
        mic: true,
        sysAudioFlag: true,
        camera: null,
      });
      assert.equal(start.answer, null);
      await clock.tick(10_000);
      await click(app, 'recPause');
      await app.driver.wait(async () => (await state(app)).paused, 5000);
      await clock.tick(10_000);
      let s = await state(app);
      assert.equal(s.time, '00:10');
      assert.equal(s.pause, '继续');
      await app.shot('recording-paused-pill');
      // The hot key's event while the pill is up changes nothing in the page.
      await send(app, 'open-record-setup', null);
      await click(app, 'recPause');
      await app.driver.wait(async () => !(await state(app)).paused, 5000);
      await clock.tick(10_000);
      s = await state(app);
      assert.equal(s.time, '00:20');
      assert.equal(s.setup, false);
    } finally {
      await clock.uninstall();
    }
    await click(app, 'recStop');
    const done = await app.waitEvent('record-done', { timeoutMs: 60_000 });
    assert.equal(done.ok, true, done.error);
    const s = await state(app);
    assert.equal(s.pill, false);
    assert.equal(s.cards[0], '新录制 · ' + Math.round(done.seconds) + 's');
    assert.equal(await app.driver.executeScript('return projectName.textContent'), s.cards[0]);
  });

  test('end events: a failed take adds no card, a recovery of none says nothing', async () => {
    const { app } = ctx;
    const before = (await state(app)).cards;
    await send(app, 'record-done', {
      ok: false,
      dir: '',
      path: '',
      frames: 0,
      audio_tracks: 0,
      seconds: 0,
      error: '编码器退出',
    });
    let s = await state(app);
    assert.deepEqual(s.cards, before);
    assert.equal(s.toast, '录制失败：编码器退出');
    await app.driver.executeScript("document.getElementById('toast').classList.remove('on')");
    await send(app, 'recovery-done', { count: 0 });
    s = await state(app);
    assert.equal(s.toast, '');
  });

  test('the picker over the desktop in either mode; cancelling it keeps the earlier choice', async () => {
    const { app } = ctx;
    const dir = path.join(shotsDir, 'recording');
    fs.mkdirSync(dir, { recursive: true });
    await app.recordEvents('picker-result');
    await openSetup(app);
    const first = await app.driver.executeScript('const w = morvixPage.recording.rec.selWin; return w && w.title');
    let heard = 0;
    const pickerUp = async () => {
      await app.driver.wait(
        () => {
          try {
            return (
              execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Morvix 选择$']).toString().trim() !== ''
            );
          } catch {
            return false;
          }
        },
        15_000,
        'no picker window',
      );
      // For the screenshot: the picker's page has drawn its still (and the veil over it).
      const main = await app.driver.getWindowHandle();
      try {
        await app.driver.wait(
          async () => {
            for (const h of await app.driver.getAllWindowHandles()) {
              if (h === main) continue;
              await app.driver.switchTo().window(h);
              if (await app.driver.executeAsyncScript(STILL_DRAWN)) return true;
            }
            return false;
          },
          15_000,
          'the picker never drew its still',
        );
      } finally {
        await app.driver.switchTo().window(main);
      }
    };
    // Escape until the page hears the answer: a busy picker page may not listen yet.
    const cancelPicker = () =>
      app.driver
        .wait(
          async () => {
            if ((await app.events('picker-result')).length > heard) return true;
            execFileSync('xdotool', ['key', 'Escape']);
            return false;
          },
          15_000,
          'Escape never cancelled the picker',
        )
        .then(() => ++heard);
    for (const mode of ['window', 'region']) {
      await pickMode(app, mode);
      await pickerUp();
      await grabScreen(path.join(dir, `picker-${mode}.png`));
      await cancelPicker();
      assert.equal((await app.events('picker-result'))[heard - 1], null);
    }
    const s = await state(app);
    assert.equal(s.setup, true);
    assert.equal(s.title, '拖出一个区域');
    await pickMode(app, 'window');
    await pickerUp();
    await cancelPicker();
    assert.equal(
      await app.driver.executeScript('const w = morvixPage.recording.rec.selWin; return w && w.title'),
      first,
    );
    await click(app, 'recClose');
  });

  test('a drag made as soon as the overlay is on screen, before its still is drawn, is the region picked', async () => {
    const { app } = ctx;
    await app.recordEvents('picker-result');
    const monitor = (await app.invoke('list_monitors')).value[0].name;
    await openSetup(app);
    const cases = [
      { still: 'never', from: [300, 200], to: [700, 500], want: { x: 300, y: 200, w: 400, h: 300 } },
      { still: 'midDrag', from: [1500, 900], to: [1100, 650], want: { x: 1100, y: 650, w: 400, h: 250 } },
    ];
    try {
      for (const c of cases) {
        await app.driver.executeScript('localStorage.setItem("morvixTestStill", arguments[0])', c.still);
        const heard = (await app.events('picker-result')).length;
        execFileSync('xdotool', ['mousemove', String(c.from[0]), String(c.from[1])]);
        await pickMode(app, 'region');
        await app.driver.wait(pickerVisible, 15_000, 'no picker window');
        // At once, in one go: nothing waits for the page.
        const [mx, my] = [(c.from[0] + c.to[0]) >> 1, (c.from[1] + c.to[1]) >> 1];
        execFileSync('xdotool', ['mousedown', '1', 'mousemove', String(mx), String(my)]);
        execFileSync('xdotool', ['mousemove', String(c.to[0]), String(c.to[1]), 'mouseup', '1']);
        await app.driver.wait(
          async () => (await app.events('picker-result')).length > heard,
          15_000,
          `${c.still}: the drag never answered`,
        );
        const want = { kind: 'region', name: monitor, ...c.want };
        assert.deepEqual((await app.events('picker-result'))[heard], want, c.still);
        assert.deepEqual(
          await app.driver.executeScript('return morvixPage.recording.rec.regionRect'),
          { name: monitor, ...c.want },
          c.still,
        );
        await app.driver.wait(() => !pickerVisible(), 15_000, `${c.still}: the picker stayed`);
      }
    } finally {
      await app.driver.executeScript('localStorage.removeItem("morvixTestStill")');
      await click(app, 'recClose');
    }
  });

  test('two monitors: two chips, the chosen one marked, and the heading names it', async () => {
    const { app } = ctx;
    execFileSync('xrandr', ['--setmonitor', 'right', '960/254x1080/286+960+0', 'none']);
    try {
      await openSetup(app);
      const s = await state(app);
      assert.equal(s.chips.length, 2, JSON.stringify(s.chips));
      assert.deepEqual(
        s.chips.map((c) => c[1]),
        [true, false],
      );
      await app.shot('record-setup-two-monitors');
      await app.driver.findElement(By.css('#rsChips .rs-chip:nth-child(2)')).click();
      const after = await state(app);
      assert.deepEqual(
        after.chips.map((c) => c[1]),
        [false, true],
      );
      assert.equal(after.title, '显示器 2');
      await click(app, 'recClose');
    } finally {
      execFileSync('xrandr', ['--delmonitor', 'right']);
    }
  });
});
