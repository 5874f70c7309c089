// A take opened right after another: while it opens the stage says so and nothing acts on either
// take (no save, no export, no transcription, the previous take's slices never reach the new one);
// a take without its proxy plays itself at once and moves to the proxy once it is made.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { fixtureTake } from '../lib/fixtures.mjs';
import {
  PAGE_SHOWN,
  SUITE_TIMEOUT_MS,
  Key,
  editsPath,
  press,
  readIfAny,
  waitLoaded,
  waitScript,
} from '../lib/pages.mjs';
import { appPerSuite } from '../lib/suite.mjs';

// prepare_preview calls wait at the page's transport until the test opens the gate, so the gap
// between naming a take and showing it lasts as long as the test needs.
const HOLD_OPENS = `
  if (window.__openGate) return;
  let open;
  window.__openGate = new Promise((resolve) => (open = resolve));
  window.__openGateOpen = () => { open(); window.__openGate = null; };
  const url0 = 'morvix://app/__ipc/prepare_preview';
  const real = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    const url = typeof input === 'string' ? input : input.url;
    if (url === url0 && window.__openGate) await window.__openGate;
    return real(input, init);
  };`;

const CONTROLS = `
  const q = (s) => document.querySelector(s);
  const off = (s) => !!q(s) && q(s).disabled;
  return {
    name: q('#projectName').textContent,
    deliver: off('#btnDeliver'),
    exportNow: off('#doExport'),
    exportTo: off('#doExportTo'),
    transcribe: off('#dpTranscribe'),
    split: off('#btnSplit'),
    del: off('#btnDelSeg'),
    speeds: Array.from(document.querySelectorAll('.spd-chip'), (c) => c.disabled),
    note: q('#stageNote').hidden ? null : q('#stageNote').innerText.split('\\n').filter(Boolean),
    line: q('#stageNote').classList.contains('opening'),
  };`;

const KINDS = ['save_edits', 'export', 'transcribe', 'whisper_status', 'ensure_whisper'];

