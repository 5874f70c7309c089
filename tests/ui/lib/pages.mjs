// What the main-page suites share: reading the editor off the page, opening a take from the
// library, keys, and the edits document as the core stores it.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';
import webdriver from 'selenium-webdriver';

export const { Key } = webdriver;

// A suite that hangs (a stuck window, a command that never answers) fails after this instead of
// holding the whole run; ordinary runs take well under a minute.
export const SUITE_TIMEOUT_MS = 300_000;

// A take made with --cursor lasts until its last cursor sample (120 Hz).
export function takeDuration(seconds) {
  return (Math.round(seconds * 120) - 1) / 120;
}

// The look every take has until the inspector changes it, as the page sends it.
export const DEFAULT_LOOK = Object.freeze({ padding: 0.03, radius: 16 });

// The stored edits document, byte for byte: keys in byte order, two-space indent, times rounded
// to microseconds, whole numbers written with ".0". The page saves the take's look with its cut.
export function editsDocText(slices, camera = null, look = DEFAULT_LOOK) {
  const num = (x) => (Number.isInteger(x) ? x.toFixed(1) : String(x));
  const micro = (x) => Math.round(x * 1e6) / 1e6;
  const body = slices.map(
    (s) =>
      `    {\n      "end": ${num(micro(s.end))},\n      "speed": ${num(s.speed)},\n      "start": ${num(micro(s.start))}\n    }`,
  );
  const list = body.length ? `[\n${body.join(',\n')}\n  ]` : '[]';
  const lookKeys = ['padding', 'radius', 'shadow'].filter((k) => look && typeof look[k] === 'number');
  const lookText = look ? `  "look": {\n${lookKeys.map((k) => `    "${k}": ${num(look[k])}`).join(',\n')}\n  },\n` : '';
  return `{\n${camera ? `  "camera": "${camera}",\n` : ''}${lookText}  "slices": ${list}\n}`;
}

export function editsPath(capture) {
  return path.join(path.dirname(capture), 'capture.edits.json');
}

export function readIfAny(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return null;
  }
}

// Waits until the file holds exactly `text` and answers it; on timeout names what it held.
export async function waitFileText(file, text, what = file, timeoutMs = 8000) {
  const deadline = Date.now() + timeoutMs;
  let got = readIfAny(file);
  while (got !== text && Date.now() < deadline) {
    await sleep(25);
    got = readIfAny(file);
  }
  if (got !== text) throw new Error(`${what}: expected\n${text}\ngot\n${got}`);
  return got;
}

// What the main page shows, as a person reads it: the lines of text of the sidebar, the
// breadcrumbs, the stage and the timeline's summary, ruler and times; which pictures the stage
// shows; how many marks each track holds and how wide the level meters are drawn.
export const PAGE_SHOWN = `
  const lines = (s) => document.querySelector(s).innerText.split('\\n').map((l) => l.trim()).filter(Boolean);
  const shown = (s) => { const n = document.querySelector(s); return !!n && n.getClientRects().length > 0; };
  return {
    sidebar: lines('.sidebar'),
    crumbs: lines('.crumbs'),
    stage: lines('#canvasFrame'),
    pictures: ['#previewImg', '#cursorDot', '#glcanvas'].filter(shown),
    timeline: lines('.tl-head').slice(0, 1).concat(lines('.tl-ruler'), lines('.transport .time')),
    tracks: Array.from(document.querySelectorAll('#tracks .track'), (t) => t.children.length),
    meters: Array.from(document.querySelectorAll('.meter-fill'), (m) => m.getBoundingClientRect().width),
  };`;

// The editor as a person sees it: summary, clips (position and width in % of the row, tooltip,
// badge, selection), button states, the speed chip that is on and the notice.
export function editorState(app) {
  return app.driver.executeScript(`
    const q = (s) => document.querySelector(s);
    const toast = q('#toast');
    return {
      hint: q('#tlHint').textContent,
      clips: Array.from(document.querySelectorAll('#videoTrack .clip'), (c) => ({
        left: parseFloat(c.style.left),
        width: parseFloat(c.style.width),
        title: c.title,
        badge: c.querySelector('.spd-badge') ? c.querySelector('.spd-badge').textContent : null,
        sel: c.classList.contains('sel'),
      })),
      undo: !q('#btnUndo').disabled,
      redo: !q('#btnRedo').disabled,
      del: !q('#btnDelSeg').disabled,
      speedOn: Array.from(document.querySelectorAll('.spd-chip.on'), (c) => c.textContent),
      total: q('#totalTime').textContent,
      cur: q('#curTime').textContent,
      toast: toast.classList.contains('on') ? toast.querySelector('.toast-text').textContent : null,
    };`);
}

