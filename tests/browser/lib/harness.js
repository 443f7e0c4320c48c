'use strict';
// Test harness for the apps' browser windows: an X server of its own (Xvfb) with
// a window manager, a copy of an app program with a browser wrapper beside it that
// opens a remote-debugging port, and playwright-core attached to the window that
// the app itself opened, in Debian's chromium.

const assert = require('node:assert');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.KELVORA_TEST_CHROMIUM || '/usr/bin/chromium';
// Where the tests put their screenshots.
const OUTPUT = process.env.KV_TEST_OUTPUT_DIR || path.join(__dirname, '..', 'output');

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls `probe` every `intervalMs` until it returns a value other than undefined,
// null or false; fails with `what` after `timeoutMs`.
async function waitFor(what, probe, timeoutMs = 15000, intervalMs = 100) {
  const end = Date.now() + timeoutMs;
  let lastError;
  for (;;) {
    try {
      const v = await probe();
      if (v !== undefined && v !== null && v !== false) return v;
    } catch (err) {
      lastError = err;
    }
    if (Date.now() > end) {
      throw new Error('timed out waiting for ' + what + (lastError ? ': ' + lastError.message : ''));
    }
    await sleep(intervalMs);
  }
}

// A fresh private folder, removed by the returned remove().
function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  // A browser that is still closing may write into its profile while the folder
  // goes: a few retries wait it out.
  return { dir, remove: () => fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }) };
}

// Starts Xvfb on a free display and openbox on it. Returns { display, env, stop }.
// Should either not come up, both are stopped before the error is thrown: a child
// left running would keep the test process alive until its time-out.
async function startDisplay({ width = 1280, height = 800 } = {}) {
  // How long the X server and the window manager may take to come up: on a machine
  // busy with a whole test run, openbox has taken more than 10 s.
  const startMs = 30000;
  const read = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-xvfb-'));
  const fdFile = path.join(read, 'display');
  const out = fs.openSync(fdFile, 'w');
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', out] });
  fs.closeSync(out);
  const children = [xvfb];
  const stop = async () => {
    for (const p of [...children].reverse()) {
      if (p.exitCode === null && p.signalCode === null) {
        const ended = new Promise((resolve) => p.once('exit', resolve));
        p.kill('SIGTERM');
        await Promise.race([ended, sleep(3000)]);
        if (p.exitCode === null && p.signalCode === null) p.kill('SIGKILL');
      }
    }
  };
  try {
    const number = await waitFor('Xvfb display', () => {
      const t = fs.readFileSync(fdFile, 'utf8').trim();
      return t === '' ? null : t;
    }, startMs, 50);
    const display = ':' + number;
    const env = { ...process.env, DISPLAY: display };
    // While other X servers start and stop beside this one, a client may be refused
    // ("Failed to open the display") right after the server has named its display:
    // openbox then ends at once and is started again.
    let openbox = null;
    let said = '';
    const startOpenbox = () => {
      openbox = spawn('openbox', ['--sm-disable'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
      said = '';
      openbox.stderr.on('data', (d) => { said += d; });
      children.push(openbox);
    };
    startOpenbox();
    // The window manager is up once it owns the screen's selection.
    await waitFor('window manager', () => {
      const r = spawnSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env, encoding: 'utf8' });
      if (r.status === 0 && /window id/.test(r.stdout)) return true;
      if (openbox.exitCode !== null || openbox.signalCode !== null) {
        const ended = new Error('openbox ended: ' + (said.trim() || 'exit ' + openbox.exitCode));
        startOpenbox();
        throw ended;
      }
      return false;
    }, startMs, 50);
    return { display, env, stop };
  } catch (err) {
    await stop();
    throw err;
  } finally {
    fs.rmSync(read, { recursive: true, force: true });
  }
}

