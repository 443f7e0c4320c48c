'use strict';
// spyglass's page on its own in Debian's chromium (headless): the page as the program
// builds it in, with the browse-and-restore host and the UI host answered by a
// scripted stand-in at the page's own origin. Covers what the run over the real
// vigil does not reach: listing rules, path bar, partition mode, restore choices,
// the job panel and the administrator card.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const h = require('./lib/harness');

const PAGE = process.env.KV_SPYGLASS_PAGE;
const DIST = process.env.KV_WUNDERBAUM_DIST;
const ORIGIN = 'http://127.0.0.1:9';

// The page as the UI host serves it at "/" (version and UI token put in).
function pageHTML(withToken) {
  let html = fs.readFileSync(PAGE, 'utf8').replace(/\{\{BUILD_VERSION\}\}/g, '2610.019');
  if (withToken) html = html.replace('</head>', '<meta name="kelvora-ui-token" content="UITOKEN"></head>');
  return html;
}

const ENTRIES = {
  '': [
    { name: 'Users', path: 'Users', is_dir: true, modified_at: '2026-12-01T09:05:00Z' },
    { name: 'hello.txt', path: 'hello.txt', size: 1536, is_dir: false, modified_at: '2026-12-02T10:06:00Z' },
    { name: 'zero.bin', path: 'zero.bin', is_dir: false, modified_at: '0001-01-01T00:00:00Z' },
    { name: '..', path: '..', is_dir: true },
    { name: '', path: '', is_dir: true },
  ],
  Users: [{ name: 'doc.txt', path: 'Users/doc.txt', size: 12, is_dir: false, modified_at: '2026-12-03T11:00:00Z' }],
};

// A scripted host. `over` replaces the answer of a path: (url, body) => [status, object].
async function openPage(browser, { withToken = true, over = {}, mode = 0 } = {}) {
  const page = await browser.newPage({ viewport: { width: 1200, height: 760 } });
  const calls = [];
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.accept();
  });
  await page.route(ORIGIN + '/**', async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    const p = url.pathname;
    const body = req.postData() ? JSON.parse(req.postData()) : undefined;
    calls.push({ method: req.method(), path: p, query: url.searchParams, body, headers: req.headers() });
    const reply = (status, obj) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(obj) });
    if (p === '/') return route.fulfill({ contentType: 'text/html; charset=utf-8', body: pageHTML(withToken) });
    if (p === '/index.html') return route.fulfill({ contentType: 'text/html; charset=utf-8', body: pageHTML(false) });
    if (p.startsWith('/assets/wunderbaum/')) {
      return route.fulfill({ contentType: p.endsWith('.css') ? 'text/css' : 'text/javascript', body: fs.readFileSync(path.join(DIST, path.basename(p))) });
    }
    if (over[p]) {
      const [status, obj] = over[p](url, body);
      return status === 'text' ? route.fulfill({ status: obj[0], contentType: 'text/plain', body: obj[1] }) : reply(status, obj);
    }
    switch (p) {
      case '/api/bootstrap': return reply(200, { repository: 'D:\\Repo', connected: false, token: '', mode: 0 });
      case '/api/scheduler/destination': return reply(200, { destination: { path: 'D:\\Repo', domain: 'CORP', username: 'alice' } });
      case '/api/connect': return reply(200, { ok: true, mode, token: 'SESSION' });
      case '/api/machines': return reply(200, { machines: [{ id: 'm1', name: 'PC-ONE', password_required: false, unlocked: true }, { id: 'm2', name: '', password_required: true, unlocked: false }] });
      case '/api/generations': return reply(200, { generations: [{ id: 'g1', label: '', machine_name: 'PC-ONE', kind: 'base', created_at: '2026-12-27T10:00:00Z' }, { id: 'g2', label: '月曜' }] });
      case '/api/unlock': return reply(200, { ok: true });
      case '/api/images': return reply(200, { images: [{ path: '@partition/disk0/p2', title: 'C: (64 MB)', filesystem: 'ntfs' }] });
      case '/api/entries': return reply(200, { children: url.searchParams.get('search') ? [ENTRIES.Users[0]] : (ENTRIES[url.searchParams.get('path')] || []) });
      case '/api/image/entries': return reply(200, { filesystem: 'ntfs', entries: ENTRIES[url.searchParams.get('path')] || [] });
      case '/api/preview': return route.fulfill({ status: 200, contentType: 'text/plain; charset=utf-8', body: 'preview text' });
      case '/api/jobs': return reply(200, { jobs: [] });
      default: return reply(404, { code: 'not_found', error: 'no route ' + p });
    }
  });
  await page.goto(ORIGIN + (withToken ? '/' : '/index.html'));
  await page.waitForFunction(() => /接続/.test(document.getElementById('status').textContent));
  return { page, calls, dialogs };
}

