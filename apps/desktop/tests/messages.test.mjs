// The window-message protocol: origins, local capabilities, downloads and reveals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  CONSOLE_ORIGIN,
  CONSOLE_PORT,
  UI_ORIGIN,
  answer,
  answers,
  consoleFrame,
  send,
  useFixture,
} from './support/fixture.mjs';

const fx = useFixture();
const RESULT = 'sorvi:media-download-result';

async function openUi(options) {
  const page = await fx.page(options);
  await page.goto(`${UI_ORIGIN}/`);
  const frame = await consoleFrame(page);
  return { page, frame };
}

// Hands the page a message as if it came from `origin`, then reports whether
// the theme changed (a theme message is handled at once, with no answer).
function themeFromOrigin(page, origin, data) {
  return page.evaluate(
    ([o, d]) => {
      document.documentElement.removeAttribute('data-theme');
      window.dispatchEvent(new MessageEvent('message', { origin: o, data: d }));
      return document.documentElement.getAttribute('data-theme') === 'dark';
    },
    [origin, data],
  );
}

const DARK = { type: 'kelm:theme', theme: 'dark' };

for (const { origin, accepted } of [
  { origin: `http://127.0.0.1:${CONSOLE_PORT}`, accepted: true },
  { origin: `http://localhost:${CONSOLE_PORT}`, accepted: true },
  { origin: `http://127.0.0.1:${CONSOLE_PORT - 1}`, accepted: false },
  { origin: `http://127.0.0.1:${CONSOLE_PORT + 1}`, accepted: false },
  { origin: `https://127.0.0.1:${CONSOLE_PORT}`, accepted: false },
  { origin: `http://127.0.0.2:${CONSOLE_PORT}`, accepted: false },
  { origin: `http://example.com:${CONSOLE_PORT}`, accepted: false },
  { origin: 'null', accepted: false },
  { origin: '', accepted: false },
]) {
  test(`origin ${origin || '(empty)'} is ${accepted ? 'accepted' : 'ignored'}`, async () => {
    const { page } = await openUi();
    assert.equal(await themeFromOrigin(page, origin, DARK), accepted);
    await page.done();
  });
}

test('messages without the required fields are ignored', async () => {
  const { page } = await openUi({ shell: { local_cap_invoke: { value: { ok: true, outputUri: 'x', error: null } } } });
  for (const data of [
    null,
    'kelm:theme',
    42,
    { type: 'sorvi:local-cap', capabilityId: 'korvel.render' },
    { type: 'sorvi:local-cap', id: '', capabilityId: 'korvel.render' },
    { type: 'sorvi:local-cap', id: 'a' },
    { type: 'kelm:local-cap', id: 'a', capabilityId: '' },
    { type: 'sorvi:media-download', id: 'd' },
    { type: 'sorvi:media-download', url: '/files/a.bin' },
    { type: 'sorvi:reveal-download' },
    { type: 'sorvi:unknown', id: 'u' },
  ]) {
    await page.evaluate((d) => window.dispatchEvent(new MessageEvent('message', { origin: d.origin, data: d.data })), { origin: CONSOLE_ORIGIN, data });
  }
  await page.waitForTimeout(300);
  assert.deepEqual(await page.evaluate(() => window.__fakeShell.calls.filter((c) => c.cmd !== 'path.resolve_directory')), []);
  assert.deepEqual(fx.console.fileRequests, []);
  assert.deepEqual(fx.ui.revealQueries, []);
  await page.done();
});