// Lays out an app as it is installed: a copy of `program` (and its icon file
// PROGRAM.ico when there is one) in `dir`, and beside it Browser/Supermium/chrome,
// which runs Debian's chromium with the app's arguments plus a remote-debugging
// port that the system picks (chromium writes it into the profile folder's
// DevToolsActivePort). Returns the copied program's path.
function installApp(program, dir) {
  fs.mkdirSync(dir, { recursive: true });
  const target = path.join(dir, path.basename(program));
  fs.copyFileSync(program, target);
  fs.chmodSync(target, 0o755);
  if (fs.existsSync(program + '.ico')) fs.copyFileSync(program + '.ico', target + '.ico');
  const browserDir = path.join(dir, 'Browser', 'Supermium');
  fs.mkdirSync(browserDir, { recursive: true });
  const wrapper = path.join(browserDir, 'chrome');
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec ${CHROMIUM} --remote-debugging-port=0 "$@"\n`, { mode: 0o755 });
  return target;
}

// Attaches to the app window whose profile lives under `profileRoot`/`appName`
// (the browser host's folder for that app) and whose page URL begins with
// "http://127.0.0.1:". Returns { browser, page, profileDir }.
async function attachToApp({ profileRoot, appName, timeoutMs = 20000 }) {
  const appDir = path.join(profileRoot, appName);
  const portFile = await waitFor('the app window\'s DevToolsActivePort', () => {
    if (!fs.existsSync(appDir)) return null;
    for (const name of fs.readdirSync(appDir)) {
      const f = path.join(appDir, name, 'DevToolsActivePort');
      if (name.startsWith('session-') && fs.existsSync(f) && fs.readFileSync(f, 'utf8').includes('\n')) return f;
    }
    return null;
  }, timeoutMs);
  const port = fs.readFileSync(portFile, 'utf8').split('\n')[0].trim();
  const browser = await chromium.connectOverCDP('http://127.0.0.1:' + port);
  const page = await waitFor('the app page', () => {
    for (const ctx of browser.contexts()) {
      for (const p of ctx.pages()) if (p.url().startsWith('http://127.0.0.1:')) return p;
    }
    return null;
  }, timeoutMs);
  return { browser, page, profileDir: path.dirname(portFile) };
}

// The top-level windows of the display whose title begins with `prefix`, as
// { id, title } (xdotool's search).
function windowsTitled(env, prefix) {
  const r = spawnSync('xdotool', ['search', '--name', '^' + prefix.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')],
    { env, encoding: 'utf8' });
  if (r.status !== 0) return [];
  return r.stdout.split('\n').filter(Boolean).map((id) => {
    const t = spawnSync('xdotool', ['getwindowname', id], { env, encoding: 'utf8' });
    return { id: Number(id), title: t.stdout.trim() };
  });
}

// The window that has the input focus, as reported by the window manager.
function activeWindow(env) {
  const r = spawnSync('xdotool', ['getactivewindow'], { env, encoding: 'utf8' });
  return r.status === 0 ? Number(r.stdout.trim()) : 0;
}

// The texts of the dialogs (zenity, yad) that are open now, for failure messages:
// an app that cannot open its window shows an error box instead.
function dialogTexts() {
  const out = [];
  const r = spawnSync('pgrep', ['-x', 'zenity|yad'], { encoding: 'utf8' });
  for (const pid of (r.stdout || '').split('\n').filter(Boolean)) {
    try {
      out.push(fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').join(' '));
    } catch (err) {
      // The dialog has ended meanwhile.
    }
  }
  return out.length ? '; dialogs: ' + out.join(' | ') : '';
}

// Runs `program` with `args`; resolves { code, stdout, stderr } when it ends.
function run(program, args, { env, input, timeoutMs = 60000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${program} ${args.join(' ')} did not end within ${timeoutMs} ms`));
    }, timeoutMs);
    child.on('error', reject);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
    if (input !== undefined) child.stdin.write(input);
    child.stdin.end();
  });
}

// Starts `program` in the background; returns { child, output(), exited, stop() }.
function start(program, args, { env } = {}) {
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const stop = async (signal = 'SIGTERM') => {
    if (child.exitCode !== null || child.signalCode !== null) return exited;
    child.kill(signal);
    const r = await Promise.race([exited, sleep(5000).then(() => null)]);
    if (r) return r;
    child.kill('SIGKILL');
    return exited;
  };
  return { child, output: () => out, exited, stop };
}

// The text of the first element that `selector` matches on `page`.
const text = (page, selector) => page.locator(selector).textContent();

// Waits until the text of `selector` satisfies `want` (a string or a RegExp); on a
// time-out the error also gives the last text seen and the text of `context` (the
// page's own message line).
async function waitText(page, selector, want, timeoutMs, context) {
  const ok = (t) => (want instanceof RegExp ? want.test(t) : t === want);
  let last = '';
  try {
    return await waitFor(`${selector} to read ${want}`, async () => {
      last = (await text(page, selector)) || '';
      return ok(last) ? last : null;
    }, timeoutMs, 100);
  } catch (err) {
    throw new Error(`${err.message} (last: ${JSON.stringify(last)}; ${context}: ${JSON.stringify(await text(page, context))})`);
  }
}

