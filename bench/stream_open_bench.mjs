// Opening a long take's proxy in the web view: streamed from the shell's loopback media server
// (what the preview does) against its peer, the whole file fetched through the scheme into a Blob
// (what it did before), on the same take in a fresh app each time, alternately, medians. Per open:
// the wall time from prepare_preview's call to the video's first frame, the processor time of the
// app and its web processes over it, and the peak resident memory (VmHWM) of the app, its web
// process and its network process.
//
//   taskset -c 2-7 scripts/test-env node bench/stream_open_bench.mjs [--pairs 3] [--minutes 1,10]
//       [--cache DIR] [--blob-max-mib 2048]
//
// MORVIX_BENCH_LONG=1 adds the 60 min take (making it and its proxy, 1.2 GB and 740 MiB, took an
// hour on two shared cores: keep it with --cache). Takes are made by build/tools/morvix-fixture-take and their proxies by morvix-invoke
// before timing, in a folder below the projects folder, so the library lists none of them and no
// app opens one by itself while an open is timed. With --cache the data folder DIR is kept and a
// take already made there (and its proxy) is used again. The peer reads no proxy larger than
// --blob-max-mib whole: it is reported as capped instead.
// Needs tests/ui/node_modules (npm --prefix tests/ui ci).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { buildDir, makeDataDir, removeDataDir, startApp } from '../tests/ui/lib/app.mjs';
import { fixtureTake, projectsDir } from '../tests/ui/lib/fixtures.mjs';
import { children } from './proc_tree.mjs';

const arg = (name, dflt) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : dflt;
};
const PAIRS = Number(arg('pairs', 3));
const CACHE = arg('cache', null);
const BLOB_MAX_MIB = Number(arg('blob-max-mib', 2048));
const MINUTES = String(arg('minutes', '1,10'))
  .split(',')
  .map(Number)
  .concat(process.env.MORVIX_BENCH_LONG === '1' ? [60] : []);

// Page side: the take's answer, then its proxy in a new <video> until the first frame. `blob`:
// the peer, the bytes fetched whole from the scheme's address into a Blob.
const OPEN = `
const [source, blob, done] = arguments;
(async () => {
  const t0 = performance.now();
  let info = await window.morvixShell.invoke('prepare_preview', { source });
  if (typeof info === 'string') info = JSON.parse(info);
  const t1 = performance.now();
  let url = info.proxy_url;
  if (!url.startsWith('http://127.0.0.1:')) throw 'no media server address: ' + url;
  if (blob) {
    const res = await fetch(url.replace(/^http:\\/\\/127\\.0\\.0\\.1:\\d+\\/[0-9a-f]{64}\\//, 'morvix://app/__file/'));
    if (!res.ok) throw 'scheme read ' + res.status;
    url = URL.createObjectURL(new Blob([await res.arrayBuffer()], { type: 'video/mp4' }));
  }
  const v = document.createElement('video');
  v.muted = true;
  v.crossOrigin = 'anonymous';
  v.preload = 'auto';
  document.body.appendChild(v);
  await new Promise((resolve, reject) => {
    v.addEventListener('loadeddata', resolve, { once: true });
    v.addEventListener('error', () => reject('decode: ' + (v.error && v.error.message)), { once: true });
    v.src = url;
  });
  // A seek to the middle, as the editor's first move along the timeline would; one the media
  // player leaves hanging is asked again, as the preview does.
  await new Promise((resolve) => {
    v.addEventListener('seeked', resolve, { once: true });
    const ask = () => {
      v.currentTime = info.duration / 2;
      if (!v.seeking) return;
      setTimeout(() => v.seeking && ask(), 2000);
    };
    ask();
  });
  const t2 = performance.now();
  return { answer: t1 - t0, open: t2 - t0, duration: info.duration };
})().then(done, (e) => done({ error: String(e) }));`;

function readStatus(pid, key) {
  try {
    const line = fs
      .readFileSync(`/proc/${pid}/status`, 'utf8')
      .split('\n')
      .find((l) => l.startsWith(key + ':'));
    return line ? Number(line.split(/\s+/)[1]) / 1024 : 0;
  } catch {
    return 0;
  }
}

function comm(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
}

// Processor seconds (user + system) of a process and its threads.
function cpuOf(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(f[11]) + Number(f[12])) / 100;
  } catch {
    return 0;
  }
}