test('outside the shell a local capability is simulated: progress 10/40/80/100, then the trimmed address', async () => {
  const { page, frame } = await openUi();
  await send(frame, { type: 'sorvi:local-cap', id: 7, capabilityId: 'korvel.render', params: { input_uri: 'a b.mp4' } });
  const result = await answer(frame, 'sorvi:local-cap-result', 7);
  assert.equal(result.origin, UI_ORIGIN);
  assert.equal(result.fromParent, true);
  assert.deepEqual(result.data, { type: 'sorvi:local-cap-result', id: 7, ok: true, outputUri: 'lab://trim/a%20b.mp4.mp4', error: null });
  const progress = await answers(frame, 'sorvi:local-cap-progress', 7);
  assert.deepEqual(progress.map((p) => [p.percent, p.message]), [[10, 'probe'], [40, 'trim'], [80, 'write'], [100, 'done']]);
  await send(frame, { type: 'kelm:local-cap', id: 'k', capabilityId: 'korvel.render' });
  assert.equal((await answer(frame, 'sorvi:local-cap-result', 'k')).data.outputUri, 'lab://trim/clip.mp4');
  await page.done();
});

test('in the shell a local capability runs local_cap_invoke with its own requestId and hands on only its progress', async () => {
  const shell = {
    local_cap_invoke: {
      delayMs: 50,
      events: [
        { event: 'local-cap:progress', payload: { percent: 5, message: 'mine', requestId: '$own' } },
        { event: 'local-cap:progress', payload: { percent: 6, message: 'other run', requestId: 'lc_someone_else' } },
        { event: 'local-cap:progress', payload: { percent: 7, message: 'no id', requestId: null } },
        { event: 'local-cap:progress', payload: { percent: 100, message: 'done', requestId: '$own' } },
      ],
      value: { ok: true, outputUri: 'file:///tmp/out.mp4', error: null },
    },
  };
  const { page, frame } = await openUi({ shell });
  await send(frame, { type: 'sorvi:local-cap', id: 'a', capabilityId: 'korvel.render', params: { input_uri: 'a.mp4' } });
  await send(frame, { type: 'sorvi:local-cap', id: 'b', capabilityId: 'korvel.render' });
  await send(frame, { type: 'kelm:local-cap', id: 'c', capabilityId: 'korvel.render', params: null });
  const a = await answer(frame, 'sorvi:local-cap-result', 'a');
  const b = await answer(frame, 'sorvi:local-cap-result', 'b');
  assert.deepEqual(a.data, { type: 'sorvi:local-cap-result', id: 'a', ok: true, outputUri: 'file:///tmp/out.mp4', error: null });
  assert.equal(b.data.ok, true);
  await answer(frame, 'sorvi:local-cap-result', 'c');
  for (const id of ['a', 'b', 'c']) {
    const progress = await answers(frame, 'sorvi:local-cap-progress', id);
    assert.deepEqual(progress.map((p) => [p.percent, p.message]), [[5, 'mine'], [100, 'done']], `run ${id}`);
  }
  const calls = await page.evaluate(() => window.__fakeShell.calls.filter((c) => c.cmd === 'local_cap_invoke').map((c) => c.args));
  assert.equal(calls.length, 3);
  assert.deepEqual(calls.map((c) => c.params), [{ input_uri: 'a.mp4' }, {}, {}]);
  assert.equal(new Set(calls.map((c) => c.requestId)).size, 3);
  assert.ok(calls.every((c) => typeof c.requestId === 'string' && c.requestId.length > 0));
  assert.equal(await page.evaluate(() => window.__fakeShell.listening('local-cap:progress')), 0, 'subscriptions end with the run');
  await page.done();
});

test('a failing local_cap_invoke answers ok false with the command error', async () => {
  const { frame, page } = await openUi({ shell: { local_cap_invoke: { error: 'not a local capability: korvel' } } });
  await send(frame, { type: 'sorvi:local-cap', id: 'x', capabilityId: 'korvel' });
  const result = await answer(frame, 'sorvi:local-cap-result', 'x');
  assert.deepEqual(result.data, { type: 'sorvi:local-cap-result', id: 'x', ok: false, error: 'not a local capability: korvel' });
  await page.done();
});

