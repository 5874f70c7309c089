// The page's side of the shell: the commands it calls and the events it hears, by name, and the
// live preview the shell's page script installs.

export const CMD = Object.freeze({
  listProjects: 'list_projects',
  loadEdits: 'load_edits',
  saveEdits: 'save_edits',
  readSubtitles: 'read_subtitles',
  openPath: 'open_path',
  pickFolder: 'pick_folder',
  listMonitors: 'list_monitors',
  listWindows: 'list_windows',
  listCameras: 'list_cameras',
  openPicker: 'open_picker',
  startRecord: 'start_record',
  pauseRecord: 'pause_record',
  resumeRecord: 'resume_record',
  stopRecord: 'stop_record',
  export: 'export',
  cancelExport: 'cancel_export',
  whisperStatus: 'whisper_status',
  ensureWhisper: 'ensure_whisper',
  transcribe: 'transcribe',
  cancelTranscribe: 'cancel_transcribe',
  checkUpdate: 'check_update',
  installUpdate: 'install_update',
});

export const EVENT = Object.freeze({
  pickerResult: 'picker-result',
  recordDone: 'record-done',
  recoveryDone: 'recovery-done',
  openRecordSetup: 'open-record-setup',
  renderProgress: 'render-progress',
  renderDone: 'render-done',
  whisperProgress: 'whisper-progress',
  whisperReady: 'whisper-ready',
  transcribeProgress: 'transcribe-progress',
  transcribeDone: 'transcribe-done',
});

export function hasShell() {
  const s = window.morvixShell;
  return !!(s && typeof s.invoke === 'function');
}

export function invoke(cmd, args) {
  return window.morvixShell.invoke(cmd, args || {});
}

// Runs `handler(payload)` on every `name` event; false without a shell that sends events.
export function listen(name, handler) {
  const s = window.morvixShell;
  if (!s || typeof s.listen !== 'function') return false;
  s.listen(name, (e) => handler(e && e.payload));
  return true;
}

export function preview() {
  return window.MorvixPreview || null;
}
