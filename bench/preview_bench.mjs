// The editor's live preview playing a take against its peer, a plain <video> of the same proxy at
// the same size in the same page, run alternately in one app: pictures a second, the longest gap
// between two pictures, the app's processor time per played second, and the page's frame
// callbacks at rest. The preview's pictures count as shown when the canvas holds them as one of
// the page's renderings begins (a picture drawn and replaced between two renderings never
// reaches the screen); the draws into the canvas and the renderings a second are printed beside. Then seeks with a busy loop on each of the cores: the time from the seek to
// the sought picture on the canvas as the page shows it (and, beside it, to the draw that put it
// into the canvas), against the peer's time to present it. The preview's pictures are read back
// from its canvas (the frame number the coded take writes into every picture), the peer's are the
// video's own presented frames.
//
//   taskset -c 2,3 scripts/test-env node bench/preview_bench.mjs [--pairs 3] [--seconds 6]
//
// (MORVIX_BUILD_DIR as for the page suites; taskset gives the whole desktop two cores.) Needs
// tests/ui/node_modules (npm --prefix tests/ui ci).
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { makeDataDir, removeDataDir, startApp } from '../tests/ui/lib/app.mjs';
import { WATCH_CODED, codeCentres, codedTake, decodeCode, probePoints } from '../tests/ui/lib/coded_take.mjs';
import { projectsDir } from '../tests/ui/lib/fixtures.mjs';
import { openTake } from '../tests/ui/lib/pages.mjs';
import * as P from '../ui/preview_math.js';

const arg = (name, dflt) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : dflt;
};
const PAIRS = arg('pairs', 3);
const SECONDS = arg('seconds', 6);

// Counts the page's frame callbacks (animation frames and video frames) from the first script on,
// and reads the code row of every picture the preview draws into #glcanvas.
const PROBE = `
(() => {
  const cb = (window.__benchCallbacks = { raf: 0, vfc: 0 });
  const raf = window.requestAnimationFrame.bind(window);
  // While a probe runs, when each rendering began (its first animation-frame callback).
  let lastFrame = null;
  window.requestAnimationFrame = (f) => raf((t) => {
    cb.raf++;
    const p = window.__benchProbe;
    if (p && t !== lastFrame) p.renders.push(performance.now());
    lastFrame = t;
    f(t);
  });
  const vfc = HTMLVideoElement.prototype.requestVideoFrameCallback;
  if (vfc) HTMLVideoElement.prototype.requestVideoFrameCallback = function (f) {
    return vfc.call(this, (now, meta) => { cb.vfc++; f(now, meta); });
  };
  // The row is read once a task that drew, after the task's last pass, into a buffer of its own,
  // and fetched after the run: the probe adds no wait to the draw it reads.
  const draw = WebGL2RenderingContext.prototype.drawArrays;
  WebGL2RenderingContext.prototype.drawArrays = function (...a) {
    draw.apply(this, a);
    const p = window.__benchProbe;
    if (!p || !this.canvas || this.canvas.id !== 'glcanvas' || p.queued) return;
    p.queued = true;
    queueMicrotask(() => {
      p.queued = false;
      const w = this.drawingBufferWidth;
      const h = this.drawingBufferHeight;
      const xs = p.centres.map(([fx]) => Math.floor(fx * w));
      const y = h - 1 - Math.floor(p.centres[0][1] * h);
      const n = xs[xs.length - 1] - xs[0] + 1;
      const pbo = this.createBuffer();
      this.bindBuffer(this.PIXEL_PACK_BUFFER, pbo);
      this.bufferData(this.PIXEL_PACK_BUFFER, n * 4, this.STREAM_READ);
      this.readPixels(xs[0], y, n, 1, this.RGBA, this.UNSIGNED_BYTE, 0);
      this.bindBuffer(this.PIXEL_PACK_BUFFER, null);
      p.draws.push([performance.now(), pbo, xs, n]);
    });
  };
  // After the run: the code levels of every draw, [[time, levels]].
  window.__benchCollect = (gl, draws) => draws.map(([at, pbo, xs, n]) => {
    const row = new Uint8Array(n * 4);
    gl.bindBuffer(gl.PIXEL_PACK_BUFFER, pbo);
    gl.getBufferSubData(gl.PIXEL_PACK_BUFFER, 0, row);
    gl.bindBuffer(gl.PIXEL_PACK_BUFFER, null);
    gl.deleteBuffer(pbo);
    return [at, xs.map((x) => { const i = (x - xs[0]) * 4; return (row[i] + row[i + 1] + row[i + 2]) / 3; })];
  });
})();`;

