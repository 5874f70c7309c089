// The editor's time maps, imported from the page's own module without a page.
import assert from 'node:assert/strict';
import test from 'node:test';

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { outDur, outToSrc, srcToOut, fmt, outCueAt, layoutRuler, normalizeSlices } from '../../../ui/state.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const sliceCases = JSON.parse(fs.readFileSync(path.join(here, '..', '..', 'fixtures', 'slice_map_cases.json'), 'utf8'));

const gap = [
  { start: 0, end: 5, speed: 1 },
  { start: 10, end: 20, speed: 1 },
];
const fast = [{ start: 8, end: 20, speed: 2 }];
const mixed = [
  { start: 0, end: 4, speed: 0.5 },
  { start: 6, end: 12, speed: 1.5 },
];

test('output duration sums each slice over its speed', () => {
  for (const [slices, want] of [
    [[], 0],
    [gap, 15],
    [fast, 6],
    [mixed, 12],
  ]) {
    assert.equal(outDur(slices), want);
  }
});

test('output time maps to source time and back', () => {
  const cases = [
    // slices, output time, source time, speed
    [gap, 0, 0, 1],
    [gap, 4.5, 4.5, 1],
    [gap, 5, 10, 1], // the end of a slice is the start of the next
    [gap, 15, 20, 1],
    [gap, 99, 20, 1], // beyond the end: the last slice's end
    [gap, -3, 0, 1],
    [fast, 1, 10, 2],
    [mixed, 8, 6, 1.5],
    [mixed, 10, 9, 1.5],
    [[], 3.3, 3.3, 1], // no slices: time passes through
  ];
  for (const [slices, out, src, speed] of cases) {
    assert.deepEqual(outToSrc(out, slices), { src, speed }, `outToSrc(${out})`);
  }
  const back = [
    [gap, 7, 5], // inside the deleted gap: the end of the slice before
    [gap, 10, 5],
    [gap, 12, 7],
    [gap, 25, 15], // past the last slice: the total
    [gap, 0, 0],
    [fast, 8, 0], // at or before the first slice's start
    [fast, 3, 0],
    [fast, 10, 1],
    [mixed, 2, 4],
    [mixed, 9, 10],
  ];
  for (const [slices, src, out] of back) {
    assert.equal(srcToOut(src, slices), out, `srcToOut(${src})`);
  }
});

test('clock text rounds to tenths before splitting off minutes', () => {
  const cases = [
    [0, '00:00.0'],
    [5.3, '00:05.3'],
    [48.2, '00:48.2'],
    [59.94, '00:59.9'],
    [59.97, '01:00.0'],
    [60, '01:00.0'],
    [119.96, '02:00.0'],
    [754.25, '12:34.3'],
    [6000, '100:00.0'],
    [-1, '00:00.0'],
    [NaN, '00:00.0'],
  ];
  for (const [secs, want] of cases) assert.equal(fmt(secs), want, `fmt(${secs})`);
});

test('ruler labels spread from 0 to the length, rounded before the minute split', () => {
  assert.deepEqual(layoutRuler(48.2, 5), ['0:00', '0:12', '0:24', '0:36', '0:48']);
  assert.deepEqual(layoutRuler(59.7, 5), ['0:00', '0:15', '0:30', '0:45', '1:00']);
  assert.deepEqual(layoutRuler(0.1, 5), ['0:00', '0:00', '0:00', '0:00', '0:00']);
  assert.deepEqual(layoutRuler(605, 3), ['0:00', '5:03', '10:05']);
});

test('a cue shows over its span in output time, 20 ms early, never inside a gap', () => {
  const cue = { start: 10, end: 12, text: 'sped up' };
  const shown = (time, cues, slices) => outCueAt(time, cues, slices);
  const cases = [
    // time, cues, slices, shown cue
    [0.97, [cue], fast, null],
    [0.98, [cue], fast, cue],
    [1.5, [cue], fast, cue],
    [1.999, [cue], fast, cue],
    [2.0, [cue], fast, null],
    [5, [{ start: 6, end: 9, text: 'cut' }], gap, null], // wholly in the deleted gap
    [4.99, [{ start: 6, end: 9, text: 'cut' }, cue], gap, cue], // the cut cue is passed over
    [5.5, [{ start: 6, end: 11, text: 'tail' }], gap, { start: 6, end: 11, text: 'tail' }],
    [1, [{ start: 1, end: 1.04, text: 'blink' }], gap, null], // 40 ms of output is too short
  ];
  for (const [time, cues, slices, want] of cases) {
    assert.deepEqual(shown(time, cues, slices), want, `outCueAt(${time})`);
  }
  const first = { start: 0, end: 3, text: 'first' };
  assert.equal(outCueAt(1, [first, { start: 0.5, end: 2, text: 'second' }], gap), first);
});

// The core's own source_time_at over its normal form (tests/fixtures): the playhead shows the
// source second the export writes at that output time, to the bit. Past the end the export has
// no frame and the page holds the last slice's end.
test('the playhead maps to the source second the export shows', () => {
  assert.ok(sliceCases.cases.length > 0);
  for (const c of sliceCases.cases) {
    const sl = normalizeSlices(c.slices, c.duration);
    const last = sl[sl.length - 1];
    for (const [out, src] of c.probes) {
      const got = outToSrc(out, sl).src;
      if (src === null) assert.ok(Math.abs(got - last.end) < 1e-9, `${c.name} at ${out}: ${got}`);
      else assert.equal(got, src, `${c.name} at ${out}`);
    }
  }
});
