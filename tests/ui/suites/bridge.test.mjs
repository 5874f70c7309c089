// The page bridge through the real main window: every kind of answer, events from job threads,
// and what the web view keeps across a restart.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { makeDataDir, removeDataDir } from '../lib/app.mjs';
import { fixtureTake } from '../lib/fixtures.mjs';
import { appPerSuite, withApp } from '../lib/suite.mjs';

describe('bridge', () => {
  const ctx = appPerSuite({ prepare: (dataDir) => fixtureTake(dataDir, { cursor: true }) });

  test('answers: value, async value, error text, unknown command, refused window', async () => {
    const { app, prepared: take } = ctx;
    const spy = await app.spyIpc();
    const rows = [
      {
        cmd: 'list_projects',
        args: {},
        check: (r) =>
          assert.deepEqual(r.value, [{ path: take, name: '录制 · 2s', seconds: 239 / 120, has_export: false }]),
      },
      {
        cmd: 'snapshot',
        args: { kind: 'monitor', name: '', hideMain: false },
        check: (r) => {
          assert.match(r.value, /^data:image\/jpeg;base64,/);
          const jpeg = Buffer.from(r.value.slice(r.value.indexOf(',') + 1), 'base64');
          assert.deepEqual([...jpeg.subarray(0, 3)], [0xff, 0xd8, 0xff]);
        },
      },
      {
        cmd: 'prepare_preview',
        args: {},
        check: (r) =>
          assert.deepEqual(r, {
            error:
              'invalid args `source` for command `prepare_preview`: command prepare_preview missing required key source',
          }),
      },
      { cmd: 'Export', args: {}, check: (r) => assert.deepEqual(r, { error: 'Command Export not found' }) },
      // The picker's own commands are answered only in the picker window.
      {
        cmd: 'picker_cancel',
        args: {},
        check: (r) => assert.deepEqual(r, { error: 'Command picker_cancel not allowed on window main' }),
      },
    ];
    for (const row of rows) {
      const r = await app.invoke(row.cmd, row.args);
      try {
        row.check(r);
      } catch (e) {
        e.message = `${row.cmd}: ${e.message}\nanswer: ${JSON.stringify(r).slice(0, 300)}`;
        throw e;
      }
    }
    // The page makes calls of its own meanwhile (opening the take it lists); only these are ours.
    const calls = await spy.ownCalls();
    assert.deepEqual(
      calls.map((c) => [c.command, 'error' in c]),
      rows.map((r) => [r.cmd, r.cmd !== 'list_projects' && r.cmd !== 'snapshot']),
    );
    assert.deepEqual(calls[2].args, {});
    assert.equal(calls[3].error, 'Command Export not found');
  });

  test('a 5 MB file comes back as the same bytes', async () => {
    const { app, dataDir } = ctx;
    const file = path.join(dataDir, 'MorvixApp', 'big.bin');
    const bytes = crypto.randomBytes(5 * 1024 * 1024);
    fs.writeFileSync(file, bytes);
    const r = await app.invoke('read_file_bytes', { path: file });
    assert.deepEqual(r, { bytes: bytes.length, sha256: crypto.createHash('sha256').update(bytes).digest('hex') });
  });

  test("a take's documents come back through the commands, a broken one as its reader's text", async () => {
    const { app, dataDir } = ctx;
    const full = fixtureTake(dataDir, { cursor: true, camera: true, edits: true, srt: true });
    const broken = fixtureTake(dataDir, { brokenEvents: true });
    const rows = [
      [
        'load_edits',
        { path: full },
        {
          value: [
            [
              { start: 0, end: 0.8, speed: 1 },
              { start: 1, end: 2, speed: 2 },
            ],
            'overlay',
          ],
        },
      ],
      [
        'read_subtitles',
        { source: full },
        {
          value: [
            { start: 0.2, end: 0.9, text: 'Hello from the fixture' },
            { start: 1, end: 1.8, text: '第二句字幕' },
          ],
        },
      ],
      [
        'prepare_preview',
        { source: broken },
        { error: '解析事件文件失败：EOF while parsing a value at line 1 column 38' },
      ],
    ];
    for (const [cmd, args, want] of rows) assert.deepEqual(await app.invoke(cmd, args), want, cmd);
    const info = (await app.invoke('prepare_preview', { source: full })).value;
    // Beside its path the camera has the address the page streams it from.
    const { url, ...camera } = info.camera;
    assert.equal(typeof url, 'string');
    assert.deepEqual(camera, {
      path: path.join(path.dirname(full), 'capture.camera.mp4'),
      width: 320,
      height: 240,
      offset: -0.25,
      pauses: [],
    });
    assert.equal(info.cursor.length, 240);
    assert.deepEqual(info.clicks, [
      [0.5, 184, 112],
      [1.5, 424, 240],
    ]);
  });

  test('1,000 events from a job thread arrive once each, in order', async () => {
    const { app } = ctx;
    await app.recordEvents('automation-probe');
    assert.deepEqual(await app.invoke('automation_emit', { count: 1000 }), { value: null });
    const got = await app.waitEvent('automation-probe', { count: 1000 });
    assert.deepEqual(
      got.map((p) => p.seq),
      Array.from({ length: 1000 }, (_, i) => i),
    );
    // Nothing beyond the thousand, once the sender is done.
    await app.nextFrames(5);
    assert.equal((await app.events('automation-probe')).length, 1000);
  });
});

describe('events before the page has loaded', () => {
  // At the start of the page, before its own scripts: a synchronous call that sends the events
  // before it answers, so they are surely sent while the page still loads.
  const EMIT_WHILE_LOADING = `
    const xhr = new XMLHttpRequest();
    xhr.open('POST', 'morvix://app/__ipc/automation_emit', false);
    xhr.setRequestHeader('X-Morvix-IPC', '1');
    xhr.setRequestHeader('Content-Type', 'application/json');
    xhr.send(JSON.stringify({ count: 3, inline: true }));
    window.__emitted = { status: xhr.status, readyState: document.readyState };`;

  test('arrive once the page is there, in order', async () => {
    await withApp({ events: ['automation-probe'], preload: EMIT_WHILE_LOADING }, async (app) => {
      assert.deepEqual(await app.driver.executeScript('return window.__emitted'), {
        status: 200,
        readyState: 'loading',
      });
      const got = await app.waitEvent('automation-probe', { count: 3 });
      assert.deepEqual(got, [{ seq: 0 }, { seq: 1 }, { seq: 2 }]);
      await app.nextFrames(5);
      assert.equal((await app.events('automation-probe')).length, 3);
    });
  });
});

describe('web view storage', () => {
  test('local storage survives a restart of the app', async () => {
    const dataDir = makeDataDir();
    try {
      await withApp({ dataDir }, (app) =>
        app.driver.executeScript('localStorage.setItem("morvix.test", "保留 " + arguments[0])', 42),
      );
      const kept = await withApp({ dataDir }, (app) =>
        app.driver.executeScript('return localStorage.getItem("morvix.test")'),
      );
      assert.equal(kept, '保留 42');
    } finally {
      removeDataDir(dataDir);
    }
  });
});