const RUN_PREVIEW = `
const [centres, seconds, done] = arguments;
const p = (window.__benchProbe = { centres, draws: [], renders: [] });
morvixPage.editor.seekOut(0);
const v = document.querySelector('video[data-morvix-preview=proxy]');
const wait = () => new Promise((r) => setTimeout(r, 50));
(async () => {
  while (v.seeking) await wait();
  const t0 = performance.now();
  document.getElementById('btnPlay').click();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  if (morvixPage.model.state.playing) document.getElementById('btnPlay').click();
  window.__benchProbe = null;
  const t1 = performance.now();
  const draws = window.__benchCollect(document.getElementById('glcanvas').getContext('webgl2'), p.draws);
  return { draws, renders: p.renders, played: v.currentTime, t0, t1 };
})().then(done, (e) => done({ error: String(e) }));`;

const RUN_PEER = `
const [seconds, done] = arguments;
const src = document.querySelector('video[data-morvix-preview=proxy]').src;
const r = document.getElementById('glcanvas').getBoundingClientRect();
const v = document.createElement('video');
v.muted = true;
v.playsInline = true;
v.style.cssText = 'position:fixed;z-index:50;left:' + r.left + 'px;top:' + r.top + 'px;width:' + r.width + 'px;height:' + r.height + 'px';
document.body.appendChild(v);
const shown = [];
const onFrame = (now, meta) => { shown.push([now, meta.mediaTime]); v.requestVideoFrameCallback(onFrame); };
(async () => {
  v.src = src;
  await new Promise((res, rej) => { v.onloadeddata = res; v.onerror = () => rej('peer: ' + (v.error && v.error.message)); });
  v.requestVideoFrameCallback(onFrame);
  const t0 = performance.now();
  await v.play();
  await new Promise((res) => setTimeout(res, seconds * 1000));
  v.pause();
  const t1 = performance.now();
  const played = v.currentTime;
  v.removeAttribute('src');
  v.load();
  v.remove();
  return { shown, played, t0, t1 };
})().then(done, (e) => done({ error: String(e) }));`;

// The peer's seek: the time until the video presents a picture of the time it sought (its frame
// callback, within a picture of that time), or without frame callbacks the rendering after its
// seek ends.
const PEER_SEEK = `
const [times, done] = arguments;
const src = document.querySelector('video[data-morvix-preview=proxy]').src;
const v = document.createElement('video');
v.muted = true;
v.style.cssText = 'position:fixed;z-index:50;left:0;top:0;width:832px;height:468px';
document.body.appendChild(v);
(async () => {
  v.src = src;
  await new Promise((res) => (v.onloadeddata = res));
  const out = [];
  for (const t of times) {
    const t0 = performance.now();
    await new Promise((res) => {
      if (v.requestVideoFrameCallback) {
        const onFrame = (now, meta) => {
          if (Math.abs(meta.mediaTime - t) < 0.1) res();
          else v.requestVideoFrameCallback(onFrame);
        };
        v.requestVideoFrameCallback(onFrame);
      } else {
        v.addEventListener('seeked', () => requestAnimationFrame(() => res()), { once: true });
      }
      v.currentTime = t;
    });
    out.push(performance.now() - t0);
    await new Promise((res) => setTimeout(res, 300));
  }
  v.removeAttribute('src');
  v.load();
  v.remove();
  return out;
})().then(done, (e) => done({ error: String(e) }));`;

const REST = `
const [ms, done] = arguments;
const cb = window.__benchCallbacks;
const a = { raf: cb.raf, vfc: cb.vfc };
setTimeout(() => done({ raf: cb.raf - a.raf, vfc: cb.vfc - a.vfc }), ms);`;

// Processor seconds of a process and everything below it, by program name.
function treeCpu(pid) {
  const tick = 100;
  const by = {};
  const walk = (p) => {
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      by[name] = (by[name] || 0) + (Number(f[11]) + Number(f[12])) / tick;
    } catch {
      return;
    }
    for (const tid of fs.readdirSync(`/proc/${p}/task`)) {
      let kids = '';
      try {
        kids = fs.readFileSync(`/proc/${p}/task/${tid}/children`, 'utf8').trim();
      } catch {}
      if (kids) for (const k of kids.split(/\s+/)) walk(Number(k));
    }
  };
  walk(pid);
  return by;
}