test('answers go to the origin of the request: a page at localhost on the console port gets its local-capability and download answers', async () => {
  const { page, frame } = await openUi();
  await frame.evaluate((port) => (location.href = `http://localhost:${port}/portal/other`), CONSOLE_PORT);
  const moved = await consoleFrame(page);
  await moved.waitForFunction((port) => location.host === `localhost:${port}`, CONSOLE_PORT);
  await send(moved, { type: 'sorvi:local-cap', id: 'l', capabilityId: 'korvel.render' });
  await send(moved, { type: 'sorvi:media-download', id: 'd', url: '/files/a.bin', filename: 'a.bin' });
  await send(moved, { type: 'sorvi:reveal-download', id: 'r', filename: 'a.bin' });
  assert.equal((await answer(moved, 'sorvi:local-cap-result', 'l')).data.ok, true);
  assert.equal((await answer(moved, RESULT, 'd')).data.ok, true);
  assert.equal((await answer(moved, 'sorvi:reveal-download-result', 'r')).data.ok, false);
  assert.equal((await answers(moved, 'sorvi:media-download-accepted', 'd')).length, 1);
  await page.done();
});

function bytesOf(download) {
  return download.path().then((p) => readFileSync(p));
}

test('a console path downloads from the console origin with progress and is saved by the browser', async () => {
  const { page, frame } = await openUi();
  const saved = page.waitForEvent('download');
  await send(frame, { type: 'sorvi:media-download', id: 1, url: '/files/a.bin?size=10000&chunks=4&delay=20', filename: 'clip.mp4' });
  const result = await answer(frame, RESULT, '1');
  assert.deepEqual(result.data, { type: RESULT, id: '1', ok: true, loaded: 10000, total: 10000, savedPath: null, filename: 'clip.mp4' });
  assert.deepEqual(await answers(frame, 'sorvi:media-download-accepted', '1'), [{ type: 'sorvi:media-download-accepted', id: '1' }]);
  const progress = await answers(frame, 'sorvi:media-download-progress', '1');
  assert.ok(progress.length >= 2, JSON.stringify(progress));
  assert.ok(progress.every((p) => p.total === 10000 && p.percent === Math.round((p.loaded / 10000) * 100)));
  assert.deepEqual(progress.at(-1), { type: 'sorvi:media-download-progress', id: '1', loaded: 10000, total: 10000, percent: 100 });
  assert.deepEqual(fx.console.fileRequests, ['/files/a.bin?size=10000&chunks=4&delay=20']);
  const download = await saved;
  assert.equal(download.suggestedFilename(), 'clip.mp4');
  const bytes = await bytesOf(download);
  assert.equal(bytes.length, 10000);
  assert.equal(bytes[251], 0);
  assert.equal(bytes[9999], 9999 % 251);
  await page.done();
});

test('without Content-Length progress has total 0 and percent -1; no file name gives download.bin', async () => {
  const { page, frame } = await openUi();
  const saved = page.waitForEvent('download');
  await send(frame, { type: 'sorvi:media-download', id: 'n', url: `${CONSOLE_ORIGIN}/files/nolen?size=3000&chunks=3&delay=20` });
  const result = await answer(frame, RESULT, 'n');
  assert.deepEqual(result.data, { type: RESULT, id: 'n', ok: true, loaded: 3000, total: 3000, savedPath: null, filename: 'download.bin' });
  const progress = await answers(frame, 'sorvi:media-download-progress', 'n');
  assert.ok(progress.length >= 1);
  assert.ok(progress.every((p) => p.total === 0 && p.percent === -1), JSON.stringify(progress));
  assert.equal(progress.at(-1).loaded, 3000);
  assert.equal((await saved).suggestedFilename(), 'download.bin');
  await page.done();
});