// The app and the web view's processes below it, by role.
function processes(appPid) {
  const out = { app: appPid };
  for (const c of children(appPid)) {
    const name = comm(c);
    if (name.startsWith('WebKitWebProces')) out.web = c;
    else if (name.startsWith('WebKitNetworkPr')) out.network = c;
  }
  return out;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

async function openOnce(dataDir, capture, blob) {
  // A loaded machine takes a while to show the first page.
  const app = await startApp({ dataDir, bridge: false });
  try {
    await app.waitBridge(120_000);
    await app.driver.manage().setTimeouts({ script: 900_000 });
    const procs = processes(app.appPid);
    const cpu0 = Object.values(procs).reduce((s, p) => s + cpuOf(p), 0);
    const res = await app.driver.executeAsyncScript(OPEN, capture, blob);
    if (res.error) throw new Error(res.error);
    const cpu = Object.values(procs).reduce((s, p) => s + cpuOf(p), 0) - cpu0;
    return {
      ...res,
      cpu,
      app: readStatus(procs.app, 'VmHWM'),
      web: procs.web ? readStatus(procs.web, 'VmHWM') : NaN,
      network: procs.network ? readStatus(procs.network, 'VmHWM') : NaN,
    };
  } finally {
    await app.quit();
  }
}

// The take of `minutes` below the projects folder, made unless a cached one is there.
function benchTake(dataDir, minutes) {
  const name = path.join('bench', `m${minutes}`);
  const cached = path.join(projectsDir(dataDir), name, 'capture.mp4');
  if (CACHE && fs.existsSync(cached)) return { capture: cached, made: false };
  fs.rmSync(path.dirname(cached), { recursive: true, force: true });
  return { capture: fixtureTake(dataDir, { name, seconds: minutes * 60, detail: true }), made: true };
}

const dataDir = CACHE ? path.resolve(CACHE) : makeDataDir('morvix-bench-');
try {
  console.log(
    `stream open bench: ${os.availableParallelism()} cpus usable, ${PAIRS} pairs per take; ` +
      `peer: fetch('morvix://app/__file/<proxy>') -> arrayBuffer -> Blob -> <video src=blob:>`,
  );
  for (const minutes of MINUTES) {
    const t0 = Date.now();
    const { capture, made } = benchTake(dataDir, minutes);
    // Makes the proxy when it is missing or older than the take.
    execFileSync(path.join(buildDir, 'tools/morvix-invoke'), ['prepare_preview', JSON.stringify({ source: capture })], {
      env: { ...process.env, LOCALAPPDATA: dataDir },
      stdio: ['ignore', 'ignore', 'inherit'],
      timeout: 3_600_000,
    });
    const proxy = path.join(path.dirname(capture), 'preview.mp4');
    const mib = fs.statSync(proxy).size / 2 ** 20;
    console.log(
      `${minutes} min take (640x360): proxy ${mib.toFixed(1)} MiB, ` +
        `${made ? 'made' : 'cached, checked'} in ${((Date.now() - t0) / 1000).toFixed(0)} s`,
    );
    const sides = mib > BLOB_MAX_MIB ? ['stream'] : ['stream', 'blob'];
    if (sides.length === 1) {
      console.log(`  blob peer capped: the proxy is over ${BLOB_MAX_MIB} MiB (--blob-max-mib); stream opens only`);
    }
    const rows = { stream: [], blob: [] };
    for (let pair = 0; pair < PAIRS; pair++) {
      for (const side of pair % 2 ? sides.slice().reverse() : sides) {
        let r;
        try {
          r = await openOnce(dataDir, capture, side === 'blob');
        } catch (e) {
          // A failed open is reported and left out of the medians, not retried.
          console.log(`  ${side.padEnd(6)} failed: ${String(e.message || e).split('\n')[0]}`);
          continue;
        }
        rows[side].push(r);
        console.log(
          `  ${side.padEnd(6)} open ${(r.open / 1000).toFixed(2)} s (answer ${(r.answer / 1000).toFixed(2)} s), ` +
            `cpu ${r.cpu.toFixed(2)} s, peak app ${r.app.toFixed(0)} MiB, web ${r.web.toFixed(0)} MiB, ` +
            `network ${r.network.toFixed(0)} MiB`,
        );
      }
    }
    if (sides.length === 1 && rows.stream.length) {
      const m = (k) => median(rows.stream.map((r) => r[k]));
      console.log(
        `  medians ${minutes} min: stream open ${(m('open') / 1000).toFixed(2)} s, cpu ${m('cpu').toFixed(2)} s, ` +
          `web ${m('web').toFixed(0)} MiB, app ${m('app').toFixed(0)} MiB, network ${m('network').toFixed(0)} MiB; no blob peer`,
      );
      continue;
    }
    if (!rows.stream.length || !rows.blob.length) {
      console.log(`  ${minutes} min: no medians (${rows.stream.length} stream, ${rows.blob.length} blob opens)`);
      continue;
    }
    const m = (side, k) => median(rows[side].map((r) => r[k]));
    console.log(
      `  medians ${minutes} min: stream open ${(m('stream', 'open') / 1000).toFixed(2)} s, cpu ${m('stream', 'cpu').toFixed(2)} s, ` +
        `web ${m('stream', 'web').toFixed(0)} MiB, app ${m('stream', 'app').toFixed(0)} MiB; ` +
        `blob open ${(m('blob', 'open') / 1000).toFixed(2)} s, cpu ${m('blob', 'cpu').toFixed(2)} s, ` +
        `web ${m('blob', 'web').toFixed(0)} MiB, app ${m('blob', 'app').toFixed(0)} MiB; ` +
        `stream/blob open ${(m('stream', 'open') / m('blob', 'open')).toFixed(3)}, ` +
        `web peak ${(m('stream', 'web') / m('blob', 'web')).toFixed(3)}`,
    );
  }
} finally {
  if (!CACHE) removeDataDir(dataDir);
}