function cpuSince(before, after) {
  const out = { total: 0 };
  for (const [k, v] of Object.entries(after)) {
    const d = v - (before[k] || 0);
    out[k] = d;
    out.total += d;
  }
  return out;
}

// From [time ms, picture id] in showing order: pictures a second over the run, the time to the
// first new picture, and the longest time without a new one after it (to the end of the run).
function rate(events, t0, t1) {
  let pictures = 0;
  let last = events.length ? events[0][1] : null;
  let lastAt = null;
  let first = t1 - t0;
  let gap = 0;
  for (const [at, id] of events) {
    if (id === last) continue;
    if (lastAt === null) first = at - t0;
    else gap = Math.max(gap, at - lastAt);
    pictures++;
    last = id;
    lastAt = at;
  }
  gap = Math.max(gap, t1 - (lastAt ?? t0));
  return { fps: (pictures * 1000) / (t1 - t0), first, gap };
}

// From the draws into the canvas [time ms, picture id] and the times renderings began: the picture
// the canvas held as each began, [time, id].
function shownAt(draws, renders) {
  const out = [];
  let i = -1;
  for (const at of renders) {
    while (i + 1 < draws.length && draws[i + 1][0] <= at) i++;
    if (i >= 0) out.push([at, draws[i][1]]);
  }
  return out;
}

// The machine's load beside the figures: on shared cores they swing with it.
const load = () =>
  os
    .loadavg()
    .map((x) => x.toFixed(1))
    .join(' ');

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

function ownCpus() {
  const text = execFileSync('taskset', ['-c', '-p', String(process.pid)], { encoding: 'utf8' });
  return text
    .slice(text.lastIndexOf(':') + 1)
    .trim()
    .split(',')
    .flatMap((part) => {
      const [a, b] = part.split('-').map(Number);
      return Array.from({ length: (b ?? a) - a + 1 }, (_, i) => a + i);
    });
}

