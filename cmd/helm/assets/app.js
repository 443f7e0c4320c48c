'use strict';

// The page of helm: settings and status of the backup service. It talks only to
// helm's own API, by paths relative to the page.

const state = {
  settings: null,
  pendingCredentialToken: '',
  busy: false,
  selectedLog: '',
  lastLog: null,
  canManageCommands: false,
  lastStatus: null,
};

const $ = (id) => document.getElementById(id);

// ---- Calls ----------------------------------------------------------------

async function request(route, options = {}) {
  const init = {
    method: options.method || 'GET',
    cache: 'no-store',
    headers: { 'Content-Type': 'application/json' },
  };
  if (options.body !== undefined) init.body = JSON.stringify(options.body);
  const resp = await fetch('api/' + route, init);
  let data = {};
  try {
    data = await resp.json();
  } catch (e) {
    data = {};
  }
  if (data === null || typeof data !== 'object') data = {};
  if (!resp.ok) {
    const err = new Error(data.error || '処理に失敗しました');
    err.confirmation = data.confirmation || '';
    err.status = resp.status;
    throw err;
  }
  return data;
}

const post = (route, body) => request(route, { method: 'POST', body: body === undefined ? {} : body });

// ---- Formats ----------------------------------------------------------------

function formatBytes(value) {
  let v = Number(value) || 0;
  if (v === 0) return '-';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return (i === 0 ? v.toFixed(0) : v.toFixed(1)) + ' ' + units[i];
}

function formatSpeed(value) {
  const v = Number(value) || 0;
  if (v <= 0) return '-';
  return (v / 1048576).toFixed(1) + ' MB/秒';
}

const pad2 = (n) => String(n).padStart(2, '0');

function formatRemaining(value) {
  if (value === undefined || value === null || value === '' || Number.isNaN(Number(value)) || Number(value) < 0) {
    return '--時間--分';
  }
  const s = Math.floor(Number(value));
  const hours = Math.min(999, Math.floor(s / 3600));
  const minutes = Math.floor((s % 3600) / 60);
  return hours + '時間' + pad2(minutes) + '分';
}

function formatDate(value) {
  if (!value) return '-';
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return '-';
  return d.getFullYear() + '/' + pad2(d.getMonth() + 1) + '/' + pad2(d.getDate()) + ' ' +
    pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds());
}

function formatDuration(value) {
  if (value === undefined || value === null || value === '') return '-';
  const n = Number(value);
  if (Number.isNaN(n) || n < 0) return '-';
  const s = Math.floor(n);
  return Math.floor(s / 3600) + '時間' + pad2(Math.floor((s % 3600) / 60)) + '分' + pad2(s % 60) + '秒';
}

const STEP_WORDS = {
  preparing: '準備中',
  scanning: '使用領域の確認',
  reading: '読み込み',
  hashing: 'ハッシュ計算',
  compressing: '圧縮',
  writing: '書き込み',
  verifying: '整合性検証',
  executing_commands: '後処理コマンド',
};

const VERIFY_WORDS = {
  pending: '保存後に実行',
  running: '実行中',
  passed: '完了',
  failed: '失敗',
  cancelled: '中断',
};

const stepWord = (step) => (!step ? '-' : STEP_WORDS[step] || step);
const verifyWord = (status) => VERIFY_WORDS[status] || '未実行';

// ---- Messages and busy ----------------------------------------------------------

function showMessage(text, isError) {
  const m = $('message');
  m.textContent = text || '';
  m.className = 'message ' + (isError ? 'error' : 'info');
}

const showError = (err) => showMessage(err && err.message ? err.message : String(err), true);

function pageButtons() {
  return Array.from(document.querySelectorAll('button')).filter((b) => !b.closest('dialog'));
}

function setBusy(busy) {
  state.busy = busy;
  document.body.classList.toggle('busy', busy);
  for (const b of pageButtons()) b.disabled = busy;
  if (!busy) {
    applyCommandRights();
    if (state.lastStatus) applyJobButtons(state.lastStatus);
  }
}

// Runs `work` with the page busy; its error goes to the message line.
async function runBusy(work) {
  if (state.busy) return;
  setBusy(true);
  try {
    await work();
  } catch (err) {
    showError(err);
  } finally {
    setBusy(false);
  }
}

// ---- Dialogs ----------------------------------------------------------------------

