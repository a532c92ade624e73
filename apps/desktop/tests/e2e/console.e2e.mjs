// The real quarn_desktop under its own Xvfb, with the fake worker (started by
// the shell's supervisor from a temporary worker folder) and a fake console
// on 127.0.0.1:5199 whose overview page includes the built bridge script and
// reports back what it gets. ONDRIK_TEST_PORTS moves the ports for the shell,
// the worker and the console alike. HOME is a temporary folder; a fake gdbus first in
// the shell's PATH records what the file manager is asked to show.
//
// Environment: QUARN_DESKTOP, FAKE_WORKER, X_CLOSE_WINDOW (programs), and
// E2E_SCREENSHOT (where the screenshot of the framed console goes).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { DIST_DIR } from '../support/fixture.mjs';
import { PORTS } from '../support/ports.mjs';
import { bridgeTag, startConsoleServer } from '../support/servers.mjs';

const DOWNLOAD_SIZE = 300000;

const OVERVIEW = `<!doctype html><html><head><meta charset="utf-8"><title>Customer Console</title>
${bridgeTag()}</head>
<body style="font-family: sans-serif; padding: 24px">
<h1>Customer Console (test)</h1><ul id="log"></ul>
<script>
function note(text) { const li = document.createElement('li'); li.textContent = text; document.getElementById('log').appendChild(li); }
function report(key, value) { note(key + ': ' + JSON.stringify(value)); return fetch('/__report', { method: 'POST', body: JSON.stringify({ key, value }) }); }
report('loaded', { desktop: document.documentElement.dataset.sorviDesktop || null });
addEventListener('message', (e) => {
  if (e.data && e.data.type === 'sorvi:media-download-result') {
    // Once saved, the file is shown in the file manager.
    report('download', e.data).then(() => parent.postMessage({ type: 'sorvi:reveal-download', id: 'r1', filename: 'a.bin' }, '*'));
  }
  if (e.data && e.data.type === 'sorvi:reveal-download-result') report('reveal', e.data);
});
async function whenTold() {
  for (;;) {
    const answer = await fetch('/__go', { cache: 'no-store' });
    if ((await answer.text()) === '1') return;
    await new Promise((r) => setTimeout(r, 200));
  }
}
whenTold().then(async () => {
  try {
    report('invoke', await window.sorviDesktop.invokeLocal('korvel.render', { input_uri: 'a.mp4' }));
  } catch (e) {
    report('invoke', { failed: e.message });
  }
  parent.postMessage({ type: 'sorvi:media-download', id: 'd1', url: '/files/a.bin?size=${DOWNLOAD_SIZE}', filename: 'a.bin' }, '*');
});
</script></body></html>`;

function required(name) {
  const value = process.env[name];
  assert.ok(value && existsSync(value), `${name} must name a program (got ${value})`);
  return value;
}

async function until(check, what, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Xvfb on a display it picks itself (-displayfd).
async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x900x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  let text = '';
  child.stdio[3].on('data', (chunk) => (text += chunk));
  await until(() => text.includes('\n'), 'Xvfb to name its display', 10000);
  return { display: `:${text.trim()}`, stop: () => child.kill('SIGTERM') };
}

async function healthy() {
  try {
    return (await fetch(`http://127.0.0.1:${PORTS.worker}/health`)).ok;
  } catch {
    return false;
  }
}

