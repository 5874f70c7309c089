// Tools that act inside the app's page through executeScript: the bridge, the IPC spy, event
// recording, animation frames and a fake page clock.
import fs from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
let fakeTimersSource;

// @sinonjs/fake-timers is a CommonJS file whose only dependency is the global object; wrapped
// this way it runs in the page as it is.
function fakeTimersScript() {
  if (!fakeTimersSource) {
    const src = fs.readFileSync(require.resolve('@sinonjs/fake-timers'), 'utf8');
    fakeTimersSource =
      '(function(){var module={exports:{}},exports=module.exports;' +
      'var require=function(n){if(n==="@sinonjs/commons")return{global:window};throw new Error(n)};\n' +
      src +
      '\nwindow.__morvixFakeTimers=module.exports;})();';
  }
  return fakeTimersSource;
}

// The page-side answer of one invoke: JSON values as they are, byte answers as their length and
// SHA-256, rejections as {error}.
const INVOKE_IN_PAGE = `
  const [cmd, args, done] = arguments;
  const hex = (buf) => Array.from(new Uint8Array(buf), (b) => b.toString(16).padStart(2, '0')).join('');
  const describe = async (v) => {
    if (v instanceof ArrayBuffer || ArrayBuffer.isView(v)) {
      const buf = v instanceof ArrayBuffer ? v : v.buffer.slice(v.byteOffset, v.byteOffset + v.byteLength);
      return { bytes: buf.byteLength, sha256: crypto.subtle ? hex(await crypto.subtle.digest('SHA-256', buf)) : null };
    }
    return { value: v === undefined ? null : v };
  };
  // The bridge sends its request before invoke returns, so the IPC spy sees the mark on exactly
  // this call and not on one the page makes meanwhile.
  window.__morvixOwnCall = true;
  let answer;
  try {
    answer = window.morvixShell.invoke(cmd, args);
  } finally {
    window.__morvixOwnCall = false;
  }
  answer.then(
    async (v) => done(await describe(v)),
    (e) => done({ error: typeof e === 'string' ? e : { notString: String(e), type: typeof e } }));
`;