for (const { name, url, error } of [
  { name: 'an empty 404', url: '/files/empty404', error: 'HTTP 404' },
  { name: 'a 500 with a long body', url: '/files/error500', error: '服务器错误:' + 'x'.repeat(180 - 6) },
  { name: 'an empty 200', url: '/files/empty200', error: 'empty download body' },
  { name: 'a javascript: address', url: 'javascript:alert(1)', error: 'download url must be http or https' },
  { name: 'a file: address', url: 'file:///etc/passwd', error: 'download url must be http or https' },
  { name: 'a data: address', url: 'data:text/plain,hello', error: 'download url must be http or https' },
  { name: 'a relative address', url: 'files/a.bin', error: 'download url must be http or https' },
]) {
  test(`download of ${name} fails with "${error.slice(0, 24)}" and nothing is saved`, async () => {
    const { page, frame } = await openUi();
    let downloads = 0;
    page.on('download', () => (downloads += 1));
    page.context().on('page', () => (downloads += 1));
    await send(frame, { type: 'sorvi:media-download', id: 'e', url, filename: 'x.bin' });
    const result = await answer(frame, RESULT, 'e');
    assert.deepEqual(result.data, { type: RESULT, id: 'e', ok: false, error });
    assert.equal((await answers(frame, 'sorvi:media-download-accepted', 'e')).length, 1);
    await page.waitForTimeout(200);
    assert.equal(downloads, 0);
    await page.done();
  });
}

test('a server that does not allow the origin: the browser downloads it ("browser")', async () => {
  const { page, frame } = await openUi();
  const popup = page.waitForEvent('popup');
  await send(frame, { type: 'sorvi:media-download', id: 'c', url: '/files/a.bin?cors=0&size=100', filename: 'a.bin' });
  const result = await answer(frame, RESULT, 'c');
  assert.deepEqual(result.data, { type: RESULT, id: 'c', ok: true, via: 'browser', loaded: 0, total: 0, savedPath: null, filename: 'a.bin' });
  await popup;
  // Once by the page's refused fetch, once by the browser's own download.
  const end = Date.now() + 5000;
  while (fx.console.fileRequests.length < 2 && Date.now() < end) await page.waitForTimeout(25);
  assert.deepEqual(fx.console.fileRequests, ['/files/a.bin?cors=0&size=100', '/files/a.bin?cors=0&size=100']);
  await page.done();
});

test('abort during the transfer answers "aborted"; an unknown id changes nothing', async () => {
  const { page, frame } = await openUi();
  await send(frame, { type: 'sorvi:media-download', id: 's', url: '/files/a.bin?size=40000&chunks=40&delay=50' });
  await frame.waitForFunction(() => window.received.some((r) => r.data?.type === 'sorvi:media-download-progress'));
  await send(frame, { type: 'sorvi:media-download-abort', id: 'unknown' });
  await send(frame, { type: 'sorvi:media-download-abort', id: 's' });
  const result = await answer(frame, RESULT, 's');
  assert.deepEqual(result.data, { type: RESULT, id: 's', ok: false, error: 'aborted' });
  await page.waitForTimeout(200);
  assert.equal((await answers(frame, RESULT, 's')).length, 1, 'exactly one result');
  await page.done();
});

test('a reused id: the newer download keeps its entry when the older one finishes, and can be aborted', async () => {
  const { page, frame } = await openUi();
  await send(frame, { type: 'sorvi:media-download', id: 'r', url: '/files/a.bin?size=100', filename: 'first.bin' });
  await send(frame, { type: 'sorvi:media-download', id: 'r', url: '/files/a.bin?size=40000&chunks=40&delay=50', filename: 'second.bin' });
  const first = await answer(frame, RESULT, 'r');
  assert.equal(first.data.filename, 'first.bin');
  assert.equal(first.data.ok, true);
  await send(frame, { type: 'sorvi:media-download-abort', id: 'r' });
  await frame.waitForFunction(() => window.received.filter((r) => r.data?.type === 'sorvi:media-download-result').length === 2);
  const results = await answers(frame, RESULT, 'r');
  assert.deepEqual(results[1], { type: RESULT, id: 'r', ok: false, error: 'aborted' });
  await page.done();
});

