// Our own window stays out of our takes and stills: a painter window of another program lies
// under the main window, a take is recorded from the page and decoded, and a snapshot is read;
// with MORVIX_NO_EXCLUDE the main window shows.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import webdriver from 'selenium-webdriver';

import { buildDir } from '../lib/app.mjs';
import { appPerSuite } from '../lib/suite.mjs';

const { By } = webdriver;
const PAINTER = [0x20, 0xc0, 0x40];

// A full-screen window of another process (the desktop test programs hold windows on request).
function startPainter() {
  const hex = Buffer.from('painter').toString('hex');
  const child = spawn(path.join(buildDir, 'tests/test_platform_env'), [], {
    env: {
      ...process.env,
      MORVIX_TEST_WINDOWS: `0 0 1920 1080 ${(PAINTER[0] << 16) | (PAINTER[1] << 8) | PAINTER[2]} ${hex}\n`,
    },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const ready = new Promise((resolve) => child.stdout.once('data', resolve));
  return { child, ready };
}

// The main window above the painter, as a user's click would bring it.
function raiseMain() {
  const ids = execFileSync('xdotool', ['search', '--name', '^Morvix$']).toString().trim().split('\n');
  for (const id of ids) execFileSync('xdotool', ['windowactivate', '--sync', id]);
}

// RGB at (x, y) of an image or video file (frame at `seconds` for a video), decoded by ffmpeg.
function pixelOf(file, x, y, seconds) {
  const args = ['-v', 'error'];
  if (seconds !== undefined) args.push('-ss', String(seconds));
  args.push(
    '-i',
    file,
    '-frames:v',
    '1',
    '-vf',
    `format=rgb24,crop=1:1:${x}:${y}`,
    '-f',
    'rawvideo',
    '-pix_fmt',
    'rgb24',
    '-',
  );
  return Array.from(execFileSync('ffmpeg', args));
}

function near(got, want, what) {
  assert.ok(
    got.every((v, i) => Math.abs(v - want[i]) <= 24),
    `${what}: ${got} is not ${want}`,
  );
}

async function snapshotFile(app, dir) {
  const r = await app.invoke('snapshot', { kind: 'monitor', name: '', hideMain: false });
  assert.ok(r.value, JSON.stringify(r));
  const file = path.join(dir, 'still.jpg');
  fs.writeFileSync(file, Buffer.from(r.value.split(',')[1], 'base64'));
  return file;
}

for (const exclude of [true, false]) {
  describe(exclude ? 'main kept out of the take' : 'MORVIX_NO_EXCLUDE leaves main in the take', () => {
    let painter;
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'morvix-excl-'));
    before(async () => {
      painter = startPainter();
      await painter.ready;
    });
    const ctx = appPerSuite(exclude ? {} : { env: { MORVIX_NO_EXCLUDE: '' } });
    after(() => {
      painter.child.stdin.end();
      fs.rmSync(tmp, { recursive: true, force: true });
    });

    test('a still of the monitor', async () => {
      const { app } = ctx;
      raiseMain();
      await app.nextFrames(4);
      // The still is 1280 wide: the screen's centre, inside main, is at (640, 360).
      const got = pixelOf(await snapshotFile(app, tmp), 640, 360);
      if (exclude) near(got, PAINTER, "main's centre");
      else assert.ok(Math.abs(got[1] - PAINTER[1]) > 60, `main should show, got the painter ${got}`);
    });

    // The take holds the kept-out windows against the painter beneath: only the excluding app has a take to check.
    if (exclude)
      test('a 3 s monitor take from the page', async () => {
        const { app } = ctx;
        await app.recordEvents('record-done');
        await app.driver.findElement(By.id('btnRecord')).click();
        await app.driver.wait(() => app.driver.executeScript('return !recSetup.hidden'), 5000);
        await app.driver.findElement(By.id('recStart')).click();
        await app.driver.wait(() => app.driver.executeScript('return !recPill.hidden'), 10_000, 'no pill');
        const pill = await app.driver.executeScript(
          'const r = recPill.getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]',
        );
        const win = await app.driver.manage().window().getRect();
        await app.shot('recording-pill-over-painter');
        await new Promise((r) => setTimeout(r, 3200)); // the take's length
        await app.driver.findElement(By.id('recStop')).click();
        const done = await app.waitEvent('record-done', { timeoutMs: 60_000 });
        assert.equal(done.ok, true, done.error);
        assert.equal(
          await app.driver.executeScript('return document.querySelector("#projects .project .name").textContent'),
          '新录制 · ' + Math.round(done.seconds) + 's',
        );
        for (const t of [0.5, 1.5, 2.5]) {
          near(pixelOf(done.path, 960, 540, t), PAINTER, `centre at ${t} s`);
          near(pixelOf(done.path, win.x + pill[0], win.y + pill[1], t), PAINTER, `the pill at ${t} s`);
        }
        execFileSync('ffmpeg', [
          '-v',
          'error',
          '-y',
          '-ss',
          '1.5',
          '-i',
          done.path,
          '-frames:v',
          '1',
          path.join(buildDir, 'ui-shots', 'recording_exclusion', 'recording-decoded-frame.png'),
        ]);
      });
  });
}
