// Delivery: the pop-over, the export run and its card, transcription and its components, and
// the update check.
import { CMD, EVENT, hasShell, invoke, listen } from './bridge.js';
import { $, el, errText, folderOf, markOn, toast } from './dom.js';
import { blockedNote, loadEdits, markTakeControls, refreshSubtitles, takeBlocked } from './editor.js';
import { buildSlicesPayload, defaultLook, lookPayload, outDur, plainSlices, state } from './state.js';

// `target`: the size the preset aims at, which only MP4 takes (`sized`).
const DELIVERY = [
  { id: 'slack', name: 'Slack 预览', dims: '1280×720', target: '目标 ≤10MB', size: '轻量' },
  { id: 'email', name: '邮件附件', dims: '1920×1080', target: '目标 ≤25MB', size: '标准' },
  { id: 'portal', name: '客户门户', dims: '2560×1440', note: '高码率', size: '高清' },
  { id: 'vertical', name: '竖版 9:16', dims: '1080×1920', note: '社交用', size: '竖屏' },
];
const FORMATS = [
  { id: 'mp4', name: 'MP4', hint: '通用分享格式', sized: true },
  { id: 'gif', name: 'GIF', hint: '嵌入文档 · 长边960' },
  { id: 'prores', name: 'ProRes', hint: '剪辑软件中间片' },
];
const NO_TARGET = '不设大小目标';

// A preset's line under its name for the chosen format: a GIF or a ProRes file is as large as it
// comes out, so no size target is promised beside it.
export function presetSpec(presetId, formatId) {
  const preset = DELIVERY.find((p) => p.id === presetId);
  const format = FORMATS.find((f) => f.id === formatId) || FORMATS[0];
  const tail = preset.target ? (format.sized ? preset.target : NO_TARGET) : preset.note;
  return preset.dims + ' · ' + tail;
}
const FMT_LABEL = { mp4: 'MP4', gif: 'GIF', prores: 'ProRes' };
const PRESET_LABEL = Object.fromEntries(DELIVERY.map((p) => [p.id, p.name]));
const SUB_LANGS = [
  ['auto', '自动'],
  ['zh', '中文'],
  ['en', 'English'],
];
const NO_SHELL = '浏览器预览模式：后端未连接';
const NO_TAKE = '先选一条录制';
const CANCELLED = '已取消';

export function fmtLabel(f) {
  return Object.prototype.hasOwnProperty.call(FMT_LABEL, f) ? FMT_LABEL[f] : 'MP4';
}

export function presetLabel(id) {
  return Object.prototype.hasOwnProperty.call(PRESET_LABEL, id) ? PRESET_LABEL[id] : String(id);
}

function storedSetting(key) {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}

function storeSetting(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch (e) {
    console.warn('localStorage:', errText(e));
  }
}

// Burning is on unless the stored value says otherwise; an empty language means automatic.
export function burnFromStored(v) {
  return v == null || v === '1';
}

export function langFromStored(v) {
  return v == null || v === '' ? 'auto' : v;
}

let deliverFmt = 'mp4';
let subBurn = burnFromStored(storedSetting('morvix_sub_burn'));
let subLang = langFromStored(storedSetting('morvix_sub_lang'));
let exportRows = null;
let exportHideTimer = 0;
let taskCard = null;
let pendingWhisperReady = null;

export function etaText(eta) {
  if (typeof eta !== 'number' || !Number.isFinite(eta) || eta <= 0) return '估计中…';
  if (eta >= 60) return '剩余 ' + Math.round(eta / 60) + ' 分';
  return '剩余 ' + Math.max(1, Math.round(eta)) + ' 秒';
}

export function mb(bytes) {
  return ((Number(bytes) || 0) / 1048576).toFixed(1) + ' MB';
}

// The task card's share of a component download: the program is the first 4 %, the model the rest.
export function whisperProgress(p) {
  const done = Number(p && p.done) || 0;
  const total = Number(p && p.total) || 0;
  if (p && p.phase === 'bin') {
    return { percent: total > 0 ? (done / total) * 4 : 0, text: '下载引擎… ' + mb(done) };
  }
  return {
    percent: total > 0 ? 4 + (done / total) * 96 : 4,
    text: '下载模型… ' + mb(done) + ' / ' + (total > 0 ? mb(total) : '?'),
  };
}