// Opens `dialog` modally; resolves true for the ok button, false for the cancel
// button or the Escape key.
function askDialog(dialog) {
  return new Promise((resolve) => {
    let answered = false;
    const finish = (ok) => {
      if (answered) return;
      answered = true;
      for (const b of dialog.querySelectorAll('button[data-answer]')) b.onclick = null;
      dialog.oncancel = null;
      if (dialog.open) dialog.close();
      resolve(ok);
    };
    for (const b of dialog.querySelectorAll('button[data-answer]')) {
      b.onclick = () => finish(b.dataset.answer === 'ok');
    }
    dialog.oncancel = (e) => {
      e.preventDefault();
      finish(false);
    };
    dialog.showModal();
  });
}

function confirmDialog(title, message) {
  $('confirmTitle').textContent = title;
  $('confirmMessage').textContent = message;
  return askDialog($('confirmDialog'));
}

// The backup password: null when cancelled; throws for entries that differ or are
// too short.
async function askPassword() {
  $('password1').value = '';
  $('password2').value = '';
  const ok = await askDialog($('passwordDialog'));
  const first = $('password1').value;
  const second = $('password2').value;
  $('password1').value = '';
  $('password2').value = '';
  if (!ok) return null;
  if (first !== second) throw new Error('パスワードが一致しません');
  if (first.length > 0 && first.length < 8) throw new Error('パスワードは8文字以上で入力してください');
  return first;
}

// ---- Status ---------------------------------------------------------------------

function percent(s) {
  const bytesTotal = Number(s.bytes_total) || 0;
  const filesTotal = Number(s.files_total) || 0;
  let p = 0;
  if (bytesTotal > 0) p = Math.floor((100 * (Number(s.bytes_done) || 0)) / bytesTotal);
  else if (filesTotal > 0) p = Math.floor((100 * (Number(s.files_done) || 0)) / filesTotal);
  return Math.max(0, Math.min(100, p));
}

function phaseTexts(s) {
  const filesDone = Number(s.files_done) || 0;
  const filesTotal = Number(s.files_total) || 0;
  switch (s.job_phase) {
    case 'preparing':
      return ['準備中', s.current_file || 'バックアップ環境を確認しています'];
    case 'counting':
      return ['対象を確認中', filesDone + ' / ' + filesTotal + ' 項目'];
    case 'backing_up': {
      let detail = formatBytes(s.bytes_done) + ' / ' + formatBytes(s.bytes_total);
      if (s.current_file) detail += ' — ' + s.current_file;
      return ['バックアップ中', detail];
    }
    case 'verifying':
      return ['整合性を検証中', '保存完了 — ' + filesDone + ' / ' + filesTotal + ' データを確認'];
    case 'executing_commands':
      return ['後処理コマンドを実行中', s.current_file || 'バックアップ結果に応じたコマンドを実行しています'];
    case 'cancelling':
      return ['終了処理中', '安全に中断しています'];
    case 'failed':
      return [s.verification_status === 'failed' ? '保存完了・整合性検証に失敗しました' : 'バックアップに失敗しました',
        s.last_error || '不明なエラー'];
    default:
      return [s.last_result || '待機中', '次のバックアップを開始できます'];
  }
}

function applyJobButtons(s) {
  const busy = state.busy;
  $('startButton').disabled = busy || !!s.job_running || !!s.restore_pending;
  $('resumeButton').disabled = busy || !!s.job_running || !s.restore_pending;
  $('abortButton').disabled = busy || !s.job_running || s.job_phase === 'executing_commands';
}

function showStatus(s) {
  if (!s) return;
  state.lastStatus = s;
  const indicator = $('serviceIndicator');
  indicator.textContent = '● Scheduler 稼働中';
  indicator.className = 'indicator ok';
  const [heading, detail] = phaseTexts(s);
  $('phaseHeading').textContent = heading;
  $('phaseDetail').textContent = detail;
  const p = percent(s);
  $('progressBar').value = p;
  $('progressText').textContent = p + '%';
  $('bytesLine').textContent = '処理済み容量: ' + formatBytes(s.bytes_done) + ' / ' + formatBytes(s.bytes_total);
  $('speedLine').textContent = (s.job_phase === 'verifying' ? '検証速度: ' : '転送速度: ') + formatSpeed(s.bytes_per_sec);
  $('etaLine').textContent = '推定残り時間: ' + formatRemaining(s.eta_seconds);
  $('stepLine').textContent = '現在の処理: ' + stepWord(s.current_step);
  $('verifyLine').textContent = '整合性検証: ' + verifyWord(s.verification_status);
  $('commandLine').textContent = '後処理コマンド: ' + (s.command_result || '未実行');
  $('anvilLine').textContent = 'Anvil: ' + (s.anvil_running ? '稼働中' : '停止中');
  $('startedLine').textContent = '開始時間: ' + formatDate(s.anvil_started);
  $('elapsedLine').textContent = '経過時間: ' + (s.anvil_started ? formatDuration(s.anvil_uptime_seconds) : '-');
  applyJobButtons(s);
}