export function pageTools(driver) {
  const run = (script, ...args) => driver.executeScript(script, ...args);
  const runAsync = (script, ...args) => driver.executeAsyncScript(script, ...args);

  const tools = {
    // Waits until the page has loaded and the shell's bridge is there: a minute, as for the app's
    // window and its driver, since two loaded cores can take many seconds to bring up a web process.
    async waitBridge(timeoutMs = 60_000) {
      await driver.wait(
        () => run('return document.readyState === "complete" && !!window.morvixShell'),
        timeoutMs,
        'the page never got window.morvixShell',
      );
      await driver.manage().setTimeouts({ script: 60_000 });
    },

    // One command through the page's bridge: {value} | {bytes, sha256} | {error}.
    invoke(cmd, args = {}) {
      return runAsync(INVOKE_IN_PAGE, cmd, args);
    },

    // Logs every call the page makes: [{command, args, answer, read} | {command, args, error, read}]
    // (`read` once the page has read the answer). The bridge
    // object is frozen, so the spy sits on its transport (the POST to morvix://app/__ipc/<cmd>).
    // ownCalls() answers only the calls made through invoke() above, not the page's own.
    async spyIpc() {
      await run(`
        if (window.__morvixIpcLog) return;
        const log = (window.__morvixIpcLog = []);
        window.__morvixIpcOwn = [];
        const prefix = 'morvix://app/__ipc/';
        const realFetch = window.fetch.bind(window);
        window.fetch = async (input, init) => {
          const url = typeof input === 'string' ? input : input.url;
          if (!url.startsWith(prefix)) return realFetch(input, init);
          const body = init && init.body;
          const entry = { command: decodeURIComponent(url.slice(prefix.length)) };
          try { entry.args = typeof body === 'string' ? JSON.parse(body) : { bytes: body ? body.byteLength : 0 }; }
          catch { entry.args = body; }
          // Kept beside the entry, so calls() answers what went over the wire and nothing more.
          const own = !!window.__morvixOwnCall;
          window.__morvixOwnCall = false;
          log.push(entry);
          window.__morvixIpcOwn.push(own);
          const res = await realFetch(input, init);
          const copy = res.clone();
          const type = copy.headers.get('Content-Type') || '';
          if (!copy.ok) entry.error = await copy.text();
          else if (type.startsWith('application/octet-stream')) entry.answer = { bytes: (await copy.arrayBuffer()).byteLength };
          else { const t = await copy.text(); entry.answer = t === '' ? null : JSON.parse(t); }
          // Marked once the caller has read the answer: what it did with it, up to its next wait,
          // has run before the next task (this spy's readers run in tasks of their own).
          for (const m of ['text', 'arrayBuffer', 'json']) {
            const real = res[m].bind(res);
            res[m] = async () => {
              const v = await real();
              entry.read = true;
              return v;
            };
          }
          return res;
        };`);
      return {
        calls: () => run('return window.__morvixIpcLog.slice()'),
        ownCalls: () => run('return window.__morvixIpcLog.filter((_, i) => window.__morvixIpcOwn[i])'),
        clear: () => run('window.__morvixIpcLog.length = 0; window.__morvixIpcOwn.length = 0'),
      };
    },

    // Starts keeping every payload of these events from now on.
    async recordEvents(...names) {
      await run(
        `const names = arguments[0];
         const rec = (window.__morvixEvents = window.__morvixEvents || {});
         for (const n of names) {
           if (rec[n]) continue;
           rec[n] = [];
           window.morvixShell.listen(n, (e) => rec[n].push(e.payload));
         }`,
        names,
      );
    },

    // Payloads of an event kept so far (recordEvents first).
    events(name) {
      return run('const r = window.__morvixEvents || {}; return (r[arguments[0]] || []).slice()', name);
    },

    // Waits until `count` payloads of the event were kept and answers them (one: the payload).
    // Events sent before the first recordEvents/waitEvent of the name are not seen.
    async waitEvent(name, { count = 1, timeoutMs = 15_000 } = {}) {
      await tools.recordEvents(name);
      let got = [];
      await driver
        .wait(async () => {
          got = await tools.events(name);
          return got.length >= count;
        }, timeoutMs)
        .catch(() => {
          throw new Error(`event ${name}: ${got.length} of ${count} within ${timeoutMs} ms`);
        });
      return count === 1 ? got[0] : got.slice(0, count);
    },

    // Lets the page render: resolves after `n` animation frames (of the real clock).
    nextFrames(n = 2) {
      return runAsync(
        `const [n, done] = arguments;
         const raf = window.__morvixRealRaf || window.requestAnimationFrame.bind(window);
         let left = n;
         const step = () => (--left < 0 ? done(true) : raf(step));
         step();`,
        n,
      );
    },

    // Replaces the page's timers, Date, performance.now and animation frames with a fake clock
    // (@sinonjs/fake-timers). Answers {tick(ms), next(), runAll(), now(), uninstall()}.
    async fakeClock({ now = 0, toFake } = {}) {
      await run(`
        if (!window.__morvixRealRaf) window.__morvixRealRaf = window.requestAnimationFrame.bind(window);
        if (!window.__morvixFakeTimers) { ${fakeTimersScript()} }`);
      await run(
        `if (window.__morvixClock) window.__morvixClock.uninstall();
         const opts = { now: arguments[0], shouldClearNativeTimers: true };
         if (arguments[1]) opts.toFake = arguments[1];
         window.__morvixClock = window.__morvixFakeTimers.withGlobal(window).install(opts);`,
        now,
        toFake || null,
      );
      return {
        tick: (ms) => run('return window.__morvixClock.tick(arguments[0])', ms),
        next: () => run('return window.__morvixClock.next()'),
        runAll: () => run('return window.__morvixClock.runAll()'),
        now: () => run('return window.__morvixClock.now'),
        uninstall: () =>
          run('if (window.__morvixClock) { window.__morvixClock.uninstall(); window.__morvixClock = null; }'),
      };
    },
  };
  return tools;
}

// The script the app runs at the start of every page under automation (MORVIX_AUTOMATION_SCRIPT),
// after its bridge and before the page's own scripts: it keeps the payloads of the named events
// from the very first one, as recordEvents does later; `extra` runs after that, still before the
// page's own scripts.
export function preloadScript(eventNames, extra = '') {
  return `(() => {
  window.__morvixRealRaf = window.requestAnimationFrame.bind(window);
  const rec = (window.__morvixEvents = window.__morvixEvents || {});
  if (!window.morvixShell) return;
  for (const n of ${JSON.stringify(eventNames)}) {
    if (rec[n]) continue;
    rec[n] = [];
    window.morvixShell.listen(n, (e) => rec[n].push(e.payload));
  }
})();
${extra}
`;
}
