// Shared set-up of the browser tests: both servers, one browser, and pages
// with an optional fake shell.
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { resolve } from 'node:path';
import { launchBrowser } from './browser.mjs';
import { installFakeShell } from './fake-shell.mjs';
import { PORTS, PORTS_MOVED } from './ports.mjs';
import { CONSOLE_ORIGIN, CONSOLE_PORT, UI_ORIGIN, UI_PORT, bridgeTag, startConsoleServer, startUiServer } from './servers.mjs';

export { CONSOLE_ORIGIN, CONSOLE_PORT, UI_ORIGIN, UI_PORT, bridgeTag };

// What the shell's page script does where the ports are moved: the ports in
// effect as a read-only global of the top page.
export function installShellPorts(ports) {
  if (window.top !== window) return;
  Object.defineProperty(window, '__ONDRIK_PORTS__', {
    value: Object.freeze(ports),
    writable: false,
    enumerable: false,
    configurable: false,
  });
}

export const DIST_DIR = resolve(
  process.env.ONDRIK_UI_DIST ?? fileURLToPath(new URL('../../dist', import.meta.url)),
);

export const WAITING_TEXT = `等待 Customer Console（${CONSOLE_ORIGIN}）…`;
export const UNREACHABLE_PREFIX = `无法连接 ${CONSOLE_ORIGIN}。`;

/** Starts servers and browser before the file's tests and stops them after. */
export function useFixture() {
  const fx = {};
  before(async () => {
    fx.ui = await startUiServer(DIST_DIR);
    fx.console = await startConsoleServer(DIST_DIR);
    fx.browser = await launchBrowser();
  });
  after(async () => {
    await fx.browser?.close();
    await fx.ui?.stop();
    await fx.console?.stop();
  });
  // A page in a fresh context; `shell` holds the fake shell's answers (none:
  // an ordinary browser). Console lines are collected in page.logs. Where
  // this run's ports are moved, the page gets them as the shell gives them.
  // `ports` replaces what the page is given as the shell's ports (null: none).
  fx.page = async ({ shell, clock, ports = PORTS_MOVED ? { ...PORTS } : null } = {}) => {
    fx.console.setProbe('up');
    fx.console.probes = 0;
    fx.console.fileRequests.length = 0;
    fx.ui.revealQueries.length = 0;
    const context = await fx.browser.newContext({ acceptDownloads: true });
    const page = await context.newPage();
    page.logs = [];
    page.on('console', (message) => page.logs.push(`${message.type()}: ${message.text()}`));
    if (ports !== null) await page.addInitScript(installShellPorts, ports);
    if (shell) await page.addInitScript(installFakeShell, shell);
    if (clock) await page.clock.install();
    page.done = () => context.close();
    return page;
  };
  return fx;
}

/** The console frame of a UI page, once loaded. */
export async function consoleFrame(page) {
  const element = await page.waitForSelector('iframe.tavrel-frame');
  const frame = await element.contentFrame();
  await frame.waitForFunction(() => Array.isArray(window.received));
  return frame;
}

/** Posts a message from the console page to its parent (the UI). */
export function send(frame, message) {
  return frame.evaluate((m) => parent.postMessage(m, '*'), message);
}

/** Waits for the first message the console page got that matches type and id. */
export async function answer(frame, type, id) {
  const handle = await frame.waitForFunction(
    ([t, i]) => window.received.find((r) => r.data && r.data.type === t && r.data.id === i),
    [type, id],
  );
  return handle.jsonValue();
}

/** Every message of a type and id the console page got so far. */
export function answers(frame, type, id) {
  return frame.evaluate(
    ([t, i]) => window.received.filter((r) => r.data && r.data.type === t && r.data.id === i).map((r) => r.data),
    [type, id],
  );
}

export function statusText(page) {
  return page.evaluate(() => document.querySelector('.site-embed-status')?.textContent ?? null);
}