export function transcribeProgress(p) {
  if (p && p.stage === 'extract') return { percent: 2, text: '抽取音轨…' };
  const value = Number(p && p.pct) || 0;
  return { percent: 3 + value * 0.95, text: '识别中… ' + value + '%' };
}

// ---------- export run ----------
// `cut` ({slices, layout, look}) stands for a take that is not open; without it the open take's edits go.
async function runExport(source, destDir, presets, format, burn, cut) {
  if (!hasShell()) return toast(NO_SHELL);
  if (!source) return toast(NO_TAKE);
  // The open take's slices go only with the take they were loaded for.
  if (!cut && takeBlocked()) return toast(blockedNote());
  const list = Array.isArray(presets) && presets.length ? presets.slice() : ['portal'];
  const slices = cut ? cut.slices : state.edits;
  const layout = cut ? cut.layout : state.camLayout;
  const look = cut ? cut.look : state.look;
  if (slices && outDur(slices) < 0.2) return toast('成片是空的：至少保留一段内容', 2600);
  const fmtId = format || 'mp4';
  // The core runs one export at a time and its events carry no job id: a refused second run must
  // leave the running card and its rows alone.
  const running = exportRunning();
  if (!running) showExportProgress(list, fmtId);
  try {
    await invoke(CMD.export, {
      source,
      destDir: destDir || null,
      presets: list,
      format: fmtId,
      slices: cut ? (slices ? plainSlices(slices) : null) : buildSlicesPayload(),
      burn: !!burn,
      cameraLayout: layout && layout !== 'none' ? layout : null,
      look: lookPayload(look || defaultLook()),
    });
  } catch (e) {
    if (!running) hideExportCard();
    toast('导出失败：' + errText(e), 5000);
    return;
  }
  if (running) showExportProgress(list, fmtId);
}

function exportRunning() {
  return !!exportRows && Object.values(exportRows).some((r) => !r.done);
}

function cardLook(id, head) {
  return el('div', { id, class: 'export-card' }, head);
}

function barRow() {
  const fill = el('div', { class: 'xbar-fill' });
  fill.style.width = '0%';
  return { track: el('div', { class: 'xbar' }, fill), fill };
}

export function showExportProgress(presets, format) {
  hideExportCard();
  const label = fmtLabel(format);
  const card = cardLook(
    'exportCard',
    el(
      'div',
      { class: 'xcard-head' },
      el('span', { class: 'xcard-title' }, '正在导出 ' + label + '…'),
      el('button', { id: 'expCancel', class: 'xcard-cancel', onclick: cancelExport }, '取消'),
    ),
  );
  exportRows = {};
  for (const id of presets) {
    const { track, fill } = barRow();
    const eta = el('div', { class: 'xrow-eta' }, '…');
    const row = el(
      'div',
      { class: 'xrow', 'data-preset': id },
      el('div', { class: 'xrow-name' }, presetLabel(id) + ' · ' + label),
      track,
      eta,
    );
    card.append(row);
    exportRows[id] = { row, bar: fill, eta, done: false };
  }
  document.body.append(card);
}

function cancelExport() {
  invoke(CMD.cancelExport).catch((e) => toast('取消失败：' + errText(e)));
}

export function hideExportCard() {
  clearTimeout(exportHideTimer);
  exportHideTimer = 0;
  const card = $('exportCard');
  if (card) card.remove();
  exportRows = null;
}

function exportRowProgress(p) {
  const r = exportRows && p && exportRows[p.preset];
  if (!r) return;
  r.bar.style.width = (Number(p.pct) || 0) + '%';
  r.eta.textContent = p.stage === 'palette' ? '生成调色板与 GIF…' : etaText(p.eta_secs);
}

function finishRow(r, status, failed) {
  r.done = true;
  r.eta.textContent = status;
  r.row.classList.toggle('failed', failed);
}

function exportRowDone(p) {
  if (!exportRows) return;
  const r = exportRows[p.preset];
  if (r && !r.done) {
    if (p.ok) {
      r.bar.style.width = '100%';
      finishRow(r, '完成 · ' + (Number(p.seconds) || 0).toFixed(1) + 's', false);
    } else {
      finishRow(r, p.error === CANCELLED ? CANCELLED : '失败', true);
    }
  }
  // A cancel ends the job: the presets it never started get no event of their own.
  if (!p.ok && p.error === CANCELLED) {
    for (const other of Object.values(exportRows)) if (!other.done) finishRow(other, CANCELLED, true);
  }
  if (!exportRunning() && !exportHideTimer) exportHideTimer = setTimeout(hideExportCard, 2200);
}

