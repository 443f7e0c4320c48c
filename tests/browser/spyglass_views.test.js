'use strict';
// spyglass's window over the real vigil and a sample repository, for what a user sees
// around the browsing itself: a share that does not answer keeps the page busy, with
// the wait cursor, until the host's answer arrives in Japanese; in administrator mode
// the maintenance buttons read whole, list items that are cut carry their whole text
// as a tooltip, a job that starts comes into view with its progress and cancel
// button, its detail line gives both sizes; after a generation or a PC is deleted the
// lists and panes show what the repository now holds. Screenshots of each state go to
// the test output folder.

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

// Whether `selector`'s element lies wholly inside the visible part of the left column.
const inLeftColumn = (page, selector) => page.evaluate((sel) => {
  const el = document.querySelector(sel);
  if (!el || el.offsetParent === null) return false;
  const col = document.querySelector('.left').getBoundingClientRect();
  const r = el.getBoundingClientRect();
  return r.top >= col.top - 1 && r.bottom <= col.bottom + 1;
}, selector);

test('spyglass views over the real vigil', { timeout: 280000 }, async (t) => {
  assert.ok(SPYGLASS && VIGIL && SAMPLE_REPO, 'KV_SPYGLASS_BINARY, KV_VIGIL_BINARY and KV_SAMPLE_REPO_BINARY name the programs');
  const sample = await h.samplePc(t, 'kv-spyglass-views-');
  const { dir: pc, env } = sample;
  delete env.KELVORA_DIALOG_ZENITY;
  delete env.KELVORA_DIALOG_YAD;
  const repoDir = path.join(pc, 'd', 'Backups');
  const repo = await h.run(SAMPLE_REPO, [repoDir, PASSWORD], { env, timeoutMs: 120000 });
  assert.strictEqual(repo.code, 0, repo.stderr);
  // A copy to start the PC deletion from the repository as it was made.
  fs.cpSync(repoDir, path.join(pc, 'Backups.orig'), { recursive: true });

  // The stand-in dialog programs: the pickers answer the path in a file, questions are
  // confirmed, the credential prompt answers a user and a password.
  const bin = path.join(pc, 'bin');
  fs.mkdirSync(bin);
  const answer = path.join(pc, 'pick-answer');
  const dialog = `#!/bin/sh
case "$*" in
  *--file-selection*) cat '${answer}'; exit 0 ;;
  *--question*) exit 0 ;;
  *) printf 'alice\\ns3cret-smb\\n'; exit 0 ;;
esac
`;
  for (const name of ['zenity', 'yad']) fs.writeFileSync(path.join(bin, name), dialog, { mode: 0o755 });

  await h.startVigil(sample, VIGIL);

  // A small screen, as on a notebook: the left column holds more than it shows.
  const { app } = await h.startApp(sample, SPYGLASS, {
    args: ['-repository', 'D:\\Backups'], screen: { width: 1024, height: 600 },
    env: { PATH: bin + ':' + process.env.PATH },
  });
  const { page } = await h.attachApp(sample, app, 'Spyglass', 'spyglass');
  const requests = [];
  page.on('request', (r) => requests.push(new URL(r.url()).pathname));
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.accept();
  });
  await waitText(page, '#status', '保存先パスを確認し、「接続」で開いてください');

  await t.test('a share that does not answer keeps the page busy until the Japanese answer', async () => {
    await page.fill('#repo-path', '\\\\127.0.0.1\\share');
    await page.mouse.move(600, 400);
    const started = Date.now();
    await page.click('#connect-button');
    const samples = [];
    let shot = false;
    const end = await h.waitFor('the connect verdict', async () => {
      const s = await page.evaluate(() => ({
        status: document.getElementById('status').textContent,
        error: document.getElementById('status').classList.contains('error'),
        busy: document.body.classList.contains('busy'),
        cursors: [document.body, document.getElementById('repo-path'), document.getElementById('restore-button')]
          .map((e) => getComputedStyle(e).cursor),
      }));
      if (s.status !== '資格情報の入力待ち…') return s;
      samples.push({ at: Date.now() - started, ...s });
      if (!shot && Date.now() - started > 5000) {
        await page.screenshot({ path: path.join(OUTPUT, 'spyglass-connect-waiting.png') });
        shot = true;
      }
      return null;
    }, 200000, 250);
    console.log(`the answer came after ${Date.now() - started} ms: ${end.status}`);
    assert.ok(shot, 'the wait was long enough to be seen');
    for (const s of samples) {
      assert.ok(s.busy, `not busy after ${s.at} ms`);
      assert.deepStrictEqual(s.cursors, ['wait', 'wait', 'wait'], `cursor after ${s.at} ms`);
    }
    assert.ok(end.error, end.status);
    assert.strictEqual(end.status, 'ネットワークに一時接続できません。再接続してください');
    assert.strictEqual(end.busy, false);
    assert.strictEqual(await text(page, '#mode-badge'), '未接続');
    await page.screenshot({ path: path.join(OUTPUT, 'spyglass-connect-failed.png') });
  });

  await t.test('administrator mode: whole buttons, tooltips on cut items', async () => {
    await page.fill('#repo-path', 'D:\\Backups');
    await page.click('#connect-button');
    await page.waitForSelector('#generations li', { timeout: 30000 });
    assert.strictEqual(await text(page, '#mode-badge'), '管理');
    await page.click('#generations li');
    await page.waitForSelector('#password-dialog:not(.hidden)');
    await page.fill('#password-dialog-input', PASSWORD);
    await page.click('#password-dialog-ok');
    await waitText(page, '#status', '世代を開きました。パーティションを選択してください');
    // Each maintenance button on one line, its label whole.
    const buttons = await page.$$eval('#admin-card button', (bs) => bs.map((b) => {
      const range = document.createRange();
      range.selectNodeContents(b);
      return { label: b.textContent, lines: new Set(Array.from(range.getClientRects()).map((r) => Math.round(r.top))).size, fits: b.scrollWidth <= b.clientWidth };
    }));
    assert.deepStrictEqual(buttons.map((b) => b.label), ['GC 事前確認', 'GC 実行', '選択世代を削除', '選択PCを削除']);
    for (const b of buttons) assert.ok(b.lines === 1 && b.fits, JSON.stringify(b));
    // Items of the lists: the whole text as the tooltip, also where the item is cut.
    const items = await page.$$eval('#generations li, #images li', (lis) => lis.map((li) => ({
      text: li.textContent, title: li.title, cut: li.scrollWidth > li.clientWidth,
    })));
    assert.ok(items.length >= 3, JSON.stringify(items));
    for (const it of items) assert.strictEqual(it.title, it.text);
    assert.ok(items.some((it) => it.cut), 'an item cut in the left column: ' + JSON.stringify(items));
    await page.$eval('#admin-card', (e) => e.scrollIntoView({ block: 'end' }));
    await page.screenshot({ path: path.join(OUTPUT, 'spyglass-admin-layout.png') });
  });

  await t.test('a job that starts comes into view with its progress and cancel button', async () => {
    await page.locator('#images li').last().click();
    await waitText(page, '#status', /^NTFS \/ /);
    await page.waitForSelector('#backup-files div.wb-row:has-text("notes.txt")');
    // Where the job's view is when it first appears.
    await page.evaluate(() => {
      window.__jobSeen = null;
      new MutationObserver((_, obs) => {
        const li = document.querySelector('#jobs li');
        if (!li) return;
        obs.disconnect();
        // After the page's own reaction to the new job, in the same turn.
        setTimeout(() => {
          const col = document.querySelector('.left').getBoundingClientRect();
          const r = li.getBoundingClientRect();
          window.__jobSeen = { top: r.top, bottom: r.bottom, colTop: col.top, colBottom: col.bottom };
        }, 0);
      }).observe(document.getElementById('jobs'), { childList: true });
    });
    fs.mkdirSync(path.join(pc, 'd', 'Restored'));
    fs.writeFileSync(answer, path.join(pc, 'd', 'Restored', 'notes.txt') + '\n');
    await page.click('#backup-files div.wb-row:has-text("notes.txt")');
    await page.click('#restore-button');
    await page.waitForSelector('#password-dialog:not(.hidden)');
    await page.fill('#password-dialog-input', PASSWORD);
    await page.click('#password-dialog-ok');
    await waitText(page, '#status', '復元完了しました', 60000);
    const seen = await page.evaluate(() => window.__jobSeen);
    assert.ok(seen && seen.top >= seen.colTop - 1 && seen.bottom <= seen.colBottom + 1, JSON.stringify(seen));
    assert.ok(await inLeftColumn(page, '#jobs li'));
    // The left column holds more than it shows, with the card order kept: the job
    // panel last, below the maintenance card.
    const column = await page.$eval('.left', (e) => ({
      scroll: e.scrollHeight, client: e.clientHeight,
      cards: Array.from(e.children).map((c) => c.querySelector('h2').textContent),
    }));
    assert.ok(column.scroll > column.client, JSON.stringify(column));
    assert.deepStrictEqual(column.cards, ['対象 PC', '世代', 'パーティション', '管理メンテナンス', '処理の進捗']);
    await page.screenshot({ path: path.join(OUTPUT, 'spyglass-restore-job-in-view.png') });

    // A running job that has read nothing yet: both sizes in its detail line, and its
    // cancel button in view. The host's answers are played by the test here.
    await page.$eval('.left', (e) => { e.scrollTop = 0; });
    const running = {
      id: 'JOBRUNNING00000000000000AA', kind: 'verify', status: 'running', done: 0, total: 3,
      bytes_done: 0, bytes_total: 33554432, current: 'objects/ab', destination: '',
    };
    let cancels = 0;
    await page.route('**/api/verify/generation', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ id: running.id }) }));
    await page.route('**/api/jobs', async (route) => {
      const real = await (await route.fetch()).json();
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ jobs: [running, ...(real.jobs || [])] }) });
    });
    await page.route('**/api/jobs/' + running.id + '/cancel', (route) => {
      cancels++;
      running.status = 'cancelled';
      return route.fulfill({ status: 200, contentType: 'application/json', body: '{}' });
    });
    await page.click('#verify-button');
    await waitText(page, '#status', '選択世代の完全検証を開始しました');
    const view = page.locator('#jobs li').first();
    await h.waitFor('the running job', async () => /完全検証: 実行中/.test(await view.textContent()));
    assert.strictEqual(await view.locator('.detail').textContent(), 'オブジェクト 0 / 3\u30000\u00a0bytes / 32.0\u00a0MB');
    assert.ok(await view.locator('button').isVisible());
    await h.waitFor('the job in view', () => inLeftColumn(page, '#jobs li:first-child button'), 5000);
    await page.screenshot({ path: path.join(OUTPUT, 'spyglass-running-job-in-view.png') });
    await view.locator('button').click();
    await h.waitFor('the cancelled job', async () => /キャンセル/.test(await view.locator('.state').textContent()), 10000);
    assert.strictEqual(cancels, 1);
    await page.unroute('**/api/verify/generation');
    await page.unroute('**/api/jobs');
    await page.unroute('**/api/jobs/' + running.id + '/cancel');
  });

  await t.test('after the generation is deleted, the panes show what the repository holds', async () => {
    // Catalog mode with a preview, then a partition image open. The sample's catalog
    // lists no files, so its listing and the preview are played by the test.
    await page.route('**/api/entries?*', (route) => route.fulfill({ status: 200, contentType: 'application/json',
      body: JSON.stringify({ children: [{ name: 'readme.txt', path: 'readme.txt', size: 12, is_dir: false, modified_at: '2026-12-02T10:06:00Z' }] }) }));
    await page.route('**/api/preview?*', (route) => route.fulfill({ status: 200, contentType: 'text/plain; charset=utf-8', body: 'preview of readme' }));
    await page.click('#generations li');
    await waitText(page, '#status', '世代を開きました。パーティションを選択してください');
    await page.click('#backup-files div.wb-row:has-text("readme.txt")');
    await waitText(page, '#preview-text', 'preview of readme');
    await page.unroute('**/api/entries?*');
    await page.unroute('**/api/preview?*');
    await page.locator('#images li').last().click();
    await waitText(page, '#status', /^NTFS \/ /);
    await page.screenshot({ path: path.join(OUTPUT, 'spyglass-before-generation-delete.png') });

    dialogs.length = 0;
    await page.evaluate(() => { document.getElementById('admin-output').textContent = ''; });
    await page.click('#delete-generation');
    await h.waitFor('the deletion', async () => (await text(page, '#admin-output')).startsWith('削除結果\n'), 30000);
    assert.match(dialogs[0], /^世代 を削除します。対象世代 1 件。元に戻せません。実行しますか？$/);
    await h.waitFor('the emptied generation list', async () => (await page.locator('#generations li').count()) === 0);
    // The panes empty at once; the PC list and the status follow when the host has
    // answered, the status naming the PC as the list now does.
    const selectedName = () => page.$eval('#machine-select', (s) => (s.selectedIndex >= 0 ? s.options[s.selectedIndex].textContent : ''));
    await h.waitFor('the status of the PC', async () => (await text(page, '#status')) === '管理接続: ' + (await selectedName()))
      .catch(async (err) => { throw new Error(err.message + ': ' + (await text(page, '#status')) + ' / ' + (await selectedName())); });
    assert.strictEqual(await page.locator('#images li').count(), 0);
    assert.strictEqual(await page.locator('#backup-files div.wb-node-list div.wb-row').count(), 0);
    assert.strictEqual(await text(page, '#preview-text'), '');
    assert.strictEqual(await page.inputValue('#address'), '');
    assert.ok(await page.isDisabled('#verify-button'));
    // Out of image mode, and nothing left to list: the root asks the host nothing.
    requests.length = 0;
    await page.click('#root-button');
    await h.sleep(500);
    assert.deepStrictEqual(requests.filter((p) => /entries$/.test(p)), []);
    assert.strictEqual(await page.locator('#status').evaluate((e) => e.classList.contains('error')), false);
    await page.screenshot({ path: path.join(OUTPUT, 'spyglass-after-generation-delete.png') });
  });

  await t.test('after the PC is deleted, it is gone from the list and the root answers no error', async () => {
    fs.rmSync(repoDir, { recursive: true, force: true });
    fs.cpSync(path.join(pc, 'Backups.orig'), repoDir, { recursive: true });
    await page.click('#connect-button');
    await page.waitForSelector('#generations li', { timeout: 30000 });
    await page.click('#generations li');
    await page.waitForSelector('#password-dialog:not(.hidden)');
    await page.fill('#password-dialog-input', PASSWORD);
    await page.click('#password-dialog-ok');
    await waitText(page, '#status', '世代を開きました。パーティションを選択してください');
    await page.locator('#images li').last().click();
    await waitText(page, '#status', /^NTFS \/ /);
    dialogs.length = 0;
    await page.evaluate(() => { document.getElementById('admin-output').textContent = ''; });
    await page.click('#delete-machine');
    await h.waitFor('the deletion', async () => (await text(page, '#admin-output')).startsWith('削除結果\n'), 30000)
      .catch(async (err) => { throw new Error(err.message + ': ' + (await text(page, '#admin-output'))); });
    assert.match(dialogs[0], /^PC を削除します。対象世代 1 件。元に戻せません。実行しますか？$/);
    await h.waitFor('the emptied PC list', async () => (await page.locator('#machine-select option').count()) === 0);
    await waitText(page, '#status', '接続しました（PCなし）');
    assert.strictEqual(await page.locator('#generations li').count(), 0);
    assert.strictEqual(await page.locator('#images li').count(), 0);
    assert.strictEqual(await page.locator('#backup-files div.wb-node-list div.wb-row').count(), 0);
    requests.length = 0;
    await page.click('#root-button');
    await h.sleep(500);
    assert.deepStrictEqual(requests.filter((p) => /entries$/.test(p)), []);
    assert.strictEqual(await text(page, '#status'), '接続しました（PCなし）');
    await page.click('#delete-generation');
    await waitText(page, '#status', '世代を選択してください');
    await page.screenshot({ path: path.join(OUTPUT, 'spyglass-after-pc-delete.png') });
  });
});
