'use strict';
// helm's window in Debian's chromium over the real vigil and a sample PC: the page
// loads, shows the service's status, saves sources and destination, tests the
// connection, starts a backup and follows it to its end and its run log; a second
// start brings the open window forward; the close button ends helm.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');

const HELM = process.env.KV_HELM_BINARY;
const VIGIL = process.env.KV_VIGIL_BINARY;
const OUTPUT = h.OUTPUT;

const text = h.text;
const waitText = (page, selector, want, timeoutMs = 20000) =>
  h.waitText(page, selector, want, timeoutMs, '#message');

test('helm window over the real vigil', { timeout: 240000 }, async (t) => {
  assert.ok(HELM && VIGIL, 'KV_HELM_BINARY and KV_VIGIL_BINARY name the programs');
  const sample = await h.samplePc(t, 'kv-helm-browser-');
  const { dir: pc, data, env } = sample;
  fs.mkdirSync(path.join(pc, 'd', 'Backups'));

  // The credential prompt's dialog program: answers a user and a password, or
  // cancels while the file "cancel" exists; each call is noted in "prompts".
  const prompter = path.join(pc, 'prompter.sh');
  fs.writeFileSync(prompter, `#!/bin/sh
printf x >> "${pc}/prompts"
[ -e "${pc}/cancel" ] && exit 1
printf 'CORP\\\\alice\\ns3cret-smb\\n'
`, { mode: 0o755 });
  env.KELVORA_DIALOG_ZENITY = prompter;
  env.KELVORA_DIALOG_YAD = prompter;
  const prompts = () => (fs.existsSync(path.join(pc, 'prompts')) ? fs.readFileSync(path.join(pc, 'prompts'), 'utf8').length : 0);

  await h.startVigil(sample, VIGIL, async () => (await h.run(HELM, ['status'], { env })).code === 0);
  const { appEnv, program: helmPath, app: helm } = await h.startApp(sample, HELM);
  const { page } = await h.attachApp(sample, helm, 'Kelvora', 'helm');

  await t.test('the page loads with its title and the service status', async () => {
    await page.waitForLoadState('domcontentloaded');
    const title = await page.title();
    assert.match(title, /^Kelvora v\d+\.\d+$/);
    assert.strictEqual(await text(page, '#appTitle'), title);
    assert.strictEqual(await page.locator('html').getAttribute('lang'), 'ja');
    await waitText(page, '#serviceIndicator', '● Scheduler 稼働中');
    await waitText(page, '#phaseHeading', '待機中');
    assert.strictEqual(await text(page, '#phaseDetail'), '次のバックアップを開始できます');
    assert.strictEqual(await text(page, '#anvilLine'), 'Anvil: 停止中');
    await page.screenshot({ path: path.join(OUTPUT, 'helm-dashboard.png') });
    // The app window carries the page's title, which a second start looks for.
    await h.waitFor('the window title', () => h.windowsTitled(appEnv, title).length === 1, 10000);
  });

  await t.test('the page formats numbers and dates as the dashboard shows them', async () => {
    const got = await page.evaluate(() => ({
      bytes: [formatBytes(0), formatBytes(undefined), formatBytes(1023), formatBytes(1536),
        formatBytes(5 * 1024 ** 5)],
      speed: [formatSpeed(0), formatSpeed(-1), formatSpeed(3 * 1048576)],
      remaining: [formatRemaining(undefined), formatRemaining(-1), formatRemaining(90),
        formatRemaining(3600000), formatRemaining(3725)],
      duration: [formatDuration(undefined), formatDuration('x'), formatDuration(-1), formatDuration(3725)],
      date: [formatDate(''), formatDate('not a date'), formatDate('2026-12-27T10:05:09')],
    }));
    assert.deepStrictEqual(got, {
      bytes: ['-', '-', '1023 B', '1.5 KB', '5120.0 TB'],
      speed: ['-', '-', '3.0 MB/秒'],
      remaining: ['--時間--分', '--時間--分', '0時間01分', '999時間00分', '1時間02分'],
      duration: ['-', '-', '-', '1時間02分05秒'],
      date: ['-', '-', '2026/12/27 10:05:09'],
    });
  });

  await t.test('the dashboard shows each phase of a status record', async () => {
    // Each record is shown and read back in one step, before the next poll.
    const show = (record) => page.evaluate((r) => {
      showStatus(r);
      const t = (id) => document.getElementById(id).textContent;
      const off = (id) => document.getElementById(id).disabled;
      return {
        heading: t('phaseHeading'), detail: t('phaseDetail'), percent: t('progressText'),
        speed: t('speedLine'), buttons: [off('startButton'), off('resumeButton'), off('abortButton')],
      };
    }, record);
    const cases = [
      [{ job_phase: 'preparing', job_running: true }, '準備中', 'バックアップ環境を確認しています', [true, true, false]],
      [{ job_phase: 'counting', job_running: true, files_done: 3, files_total: 12 }, '対象を確認中', '3 / 12 項目', [true, true, false]],
      [{ job_phase: 'backing_up', job_running: true, bytes_done: 1536, bytes_total: 3072, current_file: 'C:\\' },
        'バックアップ中', '1.5 KB / 3.0 KB — C:\\', [true, true, false], '50%'],
      [{ job_phase: 'verifying', job_running: true, files_done: 1, files_total: 4, bytes_per_sec: 1048576 },
        '整合性を検証中', '保存完了 — 1 / 4 データを確認', [true, true, false], '25%', '検証速度: 1.0 MB/秒'],
      [{ job_phase: 'executing_commands', job_running: true }, '後処理コマンドを実行中', 'バックアップ結果に応じたコマンドを実行しています', [true, true, true]],
      [{ job_phase: 'cancelling', job_running: true }, '終了処理中', '安全に中断しています', [true, true, false]],
      [{ job_phase: 'failed', verification_status: 'failed', last_error: 'x' }, '保存完了・整合性検証に失敗しました', 'x', [false, true, true]],
      [{ job_phase: 'failed' }, 'バックアップに失敗しました', '不明なエラー', [false, true, true]],
      [{ job_phase: 'idle', restore_pending: true, last_result: '完了' }, '完了', '次のバックアップを開始できます', [true, false, true]],
    ];
    for (const [record, heading, detail, buttons, percent, speed] of cases) {
      const got = await show(record);
      assert.strictEqual(got.heading, heading, record.job_phase);
      assert.strictEqual(got.detail, detail, record.job_phase);
      assert.deepStrictEqual(got.buttons, buttons, record.job_phase);
      if (percent) assert.strictEqual(got.percent, percent, record.job_phase);
      if (speed) assert.strictEqual(got.speed, speed, record.job_phase);
    }
    // Escape on the abort question aborts nothing.
    const aborts = [];
    const onRequest = (r) => { if (r.url().includes('/api/jobs/abort')) aborts.push(r.url()); };
    page.on('request', onRequest);
    await page.evaluate(() => { abortBackup(); });
    await page.waitForSelector('#confirmDialog[open]');
    assert.strictEqual(await text(page, '#confirmTitle'), 'バックアップの強制終了');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#confirmDialog', { state: 'hidden' });
    await h.sleep(300);
    page.off('request', onRequest);
    assert.deepStrictEqual(aborts, []);
    await waitText(page, '#phaseHeading', '待機中');
  });

  await t.test('a save is refused before anything is sent when the form is incomplete', async () => {
    const sent = [];
    const onRequest = (r) => { if (r.url().includes('/api/settings') || r.url().includes('/api/native/')) sent.push(r.url()); };
    page.on('request', onRequest);
    const cases = [
      { name: 'no destination', prepare: async () => { await page.click('#tab-destination'); await page.fill('#destinationPath', ''); }, message: '保存先を入力してください' },
      { name: 'no source', prepare: async () => page.fill('#destinationPath', 'D:\\Backups'), message: 'バックアップ元を1つ以上選択してください' },
    ];
    for (const c of cases) {
      await c.prepare();
      await page.evaluate(() => { document.getElementById('message').textContent = ''; });
      await page.click('#saveButton');
      await waitText(page, '#message', c.message);
      assert.match(await page.locator('#message').getAttribute('class'), /error/, c.name);
    }
    await page.click('#tab-sources');
    await page.check('#volumeList input[value="C:\\\\"]');
    await page.click('#tab-schedule');
    await page.check('#scheduleEnabled');
    await page.click('#saveButton');
    await waitText(page, '#message', '実行する曜日を1つ以上選択してください');
    await page.check('.weekday[value="1"]');
    for (const [time, ok] of [['00:00', true], ['23:59', true]]) {
      await page.fill('#scheduleTime', time);
      assert.strictEqual(await page.evaluate(() => /^(?:[01][0-9]|2[0-3]):[0-5][0-9]$/.test(document.getElementById('scheduleTime').value)), ok);
    }
    await page.evaluate(() => { document.getElementById('scheduleTime').type = 'text'; });
    for (const time of ['24:00', '9:00']) {
      await page.fill('#scheduleTime', time);
      await page.evaluate(() => { document.getElementById('message').textContent = ''; });
      await page.click('#saveButton');
      await waitText(page, '#message', '実行時刻を入力してください');
    }
    await page.evaluate(() => { const t = document.getElementById('scheduleTime'); t.type = 'time'; t.value = '09:00'; });
    await page.uncheck('.weekday[value="1"]');
    await page.uncheck('#scheduleEnabled');
    await page.click('#tab-sources');
    await page.uncheck('#volumeList input[value="C:\\\\"]');
    page.off('request', onRequest);
    assert.deepStrictEqual(sent, []);
  });

  await t.test('sources and destination are saved into settings.json', async () => {
    await page.click('#tab-sources');
    const c = page.locator('#volumeList label', { hasText: 'C:' });
    assert.strictEqual((await c.textContent()).trim(), 'C:  (NTFS)  Windows');
    await page.check('#volumeList input[value="C:\\\\"]');
    await waitText(page, '#selectionLine', '選択中: C:\\');
    await page.screenshot({ path: path.join(OUTPUT, 'helm-sources.png') });
    await page.click('#tab-destination');
    await page.fill('#destinationPath', 'D:\\Backups');
    await page.click('#saveButton');
    await waitText(page, '#message', '設定を保存しました');
    const saved = JSON.parse(fs.readFileSync(path.join(data, 'settings.json'), 'utf8'));
    assert.deepStrictEqual(saved.source_paths, ['C:\\']);
    assert.strictEqual(saved.connection.unc_or_path, 'D:\\Backups');
    assert.strictEqual(saved.connection.backend, 'local');
  });

  await t.test('the connection test passes', async () => {
    await page.click('#testConnectionButton');
    await waitText(page, '#connectionState', '● 接続OK');
    assert.strictEqual(await text(page, '#message'), '接続を確認しました');
  });

  await t.test('a backup starts, shows its progress and ends, and its run log opens', async () => {
    const probe = await page.evaluate(async () => {
      const r = await fetch('api/encryption', { headers: { 'Content-Type': 'application/json' } });
      return { status: r.status, body: await r.json().catch(() => ({})) };
    });
    assert.strictEqual(probe.status, 200, 'api/encryption: ' + JSON.stringify(probe.body));
    // A BitLocker volume among the sources: the notice on the sources tab, and the
    // confirmation before a start, which sends nothing more when cancelled.
    await page.click('#tab-sources');
    await page.check('#volumeList input[value="E:\\\\"]');
    await waitText(page, '#warningBox', /^BitLocker \/ デバイス暗号化が有効です \(E:\\\)。/);
    assert.strictEqual(await page.locator('#warningBox').isVisible(), true);
    await page.click('#tab-dashboard');
    const confirmations = [];
    const onConfirm = (r) => { if (r.url().includes('/api/jobs/start')) confirmations.push(r.postData()); };
    page.on('request', onConfirm);
    await page.click('#startButton');
    if (!probe.body.encryption_configured) {
      await page.waitForSelector('#passwordDialog[open]');
      await page.click('#passwordDialog button[data-answer="ok"]');
    }
    await page.waitForSelector('#confirmDialog[open]');
    assert.strictEqual(await text(page, '#confirmTitle'), 'BitLocker / 暗号化の注意');
    assert.match(await text(page, '#confirmMessage'), /\(E:\\\)[\s\S]*\n\nこのままバックアップを開始しますか？$/);
    await page.click('#confirmDialog button[data-answer="cancel"]');
    await h.waitFor('the page to be idle', () => page.locator('#saveButton').isEnabled(), 10000);
    page.off('request', onConfirm);
    assert.strictEqual(confirmations.length, 1);
    await page.click('#tab-sources');
    await page.uncheck('#volumeList input[value="E:\\\\"]');
    await waitText(page, '#warningBox', '選択ボリュームに有効な BitLocker / デバイス暗号化は検出されませんでした');
    // Verification after the backup adds its phase.
    await page.click('#tab-schedule');
    await page.check('#verifyAfterBackup');

    await page.click('#tab-dashboard');
    const starts = [];
    const onRequest = (r) => { if (r.url().includes('/api/jobs/start')) starts.push(r.url()); };
    page.on('request', onRequest);
    if (!probe.body.encryption_configured) {
      // Escape starts nothing; a password of seven characters is refused.
      await page.click('#startButton');
      await page.waitForSelector('#passwordDialog[open]');
      await page.keyboard.press('Escape');
      await page.waitForSelector('#passwordDialog', { state: 'hidden' });
      await h.waitFor('the page to be idle', () => page.locator('#saveButton').isEnabled(), 10000);
      await page.click('#startButton');
      await page.waitForSelector('#passwordDialog[open]');
      await page.fill('#password1', 'seven77');
      await page.fill('#password2', 'seven77');
      await page.click('#passwordDialog button[data-answer="ok"]');
      await waitText(page, '#message', 'パスワードは8文字以上で入力してください');
      assert.deepStrictEqual(starts, []);
      await page.click('#startButton');
      await page.waitForSelector('#passwordDialog[open]');
      await page.click('#passwordDialog button[data-answer="ok"]');
    } else {
      await page.click('#startButton');
    }
    page.off('request', onRequest);
    await waitText(page, '#message', 'バックアップを開始しました', 60000);
    // Progress while the job runs; the screenshot is kept with the test's output.
    const shotPath = path.join(OUTPUT, 'helm-dashboard-during-backup.png');
    const seen = new Set();
    let shot = false;
    let progressShot = false;
    await h.waitFor('the job to end', async () => {
      // The page polls every 1.5 s; the test asks it to poll now, to see more phases.
      await page.evaluate(() => pollStatus());
      const heading = await text(page, '#phaseHeading');
      const running = await page.locator('#abortButton').isEnabled();
      if (running) {
        seen.add(heading + ' ' + (await text(page, '#progressText')));
        // The first moment of the job, replaced by the first one with progress.
        const progress = /^(バックアップ中|整合性を検証中)$/.test(heading);
        if (!shot || (progress && !progressShot)) {
          await page.screenshot({ path: shotPath });
          shot = true;
          progressShot = progress;
        }
      }
      // A small sample PC backs up in well under a second: on a loaded machine the
      // job can end before the first poll sees it running, which its verified end shows.
      const ended = seen.size > 0 || (await text(page, '#verifyLine')) === '整合性検証: 完了';
      return !running && ended && !/中$/.test(heading) ? heading : null;
    }, 120000, 100);
    if (seen.size > 0) {
      assert.ok(shot && fs.existsSync(shotPath));
      assert.ok([...seen].some((s) => /^(準備中|対象を確認中|バックアップ中|整合性を検証中) /.test(s)), [...seen].join(', '));
    } else {
      console.log('the job ended before a poll saw it running');
    }
    console.log('phases seen while the job ran: ' + [...seen].join(', '));
    const heading = await text(page, '#phaseHeading');
    assert.doesNotMatch(heading, /失敗/, await text(page, '#phaseDetail'));
    await waitText(page, '#progressText', '100%');
    assert.strictEqual(await text(page, '#verifyLine'), '整合性検証: 完了');
    await page.screenshot({ path: path.join(OUTPUT, 'helm-dashboard-after-backup.png') });

    await page.click('#tab-logs');
    await h.waitFor('a run log entry', async () => (await page.locator('#logList option').count()) > 0, 10000);
    await waitText(page, '#logText', /\S/);
    assert.notStrictEqual(await text(page, '#logText'), '実行ログを取得しています...');
    await page.screenshot({ path: path.join(OUTPUT, 'helm-run-log.png') });
  });

  await t.test('a result command is tested with the values as typed', async () => {
    const tool = path.join(pc, 'c', 'Tools');
    fs.mkdirSync(tool, { recursive: true });
    fs.writeFileSync(path.join(tool, 'notify.exe'), '#!/bin/sh\necho "hello $1"\necho oops >&2\nexit 3\n', { mode: 0o755 });
    await page.click('#tab-schedule');
    await waitText(page, '#executionAccount', /^実行アカウント: /);
    const group = page.locator('.command-group[data-slot="0"]');
    await group.locator('.cmd-condition').selectOption('success');
    await group.locator('.cmd-executable').fill('  C:\\Tools\\notify.exe ');
    await group.locator('.cmd-arguments').fill('world');
    await group.locator('.cmd-timeout').fill('5');
    await group.locator('.cmd-test').click();
    await waitText(page, '#message', 'テスト実行が終了しました。実行ログにも結果を記録しました', 30000);
    const result = await group.locator('.cmd-result').textContent();
    // A non-zero exit is a failed command, and the message says so as an error.
    assert.match(result, /^失敗（終了コード: 3）\nexit status 3\n/);
    assert.match(await page.locator('#message').getAttribute('class'), /error/);
    assert.match(result, /標準出力:\nhello world/);
    assert.match(result, /標準エラー:\noops/);
    // Nothing was saved by the test.
    const saved = JSON.parse(fs.readFileSync(path.join(data, 'settings.json'), 'utf8'));
    assert.strictEqual(saved.commands[0].executable, '');
  });

  await t.test('an SMB destination asks for credentials through the system prompt', async () => {
    await page.click('#tab-destination');
    // Cancelling the prompt stops the save quietly.
    fs.writeFileSync(path.join(pc, 'cancel'), '');
    await page.fill('#destinationPath', '//127.0.0.1/backups');
    await page.evaluate(() => { document.getElementById('message').textContent = ''; });
    await page.click('#saveButton');
    await h.waitFor('the prompt', () => prompts() === 1, 10000);
    await h.waitFor('the page to be idle', () => page.locator('#saveButton').isEnabled(), 10000);
    assert.strictEqual(await text(page, '#message'), '');
    let saved = JSON.parse(fs.readFileSync(path.join(data, 'settings.json'), 'utf8'));
    assert.strictEqual(saved.connection.unc_or_path, 'D:\\Backups');

    fs.rmSync(path.join(pc, 'cancel'));
    await page.click('#saveButton');
    await waitText(page, '#message', '設定を保存しました');
    assert.strictEqual(prompts(), 2);
    saved = JSON.parse(fs.readFileSync(path.join(data, 'settings.json'), 'utf8'));
    assert.strictEqual(saved.connection.backend, 'smb');
    assert.strictEqual(saved.connection.unc_or_path, '//127.0.0.1/backups');
    assert.strictEqual(saved.connection.domain, 'CORP');
    assert.strictEqual(saved.connection.username, 'alice');
    assert.strictEqual(saved.connection.password_configured, true);
    assert.doesNotMatch(fs.readFileSync(path.join(data, 'settings.json'), 'utf8'), /s3cret/);
    // The same share with its password stored asks no more.
    await page.click('#saveButton');
    await waitText(page, '#message', '設定を保存しました');
    assert.strictEqual(prompts(), 2);

    // A failed test asks once more and tests again. The service's answers are
    // played by the test here: a connection test to an unreachable share takes the
    // service's whole retry schedule.
    const answers = [{ ok: false, message: '保存先に接続できません' }, { ok: true }];
    const tests = [];
    await page.route('**/api/connection/test', async (route) => {
      tests.push(route.request().postData());
      const a = answers[Math.min(tests.length - 1, answers.length - 1)];
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ipc_version: 1, type: 'ConnectionTestResult', ...a }) });
    });
    const clearState = () => page.evaluate(() => { document.getElementById('connectionState').textContent = ''; });
    await clearState();
    await page.click('#testConnectionButton');
    await waitText(page, '#connectionState', '● 接続OK');
    assert.strictEqual(tests.length, 2);
    assert.strictEqual(prompts(), 3, 'a fresh prompt before the second test');
    assert.strictEqual(await text(page, '#message'), '接続を確認しました');
    // Two failures: the second is final and shown.
    answers.splice(0, answers.length, { ok: false, message: '保存先に接続できません' });
    tests.length = 0;
    await clearState();
    await page.click('#testConnectionButton');
    await waitText(page, '#connectionState', '● 接続NG');
    assert.strictEqual(tests.length, 2);
    assert.strictEqual(prompts(), 4);
    assert.strictEqual(await text(page, '#message'), '保存先に接続できません');
    assert.match(await page.locator('#message').getAttribute('class'), /error/);
    // A cancelled prompt leaves the first failure final.
    fs.writeFileSync(path.join(pc, 'cancel'), '');
    tests.length = 0;
    await clearState();
    await page.click('#testConnectionButton');
    await h.waitFor('the prompt', () => prompts() === 5, 10000);
    await waitText(page, '#connectionState', '● 接続NG');
    assert.strictEqual(tests.length, 1);
    fs.rmSync(path.join(pc, 'cancel'));
    await page.unroute('**/api/connection/test');

    // Back to the local folder: no prompt, the user is emptied.
    await page.fill('#destinationPath', 'D:\\Backups');
    await page.click('#saveButton');
    await waitText(page, '#message', '設定を保存しました');
    assert.strictEqual(prompts(), 5);
    saved = JSON.parse(fs.readFileSync(path.join(data, 'settings.json'), 'utf8'));
    assert.strictEqual(saved.connection.backend, 'local');
    assert.strictEqual(saved.connection.username, '');
  });

  await t.test('a second start brings the open window forward and ends', async () => {
    const title = await page.title();
    const [win] = h.windowsTitled(appEnv, title);
    assert.ok(win, 'the app window');
    await h.run('xdotool', ['windowminimize', '--sync', String(win.id)], { env: appEnv });
    const second = await h.run(helmPath, [], { env: appEnv, timeoutMs: 20000 });
    assert.strictEqual(second.code, 0, second.stderr);
    await h.waitFor('the window to be active again', () => h.activeWindow(appEnv) === win.id, 10000);
    assert.strictEqual(h.windowsTitled(appEnv, title).length, 1);
    assert.strictEqual(helm.child.exitCode, null, 'the first helm still runs');
  });

  await t.test('the close button ends helm with status 0', async () => {
    await page.click('#closeButton').catch(() => {});
    const ended = await Promise.race([helm.exited, h.sleep(20000).then(() => null)]);
    assert.ok(ended, 'helm ended');
    assert.strictEqual(ended.code, 0, helm.output());
    const log = fs.readFileSync(path.join(data, 'logs', 'helm.log'), 'utf8');
    assert.match(log, /helm web UI started/);
    assert.match(log, /helm web UI exited/);
    assert.strictEqual(log.match(/helm web UI started/g).length, 1, 'the second start wrote no log line');
    const profiles = path.join(data, 'BrowserProfiles', 'Kelvora');
    assert.deepStrictEqual(fs.existsSync(profiles) ? fs.readdirSync(profiles) : [], []);
  });

  await t.test('closing the app window ends helm with status 0 and no error box', async () => {
    const again = h.start(helmPath, [], { env: appEnv });
    sample.defer(() => again.stop());
    const window = await h.attachApp(sample, again, 'Kelvora', 'helm');
    await waitText(window.page, '#serviceIndicator', '● Scheduler 稼働中');
    await window.page.close();
    const ended = await Promise.race([again.exited, h.sleep(20000).then(() => null)]);
    assert.ok(ended, 'helm ended' + h.dialogTexts());
    assert.strictEqual(ended.code, 0, again.output());
    assert.strictEqual(h.dialogTexts(), '');
    const log = fs.readFileSync(path.join(data, 'logs', 'helm.log'), 'utf8');
    assert.strictEqual(log.match(/helm web UI exited/g).length, 2);
  });
});
