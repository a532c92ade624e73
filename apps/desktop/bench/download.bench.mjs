// On demand (npm run bench, after a build): a 64 MiB download through the
// desktop UI's "sorvi:media-download" against a plain fetch plus Blob of the
// same file in the same page, in headless chromium. Prints MB/s for each and
// their ratio. Uses the test servers on 127.0.0.1:18599 and :5199 (or the
// ports ONDRIK_TEST_PORTS names).
import { launchBrowser } from '../tests/support/browser.mjs';
import { DIST_DIR, installShellPorts } from '../tests/support/fixture.mjs';
import { PORTS, PORTS_MOVED } from '../tests/support/ports.mjs';
import { CONSOLE_ORIGIN, UI_ORIGIN, startConsoleServer, startUiServer } from '../tests/support/servers.mjs';

const SIZE = 64 * 1024 * 1024;
const ROUNDS = 3;
const FILE = `/files/big.bin?size=${SIZE}&chunks=1024`;

const ui = await startUiServer(DIST_DIR);
const fake = await startConsoleServer(DIST_DIR);
const browser = await launchBrowser();
try {
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  page.on('download', (download) => download.delete().catch(() => undefined));
  if (PORTS_MOVED) await page.addInitScript(installShellPorts, { ...PORTS });
  await page.goto(`${UI_ORIGIN}/`);
  const frame = await (await page.waitForSelector('iframe.tavrel-frame')).contentFrame();
  await frame.waitForFunction(() => Array.isArray(window.received));

  const throughUi = (round) =>
    frame.evaluate(
      ([url, id]) =>
        new Promise((resolve) => {
          const start = performance.now();
          addEventListener('message', function done(e) {
            if (e.data?.type !== 'sorvi:media-download-result' || e.data.id !== id) return;
            removeEventListener('message', done);
            resolve({ ms: performance.now() - start, ok: e.data.ok, loaded: e.data.loaded });
          });
          parent.postMessage({ type: 'sorvi:media-download', id, url, filename: 'big.bin' }, '*');
        }),
      [FILE, `bench${round}`],
    );
  const plain = () =>
    page.evaluate(async (url) => {
      const start = performance.now();
      const answer = await fetch(url, { credentials: 'omit' });
      const blob = new Blob([await answer.arrayBuffer()]);
      return { ms: performance.now() - start, ok: answer.ok, loaded: blob.size };
    }, CONSOLE_ORIGIN + FILE);

  const times = { ui: [], plain: [] };
  for (let round = 0; round < ROUNDS; round++) {
    // Interleaved, so that both see the same machine state.
    for (const [name, run] of [['ui', () => throughUi(round)], ['plain', plain]]) {
      const result = await run();
      if (!result.ok || result.loaded !== SIZE) throw new Error(`${name} failed: ${JSON.stringify(result)}`);
      times[name].push(result.ms);
    }
  }
  const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
  const rate = (ms) => SIZE / 1e6 / (ms / 1000);
  const uiRate = rate(median(times.ui));
  const plainRate = rate(median(times.plain));
  console.log(`sorvi:media-download  ${uiRate.toFixed(1)} MB/s (median of ${ROUNDS})`);
  console.log(`fetch + Blob          ${plainRate.toFixed(1)} MB/s (median of ${ROUNDS})`);
  console.log(`ratio (ui / plain)    ${(uiRate / plainRate).toFixed(2)}`);
} finally {
  await browser.close();
  await ui.stop();
  await fake.stop();
}