// One request on the service's pipe (a Unix socket here): a JSON line out, a JSON reply back.
function pipeCall(socket, request) {
  return new Promise((resolve, reject) => {
    const c = net.connect(socket);
    let buf = '';
    c.on('connect', () => c.write(JSON.stringify({ ipc_version: 1, ...request }) + '\n'));
    c.on('data', (d) => { buf += d; });
    c.on('end', () => {
      try { resolve(JSON.parse(buf)); } catch (err) { reject(new Error('unreadable reply: ' + buf)); }
    });
    c.on('error', reject);
  });
}

// A sample PC of test `t`'s own (lib/sample_pc.sh) in a fresh folder `dir`, with the
// output folder made. `env` runs the programs on that PC; its XDG_RUNTIME_DIR is a
// private folder, so that an app's single-instance lock is the test's own, apart from
// any other instance on the machine. What is given to `defer` runs when the test ends,
// the last first; then the folder is removed.
async function samplePc(t, prefix) {
  fs.mkdirSync(OUTPUT, { recursive: true });
  const tmp = tempDir(prefix);
  const cleanups = [];
  t.after(async () => {
    for (const c of cleanups.reverse()) await c();
    tmp.remove();
  });
  const dir = tmp.dir;
  const made = await run('bash', [path.join(__dirname, 'sample_pc.sh'), dir]);
  assert.strictEqual(made.code, 0, made.stderr);
  const data = path.join(dir, 'data');
  const env = {
    ...process.env,
    KELVORA_DATA_DIR: data,
    KELVORA_MACHINE: path.join(dir, 'machine.json'),
    SystemDrive: 'C:',
  };
  delete env.KELVORA_REPOSITORY;
  env.XDG_RUNTIME_DIR = path.join(dir, 'run');
  fs.mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  return {
    dir, data, env,
    pipe: path.join(dir, 'pipes', 'KelvoraScheduler.v1'),
    defer: (cleanup) => { cleanups.push(cleanup); },
  };
}

// Starts `program` (vigil) on sample PC `pc` and waits until `serving()` holds: by
// default, until its pipe answers GetStatus. Returns the started process.
async function startVigil(pc, program, serving) {
  const vigil = start(program, [], { env: pc.env });
  pc.defer(() => vigil.stop());
  const answers = async () => (await pipeCall(pc.pipe, { type: 'GetStatus' })).ok === true;
  await waitFor('vigil to serve its pipe', serving || answers, 20000, 100);
  return vigil;
}

// Starts an X server (`screen`: its size) and app `program`, installed on the sample
// PC's C: as the programs are on a PC, with `args` and the PC's environment plus `env`.
// Returns { appEnv, program: the installed copy, app }.
async function startApp(pc, program, { args = [], screen, env = {} } = {}) {
  const display = await startDisplay(screen);
  pc.defer(() => display.stop());
  const appEnv = { ...pc.env, DISPLAY: display.display, ...env };
  const installed = installApp(program, path.join(pc.dir, 'c', 'Kelvora'));
  const app = start(installed, args, { env: appEnv });
  pc.defer(() => app.stop());
  return { appEnv, program: installed, app };
}

// Attaches to the window that `app` (started by `start`) opened with the profile of
// `appName`; when there is none, the error gives what `app` wrote (as `label`) and the
// dialogs open. Returns { browser, page, profileDir }.
async function attachApp(pc, app, appName, label) {
  let attached;
  try {
    attached = await attachToApp({ profileRoot: path.join(pc.data, 'BrowserProfiles'), appName });
  } catch (err) {
    throw new Error(err.message + '; ' + label + ': ' + app.output() + dialogTexts());
  }
  pc.defer(() => attached.browser.close().catch(() => {}));
  return attached;
}

module.exports = {
  CHROMIUM, OUTPUT, sleep, waitFor, tempDir, startDisplay, installApp, attachToApp, windowsTitled,
  activeWindow, run, start, dialogTexts, text, waitText, pipeCall, samplePc, startVigil, startApp,
  attachApp,
};
