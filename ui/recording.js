// The recording flow: setup, picker answers, countdown and pill. Targets are chosen on the real
// desktop through the picker overlay, never from a still in the page; the shell keeps this window
// out of the take, so it stays up while recording.
import { CMD, EVENT, hasShell, invoke, listen } from './bridge.js';
import { $, clamp, el, errText, overlayShown, toast } from './dom.js';
import { addProject, loadRecentProjects } from './library.js';

const REC_MAX_SECONDS = 3600;
const REGION_MIN = 16;
const REGION_DEFAULT = { w: 640, h: 360 };

export const rec = {
  mode: 'monitor',
  monitors: [],
  windows: [],
  selMon: null,
  selWin: null,
  regionRect: null,
  mic: true,
  sys: true,
  cam: null,
  startedAt: 0,
  elapsedMs: 0,
  paused: false,
  timer: 0,
  cdTimer: 0,
  cdCancel: null,
};

function recMonitor() {
  return rec.selMon || rec.monitors[0] || null;
}

function monitorLabel(m) {
  return '显示器 ' + (rec.monitors.indexOf(m) + 1) + (m.primary ? ' · 主屏' : '');
}

function showRecSetup(on) {
  $('recSetup').hidden = !on;
}

async function openRecSetup() {
  if (!hasShell()) return toast('浏览器预览模式：后端未连接', 2600);
  try {
    rec.monitors = (await invoke(CMD.listMonitors)) || [];
  } catch (e) {
    toast('显示器枚举失败：' + errText(e), 4000);
    rec.monitors = [];
  }
  rec.selMon = rec.monitors[0] || null;
  try {
    rec.windows = (await invoke(CMD.listWindows)) || [];
  } catch (e) {
    toast('窗口枚举失败：' + errText(e), 4000);
    rec.windows = [];
  }
  const w = rec.windows[0];
  rec.selWin = w ? { title: w.title, app: w.app, width: w.width, height: w.height } : null;
  rec.regionRect = null;
  $('rsMenu').hidden = true;
  showRecSetup(true);
  setRecMode('monitor');
}

function setRecMode(mode) {
  rec.mode = mode;
  for (const tab of document.querySelectorAll('.rs-tab[data-mode]'))
    tab.classList.toggle('on', tab.dataset.mode === mode);
  $('rsAreaInfo').hidden = mode !== 'region';
  renderChips();
  updateRecHeader();
  updateStage();
  if (mode === 'monitor') return;
  const m = recMonitor();
  if (!m) return toast('没有可录的显示器', 2600);
  invoke(CMD.openPicker, { mode, monitor: m.name }).catch((e) => toast('打开选择层失败：' + errText(e), 5000));
}

function onPickerResult(r) {
  if (r && r.kind === 'window') {
    rec.selWin = { title: r.title, app: r.app, width: r.width, height: r.height };
  } else if (r && r.kind === 'region') {
    rec.regionRect = { name: r.name, x: r.x, y: r.y, w: r.w, h: r.h };
    $('areaW').value = r.w;
    $('areaH').value = r.h;
  }
  updateRecHeader();
  if (r) updateStage();
}

function updateRecHeader() {
  let title;
  let sub;
  if (rec.mode === 'window') {
    title = rec.selWin ? rec.selWin.title : '选择一个窗口';
    sub = rec.selWin
      ? (rec.selWin.app || '未知') + ' · ' + rec.selWin.width + '×' + rec.selWin.height
      : '窗口最小化时系统不提供画面';
  } else if (rec.mode === 'region') {
    title = rec.regionRect ? '区域 ' + rec.regionRect.w + '×' + rec.regionRect.h : '拖出一个区域';
    sub = rec.regionRect ? '只录这块画面' : '在下方画面上按住并拖动，或直接输入尺寸';
  } else {
    const m = recMonitor();
    title = m ? '显示器 ' + (rec.monitors.indexOf(m) + 1) : '没有检测到显示器';
    sub = m ? m.width + '×' + m.height + ' · 60 FPS' + (m.primary ? ' · 主屏' : '') : '—';
  }
  $('rsTitle').textContent = title;
  $('rsSub').textContent = sub;
}

function updateStage() {
  const stage = {
    window: ['▢', rec.selWin ? '只录这个窗口' : '点「窗口」，在桌面上选一个窗口'],
    region: ['⌗', rec.regionRect ? '只录这块画面' : '点「区域」，在桌面上拖出要录的范围'],
    monitor: ['▭', recMonitor() ? '将录制整个屏幕' : '没有检测到显示器'],
  }[rec.mode];
  $('rsStageIcon').textContent = stage[0];
  $('rsStageHint').textContent = stage[1];
}

