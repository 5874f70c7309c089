// Delivering a take from the page: the pop-over, real exports with their progress card, cancel,
// the folder dialog (the real one, answered through the automation hook) and the library's "导出到…".
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';
import { describe, test } from 'node:test';
import webdriver from 'selenium-webdriver';

import { fixtureTake } from '../lib/fixtures.mjs';
import { rightClick, waitLoaded } from '../lib/pages.mjs';
import { appPerSuite } from '../lib/suite.mjs';

const { By } = webdriver;
const run = promisify(execFile);

// A file manager that does nothing: "打开文件夹" must not open a real one.
const fakeBin = fs.mkdtempSync(path.join(os.tmpdir(), 'morvix-fake-bin-'));
fs.writeFileSync(path.join(fakeBin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
const outDir = fs.mkdtempSync(path.join(os.tmpdir(), 'morvix-export-to-'));
process.on('exit', () => {
  for (const d of [fakeBin, outDir]) fs.rmSync(d, { recursive: true, force: true });
});

// Every state an export row went through, kept by the page as it happens.
const WATCH_ROWS = `
  window.__rowLog = [];
  const seen = (row) => {
    const bar = row.querySelector('.xbar-fill');
    const entry = { preset: row.dataset.preset, eta: row.querySelector('.xrow-eta').textContent,
      width: bar.style.width, failed: row.classList.contains('failed') };
    const last = window.__rowLog.filter((e) => e.preset === entry.preset).pop();
    if (!last || last.eta !== entry.eta || last.width !== entry.width || last.failed !== entry.failed) window.__rowLog.push(entry);
  };
  new MutationObserver(() => document.querySelectorAll('#exportCard .xrow').forEach(seen))
    .observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });`;

const CARD = `const card = document.getElementById('exportCard');
  const toast = document.getElementById('toast');
  return { card: card ? { title: card.querySelector('.xcard-title').textContent,
    rows: Array.from(card.querySelectorAll('.xrow'), (r) => [r.querySelector('.xrow-name').textContent,
      r.querySelector('.xrow-eta').textContent, r.classList.contains('failed')]) } : null,
    toast: toast.classList.contains('on') ? toast.querySelector('.toast-text').textContent : null,
    action: toast.classList.contains('on') && toast.querySelector('button') ? toast.querySelector('button').textContent : null };`;

async function probe(app, file) {
  const { stdout } = await run('ffprobe', [
    '-v',
    'error',
    '-count_frames',
    '-show_entries',
    'stream=codec_name,width,height,nb_read_frames',
    '-of',
    'json',
    file,
  ]);
  return JSON.parse(stdout).streams[0];
}

async function openPop(app) {
  await app.driver.findElement(By.id('btnDeliver')).click();
  await app.driver.wait(() => app.driver.executeScript('return !!document.querySelector(".deliver-pop")'), 5000);
}

// Leaves exactly the given presets selected, clicking in the given order.
async function choosePresets(app, ids) {
  for (const row of await app.driver.findElements(By.css('.deliver-pop .drow.on'))) await row.click();
  for (const id of ids) await app.driver.findElement(By.css(`.deliver-pop .drow[data-preset="${id}"]`)).click();
}

const exportCalls = async (spy) => (await spy.calls()).filter((c) => c.command === 'export');

async function waitFor(app, what, fn, timeoutMs = 60_000) {
  let last;
  await app.driver
    .wait(async () => (last = await fn()) && last.ok, timeoutMs)
    .catch(() => {
      throw new Error(`${what}: ${JSON.stringify(last)}`);
    });
  return last;
}

async function cardState(app) {
  return app.driver.executeScript(CARD);
}

// The real folder dialog, answered through the automation hook as its user would: `folder`
// chosen, or cancelled for null. Waits until the dialog is open.
async function answerDialog(app, folder) {
  const deadline = Date.now() + 15_000;
  for (;;) {
    const r = await app.invoke('automation_answer_dialog', folder === null ? {} : { folder });
    assert.ok(!('error' in r), JSON.stringify(r));
    if (r.value === true) return;
    assert.ok(Date.now() < deadline, 'the folder dialog never appeared');
    await sleep(100);
  }
}

describe('delivery', () => {
  const ctx = appPerSuite({
    env: { PATH: `${fakeBin}:${process.env.PATH}` },
    prepare: (dataDir) => ({
      other: fixtureTake(dataDir, { seconds: 3, cursor: true, edits: true }),
      take: fixtureTake(dataDir, { seconds: 2, cursor: true }),
    }),
  });

  test('the pop-over exports the chosen presets in display order and the card follows the job', async () => {
    const { app, prepared } = ctx;
    await waitLoaded(app, prepared.take);
    const spy = await app.spyIpc();
    await app.driver.executeScript(WATCH_ROWS);
    await openPop(app);
    await choosePresets(app, ['vertical', 'slack']);
    await app.driver.findElement(By.css('.fmt-btn[data-fmt="gif"]')).click();
    assert.equal(await app.driver.findElement(By.id('doExport')).getText(), '导出所选 · 2');
    await app.shot('delivery-pop');
    await app.driver.findElement(By.id('doExport')).click();
    assert.equal(await app.driver.executeScript('return !!document.querySelector(".deliver-pop")'), false);

    const [call] = await exportCalls(spy);
    assert.deepEqual(call.args, {
      source: prepared.take,
      destDir: null,
      presets: ['slack', 'vertical'],
      format: 'gif',
      slices: null,
      burn: false,
      cameraLayout: null,
      look: { padding: 0.03, radius: 16 },
    });
    await app.waitEvent('render-progress');
    await app.shot('delivery-card-running');
    const done = await app.waitEvent('render-done', { count: 2, timeoutMs: 180_000 });
    assert.ok(
      done.every((d) => d.ok),
      JSON.stringify(done),
    );

    const st = await cardState(app);
    assert.equal(st.card.title, '正在导出 GIF…');
    assert.deepEqual(
      st.card.rows.map((r) => r[0]),
      ['Slack 预览 · GIF', '竖版 9:16 · GIF'],
    );
    for (const [i, d] of done.entries()) {
      const row = st.card.rows.find((r) => r[0].startsWith(d.preset === 'slack' ? 'Slack' : '竖版'));
      assert.equal(row[1], `完成 · ${d.seconds.toFixed(1)}s`, `row ${i}`);
    }
    assert.match(st.toast, /^导出完成（\d+\.\ds）$/);
    assert.equal(st.action, '打开文件夹');
    await app.shot('delivery-card-done');

    const log = await app.driver.executeScript('return window.__rowLog');
    for (const preset of ['slack', 'vertical']) {
      const mine = log.filter((e) => e.preset === preset);
      assert.deepEqual(mine[0], { preset, eta: '…', width: '0%', failed: false }, preset);
      assert.ok(
        mine.some((e) => e.eta === '生成调色板与 GIF…' && e.width === '100%'),
        `${preset}: palette stage`,
      );
      assert.ok(
        mine.some((e) => /^剩余 \d+ (秒|分)$|^估计中…$/.test(e.eta)),
        `${preset}: an estimate`,
      );
    }

    await spy.clear();
    await app.driver.findElement(By.css('#toast button')).click();
    await app.driver.wait(async () => (await spy.calls()).some((c) => c.command === 'open_path'), 5000);
    const open = (await spy.calls()).find((c) => c.command === 'open_path');
    assert.deepEqual(open.args, { path: path.dirname(prepared.take) });
    for (const d of done) {
      assert.equal(path.dirname(d.path), path.dirname(prepared.take));
      const s = await probe(app, d.path);
      assert.equal(s.codec_name, 'gif');
      assert.ok(Number(s.nb_read_frames) > 5, `${d.path}: ${s.nb_read_frames} frames`);
    }
    // The card closes a moment after its last row finished.
    await app.driver.wait(async () => !(await cardState(app)).card, 8000, 'the export card never closed');
  });

  test('a cancel marks the running and the skipped rows "已取消", closes the card, and shows no failure', async () => {
    const { app, prepared } = ctx;
    const spy = await app.spyIpc();
    await app.driver.executeScript('document.getElementById("toast").classList.remove("on")');
    await openPop(app);
    await app.driver.findElement(By.css('.fmt-btn[data-fmt="mp4"]')).click();
    await choosePresets(app, ['email', 'portal', 'vertical']);
    await app.driver.findElement(By.id('doExport')).click();
    await app.waitEvent('render-progress', { count: (await app.events('render-progress')).length + 1 });
    await app.driver.findElement(By.id('expCancel')).click();
    const st = await waitFor(app, 'rows after the cancel', async () => {
      const s = await cardState(app);
      return { ...s, ok: s.card && s.card.rows.every((r) => r[1] === '已取消' && r[2]) };
    });
    assert.equal(st.toast, null, 'a cancel gives no notice');
    assert.equal((await spy.calls()).filter((c) => c.command === 'cancel_export').length, 1);
    await app.driver.wait(async () => !(await cardState(app)).card, 8000, 'the cancelled card never closed');
    assert.equal((await cardState(app)).toast, null);
    for (const p of ['email', 'portal', 'vertical']) {
      assert.ok(!fs.existsSync(path.join(path.dirname(prepared.take), `export_${p}.mp4`)), `${p}: no output`);
    }
  });

  test('"取消" after the export ended shows the core\'s answer and leaves the card as it is', async () => {
    const { app } = ctx;
    // Page timers held, so the finished card stays up for the click.
    const clock = await app.fakeClock({ now: Date.now(), toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const count = (await app.events('render-done')).length;
      await openPop(app);
      await choosePresets(app, ['slack']);
      await app.driver.findElement(By.id('doExport')).click();
      await app.waitEvent('render-done', { count: count + 1, timeoutMs: 120_000 });
      const before = await cardState(app);
      await app.driver.findElement(By.id('expCancel')).click();
      const st = await waitFor(app, 'cancel notice', async () => {
        const s = await cardState(app);
        return { ...s, ok: s.toast === '取消失败：当前没有导出任务' };
      });
      assert.deepEqual(st.card, before.card);
      await clock.tick(2200);
      assert.equal((await cardState(app)).card, null);
    } finally {
      await clock.uninstall();
    }
  });

  test('a second export while one runs is refused with a notice and the running card keeps its rows', async () => {
    const { app } = ctx;
    await app.driver.executeScript(WATCH_ROWS);
    const count = (await app.events('render-done')).length;
    await openPop(app);
    await choosePresets(app, ['portal']);
    await app.driver.findElement(By.id('doExport')).click();
    await app.waitEvent('render-progress', { count: (await app.events('render-progress')).length + 1 });
    await openPop(app);
    await choosePresets(app, ['slack']);
    await app.driver.findElement(By.id('doExport')).click();
    const st = await waitFor(app, 'refusal', async () => {
      const s = await cardState(app);
      return { ...s, ok: s.toast === '导出失败：已有导出任务在进行' };
    });
    assert.deepEqual(
      st.card.rows.map((r) => r[0]),
      ['客户门户 · MP4'],
    );
    await app.driver.findElement(By.id('expCancel')).click();
    await app.waitEvent('render-done', { count: count + 1, timeoutMs: 60_000 });
    await app.driver.wait(async () => !(await cardState(app)).card, 8000);
    const log = await app.driver.executeScript('return window.__rowLog');
    assert.ok(
      log.every((e) => e.preset === 'portal'),
      'no row of the refused run appeared',
    );
  });

  test('the caret exports into the chosen folder and starts nothing when the dialog is cancelled', async () => {
    const { app, prepared } = ctx;
    const spy = await app.spyIpc();
    await spy.clear();
    await openPop(app);
    await app.driver.findElement(By.id('doExportTo')).click();
    await answerDialog(app, null);
    // Once the page has read the cancelled dialog's answer, an export it started would be logged.
    await app.driver.wait(
      async () => (await spy.calls()).some((c) => c.command === 'pick_folder' && 'answer' in c && c.read),
      10_000,
    );
    assert.deepEqual(await exportCalls(spy), []);
    assert.equal((await cardState(app)).card, null);

    const count = (await app.events('render-done')).length;
    await openPop(app);
    await choosePresets(app, ['slack']);
    await app.driver.findElement(By.id('doExportTo')).click();
    await answerDialog(app, outDir);
    await app.driver
      .wait(async () => (await exportCalls(spy)).length === 1, 15_000)
      .catch(async () => assert.fail('no export after the dialog: ' + JSON.stringify(await spy.calls())));
    const [call] = await exportCalls(spy);
    assert.equal(call.args.destDir, outDir);
    assert.equal(call.args.source, prepared.take);
    const [done] = (await app.waitEvent('render-done', { count: count + 1, timeoutMs: 120_000 })).slice(count);
    assert.ok(done.ok, JSON.stringify(done));
    assert.equal(path.dirname(done.path), outDir);
  });

  test('"导出到…" on a take that is not open sends that take\'s own saved cut', async () => {
    const { app, prepared } = ctx;
    const spy = await app.spyIpc();
    await spy.clear();
    const count = (await app.events('render-done')).length;
    await rightClick(app, `.project[data-path="${prepared.other}"]`);
    await app.driver.findElement(By.xpath('//button[contains(@class,"ctx-item") and text()="导出到…"]')).click();
    await answerDialog(app, outDir);
    await app.driver
      .wait(async () => (await exportCalls(spy)).length === 1, 15_000)
      .catch(async () => assert.fail('no export after the dialog: ' + JSON.stringify(await spy.calls())));
    const [call] = await exportCalls(spy);
    assert.deepEqual(call.args, {
      source: prepared.other,
      destDir: outDir,
      presets: ['portal'],
      format: 'mp4',
      slices: [
        { start: 0, end: 1.2, speed: 1 },
        { start: 1.5, end: 3, speed: 2 },
      ],
      burn: false,
      cameraLayout: 'overlay',
      // A take without a look of its own goes out with the default one.
      look: { padding: 0.03, radius: 16 },
    });
    assert.equal(
      await app.driver.executeScript('return morvixPage.model.state.current.path'),
      prepared.take,
      'the open take stays open',
    );
    const [done] = (await app.waitEvent('render-done', { count: count + 1, timeoutMs: 120_000 })).slice(count);
    assert.ok(done.ok, JSON.stringify(done));
  });

  test('format, language and burn switch are separate groups; the burn and language settings persist', async () => {
    const { app, prepared } = ctx;
    const marks = () =>
      app.driver.executeScript(`return {
      fmt: Array.from(document.querySelectorAll('.fmt-btn.on'), (b) => b.dataset.fmt),
      lang: Array.from(document.querySelectorAll('.lang-btn.on'), (b) => b.dataset.lang),
      burn: document.getElementById('dpBurn').classList.contains('on'),
      hint: document.querySelector('.deliver-pop .dp-label .dp-hint').textContent }`);
    await app.driver.executeScript(
      'localStorage.removeItem("morvix_sub_burn"); localStorage.removeItem("morvix_sub_lang")',
    );
    await app.driver.navigate().refresh();
    await app.waitBridge();
    await waitLoaded(app, prepared.take);
    await openPop(app);
    assert.deepEqual(await marks(), { fmt: ['mp4'], lang: ['auto'], burn: true, hint: '通用分享格式' });
    await app.driver.findElement(By.css('.fmt-btn[data-fmt="prores"]')).click();
    await app.driver.findElement(By.css('.lang-btn[data-lang="en"]')).click();
    assert.deepEqual(await marks(), { fmt: ['prores'], lang: ['en'], burn: true, hint: '剪辑软件中间片' });
    // No size target is promised beside a ProRes (or GIF) file; back to MP4 it is there again.
    const specs = () =>
      app.driver.executeScript(
        "return Array.from(document.querySelectorAll('.deliver-pop .dspec'), (d) => d.textContent)",
      );
    assert.deepEqual((await specs()).slice(0, 2), ['1280×720 · 不设大小目标', '1920×1080 · 不设大小目标']);
    await app.driver.findElement(By.css('.fmt-btn[data-fmt="gif"]')).click();
    assert.deepEqual((await marks()).lang, ['en']);
    assert.equal((await specs())[1], '1920×1080 · 不设大小目标');
    await app.driver.findElement(By.id('dpBurn')).click();
    assert.equal(await app.driver.executeScript('return localStorage.getItem("morvix_sub_burn")'), '0');
    assert.equal(await app.driver.executeScript('return localStorage.getItem("morvix_sub_lang")'), 'en');
    assert.equal(await app.driver.executeScript('return document.getElementById("dpSubStatus").textContent'), '未转写');
    await app.driver.navigate().refresh();
    await app.waitBridge();
    await openPop(app);
    assert.deepEqual(await marks(), { fmt: ['mp4'], lang: ['en'], burn: false, hint: '通用分享格式' });
    assert.equal((await specs())[1], '1920×1080 · 目标 ≤25MB');
    // A click outside closes it; with nothing chosen the buttons refuse.
    await choosePresets(app, []);
    assert.equal(await app.driver.findElement(By.id('doExport')).getText(), '未选择版本');
    await app.driver.findElement(By.id('doExport')).click();
    assert.equal((await cardState(app)).toast, '至少选一个版本');
    assert.equal(await app.driver.executeScript('return !!document.querySelector(".deliver-pop")'), true);
    await app.driver.findElement(By.id('projectName')).click();
    assert.equal(await app.driver.executeScript('return !!document.querySelector(".deliver-pop")'), false);
  });
});
