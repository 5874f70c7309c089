// The delivery flows' pure parts, imported from the page's own modules without a page.
import assert from 'node:assert/strict';
import test from 'node:test';

import {
  etaText,
  mb,
  whisperProgress,
  transcribeProgress,
  burnFromStored,
  langFromStored,
  fmtLabel,
  presetLabel,
  presetSpec,
} from '../../../ui/delivery.js';
import { buildSlicesPayload } from '../../../ui/state.js';

test('a size target shows beside MP4 only: GIF and ProRes files take none', () => {
  const rows = ['slack', 'email', 'portal', 'vertical'];
  const cases = {
    mp4: ['1280×720 · 目标 ≤10MB', '1920×1080 · 目标 ≤25MB', '2560×1440 · 高码率', '1080×1920 · 社交用'],
    gif: ['1280×720 · 不设大小目标', '1920×1080 · 不设大小目标', '2560×1440 · 高码率', '1080×1920 · 社交用'],
    prores: ['1280×720 · 不设大小目标', '1920×1080 · 不设大小目标', '2560×1440 · 高码率', '1080×1920 · 社交用'],
  };
  for (const [fmt, want] of Object.entries(cases)) {
    assert.deepEqual(
      rows.map((id) => presetSpec(id, fmt)),
      want,
      fmt,
    );
  }
});

test('slices go out only when the take was cut', () => {
  const D = 8;
  const cases = [
    // slices, payload (null: the take whole)
    [[], null],
    [[{ start: 0, end: D, speed: 1 }], null],
    [[{ start: 0.01, end: D - 0.01, speed: 1 }], null],
    [[{ start: 0.02, end: D, speed: 1 }], [{ start: 0.02, end: D, speed: 1 }]],
    [[{ start: 0, end: D - 0.02, speed: 1 }], [{ start: 0, end: D - 0.02, speed: 1 }]],
    [[{ start: 0, end: D, speed: 1.5 }], [{ start: 0, end: D, speed: 1.5 }]],
    [
      [
        { start: 0, end: 2, speed: 1 },
        { start: 2, end: D, speed: 1 },
      ],
      [
        { start: 0, end: 2, speed: 1 },
        { start: 2, end: D, speed: 1 },
      ],
    ],
  ];
  for (const [slices, want] of cases) {
    assert.deepEqual(buildSlicesPayload(slices, D), want, JSON.stringify(slices));
  }
  const mine = [{ start: 1, end: 3, speed: 2, extra: 'x' }];
  const sent = buildSlicesPayload(mine, D);
  assert.deepEqual(sent, [{ start: 1, end: 3, speed: 2 }], 'only start, end and speed go out');
  assert.notEqual(sent[0], mine[0], 'a copy, not the editor slice itself');
});

test('the export row estimate reads in seconds below a minute, minutes from one on', () => {
  for (const [eta, want] of [
    [59.4, '剩余 59 秒'],
    [0.3, '剩余 1 秒'],
    [150, '剩余 3 分'],
    [60, '剩余 1 分'],
    [89, '剩余 1 分'],
    [0, '估计中…'],
    [null, '估计中…'],
    [undefined, '估计中…'],
    [-4, '估计中…'],
    [Infinity, '估计中…'],
    [NaN, '估计中…'],
    ['30', '估计中…'],
  ]) {
    assert.equal(etaText(eta), want, String(eta));
  }
});

test('mb shows mebibytes with one decimal', () => {
  for (const [bytes, want] of [
    [0, '0.0 MB'],
    [1048576, '1.0 MB'],
    [157286400, '150.0 MB'],
    [104858, '0.1 MB'],
    [52428, '0.0 MB'],
  ]) {
    assert.equal(mb(bytes), want);
  }
});

test('download and transcription progress map onto the one task bar', () => {
  const M = 1048576;
  const cases = [
    // mapper, payload, percent, status
    [whisperProgress, { phase: 'bin', done: M, total: 2 * M }, 2, '下载引擎… 1.0 MB'],
    [whisperProgress, { phase: 'bin', done: M, total: 0 }, 0, '下载引擎… 1.0 MB'],
    [whisperProgress, { phase: 'model', done: 0, total: 10 * M }, 4, '下载模型… 0.0 MB / 10.0 MB'],
    [whisperProgress, { phase: 'model', done: 10 * M, total: 10 * M }, 100, '下载模型… 10.0 MB / 10.0 MB'],
    [whisperProgress, { phase: 'model', done: 3 * M, total: 0 }, 4, '下载模型… 3.0 MB / ?'],
    [transcribeProgress, { stage: 'extract', pct: 0 }, 2, '抽取音轨…'],
    [transcribeProgress, { stage: 'transcribe', pct: 100 }, 98, '识别中… 100%'],
    [transcribeProgress, { stage: 'transcribe', pct: 40 }, 41, '识别中… 40%'],
    [transcribeProgress, { stage: 'transcribe' }, 3, '识别中… 0%'],
  ];
  for (const [map, payload, percent, text] of cases) {
    const got = map(payload);
    assert.ok(Math.abs(got.percent - percent) < 1e-9, `${JSON.stringify(payload)}: ${got.percent}`);
    assert.equal(got.text, text);
  }
});

test('stored subtitle settings and labels', () => {
  for (const [v, want] of [
    [null, true],
    ['1', true],
    ['0', false],
    ['', false],
    ['yes', false],
  ]) {
    assert.equal(burnFromStored(v), want, `burn ${v}`);
  }
  for (const [v, want] of [
    [null, 'auto'],
    ['', 'auto'],
    ['zh', 'zh'],
    ['fr', 'fr'],
  ]) {
    assert.equal(langFromStored(v), want, `lang ${v}`);
  }
  assert.deepEqual(['mp4', 'gif', 'prores', 'webm', undefined].map(fmtLabel), ['MP4', 'GIF', 'ProRes', 'MP4', 'MP4']);
  assert.deepEqual(['slack', 'vertical', 'other', 'toString'].map(presetLabel), [
    'Slack 预览',
    '竖版 9:16',
    'other',
    'toString',
  ]);
});
