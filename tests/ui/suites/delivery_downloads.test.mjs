// The two flows of the delivery section that fetch from the network, against a loopback HTTPS
// server named in the app's automation settings file: the one-time download of the speech
// components before a transcription, and the update check with its install.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import webdriver from 'selenium-webdriver';

import { makeDataDir, removeDataDir, startApp } from '../lib/app.mjs';
import { fixtureTake, syntheticModel, withSound } from '../lib/fixtures.mjs';
import { gate, startLoopbackHttps } from '../lib/loopback_https.mjs';
import { seek, waitLoaded, waitScript } from '../lib/pages.mjs';

const { By } = webdriver;

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'morvix-downloads-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

// The release archive: the stand-in recogniser under the program's name, and 3 MiB of noise
// beside it (not unpacked) so that the download has a size worth a progress bar.
const hold = path.join(work, 'hold');
function releaseArchive() {
  const dir = path.join(work, 'archive');
  fs.mkdirSync(dir);
  fs.writeFileSync(
    path.join(dir, 'whisper-cli.exe'),
    `#!/bin/sh
while [ $# -gt 0 ]; do case "$1" in -of) base="$2";; esac; shift; done
printf 'whisper_print_progress_callback: progress =  40%%\\n' >&2
while [ -f '${hold}' ]; do sleep 0.05; done
printf '1\\n00:00:00,000 --> 00:00:01,500\\n下载后的字幕\\n\\n' > "$base.srt"
`,
    { mode: 0o755 },
  );
  fs.writeFileSync(path.join(dir, 'padding.bin'), crypto.randomBytes(3 << 20));
  const zip = path.join(work, 'whisper-bin.zip');
  execFileSync('zip', ['-q', '-j', '-X', zip, path.join(dir, 'whisper-cli.exe'), path.join(dir, 'padding.bin')]);
  return fs.readFileSync(zip);
}

// A minisign key made for the run; packages signed with it for a version.
function minisignKey() {
  const dir = path.join(work, 'key');
  fs.mkdirSync(dir);
  execFileSync('minisign', ['-G', '-W', '-p', path.join(dir, 'pub'), '-s', path.join(dir, 'sec')], { stdio: 'ignore' });
  return {
    pubkey: fs.readFileSync(path.join(dir, 'pub')).toString('base64'),
    sign(bytes, version) {
      const pkg = path.join(dir, 'pkg');
      fs.writeFileSync(pkg, bytes);
      execFileSync('minisign', ['-S', '-W', '-s', path.join(dir, 'sec'), '-m', pkg, '-t', `version:${version}`], {
        stdio: 'ignore',
      });
      return fs.readFileSync(pkg + '.minisig').toString('base64');
    },
  };
}

// The notices as they appeared (text and action button; each notice replaces the box's children
// once), kept by the page itself so that a short one is not missed on a slow machine; the task
// card's states the same way.
const WATCH = `
  window.__toasts = [];
  window.__cards = [];
  const box = document.getElementById('toast');
  new MutationObserver(() => {
    if (!box.classList.contains('on')) return;
    const t = box.querySelector('.toast-text');
    const b = box.querySelector('button');
    window.__toasts.push({ text: t ? t.textContent : '', action: b ? b.textContent : null });
  }).observe(box, { childList: true });
  new MutationObserver(() => {
    const card = document.getElementById('taskCard');
    const entry = card ? { title: card.querySelector('.xcard-title').textContent,
      status: card.querySelector('.task-eta').textContent, width: card.querySelector('.xbar-fill').style.width } : null;
    const last = window.__cards[window.__cards.length - 1];
    if (JSON.stringify(last) !== JSON.stringify(entry)) window.__cards.push(entry);
  }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });`;

const TOAST_SETTLED = `const st = getComputedStyle(document.getElementById('toast'));
  return st.opacity === '1' && new DOMMatrix(st.transform).f === 0;`;

const STATE = `const toast = document.getElementById('toast');
  const btn = document.getElementById('btnCheckUpdate');
  const card = document.getElementById('taskCard');
  return {
    toasts: window.__toasts.slice(),
    cards: window.__cards.slice(),
    task: card ? card.querySelector('.xcard-title').textContent : null,
    toast: toast.classList.contains('on') ? toast.querySelector('.toast-text').textContent : null,
    toastAction: toast.classList.contains('on') && toast.querySelector('button') ? toast.querySelector('button').textContent : null,
    button: btn ? { text: btn.textContent, disabled: btn.disabled } : null,
    subStatus: document.getElementById('dpSubStatus') ? document.getElementById('dpSubStatus').textContent : null,
    overlay: document.getElementById('subOverlay').hidden ? null : document.getElementById('subOverlay').textContent };`;