for (const { name, folder, savedPath } of [
  { name: 'a POSIX folder joins with "/"', folder: '/home/tester/Downloads/', savedPath: '/home/tester/Downloads/a.bin' },
  { name: 'a Windows folder joins with "\\"', folder: 'C:\\Users\\t\\Downloads\\', savedPath: 'C:\\Users\\t\\Downloads\\a.bin' },
]) {
  test(`savedPath: ${name}`, async () => {
    const shell = { 'path.resolve_directory': { value: folder } };
    const { page, frame } = await openUi({ shell });
    await send(frame, { type: 'sorvi:media-download', id: 'p', url: '/files/a.bin?size=10', filename: 'sub/a.bin' });
    const result = await answer(frame, RESULT, 'p');
    assert.equal(result.data.savedPath, savedPath);
    await page.done();
  });
}

test('savedPath from downloads_dir, then from the home folder', async () => {
  const cases = [
    [{ 'path.resolve_directory': { error: 'no' }, downloads_dir: { value: '/srv/dl' } }, '/srv/dl/a.bin'],
  ];
  for (const [shell, expected] of cases) {
    const { page, frame } = await openUi({ shell });
    await send(frame, { type: 'sorvi:media-download', id: 'q', url: '/files/a.bin?size=10', filename: 'a.bin' });
    assert.equal((await answer(frame, RESULT, 'q')).data.savedPath, expected);
    await page.done();
  }
  // home: the fake answers the same value for both folders, so script it in the page.
  const { page, frame } = await openUi({ shell: { downloads_dir: { error: 'downloads_dir_unavailable' } } });
  await page.evaluate(() => {
    const shell = window.__ONDRIK_SHELL__;
    const invoke = shell.invoke;
    shell.invoke = (cmd, args) =>
      cmd === 'path.resolve_directory'
        ? args.directory === 'home' ? Promise.resolve('/home/tester') : Promise.reject('no download folder')
        : invoke(cmd, args);
  });
  await send(frame, { type: 'sorvi:media-download', id: 'h', url: '/files/a.bin?size=10', filename: 'a.bin' });
  assert.equal((await answer(frame, RESULT, 'h')).data.savedPath, '/home/tester/Downloads/a.bin');
  await page.done();
});

const REVEAL = 'sorvi:reveal-download-result';

for (const { path, query } of [
  { path: 'downloads\\clip.mp4', query: { filename: 'clip.mp4' } },
  { path: 'DOWNLOADS/clip.mp4', query: { filename: 'clip.mp4' } },
  { path: 'c:\\users\\downloads\\clip.mp4', query: { filename: 'clip.mp4' } },
  { path: '  ', query: { filename: 'clip.mp4' } },
  { path: 'D:\\media\\clip.mp4', query: { path: 'D:\\media\\clip.mp4', filename: 'clip.mp4' } },
  { path: 'Downloadsx\\clip.mp4', query: { path: 'Downloadsx\\clip.mp4', filename: 'clip.mp4' } },
]) {
  test(`reveal of ${JSON.stringify(path)} asks the route with ${JSON.stringify(query)}`, async () => {
    const { page, frame } = await openUi();
    fx.ui.reveal = () => ({ status: 200, body: { ok: true, path: '/srv/Downloads/clip.mp4' } });
    await send(frame, { type: 'sorvi:reveal-download', id: 9, path, filename: 'x/y\\clip.mp4 ' });
    const result = await answer(frame, REVEAL, '9');
    assert.deepEqual(result.data, { type: REVEAL, id: '9', ok: true, path: '/srv/Downloads/clip.mp4' });
    assert.deepEqual(fx.ui.revealQueries, [query]);
    await page.done();
  });
}

test('reveal falls back to the shell command when the route fails', async () => {
  const { page, frame } = await openUi({ shell: { reveal_download: { value: '/home/t/Downloads/clip.mp4' } } });
  fx.ui.reveal = () => ({ status: 500, body: 'not json' });
  await send(frame, { type: 'sorvi:reveal-download', id: 'c', filename: 'clip.mp4' });
  const result = await answer(frame, REVEAL, 'c');
  assert.deepEqual(result.data, { type: REVEAL, id: 'c', ok: true, path: '/home/t/Downloads/clip.mp4' });
  const call = await page.evaluate(() => window.__fakeShell.calls.find((c) => c.cmd === 'reveal_download'));
  assert.deepEqual(call.args, { path: null, filename: 'clip.mp4' });
  await page.done();
});

