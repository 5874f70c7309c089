// The main window's page as laid out in the app's web view: rows and columns at the smallest and
// the default window size, overlays hidden at start, cinema mode, the drag region, the page over
// an empty data folder and a long name.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  PAGE_SHOWN,
  SUITE_TIMEOUT_MS,
  Key,
  editorState,
  press,
  resizeWindow,
  spyShellOps,
  waitScript,
} from '../lib/pages.mjs';
import { appPerSuite } from '../lib/suite.mjs';

const BOXES = `
  const box = (s) => { const r = document.querySelector(s).getBoundingClientRect();
    return { x: r.x, y: r.y, w: r.width, h: r.height }; };
  const shown = (s) => { const n = document.querySelector(s); return !!n && getComputedStyle(n).display !== 'none'; };
  return {
    win: { w: innerWidth, h: innerHeight },
    topbar: box('.topbar'), workspace: box('.workspace'), timeline: box('.timeline'),
    sidebar: box('.sidebar'), stage: box('#stage'), inspector: box('.inspector'),
    frame: box('#canvasFrame'),
    shown: {
      sidebar: shown('.sidebar'), inspector: shown('.inspector'), timeline: shown('.timeline'),
      recSetup: shown('#recSetup'), recCountdown: shown('#recCountdown'), recPill: shown('#recPill'),
      subOverlay: shown('#subOverlay'), glcanvas: shown('#glcanvas'), previewImg: shown('#previewImg'),
      cursorDot: shown('#cursorDot'), stageNote: shown('#stageNote'), ctxMenu: shown('.ctx-menu'),
      deliverPop: shown('.deliver-pop'),
    },
    toastOpacity: getComputedStyle(document.getElementById('toast')).opacity,
    preview: document.getElementById('btnPreview').textContent,
  };`;

const near = (a, b, what) => assert.ok(Math.abs(a - b) <= 0.5, `${what}: ${a} vs ${b}`);

