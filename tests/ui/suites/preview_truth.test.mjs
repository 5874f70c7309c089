// What the preview shows, read back from its canvas: a take whose every picture carries its frame
// number, so each read names the source picture on screen. After seeks (on two cores, each with a
// busy loop), after a seek the media player leaves hanging, while playing across a 2x slice, and
// against the export's own pictures at the same output times.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { CODED, SETTLED, WATCH_CODED, codeCentres, codedTake, decodeCode, probePoints } from '../lib/coded_take.mjs';
import { projectsDir, withProxy } from '../lib/fixtures.mjs';
import { SUITE_TIMEOUT_MS, openTake } from '../lib/pages.mjs';
import { appPerSuite } from '../lib/suite.mjs';
import * as P from '../../../ui/preview_math.js';

// A picture darker than this at both bright bars is a black one.
const BLACK = 60;

// The proxy is 30 pictures a second of the 60 fps take: source time t shows frame 2 x floor(30 t).
const proxyFrame = (t) => 2 * Math.floor(t * 30 + 1e-6);

function descendants(pid) {
  const out = [pid];
  for (let i = 0; i < out.length; i++) {
    for (const tid of fs.readdirSync(`/proc/${out[i]}/task`)) {
      try {
        const kids = fs.readFileSync(`/proc/${out[i]}/task/${tid}/children`, 'utf8').trim();
        if (kids) out.push(...kids.split(/\s+/).map(Number));
      } catch {}
    }
  }
  return out;
}

function ownCpus() {
  const text = execFileSync('taskset', ['-c', '-p', String(process.pid)], { encoding: 'utf8' });
  const list = text.slice(text.lastIndexOf(':') + 1).trim();
  return list.split(',').flatMap((part) => {
    const [a, b] = part.split('-').map(Number);
    return Array.from({ length: (b ?? a) - a + 1 }, (_, i) => a + i);
  });
}

// The app's processes on two cores, each with a loop that never sleeps; answers the way back.
function twoBusyCores(appPid) {
  const all = ownCpus();
  const two = all.slice(0, 2);
  const pin = (cpus) => {
    for (const pid of descendants(appPid)) {
      try {
        execFileSync('taskset', ['-a', '-c', '-p', cpus.join(','), String(pid)], { stdio: 'ignore' });
      } catch {}
    }
  };
  pin(two);
  const loops = two.map((cpu) => spawn('taskset', ['-c', String(cpu), 'sh', '-c', 'while :; do :; done']));
  return () => {
    for (const l of loops) l.kill('SIGKILL');
    pin(all);
  };
}