describe('downloads from the page', () => {
  const ctx = {};
  const state = () => ctx.app.driver.executeScript(STATE);
  const waitState = (what, pred, timeoutMs) => waitScript(ctx.app, STATE, what, pred, timeoutMs);
  const forgetNotices = () =>
    ctx.app.driver.executeScript(`window.__toasts.length = 0; window.__cards.length = 0;
      document.getElementById('toast').classList.remove('on');`);
  const openPop = async () => {
    await ctx.app.driver.findElement(By.id('btnDeliver')).click();
    await waitState('pop-over', (s) => s.subStatus !== null && s.subStatus !== '查询中…');
  };

  before(async () => {
    ctx.server = await startLoopbackHttps();
    ctx.archive = releaseArchive();
    ctx.key = minisignKey();
    ctx.dataDir = makeDataDir();
    ctx.take = withSound(fixtureTake(ctx.dataDir, { seconds: 2, cursor: true }));
    const settings = path.join(work, 'settings.json');
    fs.writeFileSync(
      settings,
      JSON.stringify({
        ca_file: ctx.server.caFile,
        whisper: {
          model_mirror_host: ctx.server.host,
          model_host: ctx.server.host,
          model_owner: 'o',
          release_archive_url: ctx.server.url('/whisper-bin.zip'),
          release_archive_sha256: crypto.createHash('sha256').update(ctx.archive).digest('hex'),
          release_archive_files: ['whisper-cli.exe'],
        },
        update: { endpoints: [ctx.server.url('/latest.json')], pubkey: ctx.key.pubkey },
      }),
    );
    ctx.programDir = path.join(ctx.dataDir, 'MorvixApp', 'whisper');
    ctx.app = await startApp({
      dataDir: ctx.dataDir,
      // The recogniser built beside the app would count as installed: the program is the one the
      // download unpacks.
      env: { MORVIX_AUTOMATION_SETTINGS: settings, MORVIX_WHISPER_BIN: path.join(ctx.programDir, 'whisper-cli.exe') },
    });
    await ctx.app.driver.executeScript(WATCH);
  });
  after(async () => {
    await ctx.app?.quit();
    await ctx.server?.close();
    if (ctx.dataDir) removeDataDir(ctx.dataDir);
  });

  test('cancelling the component download closes its card at once, without a notice or a transcription', async () => {
    const { app, server } = ctx;
    await waitLoaded(app, ctx.take);
    const release = gate();
    server.serve('/whisper-bin.zip', ctx.archive, { hold: release });
    const spy = await app.spyIpc();
    await app.recordEvents('whisper-ready');
    await openPop();
    assert.equal((await state()).subStatus, '未转写');
    await app.driver.findElement(By.id('dpTranscribe')).click();
    let st = await waitState('engine download', (s) => s.cards.some((c) => c && /^下载引擎… 1\.\d MB$/.test(c.status)));
    assert.equal(st.task, '下载转写组件（仅首次 · 约 150MB）…');
    assert.equal(st.cards.filter(Boolean)[0].status, '准备中…');

    await app.driver.findElement(By.css('#taskCard .xcard-cancel')).click();
    st = await state();
    assert.equal(st.task, null, 'the card goes with the click, before the core has answered');
    // The cancel ends the transfer while the server still holds the rest of the body.
    let ready;
    try {
      ready = await app.waitEvent('whisper-ready', { timeoutMs: 20_000 });
    } finally {
      release.open();
    }
    assert.deepEqual(ready, { error: '已取消', ok: false });
    // The page sends nothing in answer to that event: its listeners ran in the task that kept it,
    // so whatever they sent is in the spy's log already.
    st = await state();
    assert.equal(st.task, null);
    assert.deepEqual(st.toasts, []);
    const sent = (await spy.calls()).map((c) => c.command);
    assert.deepEqual(
      sent.filter((c) => c !== 'whisper_status'),
      ['ensure_whisper', 'cancel_transcribe'],
    );
    assert.equal(fs.existsSync(path.join(ctx.programDir, 'whisper-cli.exe')), false);
  });

  test('missing components download with progress, give way to the transcription, and its cue shows', async () => {
    const { app, server } = ctx;
    const model = syntheticModel(2 << 20);
    const modelGate = gate();
    server.serve('/whisper-bin.zip', ctx.archive);
    server.serve('/o/whisper.cpp/resolve/main/ggml-base.bin', model, { hold: modelGate });
    fs.writeFileSync(hold, '');
    const spy = await app.spyIpc();
    await spy.clear();
    await forgetNotices();
    await openPop();
    await app.driver.findElement(By.id('dpTranscribe')).click();

    // The server holds the second half back: the card rests at the first half's share (on a slow
    // machine the first half comes in several reads, so earlier states show the same MB rounded).
    let st = await waitState('model download', (s) =>
      s.cards.some((c) => c && c.status === '下载模型… 1.0 MB / 2.0 MB' && c.width === '52%'),
    );
    assert.deepEqual(
      st.cards.findLast((c) => c && c.status === '下载模型… 1.0 MB / 2.0 MB'),
      { title: '下载转写组件（仅首次 · 约 150MB）…', status: '下载模型… 1.0 MB / 2.0 MB', width: '52%' },
    );
    assert.ok(
      st.cards.some((c) => c && c.status === '下载引擎… 3.0 MB' && c.width === '4%'),
      JSON.stringify(st.cards),
    );
    await app.shot('delivery-task-download');
    modelGate.open();

    st = await waitState('transcription', (s) => s.cards.some((c) => c && c.status === '识别中… 40%'), 60_000);
    assert.deepEqual(
      st.cards.find((c) => c && c.status === '识别中… 40%'),
      { title: '正在转写（本地 whisper · CPU）…', status: '识别中… 40%', width: '41%' },
    );
    fs.rmSync(hold);
    st = await waitState('done', (s) => !s.task && s.toasts.some((t) => t.text === '转写完成：1 条字幕'), 60_000);
    assert.deepEqual(st.toasts, [{ text: '转写完成：1 条字幕', action: null }]);
    const calls = (await spy.calls()).filter((c) => ['ensure_whisper', 'transcribe'].includes(c.command));
    assert.deepEqual(
      calls.map((c) => [c.command, c.args]),
      [
        ['ensure_whisper', {}],
        ['transcribe', { source: ctx.take, lang: 'auto' }],
      ],
    );
    assert.ok(fs.existsSync(path.join(ctx.dataDir, 'MorvixApp', 'models', 'ggml-base.bin')));

    await seek(app, 0.5);
    st = await waitState('cue on the picture', (s) => s.overlay !== null, 10_000);
    assert.equal(st.overlay, '下载后的字幕');
  });

  const manifest = (version, pkg = '/morvix-0.4.0.run', signature = '') =>
    JSON.stringify({ version, notes: '', pub_date: '2026-12-01T00:00:00Z', url: ctx.server.url(pkg), signature });
  const clickCheck = () => ctx.app.driver.findElement(By.id('btnCheckUpdate')).click();
  const buttonBack = (s) => s.button.text === '检查更新' && !s.button.disabled;

  test('the update check: nothing newer, and a failed check; the button comes back each time', async () => {
    const { server } = ctx;
    await forgetNotices();
    const answer = gate();
    server.serve('/latest.json', manifest('0.3.0'), { hold: answer });
    const asked = server.requests.length;
    await clickCheck();
    let st = await waitState('checking', () => server.requests.length > asked);
    assert.deepEqual(st.button, { text: '检查中…', disabled: true });
    answer.open();
    st = await waitState('answer', (s) => s.toasts.length > 0 && buttonBack(s));
    assert.deepEqual(st.toasts, [{ text: '已是最新版本', action: null }]);

    await forgetNotices();
    server.serve('/latest.json', 'oops', { status: 500 });
    await clickCheck();
    st = await waitState('failed check', (s) => s.toasts.length > 0 && buttonBack(s));
    assert.deepEqual(st.toasts, [
      { text: '检查更新失败：Could not fetch a valid release JSON from the remote', action: null },
    ]);
  });

  test('a newer version offers "立即更新", which gives way to the download and then to its failure', async () => {
    const { app, server, key } = ctx;
    const pkg = Buffer.from('#!/bin/sh\nexit 0\n');
    const cases = [
      {
        what: 'package changed after signing',
        setup: () => server.serve('/morvix-0.4.0.run', Buffer.concat([pkg, Buffer.from('\n')])),
        notice: '更新失败：下载或安装失败：signature verification failed',
      },
      {
        what: 'package gone',
        setup: () => server.serve('/morvix-0.4.0.run', '', { status: 404 }),
        notice: '更新失败：下载或安装失败：Download request failed with status: 404',
      },
      {
        what: 'withdrawn between check and install',
        setup: () => {},
        withdraw: true,
        notice: '更新失败：没有可用的更新',
      },
    ];
    for (const [i, c] of cases.entries()) {
      await forgetNotices();
      server.serve('/latest.json', manifest('0.4.0', '/morvix-0.4.0.run', key.sign(pkg, '0.4.0')));
      c.setup();
      await clickCheck();
      let st = await waitState(`${c.what}: offer`, (s) => s.toasts.length > 0 && buttonBack(s));
      assert.deepEqual(st.toasts, [{ text: '发现新版本 v0.4.0', action: '立即更新' }], c.what);
      if (i === 0) await app.shot('update-found');

      const answer = gate();
      if (c.withdraw) server.serve('/latest.json', manifest('0.3.0'), { hold: answer });
      else
        server.serve('/latest.json', manifest('0.4.0', '/morvix-0.4.0.run', key.sign(pkg, '0.4.0')), { hold: answer });
      // Clicked once the notice has slid into place, as a person would.
      await waitScript(app, TOAST_SETTLED, `${c.what}: offer in place`, (settled) => settled);
      await app.driver.findElement(By.css('#toast button')).click();
      st = await waitState(`${c.what}: downloading`, (s) => s.toasts.length > 1);
      assert.deepEqual(st.toasts[1], { text: '正在下载更新…', action: null }, 'the offer and its button are gone');
      assert.equal(st.toastAction, null);
      if (i === 0) await app.shot('update-downloading');
      answer.open();
      st = await waitState(`${c.what}: end`, (s) => s.toasts.length > 2);
      assert.deepEqual(st.toasts.slice(2), [{ text: c.notice, action: null }], c.what);
      assert.ok(buttonBack(st));
    }
  });
});