test('quarn_desktop frames the console: invokeLocal reaches the worker and a download lands in ~/Downloads', async (t) => {
  const desktop = required('QUARN_DESKTOP');
  const fakeWorker = required('FAKE_WORKER');
  const closer = required('X_CLOSE_WINDOW');
  const work = mkdtempSync(join(tmpdir(), 'shell_e2e_console_'));
  t.after(() => rmSync(work, { recursive: true, force: true }));
  const home = join(work, 'home');
  const workerDir = join(work, 'worker');
  mkdirSync(home);
  mkdirSync(workerDir);
  copyFileSync(fakeWorker, join(workerDir, 'worker'));
  spawnSync('chmod', ['+x', join(workerDir, 'worker')]);
  const fakeBin = join(work, 'bin');
  const gdbusRecord = join(work, 'gdbus.args');
  mkdirSync(fakeBin);
  writeFileSync(join(fakeBin, 'gdbus'), `#!/bin/sh\nfor a in "$@"; do echo "$a"; done >> '${gdbusRecord}'\nexit 0\n`, { mode: 0o755 });

  const consoleServer = await startConsoleServer(DIST_DIR);
  t.after(() => consoleServer.stop());
  let go = false;
  consoleServer.pages['/portal/v2/overview'] = OVERVIEW;
  consoleServer.pages['/__go'] = () => (go ? '1' : '0');

  const xvfb = await startXvfb();
  t.after(() => xvfb.stop());
  const asan = process.env.ASAN_OPTIONS;
  const env = {
    ...process.env,
    DISPLAY: xvfb.display,
    HOME: home,
    XDG_RUNTIME_DIR: work,
    SORVI_WORKER_DIR: workerDir,
    PATH: `${fakeBin}:${process.env.PATH}`,
    FAKE_WORKER_RECORD: join(work, 'worker_record.json'),
    // GUI libraries leave their caches at exit; leaks of ours show in the unit tests.
    ASAN_OPTIONS: `${asan ? `${asan}:` : ''}detect_leaks=0`,
  };
  delete env.XDG_DOWNLOAD_DIR;
  delete env.QUARN_WORKER_DIR;
  delete env.VEXA_WORKER_DIR;
  const shell = spawn(desktop, [], { env, cwd: work, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  shell.stderr.on('data', (chunk) => (log += chunk));
  const exited = new Promise((resolve) => shell.on('exit', (code, signal) => resolve({ code, signal })));
  t.after(() => shell.exitCode === null && shell.kill('SIGKILL'));

  try {
    await until(() => consoleServer.reports.some((r) => r.key === 'loaded'), 'the framed console page', 60000);
    assert.deepEqual(consoleServer.reports.find((r) => r.key === 'loaded').value, { desktop: '1' });
    await until(healthy, 'the worker started by the shell', 30000);
    go = true;

    const invoke = await until(() => consoleServer.reports.find((r) => r.key === 'invoke'), 'the invokeLocal result', 30000);
    assert.equal(invoke.value.ok, true, JSON.stringify(invoke.value));
    assert.equal(invoke.value.outputUri, 'file:///fake/out.mp4');
    assert.equal(invoke.value.type, 'sorvi:local-cap-result');

    const saved = join(home, 'Downloads', 'a.bin');
    const download = await until(() => consoleServer.reports.find((r) => r.key === 'download'), 'the download result', 30000);
    assert.deepEqual(download.value, {
      type: 'sorvi:media-download-result',
      id: 'd1',
      ok: true,
      loaded: DOWNLOAD_SIZE,
      total: DOWNLOAD_SIZE,
      savedPath: saved,
      filename: 'a.bin',
    });
    await until(() => existsSync(saved) && statSync(saved).size === DOWNLOAD_SIZE, `${saved} at full size`, 30000);
    const bytes = readFileSync(saved);
    assert.equal(bytes[DOWNLOAD_SIZE - 1], (DOWNLOAD_SIZE - 1) % 251);

    // Shown by the shell HTTP server's route when the UI is served from it,
    // else by the reveal_download command.
    const reveal = await until(() => consoleServer.reports.find((r) => r.key === 'reveal'), 'the reveal result', 30000);
    assert.deepEqual(reveal.value, { type: 'sorvi:reveal-download-result', id: 'r1', ok: true, path: saved });
    console.log(`reveal via ${log.includes(`[shell-http] http://127.0.0.1:${PORTS.shell}/`) ? 'the shell HTTP route' : 'the reveal_download command'}`);
    await until(() => existsSync(gdbusRecord) && readFileSync(gdbusRecord, 'utf8').includes('ShowItems'), 'the file manager call', 10000);
    assert.ok(readFileSync(gdbusRecord, 'utf8').includes(`['file://${saved}']\n`), readFileSync(gdbusRecord, 'utf8'));

    const shot = process.env.E2E_SCREENSHOT ?? join(work, 'console.png');
    const grab = spawnSync('import', ['-display', xvfb.display, '-window', 'root', shot]);
    assert.equal(grab.status, 0, String(grab.stderr));
    console.log(`# screenshot: ${shot}`);
  } catch (failure) {
    console.log(log);
    throw failure;
  }

  spawnSync(closer, ['Ondrik'], { env });
  const end = await Promise.race([exited, new Promise((r) => setTimeout(() => r({ timeout: true }), 15000))]);
  assert.deepEqual(end, { code: 0, signal: null }, log);
  assert.equal(await healthy(), false, 'the worker stops with the shell');
});