// Clicks the library card of `capture` and waits until the editor holds that take.
export async function openTake(app, capture) {
  const card = await app.driver.findElement(webdriver.By.css(`.project[data-path="${cssText(capture)}"]`));
  await card.click();
  await waitLoaded(app, capture);
}

// Opening makes the proxy first: on two busy cores that alone can take a minute.
export async function waitLoaded(app, capture, timeoutMs = 120_000) {
  await app.driver.wait(
    () =>
      app.driver.executeScript(
        'const s = morvixPage.model.state; return s.previewReady && s.loadedPath === arguments[0]',
        capture,
      ),
    timeoutMs,
    `take ${capture} never finished opening`,
  );
}

function cssText(s) {
  return s.replace(/["\\]/g, '\\$&');
}

// One key (a character or a Key constant) with modifiers held, through the Actions API.
export async function press(app, key, ...mods) {
  let a = app.driver.actions({ async: true });
  for (const m of mods) a = a.keyDown(m);
  a = a.sendKeys(key);
  for (const m of mods.slice().reverse()) a = a.keyUp(m);
  await a.perform();
  await app.nextFrames(1);
}

export async function seek(app, seconds) {
  await app.driver.executeScript('morvixPage.editor.seekOut(arguments[0])', seconds);
}

// Clicks the i-th clip of the slice row at its middle.
export async function pressClip(app, i) {
  const clips = await app.driver.findElements(webdriver.By.css('#videoTrack .clip'));
  await clips[i].click();
  await app.nextFrames(1);
}

// Shell window operations and drag starts the page asks for (they bypass the command spy).
export async function spyShellOps(app) {
  await app.driver.executeScript(`
    if (window.__shellOps) return;
    const ops = (window.__shellOps = []);
    const prefix = 'morvix://app/__shell/';
    const real = window.fetch.bind(window);
    window.fetch = (input, init) => {
      const url = typeof input === 'string' ? input : input.url;
      if (url.startsWith(prefix)) ops.push(url.slice(prefix.length));
      return real(input, init);
    };`);
  return {
    ops: () => app.driver.executeScript('return window.__shellOps.slice()'),
    clear: () => app.driver.executeScript('window.__shellOps.length = 0'),
  };
}

// Makes the named command fail with `message` at the page's transport, for failures the core
// cannot be brought to answer.
export function failCommand(app, command, message) {
  return app.driver.executeScript(
    `const [cmd, message] = arguments;
     const url0 = 'morvix://app/__ipc/' + encodeURIComponent(cmd);
     const real = window.fetch.bind(window);
     window.fetch = (input, init) => {
       const url = typeof input === 'string' ? input : input.url;
       if (url === url0) return Promise.resolve(new Response(message, { status: 400 }));
       return real(input, init);
     };`,
    command,
    message,
  );
}

// Inner size of the window through WebDriver, then waits for the page to see it.
export async function resizeWindow(app, width, height) {
  await app.driver.manage().window().setRect({ width, height });
  await app.driver.wait(
    () => app.driver.executeScript('return innerWidth === arguments[0] && innerHeight === arguments[1]', width, height),
    5000,
    `window never became ${width}x${height}`,
  );
  await app.nextFrames(2);
}

// A click by the X server at the element's centre, once the window and the element hold still
// (a window the window manager still moves or resizes would take the click elsewhere).
export async function xClick(app, css, button = 1) {
  const where = async () => {
    const win = await app.driver.manage().window().getRect();
    const r = await app.driver.executeScript(
      'const r = document.querySelector(arguments[0]).getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]',
      css,
    );
    return [Math.round(win.x + r[0]), Math.round(win.y + r[1]), win.width, win.height];
  };
  let at = await where();
  await app.driver.wait(
    async () => {
      await app.nextFrames(2);
      const now = await where();
      const still = now.every((v, i) => v === at[i]);
      at = now;
      return still;
    },
    5000,
    `${css} never held still`,
  );
  const xdotool = (...args) => promisify(execFile)('xdotool', args, { timeout: 10_000 });
  await xdotool('mousemove', String(at[0]), String(at[1]));
  await xdotool('click', String(button));
}

// A right click by the X server. The web view's automation turns a WebDriver context click into
// a plain click, so the page would never see a context menu event.
export async function rightClick(app, css) {
  await xClick(app, css, 3);
  await app.nextFrames(2);
}

// Runs `script` (a page function body) until `pred` holds for its answer, and gives that answer;
// fails naming `what` and the last answer.
export async function waitScript(app, script, what, pred, timeoutMs = 30_000) {
  let last;
  await app.driver
    .wait(async () => pred((last = await app.driver.executeScript(script))), timeoutMs)
    .catch(() => {
      throw new Error(`${what}: ${JSON.stringify(last)}`);
    });
  return last;
}
