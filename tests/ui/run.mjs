// npm test [-- FILE...]: the page suites through node --test (two at a time: a playing video
// costs more than two cores of software GL), then the list of screenshots this run wrote.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { shotsDir } from './lib/shots.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const started = Date.now();
const files = process.argv.slice(2);
const suites = files.length
  ? files
  : fs.readdirSync(path.join(here, 'suites')).filter((f) => f.endsWith('.test.mjs')).sort().map((f) => path.join('suites', f));

const res = spawnSync(process.execPath, ['--test', '--test-concurrency=2', ...suites], { cwd: here, stdio: 'inherit' });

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
console.log(`page suites: ${((Date.now() - started) / 1000).toFixed(1)} s`);
process.exit(res.status ?? 1);
