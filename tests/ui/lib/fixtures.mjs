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
//   options: {name, seconds, color: 'rrggbb', cursor, camera, edits, srt, brokenEvents, interrupted}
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
  ]) {
    if (options[key]) args.push(flag);
  }
  return execFileSync(tool, [...args, folder], { encoding: 'utf8', timeout: 60_000 }).trim();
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