function onRenderDone(p) {
  p = p || {};
  exportRowDone(p);
  if (p.ok) {
    const folder = folderOf(String(p.path || ''));
    toast('导出完成（' + (Number(p.seconds) || 0).toFixed(1) + 's）', 9000, {
      label: '打开文件夹',
      onClick: () => invoke(CMD.openPath, { path: folder }).catch(() => {}),
    });
  } else if (p.error !== CANCELLED) {
    toast('导出失败：' + (p.error || '未知错误'), 5000);
  }
}

// The library's "导出到…": the clicked take with its own saved cut when it is not the open one.
export async function deliverTakeTo(path) {
  if (!hasShell()) return toast(NO_SHELL);
  let folder;
  try {
    folder = await invoke(CMD.pickFolder);
  } catch (e) {
    return toast('选择目录失败：' + errText(e), 4000);
  }
  if (!folder) return;
  let cut;
  if (!(state.current && state.current.path === path && state.loadedPath === path)) {
    const saved = await loadEdits(path);
    cut = {
      slices: saved ? saved.slices : null,
      layout: saved ? saved.layout : null,
      look: saved ? saved.look : defaultLook(),
    };
  }
  runExport(path, folder, ['portal'], null, false, cut);
}

// ---------- delivery pop-over ----------
function openDeliverPop() {
  if (document.querySelector('.deliver-pop')) return;
  const fmtHint = el('span', { class: 'dp-hint' }, (FORMATS.find((f) => f.id === deliverFmt) || FORMATS[0]).hint);
  const fmtButtons = FORMATS.map((f) =>
    el('button', { class: f.id === deliverFmt ? 'fmt-btn on' : 'fmt-btn', title: f.hint, 'data-fmt': f.id }, f.name),
  );
  for (const b of fmtButtons) {
    b.addEventListener('click', () => {
      markOn(fmtButtons, b);
      deliverFmt = b.dataset.fmt;
      fmtHint.textContent = FORMATS.find((f) => f.id === deliverFmt).hint;
      for (const row of rows) {
        row.querySelector('.dspec').textContent = presetSpec(row.dataset.preset, deliverFmt);
      }
    });
  }
  const langButtons = SUB_LANGS.map(([id, name]) =>
    el('button', { class: id === subLang ? 'lang-btn on' : 'lang-btn', 'data-lang': id }, name),
  );
  for (const b of langButtons) {
    b.addEventListener('click', () => {
      markOn(langButtons, b);
      subLang = b.dataset.lang;
      storeSetting('morvix_sub_lang', subLang);
    });
  }
  const burn = el('button', {
    id: 'dpBurn',
    class: subBurn ? 'switch on' : 'switch',
    title: '关闭则仅保存 .srt 字幕文件',
  });
  burn.addEventListener('click', () => {
    subBurn = !subBurn;
    storeSetting('morvix_sub_burn', subBurn ? '1' : '0');
    burn.classList.toggle('on', subBurn);
  });
  const transcribeBtn = el('button', { id: 'dpTranscribe', class: 'btn', onclick: () => runTranscribe() }, '转写字幕');
  transcribeBtn.dataset.busy = taskCard ? '1' : '0';
  transcribeBtn.disabled = !!taskCard || takeBlocked();
  const rows = DELIVERY.map((p) =>
    el(
      'div',
      { class: 'drow on', 'data-preset': p.id },
      el('span', { class: 'dcheck' }, '✓'),
      el(
        'div',
        { class: 'dmeta' },
        el('div', { class: 'dname' }, p.name),
        el('div', { class: 'dspec' }, presetSpec(p.id, deliverFmt)),
      ),
      el('span', { class: 'dsize' }, p.size),
    ),
  );
  const mainBtn = el('button', { id: 'doExport', class: 'btn primary' });
  const selected = () => rows.filter((r) => r.classList.contains('on')).map((r) => r.dataset.preset);
  const relabel = () => {
    const n = selected().length;
    mainBtn.textContent = n ? '导出所选 · ' + n : '未选择版本';
  };
  for (const r of rows) {
    r.addEventListener('click', () => {
      r.classList.toggle('on');
      relabel();
    });
  }
  relabel();
  const caret = el('button', { id: 'doExportTo', class: 'btn primary', title: '导出到指定文件夹' }, '▾');
  const pop = el(
    'div',
    { class: 'deliver-pop' },
    el('div', { class: 'dp-label' }, '格式', fmtHint),
    el('div', { class: 'fmt-row' }, ...fmtButtons),
    el(
      'div',
      { class: 'dp-sub' },
      el(
        'div',
        { class: 'dp-sub-head' },
        el(
          'div',
          null,
          el('div', { class: 'dp-label' }, '字幕', el('span', { id: 'dpSubStatus', class: 'dp-hint' }, '查询中…')),
          el('div', { class: 'dp-note' }, '本地 whisper 转写，不上传音频'),
        ),
        transcribeBtn,
      ),
      el(
        'div',
        { id: 'dpLangRow', class: 'dp-line' },
        el('span', null, '识别语言'),
        el('div', { class: 'seg' }, ...langButtons),
      ),
      el(
        'div',
        { id: 'dpBurnRow', class: 'dp-line' },
        el('span', null, '烧录进画面', el('span', { class: 'dp-note' }, '（随剪辑重排）')),
        burn,
      ),
    ),
    el('div', { class: 'dp-label' }, '选择要导出的版本（可多选）'),
    ...rows,
    el('div', { class: 'dp-export' }, mainBtn, caret),
  );
  const close = () => {
    pop.remove();
    document.removeEventListener('click', outside);
  };
  const outside = (e) => {
    if (!pop.isConnected) return document.removeEventListener('click', outside);
    if (pop.contains(e.target) || $('btnDeliver').contains(e.target)) return;
    close();
  };
  const burnNow = () => subBurn && !!state.current && !!state.current.path && state.subCues.length > 0;
  mainBtn.addEventListener('click', () => {
    const list = selected();
    if (!list.length) return toast('至少选一个版本', 2200);
    close();
    runExport(state.current && state.current.path, null, list, deliverFmt, burnNow());
  });
  caret.addEventListener('click', async () => {
    const list = selected();
    if (!list.length) return toast('至少选一个版本', 2200);
    close();
    if (!state.current || !state.current.path) return toast(NO_TAKE);
    if (!hasShell()) return toast(NO_SHELL);
    if (takeBlocked()) return toast(blockedNote());
    let folder;
    try {
      folder = await invoke(CMD.pickFolder);
    } catch (e) {
      return toast('打开选择框失败：' + errText(e), 4000);
    }
    if (folder) runExport(state.current.path, folder, list, deliverFmt, burnNow());
  });
  document.body.append(pop);
  markTakeControls();
  setTimeout(() => {
    if (pop.isConnected) document.addEventListener('click', outside);
  }, 0);
  showSubStatus();
}

