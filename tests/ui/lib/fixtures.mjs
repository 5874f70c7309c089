// Take folders made at test time by tools/morvix-fixture-take (the core's own writers).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { buildDir } from './app.mjs';

const tool = path.join(buildDir, 'tools/morvix-fixture-take');
let nextName = 1_700_000_000;

export function projectsDir(dataDir) {
  return path.join(dataDir, 'MorvixApp', 'projects');
}

// Makes a take under DATA/MorvixApp/projects/<name> and answers the path the tool printed
// (capture.mp4, or capture.rec.mp4 for an interrupted take).
//   options: {name, seconds, color: 'rrggbb', cursor, camera, edits, srt, brokenEvents, interrupted, detail}
export function fixtureTake(dataDir, options = {}) {
  if (!fs.existsSync(tool)) throw new Error(`no fixture tool at ${tool}: build it first`);
  const folder = path.join(projectsDir(dataDir), String(options.name ?? nextName++));
  const args = [];
  if (options.seconds !== undefined) args.push('--seconds', String(options.seconds));
  if (options.color) args.push('--color', options.color);
  for (const [key, flag] of [
    ['cursor', '--cursor'],
    ['camera', '--camera'],
    ['edits', '--edits'],
    ['srt', '--srt'],
    ['brokenEvents', '--broken-events'],
    ['interrupted', '--interrupted'],
    ['detail', '--detail'],
  ]) {
    if (options[key]) args.push(flag);
  }
  return execFileSync(tool, [...args, folder], {
    encoding: 'utf8',
    timeout: Math.max(60_000, (options.seconds ?? 2) * 2000),
  }).trim();
}

// Makes the take's proxy as an open without `interim` does, so the page plays the proxy and not
// the take itself. Answers the same path.
export function withProxy(dataDir, capture) {
  execFileSync(path.join(buildDir, 'tools/morvix-invoke'), ['prepare_preview', JSON.stringify({ source: capture })], {
    env: { ...process.env, LOCALAPPDATA: dataDir },
    stdio: ['ignore', 'ignore', 'inherit'],
    timeout: 300_000,
  });
  return capture;
}

// Fixture takes are silent and a silent take is refused by the transcription: gives the take a
// tone, picture kept. Answers the same path.
export function withSound(capture) {
  const tmp = capture + '.tmp.mp4';
  execFileSync('ffmpeg', [
    '-y',
    '-v',
    'error',
    '-i',
    capture,
    '-f',
    'lavfi',
    '-i',
    'sine=frequency=440:duration=2',
    '-map',
    '0:v',
    '-map',
    '1:a',
    '-c:v',
    'copy',
    '-c:a',
    'aac',
    '-shortest',
    tmp,
  ]);
  fs.renameSync(tmp, capture);
  return capture;
}

// A file the core takes for a recogniser model: the ggml header, the mel filters and a vocabulary
// of one token padded so that the file is at least `atLeast` bytes (a download must be 1 MiB or
// more). It holds no weights, so a real recogniser hears nothing with it.
export function syntheticModel(atLeast = 0) {
  const head = [0x67676d6c, 51865, 1500, 64, 1, 1, 448, 64, 1, 1, 80, 1, 80, 201];
  const mel = 80 * 201 * 4;
  const fixed = head.length * 4 + mel + 8;
  const token = Math.max(1, atLeast - fixed);
  const buf = Buffer.alloc(fixed + token, 0);
  let at = 0;
  for (const v of head) at = buf.writeInt32LE(v, at);
  at += mel;
  at = buf.writeInt32LE(1, at);
  at = buf.writeInt32LE(token, at);
  buf.fill(0x20, at);
  return buf;
}