async function pollStatus() {
  try {
    const reply = await request('status');
    showStatus(reply.status);
  } catch (err) {
    const indicator = $('serviceIndicator');
    indicator.textContent = '● Scheduler 接続エラー';
    indicator.className = 'indicator down';
  }
}

// ---- Run logs -----------------------------------------------------------------------

async function loadLog(name) {
  const text = $('logText');
  try {
    const reply = await request('log?name=' + encodeURIComponent(name));
    const body = reply.log_text || '';
    if (body !== state.lastLog) {
      state.lastLog = body;
      text.textContent = body === '' ? '(ログはまだ空です)' : body;
    }
  } catch (err) {
    state.lastLog = null;
    text.textContent = 'ログを読めません: ' + err.message;
  }
}

async function buildLogList(logs) {
  const list = $('logList');
  const entries = Array.isArray(logs) ? logs : [];
  list.textContent = '';
  for (const log of entries) {
    const option = document.createElement('option');
    option.value = log.name;
    option.textContent = (log.started_at || '') + '  ' + log.name + (log.active ? ' [実行中]' : '');
    list.appendChild(option);
  }
  if (entries.length === 0) return;
  let chosen = entries.find((l) => l.name === state.selectedLog);
  if (!chosen) chosen = entries.find((l) => l.active) || entries[0];
  state.selectedLog = chosen.name;
  list.value = chosen.name;
  await loadLog(chosen.name);
}

async function pollLogs() {
  let reply;
  try {
    reply = await request('logs');
  } catch (err) {
    return;
  }
  await buildLogList(reply.run_logs);
}

// ---- Sources -------------------------------------------------------------------------

let warningTimer = null;

function checkedRoots() {
  return Array.from(document.querySelectorAll('#volumeList input[type=checkbox]'))
    .filter((b) => b.checked)
    .map((b) => b.value);
}

function updateSelection() {
  const roots = checkedRoots();
  $('selectionLine').textContent = '選択中: ' + (roots.length ? roots.join(' , ') : '（なし）');
  if (warningTimer) clearTimeout(warningTimer);
  warningTimer = setTimeout(() => {
    warningTimer = null;
    refreshWarnings(roots);
  }, 250);
}

async function refreshWarnings(roots) {
  const box = $('warningBox');
  try {
    const reply = await post('sources/warnings', { paths: roots });
    box.textContent = reply.message || '';
  } catch (err) {
    box.textContent = err.message;
  }
  box.hidden = box.textContent === '';
}

function buildVolumes(volumes) {
  const list = $('volumeList');
  list.textContent = '';
  for (const v of volumes || []) {
    const label = document.createElement('label');
    label.className = 'check';
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.value = v.path;
    box.checked = !!v.selected;
    box.addEventListener('change', updateSelection);
    label.appendChild(box);
    label.appendChild(document.createTextNode(' ' + v.label));
    list.appendChild(label);
  }
}

// ---- Settings ------------------------------------------------------------------------

