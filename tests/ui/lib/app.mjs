// Starts build/app/morvix under WebKitWebDriver and hands the test a session on its main window.
// Every process started here is ended by its pid: the app (the driver's child) and the driver.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import webdriver from 'selenium-webdriver';
import httpExec from 'selenium-webdriver/http/index.js';

import { shooter } from './shots.mjs';
import { pageTools, preloadScript } from './page.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../../..');
export const buildDir = path.resolve(process.env.MORVIX_BUILD_DIR || path.join(repoRoot, 'build'));
export const appBinary = path.resolve(process.env.MORVIX_APP || path.join(buildDir, 'app/morvix'));
const driverBinary = process.env.MORVIX_WEBDRIVER || 'WebKitWebDriver';

// Session start normally takes half a second; without automation it would hang for minutes.
export const SESSION_START_MS = 20_000;
const QUIT_GRACE_MS = 5_000;

const live = new Set();
process.on('exit', () => {
  for (const pid of live) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {}
  }
});

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Fresh LOCALAPPDATA for one app run; removed by the caller (or left for a person on failure).
export function makeDataDir(prefix = 'morvix-ui-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}

function childrenOf(pid) {
  const out = [];
  let tasks = [];
  try {
    tasks = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return out;
  }
  for (const tid of tasks) {
    try {
      const text = fs.readFileSync(`/proc/${pid}/task/${tid}/children`, 'utf8').trim();
      if (text) out.push(...text.split(/\s+/).map(Number));
    } catch {}
  }
  return out;
}

export async function endPid(pid, graceMs = 3000) {
  if (!pid || !alive(pid)) {
    live.delete(pid);
    return;
  }
  try {
    process.kill(pid, 'SIGTERM');
  } catch {}
  const deadline = Date.now() + graceMs;
  while (alive(pid) && Date.now() < deadline) await sleep(25);
  if (alive(pid)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {}
  }
  live.delete(pid);
}

async function waitForDriver(url, child, ms) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${child.exitCode}`);
    try {
      const res = await fetch(`${url}/status`);
      if (res.ok) return;
    } catch {}
    await sleep(20);
  }
  throw new Error(`WebKitWebDriver did not answer on ${url} within ${ms} ms`);
}

export function withTimeout(promise, ms, onTimeout) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(onTimeout()), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

// Asks the driver at `url` for a session on the app; `browserOptions` names the binary to start,
// none when the driver was pointed at a running app (--target).
export function newSession(url, browserOptions) {
  const caps = { browserName: 'Morvix' };
  if (browserOptions) caps['webkitgtk:browserOptions'] = browserOptions;
  return webdriver.WebDriver.createSession(
    new httpExec.Executor(new httpExec.HttpClient(url)),
    new webdriver.Capabilities(caps),
  );
}

// Starts WebKitWebDriver on a free port with extra arguments; answers {child, url, log()}.
export async function startDriver(driverArgs = [], env = process.env) {
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  let text = '';
  const child = spawn(driverBinary, [`--port=${port}`, ...driverArgs], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  live.add(child.pid);
  const keep = (chunk) => {
    text += chunk.toString();
    if (text.length > 1 << 20) text = text.slice(-(1 << 19));
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  await waitForDriver(url, child, 10_000);
  return { child, url, log: () => text };
}

// Starts the driver and a session whose browser is the app.
//   dataDir: LOCALAPPDATA of the app (a fresh one when not given)
//   env:     extra environment of the app (the driver passes its own environment on)
//   events:  names of events to keep from the start of the page on (see waitEvent)
//   preload: more script to run at the start of every page, after the event recorder
//   args:    the app's arguments; ['--automation'] unless given
//   sessionTimeoutMs: bound on the session start (20 s)
//   bridge:  wait for the page's window.morvixShell (default true)
// Answers {driver, dataDir, appPid, stderr(), shot(name), quit(), ...page tools}.
export async function startApp({
  dataDir,
  env = {},
  args = ['--automation'],
  events = [],
  preload: extraPreload = '',
  sessionTimeoutMs,
  bridge = true,
} = {}) {
  if (!fs.existsSync(appBinary)) throw new Error(`no app binary at ${appBinary}: build it first`);
  dataDir = dataDir || makeDataDir();
  const preload = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'morvix-preload-')), 'preload.js');
  fs.writeFileSync(preload, preloadScript(events, extraPreload));
  const { child, url, log } = await startDriver([], {
    ...process.env,
    LOCALAPPDATA: dataDir,
    MORVIX_AUTOMATION_SCRIPT: preload,
    ...env,
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));

  let appPid = 0;
  const findApp = () => {
    if (!appPid) appPid = childrenOf(child.pid).find((pid) => pid !== child.pid) || 0;
    if (appPid) live.add(appPid);
    return appPid;
  };

  const stopAll = async () => {
    findApp();
    await endPid(appPid);
    await endPid(child.pid);
    await Promise.race([exited, sleep(1000)]);
    fs.rmSync(path.dirname(preload), { recursive: true, force: true });
  };

  let driver;
  try {
    driver = newSession(url, { binary: appBinary, args });
    const timeoutMs = sessionTimeoutMs ?? SESSION_START_MS;
    await withTimeout(driver.getSession(), timeoutMs, () => {
      const said = log().trim().split('\n').slice(-8).join('\n');
      const why = !findApp()
        ? 'the driver did not start the app'
        : /automation/i.test(log())
          ? 'the app said automation is on but gave no session (browserName must be "Morvix")'
          : 'the app never said automation is on (started without --automation?)';
      return new Error(`no WebDriver session within ${timeoutMs} ms: ${why}\n${said}`);
    });
  } catch (e) {
    await stopAll();
    // What the caller may want to look at: the app's pid (ended by now) and what it said.
    e.appPid = appPid;
    e.log = log();
    throw e;
  }
  findApp();

  const tools = pageTools(driver);
  const app = {
    ...tools,
    driver,
    dataDir,
    url,
    get appPid() {
      return findApp();
    },
    driverPid: child.pid,
    stderr: log,
    shot: shooter(driver, suiteName(), tools.nextFrames),
    async quit() {
      // The app ends with its session; whatever is left is ended by pid.
      await withTimeout(driver.quit(), QUIT_GRACE_MS, () => new Error('quit timed out')).catch(() => {});
      await stopAll();
    },
  };
  if (bridge) await app.waitBridge();
  return app;
}

// The suite a screenshot belongs to: the test file's name without ".test.mjs".
function suiteName() {
  const file = process.argv[1] || 'ui';
  return path.basename(file).replace(/\.test\.m?js$/, '').replace(/\.m?js$/, '');
}