describe('main window layout', { timeout: SUITE_TIMEOUT_MS }, () => {
  const ctx = appPerSuite();

  for (const [w, h] of [
    [1100, 720],
    [1440, 900],
  ]) {
    test(`rows 56/rest/186 and columns 240/rest/300 at ${w}×${h}, overlays hidden`, async () => {
      const { app } = ctx;
      await resizeWindow(app, w, h);
      const b = await app.driver.executeScript(BOXES);
      near(b.topbar.y, 0, 'top bar top');
      near(b.topbar.h, 56, 'top bar height');
      near(b.topbar.w, w, 'top bar width');
      near(b.timeline.h, 186, 'timeline height');
      near(b.timeline.y + b.timeline.h, h, 'timeline bottom');
      near(b.workspace.h, h - 56 - 186, 'workspace height');
      near(b.sidebar.w, 240, 'sidebar width');
      near(b.inspector.w, 300, 'inspector width');
      near(b.inspector.x + b.inspector.w, w, 'inspector right edge');
      near(b.stage.x, 240, 'stage left');
      near(b.stage.w, w - 540, 'stage width');
      // The placeholder sits inside the stage's padding, no taller than the window minus 330 px.
      assert.ok(b.frame.x >= b.stage.x + 34 - 0.5 && b.frame.x + b.frame.w <= b.stage.x + b.stage.w - 34 + 0.5);
      assert.ok(b.frame.h <= h - 330 + 0.5, `frame height ${b.frame.h}`);
      near(b.frame.w / b.frame.h, 16 / 9, 'frame ratio');
      assert.deepEqual(b.shown, {
        sidebar: true,
        inspector: true,
        timeline: true,
        recSetup: false,
        recCountdown: false,
        recPill: false,
        subOverlay: false,
        glcanvas: false,
        previewImg: false,
        cursorDot: false,
        stageNote: true,
        ctxMenu: false,
        deliverPop: false,
      });
      assert.equal(b.toastOpacity, '0');
    });
  }

  // What a press on each timeline tool hits while every card and the notice are up.
  const TOOLS_HIT = `
    const d = morvixPage.delivery;
    d.showExportProgress(['slack', 'email', 'portal', 'vertical'], 'mp4');
    d.showTaskCard('正在转写（本地 whisper · CPU）…', () => {});
    document.getElementById('btnDelSeg').disabled = false;
    const toast = document.getElementById('toast');
    toast.textContent = '导出完成（12.3s）· 一条足够长的通知文字，看它会不会盖住时间轴上的按钮';
    toast.classList.add('on');
    const tools = ['.spd-chip[data-speed="1.5"]', '.spd-chip[data-speed="2"]', '#btnSplit', '#btnDelSeg'];
    const hits = tools.map((sel) => {
      const tool = document.querySelector(sel);
      const r = tool.getBoundingClientRect();
      // The middle and four points a quarter in: the rounded corners themselves are not the tool's.
      const [cx, cy, qx, qy] = [r.left + r.width / 2, r.top + r.height / 2, r.width / 4, r.height / 4];
      const points = [[cx, cy], [cx - qx, cy], [cx + qx, cy], [cx, cy - qy], [cx, cy + qy]];
      const over = points.map(([x, y]) => document.elementFromPoint(x, y)).find((n) => !tool.contains(n));
      return [sel, over ? over.id || over.className || over.tagName : 'the tool'];
    });
    const inside = ['#exportCard', '#taskCard'].map((sel) => {
      const r = document.querySelector(sel).getBoundingClientRect();
      return [sel, r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth];
    });
    d.hideExportCard();
    d.hideTaskCard();
    toast.classList.remove('on');
    document.getElementById('btnDelSeg').disabled = true;
    return { hits, inside };`;

  for (const [w, h] of [
    [1100, 720],
    [1440, 900],
  ]) {
    test(`at ${w}×${h} no card or notice covers the timeline's speed, split and delete tools`, async () => {
      const { app } = ctx;
      await resizeWindow(app, w, h);
      const r = await app.driver.executeScript(TOOLS_HIT);
      assert.deepEqual(
        r.hits,
        r.hits.map(([sel]) => [sel, 'the tool']),
      );
      assert.deepEqual(r.inside, [
        ['#exportCard', true],
        ['#taskCard', true],
      ]);
    });
  }

  test('cinema mode keeps the top bar, gives the stage the whole width, and Escape leaves it', async () => {
    const { app } = ctx;
    await resizeWindow(app, 1100, 720);
    await app.driver.findElement({ css: '#btnPreview' }).click();
    await app.nextFrames(2);
    let b = await app.driver.executeScript(BOXES);
    near(b.topbar.h, 56, 'top bar height');
    near(b.stage.x, 0, 'stage left');
    near(b.stage.w, 1100, 'stage width');
    near(b.workspace.h, 720 - 56, 'workspace height');
    assert.equal(b.preview, '退出预览');
    assert.deepEqual([b.shown.sidebar, b.shown.inspector, b.shown.timeline], [false, false, false]);
    assert.ok(b.frame.h > 720 - 330, 'the placeholder grows');
    assert.ok(b.frame.h <= 720 - 160 + 0.5, `frame height ${b.frame.h}`);
    await press(app, Key.ESCAPE);
    b = await app.driver.executeScript(BOXES);
    assert.equal(b.preview, '预览');
    near(b.stage.w, 1100 - 540, 'stage width after Escape');
    assert.deepEqual([b.shown.sidebar, b.shown.inspector, b.shown.timeline], [true, true, true]);
  });

  test('a press on the top bar drags the window, a press on its buttons does not', async () => {
    const { app } = ctx;
    await resizeWindow(app, 1440, 900);
    const spy = await spyShellOps(app);
    const cases = [
      ['the empty middle of the bar', '.topbar', { x: 0, y: 0 }, ['start_dragging']],
      ['the app mark', '.app-mark', { x: 0, y: 0 }, ['start_dragging']],
      ['the breadcrumb', '#projectName', { x: 0, y: 0 }, []],
      ['the delivery button', '#btnDeliver', { x: 0, y: 0 }, []],
      ['undo', '#btnUndo', { x: 0, y: 0 }, []],
    ];
    for (const [name, css, offset, want] of cases) {
      await spy.clear();
      const el = await app.driver.findElement({ css });
      await app.driver
        .actions({ async: true })
        .move({ origin: el, ...offset })
        .press()
        .release()
        .perform();
      await app.nextFrames(2);
      assert.deepEqual(await spy.ops(), want, name);
    }
  });

  test('an empty data folder shows no take anywhere, and says how to make one', async () => {
    const { app } = ctx;
    await resizeWindow(app, 1440, 900);
    const empty = '还没有录制';
    const st = await waitScript(app, PAGE_SHOWN, 'the list never answered', (s) => s.sidebar.includes(empty));
    assert.deepEqual(st, {
      sidebar: [
        '录制屏幕',
        'Ctrl+Shift+R',
        '最近项目',
        empty,
        '点「录制屏幕」或按 Ctrl+Shift+R 录第一条',
        'v0.3.0',
        '检查更新',
      ],
      crumbs: ['项目', '/', '未打开项目', '▾'],
      stage: ['还没有打开录制', '在左边选一条录制，或按 Ctrl+Shift+R 录一条新的'],
      pictures: [],
      timeline: ['0 段 · 成片 0.0s / 素材 0.0s', '0:00', '0:00', '0:00', '0:00', '0:00', '00:00.0 / 00:00.0'],
      tracks: [0, 0, 0, 0],
      meters: [0, 0],
    });
    await app.shot('library-empty');
    // Nothing to cut or play.
    await press(app, 's');
    assert.equal((await editorState(app)).toast, '先加载一条录制');
    await app.driver.findElement({ css: '#btnPlay' }).click();
    assert.equal((await editorState(app)).cur, '00:00.0');
  });

  test('a long project name ends in an ellipsis inside its card', async () => {
    const { app } = ctx;
    const long = '客户演示 · 新版本控制台的完整导览与常见问题解答（第二部分，含字幕与章节）';
    const r = await app.driver.executeScript(
      `morvixPage.library.addProject(null, arguments[0], '刚录制 · 2 轨音频');
       const card = document.querySelector('#projects .project');
       const name = card.querySelector('.name');
       const side = document.querySelector('.sidebar').getBoundingClientRect();
       const c = card.getBoundingClientRect();
       return { text: name.textContent, overflow: getComputedStyle(name).textOverflow,
         cut: name.scrollWidth > name.clientWidth, inside: c.right <= side.right && c.left >= side.left,
         title: document.getElementById('projectName').textContent };`,
      long,
    );
    assert.deepEqual(r, { text: long, overflow: 'ellipsis', cut: true, inside: true, title: long });
  });
});
