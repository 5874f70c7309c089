// npm test [-- [FILE...] [--test-name-pattern=RE ...]]: each page suite through node --test inside a desktop of its own
// (scripts/test-env: Xvfb, window manager, sound server), two at a time; then the list of the
// screenshots this run wrote. Apps cannot share a desktop: each holds the global hot key.
// MORVIX_UI_JOBS sets how many suites run at once (a playing video costs more than two cores
// of software GL, so more than two rarely helps). Each suite runs once; one that has not ended
// after MORVIX_UI_SUITE_MINUTES (15) is stopped and fails, with what it printed so far.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { shotsDir } from './lib/shots.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const testEnv = path.resolve(here, '../../scripts/test-env');
const started = Date.now();
const jobs = Math.max(1, Number(process.env.MORVIX_UI_JOBS) || 2);
const suiteMinutes = Number(process.env.MORVIX_UI_SUITE_MINUTES) || 15;
const nodeFlags = process.argv.slice(2).filter((a) => a.startsWith('--'));
const given = process.argv.slice(2).filter((a) => !a.startsWith('--'));
const suites = given.length
  ? given
  : fs
      .readdirSync(path.join(here, 'suites'))
      .filter((f) => f.endsWith('.test.mjs'))
      .sort()
      .map((f) => path.join('suites', f));

// The suites' process groups: an interrupt of this runner stops them too.
const running = new Set();
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, () => {
    for (const pid of running) process.kill(-pid, 'SIGTERM');
    process.exit(130);
  });
}

function runSuite(file) {
  return new Promise((resolve) => {
    const t0 = Date.now();
    let out = '';
    const child = spawn(testEnv, [process.execPath, '--test', '--test-reporter=spec', ...nodeFlags, file], {
      cwd: here,
      stdio: ['ignore', 'pipe', 'pipe'],
      detached: true,
    });
    running.add(child.pid);
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (out += d));
    // The suite runs in a process group of its own, so that a stop reaches the driver and the app
    // as well as test-env (which stops its desktop on SIGTERM).
    let stopped = false;
    const bound = setTimeout(() => {
      stopped = true;
      process.kill(-child.pid, 'SIGTERM');
    }, suiteMinutes * 60_000);
    child.on('close', (code, signal) => {
      clearTimeout(bound);
      running.delete(child.pid);
      const seconds = (Date.now() - t0) / 1000;
      const note = stopped ? `\n${file}: no end after ${suiteMinutes} min, stopped\n` : '';
      process.stdout.write(`\n=== ${file} (${seconds.toFixed(1)} s)\n${out}${note}`);
      resolve({ file, ok: code === 0 && !stopped, code: stopped ? 'stopped' : (code ?? signal), seconds });
    });
  });
}

const queue = [...suites];
const results = [];
await Promise.all(
  Array.from({ length: Math.min(jobs, queue.length) }, async () => {
    while (queue.length) {
      const file = queue.shift();
      results.push(await runSuite(file));
    }
  }),
);

const shots = [];
const walk = (dir) => {
  for (const e of fs.existsSync(dir) ? fs.readdirSync(dir, { withFileTypes: true }) : []) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) walk(p);
    else if (e.name.endsWith('.png') && fs.statSync(p).mtimeMs >= started) shots.push(p);
  }
};
walk(shotsDir);
console.log(`\nscreenshots of this run (${shots.length}) under ${shotsDir}:`);
for (const s of shots.sort()) console.log(`  ${path.relative(shotsDir, s)}`);
console.log('\npage suites:');
for (const r of results.sort((a, b) => a.file.localeCompare(b.file))) {
  console.log(`  ${r.ok ? 'ok    ' : 'FAILED'} ${r.file} (${r.seconds.toFixed(1)} s${r.ok ? '' : `, exit ${r.code}`})`);
}
const failed = results.filter((r) => !r.ok).length;
console.log(
  `page suites: ${results.length - failed} passed, ${failed} failed, ${((Date.now() - started) / 1000).toFixed(1)} s`,
);
process.exit(failed ? 1 : 0);
