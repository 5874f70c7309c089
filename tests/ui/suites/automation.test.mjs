// WebDriver reaches the app only when the app itself was started for it. The app is started
// here by the test, with the driver's inspector address in its environment, and the driver is
// pointed at it (--target): the same way in, with and without --automation.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';
import { test } from 'node:test';

import {
  SESSION_START_MS,
  alive,
  appBinary,
  endPid,
  endTree,
  freePort,
  makeDataDir,
  newSession,
  removeDataDir,
  startDriver,
  withTimeout,
} from '../lib/app.mjs';
import { withApp } from '../lib/suite.mjs';

async function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => (s.destroy(), resolve(true)));
    s.on('error', () => resolve(false));
  });
}

// Starts the app on its own; answers once its inspector address accepts connections. The address
// opens with the web context, well into the start-up: it is given as long as a session's start.
async function launch(args, dataDir) {
  const port = await freePort();
  let said = '';
  const child = spawn(appBinary, args, {
    env: { ...process.env, LOCALAPPDATA: dataDir, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${port}` },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  child.stderr.on('data', (d) => (said += d));
  const deadline = Date.now() + SESSION_START_MS;
  while (!(await portOpen(port))) {
    assert.ok(child.exitCode === null, `the app exited with ${child.exitCode}: ${said}`);
    assert.ok(Date.now() < deadline, `the app opened no inspector address: ${said}`);
    await sleep(50);
  }
  return { child, port, said: () => said };
}

// Tries a session on the running app; answers the driver or the error.
async function attach(port) {
  const drv = await startDriver([`--target=127.0.0.1:${port}`]);
  const driver = newSession(drv.url, null);
  try {
    await withTimeout(driver.getSession(), SESSION_START_MS, () => new Error('session start timed out'));
    return { driver, drv };
  } catch (e) {
    await endPid(drv.child.pid);
    return { error: e };
  }
}

for (const { args, attaches } of [
  { args: ['--automation'], attaches: true },
  { args: [], attaches: false },
]) {
  test(`${args.length ? 'with' : 'without'} --automation a session ${attaches ? 'attaches' : 'cannot attach'}`, async () => {
    const dataDir = makeDataDir();
    const app = await launch(args, dataDir);
    try {
      const r = await attach(app.port);
      if (attaches) {
        assert.equal(r.error, undefined, String(r.error));
        try {
          assert.equal(await r.driver.executeScript('return window.morvixShell.version()'), '0.3.0');
        } finally {
          await withTimeout(r.driver.quit(), 5000, () => new Error('quit')).catch(() => {});
          await endPid(r.drv.child.pid);
        }
        assert.match(app.said(), /automation/i);
      } else {
        assert.ok(r.error, 'a session attached to an app started without --automation');
        // The refusal is the app's, not a crash: it still runs and never turned automation on.
        assert.ok(alive(app.child.pid), `the app ended: ${app.said()}`);
        assert.doesNotMatch(app.said(), /automation/i);
      }
    } finally {
      await endTree(app.child.pid);
      removeDataDir(dataDir);
    }
  });
}

test('startApp ends the app and the driver by pid when the session ends', async () => {
  const pids = await withApp({}, async (app) => {
    const pids = [app.appPid, app.driverPid];
    assert.ok(pids.every((p) => p > 0 && alive(p)));
    assert.match(app.stderr(), /automation/i);
    return pids;
  });
  assert.deepEqual(pids.map(alive), [false, false]);
});

test('the session starts on the main window; New Window is a second handle that closes alone', async () => {
  await withApp({}, async ({ driver }) => {
    const main = await driver.getWindowHandle();
    assert.equal(await driver.executeScript('return location.href'), 'morvix://app/index.html');
    await driver.switchTo().newWindow('window');
    const handles = await driver.getAllWindowHandles();
    assert.equal(handles.length, 2);
    const second = handles.find((h) => h !== main);
    assert.equal(await driver.getWindowHandle(), second);
    await driver.close();
    assert.deepEqual(await driver.getAllWindowHandles(), [main]);
    await driver.switchTo().window(main);
    assert.equal(await driver.executeScript('return window.morvixShell.version()'), '0.3.0');
  });
});

// The app must not outlive what drives it: neither a finished session nor a driver that died.
for (const { how, end } of [
  { how: 'its session is deleted', end: (app) => app.driver.quit() },
  { how: 'the driver is killed', end: (app) => process.kill(app.driverPid, 'SIGKILL') },
]) {
  test(`the app ends by itself when ${how}`, async () => {
    await withApp({}, async (app) => {
      const pid = app.appPid;
      await end(app);
      const deadline = Date.now() + 10_000;
      while (alive(pid) && Date.now() < deadline) await sleep(50);
      assert.equal(alive(pid), false, `app ${pid} still runs 10 s after ${how}`);
    });
  });
}