describe('what the preview shows', { timeout: SUITE_TIMEOUT_MS * 2 }, () => {
  const ctx = appPerSuite({
    // With its proxy, whose 30 pictures a second these cases read (without one the take itself plays).
    prepare: (dataDir) => ({
      take: withProxy(dataDir, codedTake(path.join(projectsDir(dataDir), '1700000600'), { seconds: 10 })),
    }),
  });
  let points = null;
  async function open() {
    const { app, prepared } = ctx;
    await openTake(app, prepared.take);
    if (!points) {
      const answer = await app.invoke('prepare_preview', { source: prepared.take });
      points = probePoints(P, answer.value);
    }
  }
  const watch = (action, ms, want = null, stable = 3) =>
    ctx.app.driver.executeAsyncScript(WATCH_CODED, points, action, ms, want, stable);
  const setSlices = (slices) =>
    ctx.app.driver.executeScript(
      `const s = morvixPage.model.state; s.edits = arguments[0]; s.selSeg = -1; morvixPage.editor.refreshTimelineUI();`,
      slices,
    );

  test('after each seek on two busy cores the canvas shows the picture sought, and never a black one', async (t) => {
    await open();
    await setSlices([{ start: 0, end: 10, speed: 1 }]);
    const back = twoBusyCores(ctx.app.appPid);
    try {
      for (const at of [5.25, 1.05, 8.45, 3.35, 0.15, 6.65, 6.75]) {
        const want = proxyFrame(at);
        const { reads } = await watch({ seekOut: at }, 15_000, want);
        const shown = reads.findIndex(([, code]) => code === want);
        t.diagnostic(
          `seek to ${at} s: frame ${want} on the canvas after ${shown < 0 ? '-' : reads[shown][0].toFixed(0)} ms`,
        );
        assert.ok(shown >= 0, `seek to ${at} s: frame ${want} never shown (last read ${reads.at(-1)})`);
        const black = reads.filter(([, , bright]) => bright < BLACK);
        assert.deepEqual(black, [], `seek to ${at} s: black pictures`);
        // Once the sought picture is there, nothing else replaces it.
        assert.ok(
          reads.slice(shown).every(([, code]) => code === want),
          `seek to ${at} s: ${reads.slice(shown).map((r) => r[1])}`,
        );
      }
    } finally {
      back();
    }
  });

  // A picture is taken out of the video as a frame, which costs the page up to tens of milliseconds
  // on busy cores: once the sought picture is on the canvas and the video rests, no more are made
  // (the seek's end, told after the picture came, may make one or two).
  test('once a seek has its picture, the paused preview stops making frames of the video', async () => {
    await open();
    await setSlices([{ start: 0, end: 10, speed: 1 }]);
    await ctx.app.driver.executeScript(
      `const Frame = window.VideoFrame;
       window.__framesMade = 0;
       window.__realVideoFrame = Frame;
       window.VideoFrame = class extends Frame {
         constructor(...a) { super(...a); window.__framesMade++; }
       };`,
    );
    try {
      for (const at of [5.25, 1.05, 8.45, 3.35, 0.15, 6.65]) {
        await watch({ seekOut: at }, 15_000, proxyFrame(at));
        const made = await ctx.app.driver.executeAsyncScript(
          `const done = arguments[0];
           const before = window.__framesMade;
           setTimeout(() => done(window.__framesMade - before), 1000);`,
        );
        assert.ok(made <= 3, `seek to ${at} s: ${made} frames made in the second after its picture showed`);
      }
    } finally {
      await ctx.app.driver.executeScript('window.VideoFrame = window.__realVideoFrame;');
    }
  });

  // A seek the media player never finishes cannot be made to order: the proxy element's own
  // position setter swallows the first asks (the seek never starts) and its `seeking` stays true
  // until one gets through; the element, its decoder and the canvas are the real ones.
  for (const [swallowed, how] of [
    [1, 'is asked again'],
    [2, 'is asked again, then the video is reloaded'],
  ]) {
    test(`a seek left hanging ${how}, and the sought picture comes`, async () => {
      await open();
      await setSlices([{ start: 0, end: 10, speed: 1 }]);
      await watch({ seekOut: 1.05 }, 15_000, proxyFrame(1.05));
      await ctx.app.driver.executeScript(
        `const v = document.querySelector('video[data-morvix-preview=proxy]');
         const proto = HTMLMediaElement.prototype;
         const time = Object.getOwnPropertyDescriptor(proto, 'currentTime');
         const seeking = Object.getOwnPropertyDescriptor(proto, 'seeking');
         let left = arguments[0];
         let hung = false;
         Object.defineProperty(v, 'currentTime', { configurable: true,
           get() { return time.get.call(this); },
           set(x) { if (left > 0) { left--; hung = true; return; } hung = false; time.set.call(this, x); } });
         Object.defineProperty(v, 'seeking', { configurable: true, get() { return hung || seeking.get.call(this); } });`,
        swallowed,
      );
      try {
        const want = proxyFrame(7.55);
        const { reads } = await watch({ seekOut: 7.55 }, 20_000, want);
        assert.ok(
          reads.some(([, code]) => code === want),
          `frame ${want} never shown: ${[...new Set(reads.map((r) => r[1]))]}`,
        );
        assert.deepEqual(
          reads.filter(([, , bright]) => bright < BLACK),
          [],
          'black pictures',
        );
      } finally {
        await ctx.app.driver.executeScript(
          `const v = document.querySelector('video[data-morvix-preview=proxy]');
           delete v.currentTime;
           delete v.seeking;`,
        );
      }
    });
  }

  test('playing across the start of a 2x slice shows no black picture, and the pictures run on', async () => {
    await open();
    await setSlices([
      { start: 0, end: 3, speed: 1 },
      { start: 4, end: 8, speed: 2 },
    ]);
    await watch({ seekOut: 2 }, 15_000, proxyFrame(2));
    const { reads } = await watch({ play: true }, 3000);
    await ctx.app.driver.executeScript(
      `if (morvixPage.model.state.playing) document.getElementById('btnPlay').click();`,
    );
    assert.deepEqual(
      reads.filter(([, , bright]) => bright < BLACK),
      [],
      'black pictures',
    );
    const codes = reads.map(([, code]) => code).filter((n) => n >= 0);
    assert.ok(
      codes.some((n) => n >= 4 * CODED.fps),
      `never reached the second slice: ${[...new Set(codes)]}`,
    );
    // Forward only: the deleted second between the slices never shows.
    for (let i = 1; i < codes.length; i++)
      assert.ok(codes[i] >= codes[i - 1], `back from ${codes[i - 1]} to ${codes[i]}`);
    assert.ok(
      codes.every((n) => n < 3 * CODED.fps || n >= 4 * CODED.fps),
      `the cut shows: ${[...new Set(codes)]}`,
    );
  });

  test('the source picture at an output time is the one the export shows there', async (t) => {
    const { app, prepared } = ctx;
    await open();
    const slices = [
      { start: 0, end: 3, speed: 1 },
      { start: 4, end: 8, speed: 2 },
      { start: 9, end: 10, speed: 1 },
    ];
    await setSlices(slices);
    const times = [1.02, 3.61, 5.33];
    const shown = [];
    for (const at of times) {
      const { reads } = await watch({ seekOut: at }, 15_000, SETTLED, 5);
      shown.push(reads.at(-1)[1]);
    }

    await app.recordEvents('render-done');
    const count = (await app.events('render-done')).length;
    const answer = await app.invoke('export', {
      source: prepared.take,
      presets: ['slack'],
      format: 'mp4',
      slices,
      burn: false,
      cameraLayout: null,
    });
    assert.equal(answer.error, undefined, JSON.stringify(answer));
    await app.waitEvent('render-done', { count: count + 1, timeoutMs: 240_000 });
    const done = (await app.events('render-done'))[count];
    assert.equal(done.ok, true, JSON.stringify(done));
    const [W, H] = [1280, 720];
    const info = {
      ...(await app.invoke('prepare_preview', { source: prepared.take })).value,
      canvas_w: W,
      canvas_h: H,
    };
    const lay = P.layout(info);
    const cam = P.evalCamera(info, 0);
    for (const [i, at] of times.entries()) {
      // The output's picture at that time, by its own frame count (60 a second).
      const rgb = execFileSync(
        'ffmpeg',
        [
          ...['-v', 'error', '-i', done.path, '-vf', `select=eq(n\\,${Math.round(at * 60)})`, '-frames:v', '1'],
          ...['-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'],
        ],
        { maxBuffer: 64 << 20 },
      );
      const levels = codeCentres().map(([x, y]) => {
        const [cx, cy] = P.toCanvas(lay, cam, x, y);
        const o = (Math.floor(cy) * W + Math.floor(cx)) * 3;
        return (rgb[o] + rgb[o + 1] + rgb[o + 2]) / 3;
      });
      const exported = decodeCode(levels);
      t.diagnostic(`output ${at} s: preview frame ${shown[i]}, export frame ${exported}`);
      assert.ok(exported >= 0, `output ${at} s: the export's code is unreadable (${levels})`);
      // The proxy has every second picture of the take.
      assert.ok(Math.abs(shown[i] - exported) <= 2, `output ${at} s: preview frame ${shown[i]}, export ${exported}`);
    }
    fs.rmSync(done.path, { force: true });
  });
});
