// The editor on real takes: slices cut, deleted and sped up with keys and clicks, undo and redo,
// and the edits document the real save_edits writes after every step.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { fixtureTake } from '../lib/fixtures.mjs';
import {
  SUITE_TIMEOUT_MS,
  Key,
  editorState,
  editsDocText,
  editsPath,
  openTake,
  press,
  pressClip,
  readIfAny,
  seek,
  takeDuration,
  waitFileText,
  waitLoaded,
} from '../lib/pages.mjs';
import { appPerSuite } from '../lib/suite.mjs';

const D = takeDuration(8);
const MARKUP = '<b>粗体</b><img src=x onerror="window.__pwned=1">';
const one = (s) => s.toFixed(1);

describe('editing a take', { timeout: SUITE_TIMEOUT_MS }, () => {
  const ctx = appPerSuite({
    prepare: (dataDir) => ({
      take: fixtureTake(dataDir, { name: 1_700_000_100, seconds: 8, cursor: true }),
    }),
  });

  // Expected page and file after one step: the slices and which one is selected.
  async function expectStep(name, slices, sel, { saved = slices, toast } = {}) {
    const { app, prepared } = ctx;
    const total = slices.reduce((a, s) => a + (s.end - s.start) / s.speed, 0);
    if (saved) await waitFileText(editsPath(prepared.take), editsDocText(saved), `${name}: edits document`);
    const st = await editorState(app);
    assert.equal(st.hint, `${slices.length} 段 · 成片 ${one(total)}s / 素材 ${one(D)}s`, `${name}: summary`);
    let acc = 0;
    assert.equal(st.clips.length, slices.length, `${name}: clips`);
    slices.forEach((s, i) => {
      const len = (s.end - s.start) / s.speed;
      const clip = st.clips[i];
      assert.ok(Math.abs(clip.left - (acc / total) * 100) < 1e-6, `${name}: clip ${i} left ${clip.left}`);
      assert.ok(Math.abs(clip.width - (len / total) * 100) < 1e-6, `${name}: clip ${i} width ${clip.width}`);
      assert.equal(clip.badge, s.speed === 1 ? null : `${s.speed}×`, `${name}: clip ${i} badge`);
      assert.equal(clip.sel, i === sel, `${name}: clip ${i} selection`);
      acc += len;
    });
    assert.equal(st.del, sel >= 0, `${name}: delete chip`);
    if (toast !== undefined) assert.equal(st.toast, toast, `${name}: notice`);
    return st;
  }

  test('a key sequence writes each cut into the take, and undo and redo walk it back and forth', async () => {
    const { app, prepared } = ctx;
    await waitLoaded(app, prepared.take);
    const file = editsPath(prepared.take);
    assert.equal(readIfAny(file), null, 'opening a take saves nothing');
    let st = await editorState(app);
    assert.equal(st.hint, `1 段 · 成片 ${one(D)}s / 素材 ${one(D)}s`);
    assert.deepEqual([st.undo, st.redo], [false, false]);

    const a = { start: 0, end: 2, speed: 1 };
    const b = { start: 2, end: 5, speed: 1 };
    const c = { start: 5, end: D, speed: 1 };
    const cFast = { ...c, speed: 1.5 };

    await seek(app, 2);
    await press(app, 's');
    await expectStep('S at 2 s', [a, { start: 2, end: D, speed: 1 }], 0, { toast: '已分割' });
    await seek(app, 5);
    await press(app, 'S');
    st = await expectStep('S at 5 s', [a, b, c], 1);
    assert.equal(st.clips[1].title, '源 00:02.0–00:05.0 · 成片 3.0s');

    await pressClip(app, 1);
    await expectStep('press the middle clip', [a, b, c], 1);
    await press(app, Key.DELETE);
    await expectStep('Delete', [a, c], -1, { toast: '已删除（Ctrl+Z 撤销）' });

    const before = readIfAny(file);
    await app.driver.findElement({ css: '.spd-chip[data-speed="1.5"]' }).click();
    await expectStep('1.5× without a selection', [a, c], -1, { saved: null, toast: '先在时间轴上点选一个段' });
    assert.equal(readIfAny(file), before);

    await pressClip(app, 1);
    await app.driver.findElement({ css: '.spd-chip[data-speed="1.5"]' }).click();
    st = await expectStep('1.5×', [a, cFast], 1);
    assert.deepEqual(st.speedOn, ['1.5×']);
    assert.equal(st.clips[1].title, `源 00:05.0–00:08.0 · 成片 ${one((D - 5) / 1.5)}s · 1.5×`);

    const undone = [
      [[a, c], -1],
      [[a, b, c], -1],
      [[a, { start: 2, end: D, speed: 1 }], -1],
    ];
    for (const [i, [slices, sel]] of undone.entries()) {
      await press(app, 'z', Key.CONTROL);
      await expectStep(`Ctrl+Z #${i + 1}`, slices, sel);
    }
    st = await editorState(app);
    assert.deepEqual([st.undo, st.redo], [true, true]);
    const redone = [
      [[a, b, c], -1],
      [[a, c], -1],
      [[a, cFast], -1],
    ];
    for (const [i, [slices, sel]] of redone.entries()) {
      await press(app, 'y', Key.CONTROL);
      await expectStep(`Ctrl+Y #${i + 1}`, slices, sel);
    }
    st = await editorState(app);
    assert.deepEqual([st.undo, st.redo], [true, false]);

    // Ctrl+Shift+Z redoes too; a new edit after an undo leaves nothing to redo.
    await press(app, 'z', Key.CONTROL);
    await press(app, 'z', Key.CONTROL, Key.SHIFT);
    await expectStep('Ctrl+Shift+Z', [a, cFast], -1);
    await press(app, 'z', Key.CONTROL);
    await pressClip(app, 0);
    await app.driver.findElement({ css: '.spd-chip[data-speed="2"]' }).click();
    st = await expectStep('an edit after an undo', [{ ...a, speed: 2 }, c], 0);
    assert.equal(st.redo, false);
    await press(app, 'y', Key.CONTROL);
    await expectStep('Ctrl+Y with nothing to redo', [{ ...a, speed: 2 }, c], 0);
  });

  test('a split needs 0.15 s on both sides; a lone slice stays', async () => {
    const { app } = ctx;
    await app.driver.executeScript('morvixPage.model.resetEdits(); morvixPage.editor.refreshTimelineUI()');
    const cases = [
      [0.1, 1, '离段边界太近，无法分割'],
      [D - 0.1, 1, '离段边界太近，无法分割'],
      [0.2, 2, '已分割'],
    ];
    for (const [at, count, notice] of cases) {
      await seek(app, at);
      await press(app, 's');
      const st = await editorState(app);
      assert.equal(st.clips.length, count, `split at ${at}`);
      assert.equal(st.toast, notice, `split at ${at}`);
    }
    await app.driver.executeScript('morvixPage.model.resetEdits(); morvixPage.editor.refreshTimelineUI()');
    await press(app, Key.DELETE);
    assert.equal((await editorState(app)).toast, '先在时间轴上点选一个段');
    await pressClip(app, 0);
    await press(app, Key.BACK_SPACE);
    const st = await editorState(app);
    assert.equal(st.clips.length, 1);
    assert.equal(st.toast, '至少保留一段：先分割，再删其中一段');
  });

  test('the 81st edit drops the oldest undo snapshot', async () => {
    const { app, prepared } = ctx;
    await app.driver.executeScript('morvixPage.model.resetEdits(); morvixPage.editor.refreshTimelineUI()');
    await pressClip(app, 0);
    const chips = { 1.5: '.spd-chip[data-speed="1.5"]', 2: '.spd-chip[data-speed="2"]' };
    for (let i = 1; i <= 81; i++) {
      await app.driver.findElement({ css: chips[i % 2 ? 1.5 : 2] }).click();
    }
    await waitFileText(editsPath(prepared.take), editsDocText([{ start: 0, end: D, speed: 1.5 }]), 'after 81 edits');
    const undo = await app.driver.findElement({ css: '#btnUndo' });
    for (let i = 1; i <= 80; i++) {
      assert.equal(await undo.isEnabled(), true, `undo ${i} available`);
      await undo.click();
      if (i === 79) {
        await waitFileText(editsPath(prepared.take), editsDocText([{ start: 0, end: D, speed: 2 }]), 'after 79 undos');
      }
    }
    assert.equal(await undo.isEnabled(), false, 'only 80 snapshots were kept');
    // The oldest state left is the one after the first edit, not the untouched slice.
    await waitFileText(editsPath(prepared.take), editsDocText([{ start: 0, end: D, speed: 1.5 }]), 'after 80 undos');
    const st = await editorState(app);
    assert.equal(st.clips[0].badge, '1.5×');
  });

  test('keys that arrive while the user types or the record setup is up leave the slices alone', async () => {
    const { app, prepared } = ctx;
    await app.driver.executeScript(
      'morvixPage.model.resetEdits(); morvixPage.editor.refreshTimelineUI(); morvixPage.editor.seekOut(3)',
    );
    await press(app, 's');
    await pressClip(app, 0);
    const file = editsPath(prepared.take);
    const kept = await waitFileText(
      file,
      editsDocText([
        { start: 0, end: 3, speed: 1 },
        { start: 3, end: D, speed: 1 },
      ]),
    );
    const cases = [
      [
        'Backspace in the region width of the record setup',
        `document.getElementById('recSetup').hidden = false;
         document.getElementById('rsAreaInfo').hidden = false;
         document.getElementById('areaW').focus();`,
        Key.BACK_SPACE,
      ],
      [
        'Delete in the region height with the setup up',
        `document.getElementById('recSetup').hidden = false;
         document.getElementById('rsAreaInfo').hidden = false;
         document.getElementById('areaH').focus();`,
        Key.DELETE,
      ],
      ['S on a focused slider', `document.getElementById('sldRadius').focus();`, 's'],
      [
        'Backspace in editable text',
        `const e = document.createElement('div'); e.id = 'scratch'; e.contentEditable = 'true';
         e.textContent = 'note'; document.body.append(e); e.focus();`,
        Key.BACK_SPACE,
      ],
      ['S while the pill shows', `document.getElementById('recPill').hidden = false;`, 's'],
      ['Delete while the countdown shows', `document.getElementById('recCountdown').hidden = false;`, Key.DELETE],
    ];
    const restore = `for (const id of ['recSetup', 'rsAreaInfo', 'recPill', 'recCountdown']) document.getElementById(id).hidden = true;
      document.getElementById('scratch')?.remove(); document.activeElement?.blur();`;
    for (const [name, setUp, key] of cases) {
      await app.driver.executeScript(setUp);
      await press(app, key);
      await app.driver.executeScript(restore);
      const st = await editorState(app);
      assert.equal(st.clips.length, 2, name);
      assert.equal(readIfAny(file), kept, name);
    }
    // A key of an IME composition is not the editor's either.
    await app.driver.executeScript(`
      for (const init of [{ key: 'Process', keyCode: 229 }, { key: 'Delete', isComposing: true }])
        document.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, ...init }));`);
    assert.equal((await editorState(app)).clips.length, 2, 'composition keys');
    // And the same key outside all of that does cut.
    await press(app, Key.DELETE);
    assert.equal((await editorState(app)).clips.length, 1);
  });
});