async function showSubStatus() {
  const status = $('dpSubStatus');
  if (!hasShell() || !state.current || !state.current.path) {
    status.textContent = '（浏览器预览模式）';
    return;
  }
  let text;
  try {
    const st = await invoke(CMD.whisperStatus, { source: state.current.path });
    const n = Number(st && st.cues) || 0;
    text = n > 0 ? '已转写 · ' + n + ' 条' : '未转写';
  } catch (e) {
    text = '查询失败';
  }
  if (status.isConnected) status.textContent = text;
}

// ---------- task card: component download and transcription ----------
export function showTaskCard(title, onCancel) {
  hideTaskCard();
  const { track, fill } = barRow();
  const eta = el('div', { class: 'task-eta' }, '准备中…');
  const head = el('div', { class: 'xcard-head' }, el('span', { class: 'xcard-title' }, title));
  if (onCancel) head.append(el('button', { class: 'xcard-cancel', onclick: onCancel }, '取消'));
  const card = cardLook('taskCard', head);
  card.append(track, eta);
  document.body.append(card);
  taskCard = { el: card, bar: fill, eta };
  markTranscribeBusy();
}

function setTaskProgress(percent, text) {
  if (!taskCard) return;
  if (typeof percent === 'number' && Number.isFinite(percent)) taskCard.bar.style.width = Math.min(100, percent) + '%';
  if (text != null) taskCard.eta.textContent = text;
}

