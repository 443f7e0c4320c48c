'use strict';
// spyglass's window in Debian's chromium over the real vigil and a sample PC whose
// C: was backed up with a backup password: connect, unlock, open the generation and
// its C: partition in the tree grid, restore a file to a place chosen in the
// stand-in dialog and find it there byte for byte; the tokens the page's requests
// need; a second start raises the open window; closing the window stops the host in
// vigil.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');

const SPYGLASS = process.env.KV_SPYGLASS_BINARY;
const VIGIL = process.env.KV_VIGIL_BINARY;
const SAMPLE_REPO = process.env.KV_SAMPLE_REPO_BINARY;
const OUTPUT = h.OUTPUT;
const PASSWORD = 'backup-pw-123';

const text = h.text;
const waitText = (page, selector, want, timeoutMs = 30000) =>
  h.waitText(page, selector, want, timeoutMs, '#status');

// A plain HTTP request from outside the page.
async function httpGet(url, headers = {}, method = 'GET', body) {
  const res = await fetch(url, { method, headers, body });
  return { status: res.status, body: await res.text() };
}

test('spyglass window over the real vigil', { timeout: 240000 }, async (t) => {
  assert.ok(SPYGLASS && VIGIL && SAMPLE_REPO, 'KV_SPYGLASS_BINARY, KV_VIGIL_BINARY and KV_SAMPLE_REPO_BINARY name the programs');
  const sample = await h.samplePc(t, 'kv-spyglass-browser-');
  const { dir: pc, data, env } = sample;
  delete env.KELVORA_DIALOG_ZENITY;
  delete env.KELVORA_DIALOG_YAD;

  // The backup the user restores from: D:\Backups with one generation of C:.
  const repo = await h.run(SAMPLE_REPO, [path.join(pc, 'd', 'Backups'), PASSWORD], { env, timeoutMs: 120000 });
  assert.strictEqual(repo.code, 0, repo.stderr);

  // The stand-in dialog program, first on PATH: the pickers answer the folder named
  // in a file, and every call is recorded.
  const bin = path.join(pc, 'bin');
  fs.mkdirSync(bin);
  const answer = path.join(pc, 'pick-answer');
  const dialogLog = path.join(pc, 'dialogs.log');
  fs.writeFileSync(path.join(bin, 'zenity'), `#!/bin/sh
printf '%s\\n' "$*" >> '${dialogLog}'
case "$*" in
  *--file-selection*) cat '${answer}'; exit 0 ;;
  *--question*) exit 0 ;;
  *) exit 0 ;;
esac
`, { mode: 0o755 });

  await h.startVigil(sample, VIGIL);
  // The service opens (and closes) the browse-and-restore host that spyglass needs.
  const probe = await h.pipeCall(sample.pipe, { type: 'StartViewHost', repository_path: '' });
  await h.pipeCall(sample.pipe, { type: 'StopViewHost' });
  assert.strictEqual(probe.type, 'ViewHost', 'StartViewHost: ' + JSON.stringify(probe));

  const { appEnv, program, app } = await h.startApp(sample, SPYGLASS,
    { args: ['-repository', 'D:\\Backups'], env: { PATH: bin + ':' + process.env.PATH } });

  const line = await h.waitFor('the address line', () => {
    const m = /Spyglass UI at (http:\/\/127\.0\.0\.1:\d+\/) \(Scheduler API at (http:\/\/127\.0\.0\.1:\d+\/)\)\n/.exec(app.output());
    return m ? { ui: m[1], api: m[2] } : null;
  }, 30000).catch((err) => { throw new Error(err.message + '; spyglass: ' + app.output()); });

  const { page } = await h.attachApp(sample, app, 'Spyglass', 'spyglass');

  // Every request the page makes, with the tokens it carried.
  const requests = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    const hd = r.headers();
    requests.push({ path: u.pathname, session: hd['x-spyglass-token'] || '', ui: hd['x-kelvora-ui-token'] || '' });
  });
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.accept();
  });

  await t.test('the page comes up with its title and the repository', async () => {
    await page.waitForLoadState('domcontentloaded');
    assert.match(await page.title(), /^Spyglass v\d+\.\d+$/);
    assert.strictEqual(await page.locator('html').getAttribute('lang'), 'ja');
    await waitText(page, '#status', '保存先パスを確認し、「接続」で開いてください');
    assert.strictEqual(await page.inputValue('#repo-path'), 'D:\\Backups');
    assert.strictEqual(await text(page, '#mode-badge'), '未接続');
  });

  await t.test('connect, unlock with the backup password, open the generation', async () => {
    await page.click('#connect-button');
    await page.waitForSelector('#generations li', { timeout: 30000 });
    assert.match(await text(page, '#mode-badge'), /^(管理|閲覧)$/);
    assert.match(await text(page, '#status'), /^(管理|閲覧)接続: /);
    await page.click('#generations li');
    await page.waitForSelector('#password-dialog:not(.hidden)');
    await page.fill('#password-dialog-input', PASSWORD);
    await page.click('#password-dialog-ok');
    await waitText(page, '#status', '世代を開きました。パーティションを選択してください');
    assert.ok(await page.isEnabled('#verify-button'));
    await page.waitForSelector('#images li');
    assert.strictEqual(await page.locator('#images li').count(), 2);
  });

  await t.test('the C: partition opens in the tree grid', async () => {
    await page.locator('#images li').last().click();
    const shown = await waitText(page, '#status', /^(?!.*を読み込み中…$)/);
    const failed = await page.locator('#status').evaluate((e) => e.classList.contains('error'));
    assert.ok(!failed, 'the partition failed to open: ' + shown);
    assert.match(shown, /^NTFS \/ /);
    await page.waitForSelector('#backup-files div.wb-row:has-text("notes.txt")');
    const rows = await page.$$eval('#backup-files div.wb-row', (els) => els.map((e) => e.innerText.replace(/\s+/g, ' ').trim()));
    assert.ok(rows.some((r) => /^notes\.txt \d{4}\/\d{2}\/\d{2} \d{2}:\d{2} ファイル 4\.0 MB$/.test(r)), JSON.stringify(rows));
    assert.ok(rows.some((r) => /^random\.bin .*ファイル 6\.0 MB$/.test(r)), JSON.stringify(rows));
    await page.click('#backup-files div.wb-row:has-text("notes.txt")');
    assert.strictEqual(await page.inputValue('#address'), 'notes.txt');
    await page.screenshot({ path: path.join(OUTPUT, 'spyglass-tree.png') });
  });

  await t.test('the file is restored to the chosen place with its exact bytes', async () => {
    fs.mkdirSync(path.join(pc, 'd', 'Restored'));
    fs.writeFileSync(answer, path.join(pc, 'd', 'Restored', 'notes.txt') + '\n');
    await page.click('#backup-files div.wb-row:has-text("notes.txt")');
    await page.click('#restore-button');
    await page.waitForSelector('#password-dialog:not(.hidden)');
    await page.fill('#password-dialog-input', PASSWORD);
    await page.click('#password-dialog-ok');
    const end = await waitText(page, '#status', /^(復元完了しました|404|.*失敗.*|復元先エラー: .*)$/, 60000);
    assert.strictEqual(end, '復元完了しました');
    const restored = fs.readFileSync(path.join(pc, 'd', 'Restored', 'notes.txt'));
    const line = Buffer.from('Kelvora sample volume: compressible text.\n');
    const want = Buffer.alloc(4 * 1024 * 1024);
    for (let i = 0; i < want.length; i += line.length) line.copy(want, i, 0, Math.min(line.length, want.length - i));
    assert.strictEqual(restored.length, want.length);
    assert.ok(restored.equals(want), 'the restored bytes differ');
    assert.match(fs.readFileSync(dialogLog, 'utf8'), /--file-selection --save/);
    await waitText(page, '#jobs', /完了100%/);
    await page.screenshot({ path: path.join(OUTPUT, 'spyglass-restored.png') });

    // Again to the same place: the preflight counts the existing file, the page asks
    // before overwriting, and the file is written anew.
    fs.writeFileSync(path.join(pc, 'd', 'Restored', 'notes.txt'), 'changed');
    dialogs.length = 0;
    await page.evaluate(() => { document.getElementById('status').textContent = ''; });
    await page.click('#restore-button');
    await page.waitForSelector('#password-dialog:not(.hidden)');
    await page.fill('#password-dialog-input', PASSWORD);
    await page.click('#password-dialog-ok');
    await waitText(page, '#status', '復元完了しました', 60000);
    assert.match(dialogs[0], /^上書きの注意\n\n次の場所に既に項目があります。\n.*\\Restored\\notes\.txt\n衝突 1 件\n/);
    assert.ok(fs.readFileSync(path.join(pc, 'd', 'Restored', 'notes.txt')).equals(want));
  });

  await t.test('a full verification of the generation joins the job panel', async () => {
    await page.click('#verify-button');
    await waitText(page, '#status', '選択世代の完全検証を開始しました');
    await waitText(page, '#jobs', /完全検証: 完了100%/, 60000);
    assert.match(await text(page, '#jobs'), /^(?=.*完全検証: 完了)(?=.*復元先: D:\\Restored\\notes\.txt)/s);
  });

  await t.test('every page request carries the token its route needs; one without is refused', async () => {
    for (const r of requests) {
      if (r.path.startsWith('/native/')) assert.ok(r.ui, 'no UI token on ' + r.path);
      if (r.path.startsWith('/api/') && r.path !== '/api/bootstrap' && r.path !== '/api/connect' &&
          r.path !== '/api/scheduler/destination') {
        assert.ok(r.session, 'no session token on ' + r.path);
      }
    }
    assert.ok(requests.some((r) => r.path === '/native/pick'));
    const cases = [
      ['GET', 'api/machines', {}],
      ['GET', 'api/jobs', {}],
      ['GET', 'api/entries?machine=x&generation=y&path=', {}],
      ['POST', 'native/pick', { 'Content-Type': 'application/json' }],
      ['POST', 'native/close', { 'X-Kelvora-UI-Token': 'wrong' }],
    ];
    for (const [method, route, headers] of cases) {
      const r = await httpGet(line.ui + route, headers, method, method === 'POST' ? '{}' : undefined);
      assert.strictEqual(r.status, 403, `${method} ${route}: ${r.status} ${r.body}`);
    }
  });

  await t.test('maintenance: a garbage-collection preflight, then the generation deleted', async () => {
    assert.strictEqual(await text(page, '#mode-badge'), '管理', 'the sample repository is writable, so the connection is administrative');
    assert.ok(await page.isVisible('#admin-card'));
    await page.click('#gc-preflight');
    const shown = await h.waitFor('the preflight reply', async () => {
      const t = await text(page, '#admin-output');
      return t.startsWith('{') ? t : null;
    });
    assert.strictEqual(typeof JSON.parse(shown).allowed, 'boolean', shown);
    dialogs.length = 0;
    await page.click('#delete-generation');
    await h.waitFor('the deletion', async () => (await text(page, '#admin-output')).startsWith('削除結果\n'), 30000);
    assert.match(dialogs[0], /^世代 を削除します。対象世代 1 件。元に戻せません。実行しますか？$/);
    await h.waitFor('the emptied generation list', async () => (await page.locator('#generations li').count()) === 0);
  });

  await t.test('a second start raises the open window and ends', async () => {
    const title = await page.title();
    const second = await h.run(program, ['-repository', 'D:\\Backups'], { env: appEnv, timeoutMs: 30000 });
    assert.strictEqual(second.code, 0, second.stderr);
    assert.strictEqual(second.stdout, '');
    assert.strictEqual(h.windowsTitled(appEnv, title).length, 1);
    const active = h.activeWindow(appEnv);
    assert.ok(h.windowsTitled(appEnv, title).some((w) => w.id === active), 'the first window is not in front');
  });

  await t.test('closing the window ends spyglass and stops the host in vigil', async () => {
    await page.click('#exit-button').catch(() => {});
    const ended = await Promise.race([app.exited, h.sleep(20000).then(() => null)]);
    assert.ok(ended, 'spyglass did not end; ' + app.output());
    assert.strictEqual(ended.code, 0);
    await assert.rejects(fetch(line.api + 'healthz'), 'the browse-and-restore host still answers');
    const log = fs.readFileSync(path.join(data, 'logs', 'spyglass.log'), 'utf8');
    assert.match(log, /Spyglass started/);
    assert.doesNotMatch(log, /Spyglass startup failed/);
  });
});