test('reveal falls back to the opener: the file in the Downloads folder, then the folder', async () => {
  const shell = {
    reveal_download: { value: '' },
    'path.resolve_directory': { value: '/home/t/Downloads' },
    'opener.reveal_item_in_dir': { value: null },
  };
  const { page, frame } = await openUi({ shell });
  fx.ui.reveal = () => ({ status: 200, body: { ok: false, error: 'reveal_unavailable' } });
  await send(frame, { type: 'sorvi:reveal-download', id: 'o', filename: 'clip.mp4' });
  assert.deepEqual((await answer(frame, REVEAL, 'o')).data, { type: REVEAL, id: 'o', ok: true, path: '/home/t/Downloads/clip.mp4' });
  await page.evaluate(() => {
    window.__fakeShell.answers['opener.reveal_item_in_dir'] = { error: 'no such file' };
    window.__fakeShell.answers['opener.open_path'] = { value: null };
  });
  await send(frame, { type: 'sorvi:reveal-download', id: 'f', filename: 'clip.mp4' });
  assert.deepEqual((await answer(frame, REVEAL, 'f')).data, { type: REVEAL, id: 'f', ok: true, path: '/home/t/Downloads' });
  const opened = await page.evaluate(() => window.__fakeShell.calls.filter((c) => c.cmd.startsWith('opener.')).map((c) => [c.cmd, c.args.path]));
  assert.deepEqual(opened, [
    ['opener.reveal_item_in_dir', '/home/t/Downloads/clip.mp4'],
    ['opener.reveal_item_in_dir', '/home/t/Downloads/clip.mp4'],
    ['opener.reveal_item_in_dir', '/home/t/Downloads'],
    ['opener.open_path', '/home/t/Downloads'],
  ]);
  await page.done();
});

test('reveal when every way fails joins the failure texts with " | "', async () => {
  const { page, frame } = await openUi();
  fx.ui.reveal = () => ({ status: 500, body: { ok: false, error: 'route_down' } });
  await send(frame, { type: 'sorvi:reveal-download', id: 'z', path: 'D:\\x.mp4' });
  const result = await answer(frame, REVEAL, 'z');
  assert.deepEqual(result.data, {
    type: REVEAL,
    id: 'z',
    ok: false,
    error: 'route_down | not running inside the desktop shell | no_folder',
  });
  fx.ui.reveal = () => ({ status: 503, body: '' });
  await send(frame, { type: 'sorvi:reveal-download', id: 'y' });
  assert.equal((await answer(frame, REVEAL, 'y')).data.error, 'http_503 | not running inside the desktop shell | no_downloads_dir');
  await page.done();
});

test('reveal when every way fails without a text answers "reveal_failed"', async () => {
  const shell = {
    reveal_download: { error: '' },
    'path.resolve_directory': { value: '/home/t/Downloads' },
    'opener.reveal_item_in_dir': { error: '' },
    'opener.open_path': { error: '' },
  };
  const page = await fx.page({ shell });
  // The route's request fails with an empty message.
  await page.addInitScript(() => {
    const real = window.fetch;
    window.fetch = (input, init) =>
      String(input).includes('/__sorvi/reveal-download') ? Promise.reject(new Error('')) : real(input, init);
  });
  await page.goto(`${UI_ORIGIN}/`);
  const frame = await consoleFrame(page);
  await send(frame, { type: 'sorvi:reveal-download', id: 'w', filename: 'clip.mp4' });
  assert.deepEqual((await answer(frame, REVEAL, 'w')).data, { type: REVEAL, id: 'w', ok: false, error: 'reveal_failed' });
  await page.done();
});