describe('opening takes', { timeout: SUITE_TIMEOUT_MS }, () => {
  const ctx = appPerSuite({
    prepare: (dataDir) => {
      const takes = {};
      // speed 4 and 0.25 lie outside the open interval a saved slice must keep to
      for (const [key, speed] of [
        ['fast4', 4],
        ['slow025', 0.25],
        ['almost4', 3.99],
      ]) {
        takes[key] = fixtureTake(dataDir, { seconds: 3, cursor: true, camera: true });
        fs.writeFileSync(
          editsPath(takes[key]),
          JSON.stringify({
            camera: 'split',
            slices: [
              { start: 0, end: 1, speed: 1 },
              { start: 1, end: 2, speed },
            ],
          }),
        );
      }
      takes.tiny = fixtureTake(dataDir, { seconds: 0.2 });
      takes.subs = fixtureTake(dataDir, { seconds: 3, cursor: true });
      fs.writeFileSync(
        path.join(path.dirname(takes.subs), 'capture.srt'),
        `1\n00:00:00,000 --> 00:00:00,800\n${MARKUP}\n\n2\n00:00:01,000 --> 00:00:01,600\n第二句\n`,
      );
      // Their proxies are made on first open, which takes a while.
      takes.slowA = fixtureTake(dataDir, { seconds: 20, cursor: true, edits: true });
      takes.slowB = fixtureTake(dataDir, { seconds: 20, cursor: true, edits: true });
      takes.broken = fixtureTake(dataDir, { seconds: 2, cursor: true, brokenEvents: true });
      takes.good = fixtureTake(dataDir, { seconds: 4, cursor: true });
      return takes;
    },
  });

  test('saved slices outside 0.25–4× open as one whole slice while the saved layout returns', async () => {
    const { app, prepared } = ctx;
    const d = takeDuration(3);
    const cases = [
      ['fast4', `1 段 · 成片 ${one(d)}s / 素材 ${one(d)}s`],
      ['slow025', `1 段 · 成片 ${one(d)}s / 素材 ${one(d)}s`],
      ['almost4', `2 段 · 成片 ${one(1 + 1 / 3.99)}s / 素材 ${one(d)}s`],
    ];
    for (const [key, hint] of cases) {
      const before = readIfAny(editsPath(prepared[key]));
      await openTake(app, prepared[key]);
      const st = await app.driver.executeScript(`return {
        hint: document.getElementById('tlHint').textContent,
        camRow: !document.getElementById('camRow').hidden,
        layout: document.querySelector('#camSeg .on').dataset.layout }`);
      assert.deepEqual(st, { hint, camRow: true, layout: 'split' }, key);
      assert.equal(readIfAny(editsPath(prepared[key])), before, `${key}: opening saves nothing`);
    }
  });

  test('a take of 0.2 s opens with no slice', async () => {
    const { app, prepared } = ctx;
    await openTake(app, prepared.tiny);
    const st = await editorState(app);
    assert.equal(st.hint, '0 段 · 成片 0.0s / 素材 0.2s');
    assert.deepEqual(st.clips, []);
    await press(app, 's');
    assert.equal((await editorState(app)).toast, '先加载一条录制');
  });

  test('the subtitle line shows cue text as text, and a cue cut out with its slice never shows', async () => {
    const { app, prepared } = ctx;
    await openTake(app, prepared.subs);
    const line = () =>
      app.driver.executeScript(`const s = document.getElementById('subOverlay');
        const ch = MorvixPreview.canvasSize()[1];
        // The burned-in script's line: max(round(0.036 H), 16) canvas px, on the picture as shown.
        const want = (Math.max(Math.round(0.036 * ch), 16) * document.getElementById('canvasFrame').clientHeight) / ch;
        // The page's own run spans only: no element made from the cue's text.
        const markup = [...s.querySelectorAll('*')].filter((e) => e.tagName !== 'SPAN' || e.children.length).length;
        return { shown: !s.hidden, text: s.textContent, markup,
          line: Math.abs(parseFloat(s.style.lineHeight) - want) < 0.5 ? 'as burned in' : s.style.lineHeight + ' for ' + want,
          pwned: !!window.__pwned };`);
    await app.driver.wait(async () => (await line()).shown, 5000, 'the first cue never showed');
    let l = await line();
    assert.deepEqual(l, { shown: true, text: MARKUP, markup: 0, line: 'as burned in', pwned: false });
    await seek(app, 1.2);
    assert.equal((await line()).text, '第二句');
    // Cut 0.9–1.7 s away: the second cue lies wholly in the gap.
    for (const at of [0.9, 1.7]) {
      await seek(app, at);
      await press(app, 's');
    }
    await pressClip(app, 1);
    await press(app, Key.DELETE);
    for (const at of [0.85, 0.89, 0.95, 1.5]) {
      await seek(app, at);
      assert.equal((await line()).shown, false, `at ${at} s of output`);
    }
  });

  // A slow take (its proxy still being made) followed at once by another: whatever the slow one
  // answers late must not reach the other take's edits document.
  for (const [slow, second, loads] of [
    ['slowA', 'broken', false],
    ['slowB', 'good', true],
  ]) {
    test(`a slow take overtaken by a ${second} one keeps its edits to itself`, async () => {
      const { app, prepared } = ctx;
      const slowFile = editsPath(prepared[slow]);
      const slowBefore = readIfAny(slowFile);
      const slowStat = fs.statSync(slowFile).mtimeMs;
      const spy = await app.spyIpc();
      await spy.clear();
      const cards = await Promise.all(
        [prepared[slow], prepared[second]].map((p) => app.driver.findElement({ css: `.project[data-path="${p}"]` })),
      );
      await app.driver.actions({ async: true }).click(cards[0]).click(cards[1]).perform();
      if (loads) {
        await waitLoaded(app, prepared[second]);
      } else {
        await app.driver.wait(
          async () => ((await editorState(app)).toast || '').startsWith('预览加载失败：'),
          30_000,
          'the broken take never reported its failure',
        );
      }
      // Let every answer of the slow take come in and settle.
      await app.driver.wait(async () => (await spy.calls()).every((c) => 'answer' in c || 'error' in c), 60_000);
      await app.nextFrames(10);
      await seek(app, 1);
      await press(app, 's');
      const st = await editorState(app);
      // A take that failed to open leaves nothing to cut: no slice of the slow take, none invented.
      assert.equal(st.clips.length, loads ? 2 : 0, 'slices after the split');
      const saves = (await spy.calls()).filter((c) => c.command === 'save_edits');
      if (loads) {
        const d = takeDuration(4);
        await waitFileText(
          editsPath(prepared.good),
          editsDocText([
            { start: 0, end: 1, speed: 1 },
            { start: 1, end: d, speed: 1 },
          ]),
        );
        assert.deepEqual(
          saves.map((c) => c.args.path),
          [prepared.good],
        );
        fs.rmSync(editsPath(prepared.good));
      } else {
        assert.deepEqual(saves, [], 'a take that failed to open saves nothing');
        assert.equal(readIfAny(editsPath(prepared.broken)), null);
        assert.equal(st.hint, '0 段 · 成片 0.0s / 素材 0.0s');
        assert.equal(st.toast, '先加载一条录制');
        assert.equal(
          await app.driver.executeScript('return document.getElementById("stageNote").innerText.split("\\n")[0]'),
          '这条录制打不开',
        );
      }
      assert.equal(readIfAny(slowFile), slowBefore);
      assert.equal(fs.statSync(slowFile).mtimeMs, slowStat);
    });
  }
});