const dataDir = makeDataDir('morvix-bench-');
const capture = codedTake(path.join(projectsDir(dataDir), '1700000500'), { seconds: SECONDS + 4 });
const app = await startApp({ dataDir, preload: PROBE });
try {
  await openTake(app, capture);
  const exec = (s, ...a) => app.driver.executeScript(s, ...a);
  const execAsync = (s, ...a) => app.driver.executeAsyncScript(s, ...a);
  const answer = await app.invoke('prepare_preview', { source: capture });
  if (!answer.value) throw new Error(JSON.stringify(answer));
  const desc = answer.value;
  const geom = await exec(`const c = document.getElementById('glcanvas'); const r = c.getBoundingClientRect();
    return { css: [r.width, r.height], buffer: [c.width, c.height], dpr: devicePixelRatio,
             renderer: c.getContext('webgl2').getParameter(c.getContext('webgl2').RENDERER) }`);
  // The code's squares on the canvas, as fractions of it (the take has no zoom).
  const lay = P.layout(desc);
  const cam = P.evalCamera(desc, 0);
  const centres = codeCentres().map(([x, y]) => {
    const [cx, cy] = P.toCanvas(lay, cam, x, y);
    return [cx / desc.canvas_w, cy / desc.canvas_h];
  });
  console.log(
    `preview bench: ${os.availableParallelism()} cpus usable, window canvas ${geom.css.join('x')} css px at ` +
      `dpr ${geom.dpr}, buffer ${geom.buffer.join('x')}, ${geom.renderer}; ${PAIRS} pairs of ${SECONDS} s; ` +
      `load average ${load()}`,
  );
  const rows = { preview: [], peer: [] };
  for (let pair = 0; pair < PAIRS; pair++) {
    for (const side of pair % 2 ? ['peer', 'preview'] : ['preview', 'peer']) {
      const cpu0 = treeCpu(app.appPid);
      const res =
        side === 'preview' ? await execAsync(RUN_PREVIEW, centres, SECONDS) : await execAsync(RUN_PEER, SECONDS);
      const cpu = cpuSince(cpu0, treeCpu(app.appPid));
      if (res.error) throw new Error(res.error);
      const drawn = side === 'preview' ? res.draws.map(([at, levels]) => [at, decodeCode(levels)]) : null;
      const events = side === 'preview' ? shownAt(drawn, res.renders) : res.shown;
      const r = rate(events, res.t0, res.t1);
      const seconds = (res.t1 - res.t0) / 1000;
      const row = { ...r, cpu: cpu.total / seconds, played: res.played };
      row.by = Object.entries(cpu)
        .filter(([k, v]) => k !== 'total' && v > 0)
        .map(([k, v]) => `${k} ${(v / seconds).toFixed(2)}`)
        .join(', ');
      if (side === 'preview') {
        row.draws = res.draws.length;
        row.drawnFps = rate(drawn, res.t0, res.t1).fps;
        row.renders = res.renders.length / seconds;
        row.unreadable = drawn.filter(([, n]) => n < 0).length;
      }
      rows[side].push(row);
      console.log(
        `  ${side.padEnd(7)} ${row.fps.toFixed(1)} pictures/s, first after ${row.first.toFixed(0)} ms, ` +
          `longest gap ${row.gap.toFixed(0)} ms, ` +
          `cpu ${row.cpu.toFixed(2)} s per s, video at ${row.played.toFixed(2)} s` +
          (side === 'preview'
            ? `, ${row.renders.toFixed(1)} renderings/s, ${row.draws} draws ` +
              `(${row.drawnFps.toFixed(1)} pictures/s into the canvas, ${row.unreadable} unreadable)`
            : '') +
          ` [${row.by}]`,
      );
    }
  }
  // Seeks, with a loop that never sleeps on each usable core.
  const seeks = [5.25, 1.05, 8.45, 3.35, 0.15, 6.65];
  const points = probePoints(P, desc);
  const loops = ownCpus().map((cpu) => spawn('taskset', ['-c', String(cpu), 'sh', '-c', 'while :; do :; done']));
  const lat = { preview: [], drawn: [], peer: [] };
  try {
    for (let pair = 0; pair < PAIRS; pair++) {
      for (const side of pair % 2 ? ['peer', 'preview'] : ['preview', 'peer']) {
        const got = [];
        if (side === 'peer') {
          const res = await execAsync(PEER_SEEK, seeks);
          if (res.error) throw new Error(res.error);
          got.push(...res);
        } else {
          for (const at of seeks) {
            const want = 2 * Math.floor(at * 30 + 1e-6);
            await exec('window.__benchProbe = { centres: arguments[0], draws: [], renders: [] }', centres);
            const { reads, t0 } = await execAsync(WATCH_CODED, points, { seekOut: at }, 15_000, want, 1);
            const hit = reads.find(([, code]) => code === want);
            got.push(hit ? hit[0] : Infinity);
            // When the sought picture went into the canvas, before the page showed it.
            const draws = await exec(`const p = window.__benchProbe; window.__benchProbe = null;
              return window.__benchCollect(document.getElementById('glcanvas').getContext('webgl2'), p.draws);`);
            const drawn = draws.find(([, levels]) => decodeCode(levels) === want);
            lat.drawn.push(drawn ? drawn[0] - t0 : Infinity);
            await new Promise((r) => setTimeout(r, 300));
          }
        }
        lat[side].push(...got);
        console.log(`  seeks ${side.padEnd(7)} ${got.map((x) => x.toFixed(0)).join(' ')} ms`);
      }
    }
  } finally {
    for (const l of loops) l.kill('SIGKILL');
  }
  const ms = (xs) => `median ${median(xs).toFixed(0)} ms, slowest ${Math.max(...xs).toFixed(0)} ms`;
  console.log(
    `seeks with a busy loop per core (${lat.preview.length} each): preview on the canvas as shown ${ms(lat.preview)} ` +
      `(drawn into it ${ms(lat.drawn)}); peer <video> presented ${ms(lat.peer)}; ` +
      `preview/peer ${(median(lat.preview) / median(lat.peer)).toFixed(2)}`,
  );

  await new Promise((r) => setTimeout(r, 1000));
  const rest = await execAsync(REST, 3000);
  const m = (side, k) => median(rows[side].map((r) => r[k]));
  console.log(
    `medians: preview ${m('preview', 'fps').toFixed(1)} pictures/s (gap ${m('preview', 'gap').toFixed(0)} ms, ` +
      `cpu ${m('preview', 'cpu').toFixed(2)}), peer <video> ${m('peer', 'fps').toFixed(1)} pictures/s ` +
      `(gap ${m('peer', 'gap').toFixed(0)} ms, cpu ${m('peer', 'cpu').toFixed(2)}); ` +
      `preview/peer ${(m('preview', 'fps') / m('peer', 'fps')).toFixed(2)}`,
  );
  console.log(`at rest for 3 s: ${rest.raf} animation-frame and ${rest.vfc} video-frame callbacks`);
  console.log(`load average at the end ${load()}`);
} finally {
  await app.quit();
  removeDataDir(dataDir);
}
