// A take right after its stop: how soon the editor shows its first picture, against its peer, the
// plainest ffmpeg proxy of the same take (what any proxy-first editor waits for at the least),
// alternately, on the same take, medians.
//
//   taskset -c 2,3 scripts/test-env node bench/take_ready_bench.mjs [--pairs 3] [--seconds 60,600]
//       [--long-pairs 1] [--cache DIR]
//
// Ours: the page's own open (morvixPage.editor.openPreview, what record-done leads to) of a take
// without a proxy, from the call to the first picture drawn; its processor time (the app and its
// web processes) over the open; then the background proxy until preview-ready, with its wall and
// processor time (ffmpeg at nice 19 in the idle class, measured by the app's children). Peer: `ffmpeg -i capture.mp4
// -vf scale=1280:-2 -c:v libx264 -an preview.mp4` alone, wall and processor time.
//
// Takes are as the recorder writes them at 1920x1080: 60 fps, libx264 ultrafast crf 18 with its
// rate cap and a key frame every 2 s, no B-frames, AAC sound; a still desktop with a moving window
// and a patch of noise. Made by ffmpeg over a fixture take's events document (frame size patched),
// in a folder below the projects folder, so no app opens one by itself.
// Needs tests/ui/node_modules (npm --prefix tests/ui ci).
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { makeDataDir, removeDataDir, startApp } from '../tests/ui/lib/app.mjs';
import { fixtureTake, projectsDir } from '../tests/ui/lib/fixtures.mjs';
import { children } from './proc_tree.mjs';

const arg = (name, dflt) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : dflt;
};
const PAIRS = Number(arg('pairs', 3));
const LONG_PAIRS = Number(arg('long-pairs', 1));
const CACHE = arg('cache', null);
const SECONDS = String(arg('seconds', '60,600')).split(',').map(Number);

const PEER = (capture, out) => [
  '-y',
  '-v',
  'error',
  '-i',
  capture,
  '-vf',
  'scale=1280:-2',
  '-c:v',
  'libx264',
  '-an',
  out,
];

function makeTake(dataDir, seconds) {
  const name = path.join('bench', `ready${seconds}`);
  const capture = path.join(projectsDir(dataDir), name, 'capture.mp4');
  if (CACHE && fs.existsSync(capture)) return capture;
  fs.rmSync(path.dirname(capture), { recursive: true, force: true });
  fixtureTake(dataDir, { name, seconds, cursor: true });
  const scene =
    `color=c=0x2b3440:s=1920x1080:r=60:d=${seconds},drawgrid=w=240:h=135:c=0x3a4555[bg];` +
    `testsrc2=s=640x360:r=60:d=${seconds}[win];` +
    `nullsrc=s=160x90:r=60:d=${seconds},geq=random(1)*255:128:128[noise];` +
    `[bg][win]overlay=x='200+300*sin(t/3)':y=300[a];[a][noise]overlay=x=1700:y=940,format=yuv420p[v]`;
  execFileSync(
    'ffmpeg',
    [
      '-y',
      '-v',
      'error',
      '-filter_complex',
      scene,
      '-f',
      'lavfi',
      '-i',
      `sine=frequency=440:duration=${seconds}`,
      '-map',
      '[v]',
      '-map',
      '0:a',
      '-c:v',
      'libx264',
      '-preset',
      'ultrafast',
      '-crf',
      '18',
      '-maxrate',
      '24000000',
      '-bufsize',
      '32000000',
      '-g',
      '120',
      '-bf',
      '0',
      '-c:a',
      'aac',
      '-shortest',
      capture,
    ],
    { stdio: ['ignore', 'ignore', 'inherit'], timeout: 7_200_000 },
  );
  const events = path.join(path.dirname(capture), 'capture.events.json');
  const doc = JSON.parse(fs.readFileSync(events, 'utf8'));
  doc.frame = { width: 1920, height: 1080 };
  doc.window = { left: 0, top: 0, width: 1920, height: 1080 };
  fs.writeFileSync(events, JSON.stringify(doc, null, 2) + '\n');
  return capture;
}

// Page side: the editor's own open, then the background proxy's preview-ready.
const OPEN = `
const [source, done] = arguments;
const t0 = performance.now();
morvixPage.editor.openPreview(source).then(() => {
  const s = morvixPage.model.state;
  if (!s.previewReady || s.loadedPath !== source) return done({ error: 'not open' });
  done({ open: performance.now() - t0, interim: MorvixPreview.interim() });
}, (e) => done({ error: String(e) }));`;

const AWAIT_PROXY = `
const done = arguments[arguments.length - 1];
const look = () => (MorvixPreview.interim() ? setTimeout(look, 50) : done(performance.now()));
look();`;

