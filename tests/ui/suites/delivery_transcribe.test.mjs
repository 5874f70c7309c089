// Transcription from the delivery pop-over with the components in place: the recogniser is a
// stand-in script (a real one needs a model download), the rest is the real command, worker,
// subtitle file and page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';
import webdriver from 'selenium-webdriver';

import { fixtureTake, syntheticModel, withSound } from '../lib/fixtures.mjs';
import { seek, waitLoaded, waitScript } from '../lib/pages.mjs';
import { appPerSuite } from '../lib/suite.mjs';

const { By } = webdriver;

// While `hold` exists the recogniser keeps reporting 40 %; then it writes one cue.
const fake = fs.mkdtempSync(path.join(os.tmpdir(), 'morvix-fake-whisper-'));
const hold = path.join(fake, 'hold');
const bin = path.join(fake, 'whisper-cli');
const model = path.join(fake, 'ggml-base.bin');
fs.writeFileSync(model, syntheticModel());
fs.writeFileSync(
  bin,
  `#!/bin/sh
while [ $# -gt 0 ]; do case "$1" in -of) base="$2";; esac; shift; done
printf 'whisper_print_progress_callback: progress =  40%%\\n' >&2
while [ -f '${hold}' ]; do sleep 0.05; printf 'whisper_print_progress_callback: progress =  40%%\\n' >&2; done
printf '1\\n00:00:00,000 --> 00:00:01,500\\n你好<b>字幕</b>\\n\\n' > "$base.srt"
`,
  { mode: 0o755 },
);
process.on('exit', () => fs.rmSync(fake, { recursive: true, force: true }));

const STATE = `const card = document.getElementById('taskCard');
  const toast = document.getElementById('toast');
  const btn = document.getElementById('dpTranscribe');
  return {
    task: card ? { title: card.querySelector('.xcard-title').textContent,
      status: card.querySelector('.task-eta').textContent, width: card.querySelector('.xbar-fill').style.width } : null,
    exportCard: !!document.getElementById('exportCard'),
    transcribeDisabled: btn ? btn.disabled : null,
    subStatus: document.getElementById('dpSubStatus') ? document.getElementById('dpSubStatus').textContent : null,
    toast: toast.classList.contains('on') ? toast.querySelector('.toast-text').textContent : null,
    overlay: document.getElementById('subOverlay').hidden ? null : {
      text: document.getElementById('subOverlay').textContent,
      markup: [...document.getElementById('subOverlay').querySelectorAll('*')].filter((e) => e.tagName !== 'SPAN' || e.children.length).length } };`;

describe('transcription from the pop-over', () => {
  const ctx = appPerSuite({
    env: { MORVIX_WHISPER_BIN: bin, MORVIX_WHISPER_MODEL: model },
    prepare: (dataDir) => ({ take: withSound(fixtureTake(dataDir, { seconds: 2, cursor: true })) }),
  });
  const state = () => ctx.app.driver.executeScript(STATE);
  const waitState = (what, pred, timeoutMs) => waitScript(ctx.app, STATE, what, pred, timeoutMs);
  const openPop = async () => {
    await ctx.app.driver.findElement(By.id('btnDeliver')).click();
    await waitState('pop-over', (s) => s.subStatus !== null && s.subStatus !== '查询中…');
  };

  test('the task card follows the recogniser, outlives an export card, and the cue shows', async () => {
    const { app, prepared } = ctx;
    await waitLoaded(app, prepared.take);
    fs.writeFileSync(hold, '');
    await openPop();
    assert.equal((await state()).subStatus, '未转写');
    const spy = await app.spyIpc();
    await app.recordEvents('transcribe-progress', 'transcribe-done');
    await app.driver.findElement(By.id('dpTranscribe')).click();
    let st = await waitState('progress', (s) => s.task && s.task.status === '识别中… 40%').catch(async (e) => {
      throw new Error(
        e.message +
          JSON.stringify(await spy.calls()) +
          JSON.stringify([await app.events('transcribe-progress'), await app.events('transcribe-done')]),
      );
    });
    assert.deepEqual(st.task, { title: '正在转写（本地 whisper · CPU）…', status: '识别中… 40%', width: '41%' });
    assert.equal(st.transcribeDisabled, true, 'a second start is not offered while the card is up');
    await app.shot('delivery-task-transcribe');

    // An export that starts and ends meanwhile takes only its own card away.
    await app.driver.findElement(By.css('.deliver-pop .drow[data-preset="email"]')).click();
    await app.driver.findElement(By.css('.deliver-pop .drow[data-preset="portal"]')).click();
    await app.driver.findElement(By.css('.deliver-pop .drow[data-preset="vertical"]')).click();
    await app.driver.findElement(By.id('doExport')).click();
    const done = await app.waitEvent('render-done', { timeoutMs: 120_000 });
    assert.ok(done.ok, JSON.stringify(done));
    const call = (await spy.calls()).find((c) => c.command === 'export');
    assert.equal(call.args.burn, false, 'no cue yet: nothing to burn');
    st = await waitState('export card closed', (s) => !s.exportCard, 10_000);
    assert.equal(st.task && st.task.status, '识别中… 40%');

    await openPop();
    assert.equal((await state()).transcribeDisabled, true);
    fs.rmSync(hold);
    st = await waitState('done', (s) => !s.task && s.toast === '转写完成：1 条字幕');
    assert.equal(st.subStatus, '已转写 · 1 条');
    assert.equal(st.transcribeDisabled, false);
    await seek(app, 0.5);
    st = await waitState('cue on the picture', (s) => s.overlay !== null, 10_000);
    assert.deepEqual(st.overlay, { text: '你好<b>字幕</b>', markup: 0 }, 'the cue is text, not markup');

    // With a cue loaded the burn switch counts.
    await spy.clear();
    await app.driver.findElement(By.css('.deliver-pop .drow[data-preset="email"]')).click();
    await app.driver.findElement(By.css('.deliver-pop .drow[data-preset="portal"]')).click();
    await app.driver.findElement(By.css('.deliver-pop .drow[data-preset="vertical"]')).click();
    await app.driver.findElement(By.id('doExport')).click();
    await app.waitEvent('render-done', { count: 2, timeoutMs: 120_000 });
    assert.equal((await spy.calls()).find((c) => c.command === 'export').args.burn, true);
  });

  test('cancelling a transcription closes its card without a notice', async () => {
    const { app } = ctx;
    await app.driver.executeScript('document.getElementById("toast").classList.remove("on")');
    await app.recordEvents('transcribe-done');
    fs.writeFileSync(hold, '');
    await openPop();
    await app.driver.findElement(By.id('dpTranscribe')).click();
    await waitState('progress', (s) => s.task && s.task.status === '识别中… 40%');
    const before = (await app.events('transcribe-done')).length;
    await app.driver.findElement(By.css('#taskCard .xcard-cancel')).click();
    const [end] = (await app.waitEvent('transcribe-done', { count: before + 1 })).slice(before);
    assert.deepEqual([end.ok, end.error], [false, '已取消']);
    const st = await waitState('closed', (s) => !s.task, 5000);
    assert.equal(st.toast, null);
    fs.rmSync(hold, { force: true });
  });
});