function renderChips() {
  const box = $('rsChips');
  box.replaceChildren();
  if (rec.mode !== 'monitor' || rec.monitors.length < 2) return;
  const chosen = recMonitor();
  for (const m of rec.monitors) {
    const chip = el(
      'button',
      { class: 'rs-chip' + (chosen && m.name === chosen.name ? ' on' : '') },
      monitorLabel(m),
      el('small', null, m.width + '×' + m.height),
    );
    chip.addEventListener('click', () => {
      rec.selMon = m;
      renderChips();
      updateRecHeader();
    });
    box.append(chip);
  }
}

// A region never runs past its monitor: the capture would cut it and the take would be smaller
// than the heading says. An empty box takes the default; any number, negative too, at least 16.
export function applyRegionInputs() {
  const m = recMonitor();
  if (!m) return;
  const read = (id, fallback) => {
    const v = parseInt($(id).value, 10);
    return Number.isFinite(v) ? v : fallback;
  };
  const w = Math.min(Math.max(REGION_MIN, read('areaW', REGION_DEFAULT.w)), m.width);
  const h = Math.min(Math.max(REGION_MIN, read('areaH', REGION_DEFAULT.h)), m.height);
  const x = rec.regionRect ? rec.regionRect.x : Math.round((m.width - w) / 2);
  const y = rec.regionRect ? rec.regionRect.y : Math.round((m.height - h) / 2);
  rec.regionRect = { name: m.name, x: clamp(x, 0, m.width - w), y: clamp(y, 0, m.height - h), w, h };
  $('areaW').value = w;
  $('areaH').value = h;
  updateRecHeader();
  updateStage();
}

async function toggleCam() {
  if (!hasShell()) return toast('浏览器预览模式：后端未连接', 2600);
  if (rec.cam) {
    rec.cam = null;
  } else {
    let list;
    try {
      list = await invoke(CMD.listCameras);
    } catch (e) {
      return toast('摄像头枚举失败：' + errText(e), 4000);
    }
    if (!Array.isArray(list) || !list.length) return toast('没有检测到摄像头', 2600);
    rec.cam = typeof list[0] === 'string' ? list[0] : list[0].name;
    $('togCam').title = '摄像头：' + rec.cam;
    toast('将录制摄像头：' + rec.cam, 2600);
  }
  $('togCam').classList.toggle('on', !!rec.cam);
}

function recTarget() {
  if (rec.mode === 'window') {
    if (!rec.selWin) return (toast('先选一个窗口', 2600), null);
    return { kind: 'window', title: rec.selWin.title };
  }
  if (rec.mode === 'region') {
    if (!rec.regionRect) return (toast('先拖出一个区域，或输入尺寸', 2600), null);
    const r = rec.regionRect;
    return { kind: 'region', name: r.name, x: r.x, y: r.y, w: r.w, h: r.h };
  }
  const m = recMonitor();
  if (!m) return (toast('没有可录的显示器', 2600), null);
  return { kind: 'monitor', name: m.name };
}

function onRecStart() {
  const target = recTarget();
  if (!target) return;
  showRecSetup(false);
  runCountdown(
    3,
    () => beginRecording(target),
    () => showRecSetup(true),
  );
}

function runCountdown(seconds, onDone, onCancel) {
  let left = seconds;
  const num = $('cdNum');
  const show = () => {
    num.textContent = String(left);
    num.style.animation = 'none';
    void num.offsetWidth; // restarts the pop
    num.style.animation = '';
  };
  const end = () => {
    clearInterval(rec.cdTimer);
    rec.cdTimer = 0;
    rec.cdCancel = null;
    $('recCountdown').hidden = true;
  };
  show();
  $('recCountdown').hidden = false;
  rec.cdCancel = () => {
    end();
    onCancel();
  };
  rec.cdTimer = setInterval(() => {
    left -= 1;
    if (left > 0) return show();
    end();
    onDone();
  }, 1000);
}

function pillText() {
  const ms = rec.elapsedMs + (rec.paused ? 0 : Date.now() - rec.startedAt);
  const s = Math.max(0, Math.floor(ms / 1000));
  const two = (n) => String(n).padStart(2, '0');
  return two(Math.floor(s / 60)) + ':' + two(s % 60);
}