async function connectAndOpen(page, { generation = 0 } = {}) {
  await page.click('#connect-button');
  await page.waitForSelector('#generations li');
  await page.locator('#generations li').nth(generation).click();
  await page.waitForFunction(() => document.getElementById('status').textContent.includes('世代を開きました'));
  await page.waitForSelector('#backup-files div.wb-row:has-text("hello.txt")');
}

const rows = (page) => page.$$eval('#backup-files div.wb-row:not(.wb-header)', (els) =>
  els.map((e) => e.innerText.replace(/\s+/g, ' ').trim()).filter((t) => t !== '名前 日付 種類 サイズ'));
const status = (page) => page.locator('#status').textContent();

test('spyglass page', { timeout: 180000 }, async (t) => {
  assert.ok(PAGE && DIST, 'KV_SPYGLASS_PAGE and KV_WUNDERBAUM_DIST name the page and the tree grid');
  const browser = await chromium.launch({ executablePath: h.CHROMIUM, args: process.getuid() === 0 ? ['--no-sandbox'] : [] });
  t.after(() => browser.close());

  await t.test('listing: sizes, dates, kinds, and entries that are left out', async () => {
    const { page } = await openPage(browser);
    await connectAndOpen(page);
    const got = await rows(page);
    assert.strictEqual(got.length, 3, JSON.stringify(got));
    assert.match(got[0], /^Users \d{4}\/\d{2}\/\d{2} \d{2}:\d{2} フォルダ$/);
    assert.match(got[1], /^hello\.txt \d{4}\/\d{2}\/\d{2} \d{2}:\d{2} ファイル 1\.5 KB$/);
    assert.strictEqual(got[2], 'zero.bin ファイル');
    const labels = await page.$$eval('#generations li', (els) => els.map((e) => e.textContent));
    assert.deepStrictEqual(labels, ['PC-ONE  base  2026-12-27T10:00:00Z', '月曜']);
    await page.close();
  });

  await t.test('path bar: double-click enters a folder, click only selects, up and root go back', async () => {
    const { page, calls } = await openPage(browser);
    await connectAndOpen(page);
    const listings = () => calls.filter((c) => c.path === '/api/entries').length;
    const before = listings();
    await page.click('#backup-files div.wb-row:has-text("Users")');
    assert.strictEqual(await page.inputValue('#address'), 'Users');
    assert.strictEqual(await page.isDisabled('#up-button'), false);
    assert.strictEqual(listings(), before, 'a click reloaded the grid');
    await page.dblclick('#backup-files div.wb-row:has-text("Users")');
    await page.waitForSelector('#backup-files div.wb-row:has-text("doc.txt")');
    await page.fill('#search', 'doc');
    await page.press('#search', 'Enter');
    await h.waitFor('the search', () => calls.some((c) => c.path === '/api/entries' && c.query.get('search') === 'doc'));
    await page.click('#up-button');
    await page.waitForSelector('#backup-files div.wb-row:has-text("hello.txt")');
    assert.strictEqual(await page.inputValue('#search'), '');
    const last = calls.filter((c) => c.path === '/api/entries').pop();
    assert.strictEqual(last.query.get('path'), '');
    assert.strictEqual(last.query.get('search'), '');
    assert.strictEqual(await page.isDisabled('#up-button'), true);
    await page.close();
  });

  await t.test('a locked PC asks for its password; cancel and empty answers stop', async () => {
    const { page, calls } = await openPage(browser);
    await page.click('#connect-button');
    await page.waitForSelector('#generations li');
    await page.selectOption('#machine-select', 'm2');
    await page.waitForFunction(() => document.getElementById('status').textContent === '閲覧接続: m2');
    await page.waitForSelector('#generations li');
    for (const [answer, want, error] of [[null, '閲覧をキャンセルしました', false], ['', 'バックアップパスワードが必要です', true]]) {
      await page.click('#generations li');
      await page.waitForSelector('#password-dialog:not(.hidden)');
      if (answer === null) await page.click('#password-dialog-cancel');
      else await page.click('#password-dialog-ok');
      await h.waitFor(want, async () => (await status(page)) === want);
      assert.strictEqual(await page.locator('#status').evaluate((e) => e.classList.contains('error')), error);
    }
    assert.ok(!calls.some((c) => c.path === '/api/unlock'));
    await page.click('#generations li');
    await page.fill('#password-dialog-input', 'pw-pw-pw-pw');
    await page.click('#password-dialog-ok');
    await h.waitFor('the unlock', () => calls.some((c) => c.path === '/api/unlock'));
    assert.deepStrictEqual(calls.find((c) => c.path === '/api/unlock').body, { machine: 'm2', password: 'pw-pw-pw-pw' });
    await page.close();
  });

  await t.test('partition mode lists the image and previews nothing', async () => {
    const { page, calls } = await openPage(browser);
    await connectAndOpen(page);
    await page.click('#images li');
    await h.waitFor('the label', async () => (await status(page)) === 'NTFS / C: (64 MB)');
    await page.click('#backup-files div.wb-row:has-text("hello.txt")');
    await h.sleep(300);
    const previews = calls.filter((c) => c.path === '/api/preview').length;
    assert.strictEqual(previews, 0);
    assert.strictEqual(calls.filter((c) => c.path === '/api/image/entries')[0].query.get('image'), '@partition/disk0/p2');
    await page.close();
  });

  await t.test('restore requests: exact only for one file, overwrite always, token from the preflight', async () => {
    const cases = [
      { name: 'one file', select: ['hello.txt'], pick: 'D:\\out\\hello.txt', exact: true, suggested: 'hello.txt', folder: false, paths: null },
      { name: 'one folder', select: ['Users'], pick: 'D:\\out', exact: false, suggested: 'Users', folder: true, paths: null },
      { name: 'two items', select: ['hello.txt', 'zero.bin'], pick: 'D:\\out', exact: false, suggested: 'restore', folder: true, paths: ['zero.bin', 'hello.txt'] },
    ];
    for (const c of cases) {
      let polls = 0;
      const { page, calls, dialogs } = await openPage(browser, {
        over: {
          '/native/pick': () => [200, { cancelled: false, path: c.pick }],
          '/api/restore/preflight': () => [200, { files: 2, directories: 1, bytes: 2048, restore_token: 'RT', collisions: 0, overwrite: false, destination_valid: true, destination_error: '' }],
          '/api/copy': () => [200, { id: 'local-1' }],
          '/api/jobs/local-1': () => [200, { id: 'local-1', status: ++polls < 2 ? 'running' : 'completed' }],
        },
      });
      await connectAndOpen(page);
      for (const [i, name] of c.select.entries()) {
        await page.click(`#backup-files div.wb-row:has-text("${name}")`, { modifiers: i > 0 || c.select.length > 1 ? ['Control'] : [] });
      }
      await page.click('#restore-button');
      await h.waitFor(c.name + ' to finish', async () => (await status(page)) === '復元完了しました', 10000);
      const pick = calls.find((x) => x.path === '/native/pick');
      assert.deepStrictEqual(pick.body, { suggested: c.suggested, folder: c.folder }, c.name);
      assert.strictEqual(pick.headers['x-kelvora-ui-token'], 'UITOKEN');
      const pre = calls.find((x) => x.path === '/api/restore/preflight').body;
      const copy = calls.find((x) => x.path === '/api/copy').body;
      assert.strictEqual(pre.exact, c.exact, c.name);
      assert.strictEqual(pre.conflict, 'overwrite');
      assert.strictEqual(copy.password, '');
      assert.strictEqual(copy.restore_token, 'RT');
      if (c.paths) assert.deepStrictEqual([...copy.paths].sort(), [...c.paths].sort(), c.name);
      else assert.ok(copy.path, c.name);
      const summary = dialogs[dialogs.length - 1];
      assert.strictEqual(summary, (c.paths ? '選択 2 件を復元します。' : '') + 'ファイル 2 件、フォルダ 1 件、合計 2.0 KB を復元します。実行しますか？');
      await page.close();
    }
  });

  await t.test('restore stops at an invalid destination and asks before overwriting', async () => {
    const { page, calls, dialogs } = await openPage(browser, {
      over: {
        '/native/pick': () => [200, { cancelled: false, path: 'D:\\out' }],
        '/api/restore/preflight': (u, body) => (body.destination === 'D:\\out'
          ? [200, { destination_valid: false, destination_error: '復元先はフォルダーではありません' }]
          : [200, { destination_valid: true, collisions: 3, overwrite: true, restore_token: 'RT' }]),
      },
    });
    await connectAndOpen(page);
    await page.click('#backup-files div.wb-row:has-text("Users")');
    await page.click('#restore-button');
    await h.waitFor('the refusal', async () => (await status(page)) === '復元先エラー: 復元先はフォルダーではありません');
    assert.ok(!calls.some((c) => c.path === '/api/copy'));
    await page.close();

    const second = await openPage(browser, {
      over: {
        '/native/pick': () => [200, { cancelled: false, path: 'D:\\elsewhere' }],
        '/api/restore/preflight': () => [200, { destination_valid: true, collisions: 3, overwrite: true, restore_token: 'RT' }],
      },
    });
    second.page.removeAllListeners('dialog');
    second.page.on('dialog', (d) => {
      second.dialogs.push(d.message());
      d.dismiss();
    });
    await connectAndOpen(second.page);
    await second.page.click('#backup-files div.wb-row:has-text("Users")');
    await second.page.click('#restore-button');
    await h.waitFor('the cancel', async () => (await status(second.page)) === '復元をキャンセルしました');
    assert.strictEqual(second.dialogs[0], '上書きの注意\n\n次の場所に既に項目があります。\nD:\\elsewhere\n衝突 3 件\n\nSpyglassを実行しているユーザーの権限で上書きして続行しますか？');
    assert.ok(!second.calls.some((c) => c.path === '/api/copy'));
    await second.page.close();
  });

  await t.test('without a UI token: the fallback dialog, and a UNC path fails with 403', async () => {
    const { page, calls } = await openPage(browser, {
      withToken: false,
      over: {
        '/native/connect': () => ['text', [403, 'forbidden\n']],
        '/api/restore/preflight': () => ['text', [400, '復元先には絶対パスを指定してください\n']],
      },
    });
    await connectAndOpen(page);
    await page.click('#backup-files div.wb-row:has-text("hello.txt")');
    await page.click('#restore-button');
    await page.waitForSelector('#save-dialog:not(.hidden)');
    assert.strictEqual(await page.textContent('#save-dialog-hint'), 'ファイルの保存先フルパスを入力してください。');
    assert.strictEqual(await page.inputValue('#save-dialog-path'), 'hello.txt');
    await page.click('#save-dialog-ok');
    await h.waitFor('the refusal', async () => (await status(page)) === '400');
    assert.ok(!calls.some((c) => c.path === '/native/pick'));
    await page.fill('#repo-path', '\\\\nas\\share');
    await page.click('#connect-button');
    await h.waitFor('the refusal', async () => (await status(page)) === '403');
    await page.close();
  });

  await t.test('a cancelled credential prompt changes nothing', async () => {
    const { page, calls } = await openPage(browser, { over: { '/native/connect': () => [200, { cancelled: true }] } });
    await page.fill('#repo-path', '//nas/share');
    await page.click('#connect-button');
    await h.waitFor('the cancel', async () => (await status(page)) === '接続をキャンセルしました');
    const prompt = calls.find((c) => c.path === '/native/connect');
    assert.deepStrictEqual(prompt.body, { path: '//nas/share', domain: 'CORP', username: 'alice' });
    assert.strictEqual(await page.textContent('#mode-badge'), '未接続');
    await page.close();
  });

  await t.test('job panel: progress never goes back, completed is 100 %, cancel posts', async () => {
    const replies = [
      { jobs: [{ id: 'v1', kind: 'verify', status: 'running', done: 5, total: 10, bytes_done: 0, bytes_total: 0, current: 'obj' }, { id: 'local-2', status: 'running', done: 0, total: 3, bytes_done: 0, bytes_total: 0 }] },
      { jobs: [{ id: 'v1', kind: 'verify', status: 'running', done: 2, total: 10, bytes_done: 0, bytes_total: 0 }, { id: 'local-2', status: 'completed', done: 1, total: 3, bytes_done: 0, bytes_total: 0, destination: 'D:\\out' }] },
      { jobs: [{ id: 'v1', kind: 'verify', status: 'cancelled', done: 6, total: 10, bytes_done: 0, bytes_total: 0 }] },
    ];
    let n = 0;
    const { page, calls } = await openPage(browser, { over: { '/api/jobs': () => [200, replies[Math.min(n++, replies.length - 1)]], '/api/jobs/v1/cancel': () => [200, { ok: true }] } });
    await page.click('#connect-button');
    await page.waitForSelector('#jobs li');
    const head = () => page.$$eval('#jobs li .job-head', (els) => els.map((e) => e.textContent));
    const first = await head();
    assert.deepStrictEqual(first, ['完全検証: 実行中50%', '実行中0%']);
    assert.match(await page.textContent('#jobs li:first-child .detail'), /^オブジェクト 5 \/ 10\u3000容量を計算中$/);
    await page.click('#jobs li:first-child button');
    await h.waitFor('the cancel', () => calls.some((c) => c.path === '/api/jobs/v1/cancel' && c.method === 'POST'));
    await h.waitFor('the later replies', async () => (await head()).length === 1, 10000);
    assert.deepStrictEqual(await head(), ['完全検証: キャンセル60%']);
    await page.close();
  });

  await t.test('administrator card: hidden in browsing mode, GC asks one password per encrypted PC', async () => {
    const hidden = await openPage(browser, { mode: 0 });
    await hidden.page.click('#connect-button');
    await hidden.page.waitForSelector('#generations li');
    assert.strictEqual(await hidden.page.isVisible('#admin-card'), false);
    await hidden.page.close();

    const { page, calls, dialogs } = await openPage(browser, {
      mode: 1,
      over: {
        '/api/admin/preflight': () => [200, { allowed: true, encrypted_machines: ['m1', 'm2'], confirmation: 'C1' }],
        '/api/admin/execute': () => [200, { deleted: 4 }],
      },
    });
    await page.click('#connect-button');
    await page.waitForSelector('#generations li');
    assert.strictEqual(await page.textContent('#mode-badge'), '管理');
    await page.click('#gc-execute');
    for (const pw of ['first-pw', 'second-pw']) {
      await page.waitForSelector('#password-dialog:not(.hidden)');
      await page.fill('#password-dialog-input', pw);
      await page.click('#password-dialog-ok');
      // The answer is taken and the field cleared at once.
      await h.waitFor('the answer', async () => (await page.inputValue('#password-dialog-input')) !== pw);
    }
    await h.waitFor('the result', async () => (await page.textContent('#admin-output')).startsWith('未使用GC 結果\n'));
    assert.strictEqual(dialogs[0], '未参照オブジェクトを削除します。暗号化PC 2 台のパスワードが必要です。よろしいですか？');
    assert.deepStrictEqual(calls.find((c) => c.path === '/api/admin/execute').body,
      { unused: true, confirmation: 'C1', unlocks: [{ machine: 'm1', password: 'first-pw' }, { machine: 'm2', password: 'second-pw' }] });
    await page.close();
  });
});
