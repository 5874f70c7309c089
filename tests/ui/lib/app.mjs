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

// Session start takes half a second on a quiet machine and over 20 s on two loaded cores; without
// automation it would hang for minutes.
export const SESSION_START_MS = 60_000;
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

// Fresh LOCALAPPDATA for one app run; removed by the caller with removeDataDir.
export function makeDataDir(prefix = 'morvix-ui-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export function removeDataDir(dir) {
  fs.rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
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

// The process and everything below it (the web view's own processes), ended by pid: the process
// first; its children then get the grace period to end by themselves (the web view's storage
// process writes local storage out when the app is gone), and whatever is left is ended.
export async function endTree(pid, graceMs = 3000) {
  const below = [];
  const walk = (p) => {
    for (const c of childrenOf(p)) {
      below.push(c);
      walk(c);
    }
  };
  walk(pid);
  await endPid(pid, graceMs);
  const deadline = Date.now() + graceMs;
  while (below.some(alive) && Date.now() < deadline) await sleep(25);
  for (const c of below) await endPid(c, graceMs);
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

// True when process `pid` holds the listening socket of TCP `port` (so an answer on the port is
// its own and not another driver's).
function listensOn(pid, port) {
  const inodes = new Set();
  const hexPort = port.toString(16).toUpperCase().padStart(4, '0');
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try {
      text = fs.readFileSync(table, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 9 && f[1].endsWith(`:${hexPort}`) && f[3] === '0A') inodes.add(f[9]);
    }
  }
  let fds = [];
  try {
    fds = fs.readdirSync(`/proc/${pid}/fd`);
  } catch {
    return false;
  }
  return fds.some((fd) => {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      return m && inodes.has(m[1]);
    } catch {
      return false;
    }
  });
}

async function waitForDriver(url, child, ms) {
  const port = Number(new URL(url).port);
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${child.exitCode}`);
    if (listensOn(child.pid, port)) {
      try {
        if ((await fetch(`${url}/status`)).ok) return;
      } catch {}
    }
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
// A port taken by someone else between our probe and the driver's bind costs another try.
export async function startDriver(driverArgs = [], env = process.env) {
  for (let attempt = 1; ; attempt++) {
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
    try {
      await waitForDriver(url, child, 10_000);
      return { child, url, log: () => text };
    } catch (e) {
      await endPid(child.pid);
      if (attempt >= 3) throw new Error(`${e.message}\n${text}`);
    }
  }
}

// Starts the driver and a session whose browser is the app.
//   dataDir: LOCALAPPDATA of the app (a fresh one, removed by quit(), when not given)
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
  const ownDataDir = !dataDir;
  dataDir = dataDir || makeDataDir();
  const preloadDir = fs.mkdtempSync(path.join(os.tmpdir(), 'morvix-preload-'));
  const preload = path.join(preloadDir, 'preload.js');
  fs.writeFileSync(preload, preloadScript(events, extraPreload));
  const cleanFiles = () => {
    removeDataDir(preloadDir);
    if (ownDataDir) removeDataDir(dataDir);
  };
  let started;
  try {
    started = await startDriver([], {
      ...process.env,
      LOCALAPPDATA: dataDir,
      MORVIX_AUTOMATION_SCRIPT: preload,
      ...env,
    });
  } catch (e) {
    cleanFiles();
    throw e;
  }
  const { child, url, log } = started;
  const exited = new Promise((resolve) => child.once('exit', resolve));

  let appPid = 0;
  const findApp = () => {
    if (!appPid) appPid = childrenOf(child.pid).find((pid) => pid !== child.pid) || 0;
    if (appPid) live.add(appPid);
    return appPid;
  };

  const stopAll = async () => {
    findApp();
    await endTree(appPid);
    await endPid(child.pid);
    await Promise.race([exited, sleep(1000)]);
    cleanFiles();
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
  return path
    .basename(file)
    .replace(/\.test\.m?js$/, '')
    .replace(/\.m?js$/, '');
}