describe('opening a take right after another', { timeout: SUITE_TIMEOUT_MS }, () => {
  const ctx = appPerSuite({
    prepare: (dataDir) => {
      // The long take has no proxy yet, as a take has right after it stops; the short one has
      // slices of its own and is the newest, so it opens first.
      const long = fixtureTake(dataDir, { name: 1_700_000_100, seconds: 20, cursor: true, detail: true });
      const short = fixtureTake(dataDir, { name: 1_700_000_200, seconds: 4, cursor: true, edits: true });
      const base = Date.now() / 1000 - 600;
      fs.utimesSync(path.dirname(long), base, base);
      fs.utimesSync(path.dirname(short), base + 60, base + 60);
      return { long, short };
    },
  });

  test('in the gap the stage says the named take is opening and no command reaches either take', async () => {
    const { app, prepared } = ctx;
    const { long, short } = prepared;
    await waitLoaded(app, short);
    const shortEdits = readIfAny(editsPath(short));
    const spy = await app.spyIpc();
    await app.driver.executeScript(HOLD_OPENS);
    // The delivery pop-over is open when the new take arrives, as it may be when a take stops.
    await app.driver.findElement({ css: '#btnDeliver' }).click();
    await app.driver.findElement({ css: '#doExport' });
    await spy.clear();
    await app.driver.executeScript(
      `const card = document.querySelector('.project[data-path="' + arguments[0] + '"]');
       morvixPage.library.selectProject(card);`,
      long,
    );
    const gap = await app.driver.executeScript(PAGE_SHOWN);
    assert.deepEqual(gap.crumbs, ['项目', '/', '录制 · 20s', '▾']);
    assert.deepEqual(gap.stage, ['正在打开录制…']);
    assert.deepEqual(gap.pictures, []);
    // Nothing of the short take is left on the time line.
    assert.deepEqual(gap.timeline, [
      '0 段 · 成片 0.0s / 素材 0.0s',
      '0:00',
      '0:00',
      '0:00',
      '0:00',
      '0:00',
      '00:00.0 / 00:00.0',
    ]);
    assert.deepEqual(gap.tracks[0], 0);
    const controls = await app.driver.executeScript(CONTROLS);
    assert.deepEqual(controls, {
      name: '录制 · 20s',
      deliver: false,
      exportNow: false,
      exportTo: false,
      transcribe: true,
      split: true,
      del: true,
      speeds: [true, true, true, true],
      note: ['正在打开录制…'],
      line: controls.line,
    });
    // Past a moment a moving line and the time taken show that it still opens.
    const line = await waitScript(app, CONTROLS, 'the progress line', (c) => c.line && c.note.length === 2, 5000);
    assert.match(line.note[1], /^已用 \d+ 秒$/);

    // Each action in the gap: keys, clicks on the disabled buttons, and the page's own handlers.
    await press(app, 's');
    await press(app, Key.DELETE);
    await press(app, 'z', Key.CONTROL);
    await app.driver.executeScript(`
      for (const s of ['#dpTranscribe', '#btnSplit', '#btnDelSeg', '.spd-chip', '#doExport']) {
        for (const b of document.querySelectorAll(s)) { b.disabled = false; b.click(); }
      }
      morvixPage.editor.markTakeControls();`);
    await app.nextFrames(4);
    // The note says why nothing happened.
    const toast = await app.driver.executeScript(
      "const t = document.querySelector('#toast'); return t.classList.contains('on') ? t.querySelector('.toast-text').textContent : null",
    );
    assert.equal(toast, '录制还在打开，稍候再试');
    assert.deepEqual(
      (await spy.calls()).filter((c) => KINDS.includes(c.command)),
      [],
    );
    assert.equal(readIfAny(editsPath(short)), shortEdits);
    assert.equal(readIfAny(editsPath(long)), null);

    await app.driver.executeScript('window.__openGateOpen()');
    await waitLoaded(app, long);
    const shown = await app.driver.executeScript(PAGE_SHOWN);
    assert.deepEqual(shown.pictures, ['#glcanvas']);
    assert.deepEqual(shown.stage, []);
    assert.match(shown.timeline[0], /^1 段 · 成片 20\.0s \/ 素材 20\.0s$/);
    const after = await app.driver.executeScript(CONTROLS);
    assert.deepEqual(
      [after.deliver, after.split, after.speeds, after.note, after.line],
      [false, false, [false, false, false, false], null, false],
    );
    // The export goes for the shown take with its own (whole) cut.
    await spy.clear();
    await app.driver.findElement({ css: '#btnDeliver' }).click();
    await app.driver.findElement({ css: '#doExport' }).click();
    const sent = await waitScript(
      app,
      'return window.__morvixIpcLog.filter((c) => c.command === "export")',
      'the export call',
      (c) => c.length === 1,
    );
    await app.driver.executeScript("return window.morvixShell.invoke('cancel_export')").catch(() => {});
    assert.equal(sent[0].args.source, long);
    assert.equal(sent[0].args.slices, null);
    // The short take keeps its own slices.
    assert.equal(readIfAny(editsPath(short)), shortEdits);
  });

  test('a take without its proxy plays itself at once, then its proxy once made', async () => {
    const { app, prepared } = ctx;
    const { long, short } = prepared;
    const proxy = path.join(path.dirname(long), 'preview.mp4');
    // Back to the short take, the long one's proxy removed: the next open makes it again.
    await app.driver.executeScript(
      `morvixPage.library.selectProject(document.querySelector('.project[data-path="' + arguments[0] + '"]'));`,
      short,
    );
    await waitLoaded(app, short);
    fs.rmSync(proxy, { force: true });
    const spy = await app.spyIpc();
    await spy.clear();
    await app.driver.executeScript(
      `morvixPage.library.selectProject(document.querySelector('.project[data-path="' + arguments[0] + '"]'));`,
      long,
    );
    await waitLoaded(app, long);
    const answer = (await spy.calls()).find((c) => c.command === 'prepare_preview').answer;
    assert.equal(answer.proxy_pending, true);
    assert.equal(answer.proxy_path, long);
    // The proxy arrives while the take is shown; the preview moves to it at the same time.
    await app.driver.executeScript('morvixPage.editor.seekOut(7)');
    const moved = await waitScript(
      app,
      `const v = document.querySelector('video[data-morvix-preview="proxy"]');
       return { interim: MorvixPreview.interim(), src: v.src, t: v.currentTime, ready: v.readyState };`,
      'the move to the proxy',
      (s) => !s.interim && s.ready >= 2 && Math.abs(s.t - 7) < 0.1,
      120_000,
    );
    assert.ok(fs.existsSync(proxy), 'no proxy was made');
    assert.match(moved.src, /\/preview\.mp4$/);
    // It plays on from there.
    await app.driver.executeScript("document.getElementById('btnPlay').click()");
    await waitScript(app, 'return MorvixPreview.time()', 'the proxy playing on', (t) => t > 7.5, 20_000);
    // The next open of the take plays the proxy straight away.
    await spy.clear();
    await app.driver.executeScript(
      `morvixPage.library.selectProject(document.querySelector('.project[data-path="' + arguments[0] + '"]'));`,
      long,
    );
    await waitLoaded(app, long);
    const again = (await spy.calls()).find((c) => c.command === 'prepare_preview').answer;
    assert.equal(again.proxy_pending, undefined);
    assert.equal(again.proxy_path, proxy);
  });
});
