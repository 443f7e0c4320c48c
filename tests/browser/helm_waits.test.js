'use strict';
// helm's window over the real vigil when the service is slow or gone: a connection
// test against a share that does not answer keeps the page busy, with the wait
// cursor, for the whole of the service's answer, and ends in the Japanese system
// text; with vigil stopped, a start shows the Japanese system text of the missing
// pipe. Screenshots of each state go to the test output folder.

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

// What the page shows of its busy state at one moment.
const busyState = (page) => page.evaluate(() => {
  const buttons = Array.from(document.querySelectorAll('button')).filter((b) => !b.closest('dialog'));
  const cursorOf = (el) => getComputedStyle(el).cursor;
  return {
    busy: document.body.classList.contains('busy'),
    cursors: [cursorOf(document.body), cursorOf(document.getElementById('destinationPath')),
      cursorOf(document.getElementById('testConnectionButton'))],
    enabled: buttons.filter((b) => !b.disabled).map((b) => b.id || b.textContent),
    message: document.getElementById('message').textContent,
    state: document.getElementById('connectionState').textContent,
  };
});

test('helm while the service is slow or stopped', { timeout: 280000 }, async (t) => {
  assert.ok(HELM && VIGIL, 'KV_HELM_BINARY and KV_VIGIL_BINARY name the programs');
  const sample = await h.samplePc(t, 'kv-helm-waits-');
  const { dir: pc, env } = sample;
  fs.mkdirSync(path.join(pc, 'd', 'Backups'));
  // The credential prompt: a user and a password, each call noted.
  const prompter = path.join(pc, 'prompter.sh');
  fs.writeFileSync(prompter, `#!/bin/sh
printf x >> "${pc}/prompts"
printf 'alice\\ns3cret-smb\\n'
`, { mode: 0o755 });
  env.KELVORA_DIALOG_ZENITY = prompter;
  env.KELVORA_DIALOG_YAD = prompter;

  const vigil = await h.startVigil(sample, VIGIL, async () => (await h.run(HELM, ['status'], { env })).code === 0);
  const { app: helm } = await h.startApp(sample, HELM);
  const { page } = await h.attachApp(sample, helm, 'Kelvora', 'helm');
  await waitText(page, '#serviceIndicator', '● Scheduler 稼働中');
  await h.waitFor('the start-up to end', () => page.locator('#saveButton').isEnabled(), 20000);

  await t.test('a connection test to a share that does not answer is busy until it ends, in Japanese', async () => {
    await page.click('#tab-sources');
    await page.check('#volumeList input[value="C:\\\\"]');
    await page.click('#tab-destination');
    await page.fill('#destinationPath', '\\\\127.0.0.1\\share');
    await page.mouse.move(400, 300);
    const started = Date.now();
    await page.click('#testConnectionButton');
    // Sampled until the page shows its verdict: busy, with the wait cursor and every
    // button outside the dialogs disabled, for the whole wait.
    const samples = [];
    let shot = false;
    const end = await h.waitFor('the connection verdict', async () => {
      const s = await busyState(page);
      if (!s.busy || s.message !== '') return s;
      samples.push({ at: Date.now() - started, ...s });
      if (!shot && Date.now() - started > 5000) {
        await page.screenshot({ path: path.join(OUTPUT, 'helm-connection-test-waiting.png') });
        shot = true;
      }
      return null;
    }, 200000, 250);
    const waited = Date.now() - started;
    console.log(`the verdict came after ${waited} ms: ${end.message}`);
    assert.ok(shot, 'the wait was long enough to be seen');
    assert.ok(samples.length > 10, 'samples while waiting');
    for (const s of samples) {
      assert.ok(s.busy, `not busy after ${s.at} ms`);
      assert.deepStrictEqual(s.cursors, ['wait', 'wait', 'wait'], `cursor after ${s.at} ms`);
      assert.deepStrictEqual(s.enabled, [], `enabled buttons after ${s.at} ms`);
    }
    // The Part's 30 s call ran out while the service was still retrying the share.
    assert.strictEqual(end.message, 'タイムアウト期間が経過したため、この操作は終了しました。');
    assert.match(await page.locator('#message').getAttribute('class'), /error/);
    assert.ok(samples.every((s) => s.message === ''), 'no message before the verdict');
    const after = await busyState(page);
    assert.strictEqual(after.busy, false);
    assert.notStrictEqual(after.cursors[0], 'wait');
    assert.ok(after.enabled.includes('saveButton'));
    await page.screenshot({ path: path.join(OUTPUT, 'helm-connection-test-failed.png') });
  });

  await t.test('with the service stopped, a start shows the Japanese system text', async () => {
    await page.fill('#destinationPath', 'D:\\Backups');
    await page.click('#saveButton');
    await waitText(page, '#message', '設定を保存しました', 60000);
    await vigil.stop();
    await page.click('#tab-dashboard');
    await page.evaluate(() => { document.getElementById('message').textContent = ''; });
    await page.click('#startButton');
    const shown = await waitText(page, '#message', /\S/);
    assert.match(shown, /指定されたファイルが見つかりません。$/);
    assert.doesNotMatch(shown, /[A-Za-z]{4,} [a-z]+/, 'an English sentence');
    assert.match(await page.locator('#message').getAttribute('class'), /error/);
    await waitText(page, '#serviceIndicator', '● Scheduler 接続エラー');
    await page.screenshot({ path: path.join(OUTPUT, 'helm-service-stopped.png') });
  });
});