const backendFor = (path) => (path.replace(/\//g, '\\').startsWith('\\\\') ? 'smb' : 'local');

function commandGroups() {
  return Array.from(document.querySelectorAll('.command-group'));
}

function groupValues(group) {
  return {
    condition: group.querySelector('.cmd-condition').value,
    executable: group.querySelector('.cmd-executable').value.trim(),
    arguments: group.querySelector('.cmd-arguments').value,
    timeout_seconds: Number(group.querySelector('.cmd-timeout').value),
  };
}

function applyCommandRights() {
  for (const group of commandGroups()) {
    for (const el of group.querySelectorAll('select, input')) el.disabled = !state.canManageCommands;
    group.querySelector('.cmd-test').disabled = state.busy || !state.canManageCommands;
  }
}

function collectSettings() {
  const s = JSON.parse(JSON.stringify(state.settings || {}));
  const path = $('destinationPath').value.trim();
  s.connection = s.connection || {};
  s.connection.unc_or_path = path;
  s.connection.backend = backendFor(path);
  const roots = checkedRoots();
  s.source_paths = roots;
  s.source_path = roots.length === 1 ? roots[0] : '';
  s.source_excludes = [];
  const weekdays = [false, false, false, false, false, false, false];
  for (const box of document.querySelectorAll('.weekday')) {
    if (box.checked) weekdays[Number(box.value)] = true;
  }
  s.schedule = { enabled: $('scheduleEnabled').checked, weekdays, time: $('scheduleTime').value };
  s.verify_after_backup = $('verifyAfterBackup').checked;
  if (state.canManageCommands) s.commands = commandGroups().map(groupValues);
  const nonWindows = $('nonWindowsBox');
  s.backup_non_windows_partitions = nonWindows.disabled ? false : nonWindows.checked;
  return s;
}

function validate(s) {
  if (!s.connection.unc_or_path) throw new Error('保存先を入力してください');
  if (s.source_paths.length === 0) throw new Error('バックアップ元を1つ以上選択してください');
  if (s.schedule.enabled && !s.schedule.weekdays.some((d) => d)) throw new Error('実行する曜日を1つ以上選択してください');
  if (!/^(?:[01][0-9]|2[0-3]):[0-5][0-9]$/.test(s.schedule.time)) throw new Error('実行時刻を入力してください');
}

// Asks for SMB credentials when the destination needs them; false when the user
// cancelled the prompt.
async function credentialStep(s, demandFresh) {
  const conn = s.connection;
  if (conn.backend !== 'smb') {
    conn.domain = '';
    conn.username = '';
    state.pendingCredentialToken = '';
    return true;
  }
  const received = (state.settings && state.settings.connection) || {};
  const known = received.backend === 'smb' &&
    String(received.unc_or_path || '').toLowerCase() === conn.unc_or_path.toLowerCase() &&
    received.password_configured === true;
  if (!demandFresh && known && !state.pendingCredentialToken) return true;
  const reply = await post('native/credentials', {
    path: conn.unc_or_path,
    domain: conn.domain || '',
    username: conn.username || '',
  });
  if (reply.cancelled) return false;
  conn.domain = reply.domain || '';
  conn.username = reply.username || '';
  state.pendingCredentialToken = reply.credentialToken || '';
  return true;
}

// Saves the settings; false when the user cancelled the credential prompt.
async function saveSettings(demandFresh) {
  const s = collectSettings();
  validate(s);
  if (!(await credentialStep(s, demandFresh))) return false;
  const reply = await post('settings', { settings: s, credentialToken: state.pendingCredentialToken });
  state.settings = reply.settings || s;
  state.pendingCredentialToken = '';
  return true;
}

function setConnectionState(ok, tested) {
  const line = $('connectionState');
  if (ok) {
    line.textContent = '● 接続OK';
    line.className = 'state ok';
  } else if (tested) {
    line.textContent = '● 接続NG';
    line.className = 'state bad';
  } else {
    line.textContent = '● 未テスト';
    line.className = 'state warn';
  }
}

function fillCommands(commands) {
  const groups = commandGroups();
  groups.forEach((group, i) => {
    const c = (Array.isArray(commands) && commands[i]) || {};
    group.querySelector('.cmd-condition').value = c.condition || 'never';
    group.querySelector('.cmd-executable').value = c.executable || '';
    group.querySelector('.cmd-arguments').value = c.arguments || '';
    group.querySelector('.cmd-timeout').value = c.timeout_seconds || 60;
  });
}

// ---- Operations --------------------------------------------------------------------

async function connectionTest() {
  const once = async () => {
    try {
      const reply = await post('connection/test');
      if (reply.ok === false) return { ok: false, error: reply.message || '接続に失敗しました' };
      return { ok: true, reply };
    } catch (err) {
      return { ok: false, error: err.message };
    }
  };
  if (!(await saveSettings(false))) return;
  let result = await once();
  if (!result.ok && state.settings && state.settings.connection &&
      state.settings.connection.backend === 'smb') {
    if (await saveSettings(true)) result = await once();
  }
  if (result.ok) {
    if (result.reply.settings) state.settings = result.reply.settings;
    setConnectionState(true, true);
    showMessage('接続を確認しました');
  } else {
    setConnectionState(false, true);
    showMessage(result.error, true);
  }
}

async function startBackup() {
  if (!(await saveSettings(false))) return;
  const encryption = await request('encryption');
  let password = '';
  if (!encryption.encryption_configured) {
    const entered = await askPassword();
    if (entered === null) return;
    password = entered;
  }
  try {
    await post('jobs/start', { currentPassword: password });
  } catch (err) {
    if (!err.confirmation) throw err;
    const ok = await confirmDialog('BitLocker / 暗号化の注意', err.confirmation + '\n\nこのままバックアップを開始しますか？');
    if (!ok) return;
    await post('jobs/start', { currentPassword: password, confirmed: true });
  }
  password = '';
  showMessage('バックアップを開始しました');
  pollStatus();
}

async function resumeBackup() {
  await runBusy(async () => {
    await post('jobs/resume');
    showMessage('バックアップを再開しました');
  });
}

async function abortBackup() {
  const ok = await confirmDialog('バックアップの強制終了', '実行中のバックアップを中断しますか？');
  if (!ok) return;
  await runBusy(async () => {
    await post('jobs/abort');
    showMessage('中断を要求しました');
  });
}

function commandResultText(r) {
  const result = r || {};
  const verdict = result.timed_out ? 'タイムアウト' : result.error ? '失敗' : '成功';
  return verdict + '（終了コード: ' + (result.exit_code || 0) + '）\n' + (result.error || '') + '\n' +
    '標準出力:\n' + (result.stdout || '（なし）') + '\n' +
    '標準エラー:\n' + (result.stderr || '（なし）');
}

async function testCommand(group) {
  const area = group.querySelector('.cmd-result');
  await runBusy(async () => {
    area.hidden = false;
    area.textContent = 'テスト実行中…';
    try {
      const reply = await post('commands/test', groupValues(group));
      const r = reply.command_result || {};
      area.textContent = commandResultText(r);
      showMessage('テスト実行が終了しました。実行ログにも結果を記録しました', !!(r.timed_out || r.error));
      pollLogs();
    } catch (err) {
      area.textContent = err.message;
      throw err;
    }
  });
}

async function closeWindow() {
  try {
    await post('close');
  } catch (err) {
    window.close();
  }
}

// ---- Tabs -----------------------------------------------------------------------------

function activeTab() {
  const tab = document.querySelector('.tab.active');
  return tab ? tab.dataset.tab : '';
}

function selectTab(name) {
  for (const tab of document.querySelectorAll('.tab')) tab.classList.toggle('active', tab.dataset.tab === name);
  for (const panel of document.querySelectorAll('.panel')) panel.classList.toggle('active', panel.id === 'panel-' + name);
  if (name === 'logs') pollLogs();
}

// ---- Start-up ------------------------------------------------------------------------

async function startUp() {
  await runBusy(async () => {
    const view = await request('bootstrap');
    state.settings = view.settings || {};
    const conn = state.settings.connection || {};
    $('destinationPath').value = conn.unc_or_path || '';
    setConnectionState(conn.connection_ok === true, false);

    const schedule = state.settings.schedule || {};
    $('scheduleEnabled').checked = !!schedule.enabled;
    for (const box of document.querySelectorAll('.weekday')) {
      box.checked = !!(Array.isArray(schedule.weekdays) && schedule.weekdays[Number(box.value)]);
    }
    $('scheduleTime').value = schedule.time || '09:00';
    $('verifyAfterBackup').checked = !!state.settings.verify_after_backup;

    state.canManageCommands = !!view.canManageCommands;
    let account = '実行アカウント: ' + (view.executionAccount || '確認できません');
    if (!state.canManageCommands) account += ' — 変更・テストには管理者として起動してください';
    $('executionAccount').textContent = account;
    fillCommands(state.settings.commands);
    applyCommandRights();

    buildVolumes(view.volumes);
    updateSelection();

    const nonWindows = $('nonWindowsBox');
    nonWindows.disabled = !view.nonWindowsAvailable;
    nonWindows.checked = !!state.settings.backup_non_windows_partitions && !!view.nonWindowsAvailable;
    $('nonWindowsSummary').textContent = view.nonWindowsSummary || '';

    if (view.status) showStatus(view.status);
    await buildLogList(view.logs);
  });
}

function wire() {
  for (const tab of document.querySelectorAll('.tab')) tab.addEventListener('click', () => selectTab(tab.dataset.tab));
  $('saveButton').addEventListener('click', () => runBusy(async () => {
    if (await saveSettings(false)) showMessage('設定を保存しました');
  }));
  $('closeButton').addEventListener('click', closeWindow);
  $('startButton').addEventListener('click', () => runBusy(startBackup));
  $('resumeButton').addEventListener('click', resumeBackup);
  $('abortButton').addEventListener('click', abortBackup);
  $('testConnectionButton').addEventListener('click', () => runBusy(connectionTest));
  for (const group of commandGroups()) {
    group.querySelector('.cmd-test').addEventListener('click', () => testCommand(group));
  }
  $('logList').addEventListener('change', () => {
    state.selectedLog = $('logList').value;
    state.lastLog = null;
    loadLog(state.selectedLog);
  });
}

document.addEventListener('DOMContentLoaded', () => {
  wire();
  startUp();
  setInterval(pollStatus, 1500);
  setInterval(() => {
    if (activeTab() === 'logs') pollLogs();
  }, 2000);
});
