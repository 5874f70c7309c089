// WebDriver reaches the app only when the app itself was started for it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';

import { SESSION_START_MS, makeDataDir, startApp } from '../lib/app.mjs';

const alive = (pid) => {
  try {
    return !/^\d+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
};

test('with --automation the app says so and ends with its session', async () => {
  const dataDir = makeDataDir();
  const app = await startApp({ dataDir });
  const pid = app.appPid;
  try {
    assert.ok(pid > 0);
    assert.match(app.stderr(), /automation/i);
    assert.equal(await app.driver.executeScript('return window.morvixShell.version()'), '0.3.0');
  } finally {
    await app.quit();
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
  assert.equal(alive(pid), false);
});

test('without --automation no session attaches', async () => {
  const dataDir = makeDataDir();
  const started = Date.now();
  try {
    await assert.rejects(startApp({ dataDir, args: [] }), (e) => {
      assert.ok(e.appPid > 0, `the driver started no app: ${e.message}`);
      assert.doesNotMatch(e.log, /automation/i);
      assert.equal(alive(e.appPid), false);
      return true;
    });
    assert.ok(Date.now() - started < SESSION_START_MS + 10_000);
  } finally {
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
});