export function hideTaskCard() {
  if (taskCard) taskCard.el.remove();
  taskCard = null;
  markTranscribeBusy();
}

// While a task card is up a second start would be refused by the core and take the card with it.
function markTranscribeBusy() {
  const b = $('dpTranscribe');
  if (!b) return;
  b.dataset.busy = taskCard ? '1' : '0';
  b.disabled = !!taskCard || takeBlocked();
}

function ensureComponents() {
  return new Promise((resolve) => {
    showTaskCard('下载转写组件（仅首次 · 约 150MB）…', () => {
      invoke(CMD.cancelTranscribe).catch(() => {});
      pendingWhisperReady = null;
      hideTaskCard();
      resolve(false);
    });
    pendingWhisperReady = (p) => {
      pendingWhisperReady = null;
      hideTaskCard();
      if (!(p && p.ok)) toast('组件下载失败：' + ((p && p.error) || '未知原因'), 7000);
      resolve(!!(p && p.ok));
    };
    invoke(CMD.ensureWhisper).catch((e) => {
      pendingWhisperReady = null;
      hideTaskCard();
      toast('下载启动失败：' + errText(e), 6000);
      resolve(false);
    });
  });
}

async function runTranscribe() {
  if (!hasShell()) return toast(NO_SHELL);
  if (!state.current || !state.current.path) return toast(NO_TAKE);
  if (takeBlocked()) return toast(blockedNote());
  const source = state.current.path;
  let st;
  try {
    st = await invoke(CMD.whisperStatus, { source });
  } catch (e) {
    return toast('状态查询失败：' + errText(e), 4000);
  }
  if (!(st && st.bin && st.model) && !(await ensureComponents())) return;
  showTaskCard('正在转写（本地 whisper · CPU）…', () => invoke(CMD.cancelTranscribe).catch(() => {}));
  try {
    await invoke(CMD.transcribe, { source, lang: subLang });
  } catch (e) {
    hideTaskCard();
    toast('转写失败：' + errText(e), 6000);
  }
}

function onTranscribeDone(p) {
  p = p || {};
  hideTaskCard();
  if (p.ok) {
    toast('转写完成：' + p.cues + ' 条字幕', 4200);
    refreshSubtitles();
    const status = $('dpSubStatus');
    if (status) status.textContent = '已转写 · ' + p.cues + ' 条';
  } else if (p.error !== CANCELLED) {
    toast('转写失败：' + (p.error || '未知原因'), 7000);
  }
}

// ---------- update check ----------
async function checkUpdate(button) {
  const label = button.textContent;
  button.textContent = '检查中…';
  button.disabled = true;
  try {
    const v = await invoke(CMD.checkUpdate);
    if (v == null || v === '') {
      toast('已是最新版本', 2600);
    } else {
      toast('发现新版本 v' + v, 9000, { label: '立即更新', onClick: installUpdate });
    }
  } catch (e) {
    toast('检查更新失败：' + errText(e), 5000);
  } finally {
    button.textContent = label;
    button.disabled = false;
  }
}

async function installUpdate() {
  toast('正在下载更新…', 6000);
  try {
    await invoke(CMD.installUpdate);
    toast('已安装，重启后生效', 6000);
  } catch (e) {
    toast('更新失败：' + errText(e), 6000);
  }
}

export function wireDelivery() {
  $('btnDeliver').addEventListener('click', openDeliverPop);
  if (!hasShell()) return;
  const upd = $('btnCheckUpdate');
  if (upd) upd.addEventListener('click', () => checkUpdate(upd));
  listen(EVENT.renderProgress, (p) => exportRowProgress(p || {}));
  listen(EVENT.renderDone, onRenderDone);
  listen(EVENT.whisperProgress, (p) => {
    if (!taskCard) return;
    const { percent, text } = whisperProgress(p);
    setTaskProgress(percent, text);
  });
  listen(EVENT.whisperReady, (p) => {
    if (pendingWhisperReady) pendingWhisperReady(p);
  });
  listen(EVENT.transcribeProgress, (p) => {
    if (!taskCard) return;
    const { percent, text } = transcribeProgress(p);
    setTaskProgress(percent, text);
  });
  listen(EVENT.transcribeDone, onTranscribeDone);
}
