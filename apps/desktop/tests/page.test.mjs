// The page: status line, console frame, routes and theme.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  CONSOLE_ORIGIN,
  UI_ORIGIN,
  UI_PORT,
  UNREACHABLE_PREFIX,
  WAITING_TEXT,
  consoleFrame,
  send,
  statusText,
  useFixture,
} from './support/fixture.mjs';

const fx = useFixture();
const DEFAULT_FRAME = `${CONSOLE_ORIGIN}/portal/v2/overview`;

async function waitFor(check, what, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

test('console up: the frame appears at once with the overview and no status line', async () => {
  const page = await fx.page();
  await page.goto(`${UI_ORIGIN}/`);
  const frame = await consoleFrame(page);
  assert.equal(frame.url(), DEFAULT_FRAME);
  assert.equal(await page.getAttribute('iframe.tavrel-frame', 'title'), 'Ondrik · 客户控制台');
  assert.equal(await page.getAttribute('iframe.tavrel-frame', 'allow'), 'clipboard-read; clipboard-write');
  assert.equal(await statusText(page), null);
  assert.equal(fx.console.probes, 1);
  assert.equal(await page.evaluate(() => document.title), 'Ondrik');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
  await page.done();
});

test('console down: loading, waiting after the first and second failure, unreachable from the third', async () => {
  const page = await fx.page();
  fx.console.setProbe('hold');
  await page.goto(`${UI_ORIGIN}/`);
  await waitFor(() => fx.console.held.length === 1, 'probe 1');
  assert.equal(await statusText(page), '加载Ondrik控制台…');
  for (const attempt of [1, 2]) {
    fx.console.release('down');
    await waitFor(() => fx.console.held.length === 1 && fx.console.probes === attempt + 1, `probe ${attempt + 1}`);
    // The next probe is running: the text is what the last failure left.
    assert.equal(await statusText(page), WAITING_TEXT, `after failure ${attempt}`);
  }
  fx.console.release('down');
  const text = await waitFor(async () => {
    const now = await statusText(page);
    return now?.startsWith(UNREACHABLE_PREFIX) ? now : null;
  }, 'the unreachable text');
  assert.match(text, /pnpm lab:start 后刷新，或设置 SORVI_VEXA_ROOT 指向 VEXA 仓库后重启Ondrik。/);
  assert.ok(text.endsWith('（勿写死 127.0.0.1:5199）。'));
  assert.equal(await page.$('iframe'), null);
  fx.console.setProbe('up');
  await page.done();
});

test('sidecar events: a message replaces the status; ready while the console is down shows nothing', async () => {
  const page = await fx.page({ shell: {} });
  fx.console.setProbe('hold'); // the loop's first probe never ends
  await page.goto(`${UI_ORIGIN}/`);
  await waitFor(() => fx.console.held.length === 1, 'the first probe');
  await page.waitForFunction(() => window.__fakeShell.listening('console-sidecar:progress') === 1);

  await page.evaluate(() => window.__fakeShell.emit('console-sidecar:progress', { ready: false, message: '正在启动 Customer Console' }));
  assert.equal(await statusText(page), '正在启动 Customer Console');
  await page.evaluate(() => window.__fakeShell.emit('console-sidecar:progress', { ready: false, message: '' }));
  assert.equal(await statusText(page), '正在启动 Customer Console');

  await page.evaluate(() => window.__fakeShell.emit('console-sidecar:progress', { ready: true, message: 'ready' }));
  await waitFor(() => fx.console.held.length === 2, 'the ready probe');
  fx.console.release('down', { last: true }); // the ready event's probe fails
  await page.waitForTimeout(200);
  assert.equal(await page.$('iframe'), null, 'a ready event while the console is down shows nothing');
  assert.equal(await statusText(page), '正在启动 Customer Console');
  fx.console.release('down');
  await page.done();
});

test('sidecar ready event shows the frame when the console answers', async () => {
  const page = await fx.page({ shell: {} });
  fx.console.setProbe('hold');
  await page.goto(`${UI_ORIGIN}/`);
  await waitFor(() => fx.console.held.length === 1, 'the first probe');
  await page.waitForFunction(() => window.__fakeShell.listening('console-sidecar:progress') === 1);
  fx.console.setProbe('up');
  await page.evaluate(() => window.__fakeShell.emit('console-sidecar:progress', { ready: true, message: null }));
  await consoleFrame(page);
  assert.equal(await statusText(page), null);
  await page.evaluate(() => window.__fakeShell.emit('console-sidecar:progress', { ready: false, message: '控制台已重启' }));
  assert.equal(await statusText(page), '控制台已重启', 'a later message shows above the frame');
  assert.notEqual(await page.$('iframe.tavrel-frame'), null);
  fx.console.release('down');
  await page.done();
});

for (const { open, frameUrl, pageUrl } of [
  { open: '/index.html', frameUrl: DEFAULT_FRAME, pageUrl: `${UI_ORIGIN}/` },
  { open: '/settings/x', frameUrl: DEFAULT_FRAME, pageUrl: `${UI_ORIGIN}/` },
  { open: '/login', frameUrl: DEFAULT_FRAME, pageUrl: `${UI_ORIGIN}/login` },
  { open: '/forgot-password', frameUrl: DEFAULT_FRAME, pageUrl: `${UI_ORIGIN}/forgot-password` },
  { open: '/portal/x?y=1', frameUrl: `${CONSOLE_ORIGIN}/portal/x?y=1`, pageUrl: `${UI_ORIGIN}/portal/x?y=1` },
]) {
  test(`route ${open} frames ${frameUrl}`, async () => {
    const page = await fx.page();
    await page.goto(`${UI_ORIGIN}${open}`);
    const frame = await consoleFrame(page);
    assert.equal(frame.url(), frameUrl);
    assert.equal(page.url(), pageUrl);
    if (open === '/index.html') {
      // about:blank, then the page: the redirect replaced its entry.
      assert.equal(await page.evaluate(() => history.length), 2, 'replaced, not pushed');
    }
    await page.done();
  });
}

test('after every console page load the console is asked for its theme', async () => {
  const page = await fx.page();
  await page.goto(`${UI_ORIGIN}/`);
  const frame = await consoleFrame(page);
  await frame.waitForFunction(() => window.received.some((r) => r.data?.type === 'kelm:theme-request'));
  const first = await frame.evaluate(() => window.received.find((r) => r.data?.type === 'kelm:theme-request'));
  assert.deepEqual(first, { origin: UI_ORIGIN, fromParent: true, data: { type: 'kelm:theme-request' } });
  await frame.evaluate(() => (location.href = '/portal/next'));
  const next = await consoleFrame(page);
  await next.waitForFunction(() => location.pathname === '/portal/next' && window.received.some((r) => r.data?.type === 'kelm:theme-request'));
  await page.done();
});

const DARK_CALLS = [
  { cmd: 'window.set_theme', args: { label: 'main', theme: null } },
  { cmd: 'window.set_background_color', args: { label: 'main', color: '#000000' } },
  { cmd: 'set_shell_chrome', args: { theme: 'dark' } },
];

function rootTheme(page) {
  return page.evaluate(() => {
    const root = document.documentElement;
    return {
      dark: root.classList.contains('dark'),
      dataTheme: root.getAttribute('data-theme'),
      scheme: root.style.colorScheme,
      background: root.style.backgroundColor,
    };
  });
}

function themeCalls(page) {
  return page.evaluate(() =>
    window.__fakeShell.calls.filter((c) => c.cmd.startsWith('window.') || c.cmd === 'set_shell_chrome'),
  );
}

const SHELL_OK = {
  'window.set_theme': { value: null },
  'window.set_background_color': { value: null },
  set_shell_chrome: { value: null },
};

for (const { name, message, root, calls } of [
  {
    name: 'dark following the system',
    message: { type: 'kelm:theme', theme: 'dark', preference: 'system' },
    root: { dark: true, dataTheme: 'dark', scheme: 'dark', background: 'rgb(0, 0, 0)' },
    calls: DARK_CALLS,
  },
  {
    name: 'dark with an unknown preference is dark',
    message: { type: 'kelm:theme', theme: 'dark', preference: 'auto' },
    root: { dark: true, dataTheme: 'dark', scheme: 'dark', background: 'rgb(0, 0, 0)' },
    calls: [{ cmd: 'window.set_theme', args: { label: 'main', theme: 'dark' } }, ...DARK_CALLS.slice(1)],
  },
  {
    name: 'anything but dark is light',
    message: { type: 'kelm:theme', theme: 'Dark', preference: 'light' },
    root: { dark: false, dataTheme: 'light', scheme: 'light', background: 'rgb(255, 255, 255)' },
    calls: [
      { cmd: 'window.set_theme', args: { label: 'main', theme: 'light' } },
      { cmd: 'window.set_background_color', args: { label: 'main', color: '#ffffff' } },
      { cmd: 'set_shell_chrome', args: { theme: 'light' } },
    ],
  },
]) {
  test(`theme message: ${name}`, async () => {
    const page = await fx.page({ shell: SHELL_OK });
    await page.goto(`${UI_ORIGIN}/`);
    const frame = await consoleFrame(page);
    await send(frame, message);
    await page.waitForFunction(() => window.__fakeShell.calls.some((c) => c.cmd === 'set_shell_chrome'));
    assert.deepEqual(await rootTheme(page), root);
    assert.deepEqual(await themeCalls(page), calls);
    await page.done();
  });
}

test('a failing window call keeps the page theme, warns and skips the chrome call', async () => {
  const page = await fx.page({
    shell: { ...SHELL_OK, 'window.set_background_color': { error: 'window not found: main' } },
  });
  await page.goto(`${UI_ORIGIN}/`);
  const frame = await consoleFrame(page);
  await send(frame, { type: 'kelm:theme', theme: 'dark', preference: 'dark' });
  await waitFor(() => page.logs.some((l) => l.includes('[tavrel-shell] window theme/bg failed')), 'the warning');
  assert.ok(page.logs.some((l) => l.startsWith('warning: [tavrel-shell] window theme/bg failed window not found: main')), page.logs.join('\n'));
  assert.equal((await rootTheme(page)).dark, true);
  assert.deepEqual(
    (await themeCalls(page)).map((c) => c.cmd),
    ['window.set_theme', 'window.set_background_color'],
  );
  await page.done();
});

test('a failing chrome call only warns', async () => {
  const page = await fx.page({ shell: { ...SHELL_OK, set_shell_chrome: { error: 'Command set_shell_chrome not found' } } });
  await page.goto(`${UI_ORIGIN}/`);
  const frame = await consoleFrame(page);
  await send(frame, { type: 'kelm:theme', theme: 'dark' });
  await waitFor(() => page.logs.some((l) => l.includes('[tavrel-shell] set_shell_chrome failed')), 'the warning');
  assert.equal((await rootTheme(page)).dataTheme, 'dark');
  await page.done();
});

test('outside the shell a theme message still changes the page', async () => {
  const page = await fx.page();
  await page.goto(`${UI_ORIGIN}/`);
  const frame = await consoleFrame(page);
  await send(frame, { type: 'kelm:theme', theme: 'dark' });
  await waitFor(() => page.logs.some((l) => l.includes('[tavrel-shell] window theme/bg failed')), 'the warning');
  assert.equal((await rootTheme(page)).background, 'rgb(0, 0, 0)');
  await page.done();
});

// The console's port comes from the shell's ports global when it names a
// number 1..65535: the page then probes, frames and trusts that port (here
// the UI server's, which answers every path). Anything else keeps 5199.
test('the console port the shell names is the one framed and trusted', async () => {
  const page = await fx.page({ ports: { shell: UI_PORT, console: UI_PORT, worker: 8086 } });
  await page.goto(`${UI_ORIGIN}/`);
  const element = await page.waitForSelector('iframe.tavrel-frame');
  assert.equal(await element.getAttribute('src'), `${UI_ORIGIN}/portal/v2/overview`);
  const dark = (origin) =>
    page.evaluate((o) => {
      document.documentElement.removeAttribute('data-theme');
      window.dispatchEvent(new MessageEvent('message', { origin: o, data: { type: 'kelm:theme', theme: 'dark' } }));
      return document.documentElement.getAttribute('data-theme') === 'dark';
    }, origin);
  assert.equal(await dark(UI_ORIGIN), true);
  assert.equal(await dark(`http://localhost:${UI_PORT}`), true);
  assert.equal(await dark(CONSOLE_ORIGIN), false);
  await page.done();
});

for (const ports of [null, {}, { console: String(UI_PORT) }, { console: 0 }, { console: 65536 }, { console: UI_PORT + 0.5 }]) {
  test(`shell ports ${JSON.stringify(ports)}: the page frames the fixed console port`, async () => {
    const page = await fx.page({ ports });
    const asked = [];
    await page.context().route('http://127.0.0.1:5199/**', (route) => {
      asked.push(route.request().url());
      return route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>fixed</title>' });
    });
    await page.goto(`${UI_ORIGIN}/`);
    const element = await page.waitForSelector('iframe.tavrel-frame');
    assert.equal(await element.getAttribute('src'), 'http://127.0.0.1:5199/portal/v2/overview');
    assert.equal(asked[0], 'http://127.0.0.1:5199/portal/v2/overview');
    await page.done();
  });
}