function cpuOf(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    // utime, stime, and the waited-for children's cutime, cstime.
    return (Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14])) / 100;
  } catch {
    return 0;
  }
}

// The app, its web processes and any child they run (ffmpeg), children's finished time included.
function treeCpu(pid) {
  let sum = cpuOf(pid);
  for (const c of children(pid)) sum += treeCpu(c);
  return sum;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

async function ours(dataDir, capture) {
  fs.rmSync(path.join(path.dirname(capture), 'preview.mp4'), { force: true });
  const app = await startApp({ dataDir, bridge: false });
  try {
    await app.waitBridge(120_000);
    await app.driver.manage().setTimeouts({ script: 3_600_000 });
    const cpu0 = treeCpu(app.appPid);
    const t0 = Date.now();
    const res = await app.driver.executeAsyncScript(OPEN, capture);
    if (res.error) throw new Error(res.error);
    const cpuOpen = treeCpu(app.appPid) - cpu0;
    await app.driver.executeAsyncScript(AWAIT_PROXY);
    const proxyWall = (Date.now() - t0) / 1000;
    const cpuAll = treeCpu(app.appPid) - cpu0;
    return { open: res.open / 1000, interim: res.interim, cpuOpen, proxyWall, cpuProxy: cpuAll - cpuOpen };
  } finally {
    await app.quit();
  }
}

function peer(capture) {
  const out = path.join(os.tmpdir(), `morvix-peer-proxy-${process.pid}.mp4`);
  return new Promise((resolve, reject) => {
    const t0 = Date.now();
    const child = spawn('ffmpeg', PEER(capture, out), { stdio: ['ignore', 'ignore', 'inherit'] });
    child.on('error', reject);
    child.on('exit', (code) => {
      const wall = (Date.now() - t0) / 1000;
      // The child's own time: /proc/self/stat's waited-for children.
      const cpu = cpuOf(process.pid);
      fs.rmSync(out, { force: true });
      if (code !== 0) reject(new Error(`ffmpeg exit ${code}`));
      else resolve({ wall, cpuTotal: cpu });
    });
  });
}

const dataDir = CACHE ? path.resolve(CACHE) : makeDataDir('morvix-bench-');
try {
  const load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  console.log(
    `take ready bench: ${os.availableParallelism()} cpus usable, load ${load}; ` +
      `peer: ffmpeg ${PEER('capture.mp4', 'preview.mp4').join(' ')}`,
  );
  for (const seconds of SECONDS) {
    const t0 = Date.now();
    const capture = makeTake(dataDir, seconds);
    const mib = fs.statSync(capture).size / 2 ** 20;
    console.log(
      `${seconds} s take (1920x1080, 60 fps): ${mib.toFixed(0)} MiB, ready in ${((Date.now() - t0) / 1000).toFixed(0)} s`,
    );
    const rows = { ours: [], peer: [] };
    const pairs = seconds > 60 ? LONG_PAIRS : PAIRS;
    for (let pair = 0; pair < pairs; pair++) {
      for (const side of pair % 2 ? ['peer', 'ours'] : ['ours', 'peer']) {
        if (side === 'ours') {
          const r = await ours(dataDir, capture);
          rows.ours.push(r);
          console.log(
            `  ours  first picture ${r.open.toFixed(2)} s (${r.interim ? 'the take itself' : 'proxy'}), ` +
              `cpu ${r.cpuOpen.toFixed(2)} s; proxy in place after ${r.proxyWall.toFixed(1)} s, ` +
              `cpu ${r.cpuProxy.toFixed(1)} s (nice 19, idle class)`,
          );
        } else {
          const before = cpuOf(process.pid);
          const r = await peer(capture);
          r.cpu = r.cpuTotal - before;
          rows.peer.push(r);
          console.log(`  peer  plain proxy ${r.wall.toFixed(2)} s, cpu ${r.cpu.toFixed(1)} s`);
        }
      }
    }
    const m = (side, k) => median(rows[side].map((r) => r[k]));
    console.log(
      `  medians ${seconds} s: ours first picture ${m('ours', 'open').toFixed(2)} s, ` +
        `peer proxy ${m('peer', 'wall').toFixed(2)} s; ours/peer ${(m('ours', 'open') / m('peer', 'wall')).toFixed(3)}; ` +
        `our background proxy ${m('ours', 'proxyWall').toFixed(1)} s (${(m('ours', 'proxyWall') / m('peer', 'wall')).toFixed(2)}x the peer's, ` +
        `at nice 19 in the idle class while the editor plays), cpu ${m('ours', 'cpuProxy').toFixed(1)} s vs peer ${m('peer', 'cpu').toFixed(1)} s`,
    );
  }
} finally {
  if (!CACHE) removeDataDir(dataDir);
}
