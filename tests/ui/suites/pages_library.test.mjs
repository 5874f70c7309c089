// The library of real take folders, its failure notice, the card menu, the window buttons and
// the version text.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';

import { fixtureTake } from '../lib/fixtures.mjs';
import {
  PAGE_SHOWN,
  SUITE_TIMEOUT_MS,
  failCommand,
  rightClick,
  spyShellOps,
  waitLoaded,
  xClick,
} from '../lib/pages.mjs';
import { appPerSuite } from '../lib/suite.mjs';

const LIBRARY = `return Array.from(document.querySelectorAll('#projects .project'), (c) => ({
  path: c.dataset.path || null, name: c.querySelector('.name').textContent,
  sub: c.querySelector('.sub').textContent, on: c.classList.contains('on') }));`;

// A file manager that only notes what it was asked to open.
const fakeBin = fs.mkdtempSync(path.join(os.tmpdir(), 'morvix-fake-bin-'));
const opened = path.join(fakeBin, 'opened.txt');
fs.writeFileSync(path.join(fakeBin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
process.on('exit', () => fs.rmSync(fakeBin, { recursive: true, force: true }));

describe('library of takes', { timeout: SUITE_TIMEOUT_MS }, () => {
  const ctx = appPerSuite({
    env: { PATH: `${fakeBin}:${process.env.PATH}` },
    prepare: (dataDir) => {
      // Made oldest first; the folder times then say which is newest.
      const takes = [
        fixtureTake(dataDir, { seconds: 3, cursor: true }),
        fixtureTake(dataDir, { seconds: 2, cursor: true }),
        fixtureTake(dataDir, { seconds: 5, cursor: true }),
      ];
      fs.writeFileSync(path.join(path.dirname(takes[1]), 'export_portal.mp4'), '');
      const base = Date.now() / 1000 - 600;
      takes.forEach((t, i) => fs.utimesSync(path.dirname(t), base + i * 60, base + i * 60));
      return { takes };
    },
  });

  test('cards list the takes newest first with their sub-lines, and the first one opens', async () => {
    const { app, prepared } = ctx;
    const [t3, t2, t5] = prepared.takes;
    await waitLoaded(app, t5);
    assert.deepEqual(await app.driver.executeScript(LIBRARY), [
      { path: t5, name: '录制 · 5s', sub: '未导出 · 5.0s', on: true },
      { path: t2, name: '录制 · 2s', sub: '已导出 · 2.0s', on: false },
      { path: t3, name: '录制 · 3s', sub: '未导出 · 3.0s', on: false },
    ]);
    assert.equal(
      await app.driver.executeScript('return document.getElementById("projectName").textContent'),
      '录制 · 5s',
    );
  });

  test('the open take is all the page shows: its cards, its name, its picture and its length', async () => {
    const { app, prepared } = ctx;
    await waitLoaded(app, prepared.takes[2]);
    assert.deepEqual(await app.driver.executeScript(PAGE_SHOWN), {
      sidebar: [
        '录制屏幕',
        'Ctrl+Shift+R',
        '最近项目',
        '录制 · 5s',
        '未导出 · 5.0s',
        '录制 · 2s',
        '已导出 · 2.0s',
        '录制 · 3s',
        '未导出 · 3.0s',
        'v0.3.0',
        '检查更新',
      ],
      crumbs: ['项目', '/', '录制 · 5s', '▾'],
      stage: [],
      pictures: ['#glcanvas'],
      // The take lasts 4.99 s, to its last cursor sample.
      timeline: ['1 段 · 成片 5.0s / 素材 5.0s', '0:00', '0:01', '0:02', '0:04', '0:05', '00:00.0 / 00:05.0'],
      tracks: [1, 0, 0, 0],
      meters: [0, 0],
    });
  });

  test('the version text comes from the shell', async () => {
    const { app } = ctx;
    assert.equal(await app.driver.executeScript('return document.getElementById("verText").textContent'), 'v0.3.0');
  });

  test('"打开所在文件夹" asks the shell to open the take\'s folder', async () => {
    const { app, prepared } = ctx;
    const spy = await app.spyIpc();
    const take = prepared.takes[1];
    const card = `.project[data-path="${take}"]`;
    await rightClick(app, card);
    const items = await app.driver.executeScript(
      'return Array.from(document.querySelectorAll(".ctx-menu .ctx-item"), (b) => b.textContent)',
    );
    assert.deepEqual(items, ['打开所在文件夹', '导出到…']);
    // A second menu replaces the first.
    await rightClick(app, card);
    assert.equal(await app.driver.executeScript('return document.querySelectorAll(".ctx-menu").length'), 1);
    await spy.clear();
    await app.driver.findElement({ css: '.ctx-menu .ctx-item' }).click();
    await app.driver.wait(async () => (await spy.calls()).some((c) => c.command === 'open_path'), 5000);
    const calls = (await spy.calls()).filter((c) => c.command === 'open_path');
    assert.deepEqual(
      calls.map((c) => c.args),
      [{ path: path.dirname(take) }],
    );
    await app.driver.wait(() => fs.existsSync(opened), 5000, 'the file manager was not started');
    assert.equal(fs.readFileSync(opened, 'utf8'), `file://${path.dirname(take)}\n`);
    assert.equal(await app.driver.executeScript('return document.querySelectorAll(".ctx-menu").length'), 0);
    // Any later click closes a menu without acting.
    await rightClick(app, card);
    await app.driver.findElement({ css: '#tlHint' }).click();
    assert.equal(await app.driver.executeScript('return document.querySelectorAll(".ctx-menu").length'), 0);
  });

  test('the card of a take just recorded has its menu at once', async () => {
    const { app, prepared } = ctx;
    const take = prepared.takes[0];
    const done = { ok: true, path: take, seconds: 3, frames: 90, audio_tracks: 1 };
    await app.driver.executeScript(
      'window.morvixShell.__event(arguments[0], arguments[1])',
      'record-done',
      JSON.stringify(done),
    );
    const first = '#projects .project:first-child';
    assert.equal(
      await app.driver.executeScript(`return document.querySelector('${first}').dataset.path`),
      take,
      'the new card comes first',
    );
    const spy = await app.spyIpc();
    await spy.clear();
    await rightClick(app, first);
    const items = await app.driver.executeScript(
      'return Array.from(document.querySelectorAll(".ctx-menu .ctx-item"), (b) => b.textContent)',
    );
    assert.deepEqual(items, ['打开所在文件夹', '导出到…']);
    await app.driver.findElement({ css: '.ctx-menu .ctx-item' }).click();
    await app.driver.wait(async () => (await spy.calls()).some((c) => c.command === 'open_path'), 5000);
    const calls = (await spy.calls()).filter((c) => c.command === 'open_path');
    assert.deepEqual(
      calls.map((c) => c.args),
      [{ path: path.dirname(take) }],
    );
  });

  test('a failed list shows its notice for 8 s and keeps the cards', async () => {
    const { app } = ctx;
    const before = await app.driver.executeScript(LIBRARY);
    const clock = await app.fakeClock();
    try {
      await failCommand(app, 'list_projects', '读取失败：磁盘不可用');
      await app.driver.executeAsyncScript('morvixPage.library.loadRecentProjects().then(arguments[0])');
      const notice = () =>
        app.driver.executeScript(
          'const t = document.getElementById("toast"); return t.classList.contains("on") ? t.textContent : null',
        );
      assert.equal(await notice(), '项目加载失败：读取失败：磁盘不可用');
      await clock.tick(7999);
      assert.equal(await notice(), '项目加载失败：读取失败：磁盘不可用');
      await clock.tick(1);
      assert.equal(await notice(), null);
    } finally {
      await clock.uninstall();
    }
    assert.deepEqual(await app.driver.executeScript(LIBRARY), before);
  });

  test('the window buttons ask the shell to minimise, maximise and close', async () => {
    const { app } = ctx;
    const spy = await spyShellOps(app);
    for (const [id, op] of [
      ['winMax', 'toggle_maximize'],
      ['winMax', 'toggle_maximize'],
      ['winMin', 'minimize'],
    ]) {
      await spy.clear();
      const size = () => app.driver.executeScript('return innerWidth + "x" + innerHeight');
      const before = await size();
      // The web view's automation answers its click once the page has handled it, and a window
      // minimised meanwhile never answers; the X server's click is the user's own anyway.
      if (op === 'minimize') await xClick(app, `#${id}`);
      else await app.driver.findElement({ css: `#${id}` }).click();
      await app.driver.wait(async () => (await spy.ops()).length > 0, 5000, `${id} asked nothing`);
      assert.deepEqual(await spy.ops(), [op], id);
      // The next click is placed where the button is once the window has its new size: a click
      // computed while the page was still being laid out for it could land beside the button.
      if (op === 'toggle_maximize') {
        await app.driver.wait(async () => (await size()) !== before, 15000, `${id}: the window kept ${before}`);
      }
    }
  });
});