async function beginRecording(target) {
  try {
    await invoke(CMD.startRecord, {
      target,
      maxSeconds: REC_MAX_SECONDS,
      mic: rec.mic,
      sysAudioFlag: rec.sys,
      camera: rec.cam || null,
    });
  } catch (e) {
    toast('启动录制失败：' + errText(e), 5000);
    showRecSetup(true);
    return;
  }
  rec.startedAt = Date.now();
  rec.elapsedMs = 0;
  rec.paused = false;
  $('recPill').hidden = false;
  $('recTime').textContent = pillText();
  rec.timer = setInterval(() => ($('recTime').textContent = pillText()), 250);
}

async function onRecPause() {
  const was = rec.paused;
  try {
    await invoke(was ? CMD.resumeRecord : CMD.pauseRecord);
  } catch (e) {
    return toast((was ? '继续' : '暂停') + '失败：' + errText(e), 4000);
  }
  if (was) {
    rec.startedAt = Date.now();
  } else {
    rec.elapsedMs += Date.now() - rec.startedAt;
  }
  rec.paused = !was;
  $('recPause').textContent = rec.paused ? '继续' : '暂停';
  $('recPill').classList.toggle('paused', rec.paused);
  $('recTime').textContent = pillText();
}

async function onRecStop() {
  try {
    await invoke(CMD.stopRecord);
  } catch (e) {
    return toast('停止失败：' + errText(e), 4000);
  }
  $('recStop').textContent = '收尾中…';
}

function endRecording() {
  clearInterval(rec.timer);
  rec.timer = 0;
  $('recPill').hidden = true;
  $('recPill').classList.remove('paused');
  $('recStop').textContent = '停止';
  $('recPause').textContent = '暂停';
  rec.paused = false;
}

function onRecordDone(p) {
  endRecording();
  if (!p || !p.ok) return toast('录制失败：' + ((p && p.error) || '未知错误'), 5000);
  const secs = Math.round(Number(p.seconds) || 0);
  addProject(p.path, '新录制 · ' + secs + 's', '刚录制 · ' + p.audio_tracks + ' 轨音频');
  toast('录制完成：' + secs + ' 秒，' + p.frames + ' 帧', 3200);
}

function onRecoveryDone(p) {
  const count = (p && Number(p.count)) || 0;
  if (count <= 0) return;
  toast('检测到上次未完成的录制，已恢复 ' + count + ' 段', 6000);
  loadRecentProjects();
}

export function wireRecording() {
  $('btnRecord').addEventListener('click', openRecSetup);
  $('recClose').addEventListener('click', () => showRecSetup(false));
  for (const tab of document.querySelectorAll('.rs-tab[data-mode]')) {
    tab.addEventListener('click', () => !tab.disabled && setRecMode(tab.dataset.mode));
  }
  $('areaW').addEventListener('change', applyRegionInputs);
  $('areaH').addEventListener('change', applyRegionInputs);
  $('togMic').addEventListener('click', () => $('togMic').classList.toggle('on', (rec.mic = !rec.mic)));
  $('togSys').addEventListener('click', () => $('togSys').classList.toggle('on', (rec.sys = !rec.sys)));
  $('togCam').addEventListener('click', toggleCam);
  $('rsMenuBtn').addEventListener('click', (e) => {
    e.stopPropagation();
    $('rsMenu').hidden = !$('rsMenu').hidden;
  });
  document.addEventListener('click', (e) => {
    if (!$('rsMenu').hidden && !e.target.closest('#rsMenu, #rsMenuBtn')) $('rsMenu').hidden = true;
  });
  for (const item of document.querySelectorAll('.rs-menu-item')) {
    item.addEventListener('click', () => {
      if (item.disabled) return;
      for (const other of document.querySelectorAll('.rs-menu-item')) other.classList.toggle('on', other === item);
      $('rsMenu').hidden = true;
    });
  }
  $('recStart').addEventListener('click', onRecStart);
  $('cdCancel').addEventListener('click', () => rec.cdCancel && rec.cdCancel());
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !$('recCountdown').hidden && rec.cdCancel) rec.cdCancel();
  });
  $('recPause').addEventListener('click', onRecPause);
  $('recStop').addEventListener('click', onRecStop);
  listen(EVENT.pickerResult, onPickerResult);
  listen(EVENT.recordDone, onRecordDone);
  listen(EVENT.recoveryDone, onRecoveryDone);
  listen(EVENT.openRecordSetup, () => {
    if (!overlayShown()) openRecSetup();
  });
}
