// The console bridge script, in console pages framed by a UI origin, by
// another origin, or standing alone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CONSOLE_ORIGIN, CONSOLE_PORT, UI_ORIGIN, consoleFrame, useFixture } from './support/fixture.mjs';

const fx = useFixture();
const ID = 'cap_1000_i'; // Date.now() 1000, Math.random() 0.5 -> "0.i"

// Opens parentOrigin's test parent framing a console page with the bridge.
async function framed(parentOrigin, path = '/portal/bridge') {
  const page = await fx.page();
  await page.goto(`${parentOrigin}/__test/parent?src=${encodeURIComponent(CONSOLE_ORIGIN + path)}`);
  const frame = await (await page.waitForSelector('#f')).contentFrame();
  await frame.waitForFunction(() => window.sorviDesktop !== undefined);
  return { page, frame };
}

// Starts invokeLocal in the frame under a fixed id; its outcome lands in
// window.outcomes[name].
function call(frame, name, capabilityId, params) {
  return frame.evaluate(
    ([n, c, p]) => {
      window.outcomes = window.outcomes ?? {};
      window.outcomes[n] = 'pending';
      const now = Date.now;
      const random = Math.random;
      Date.now = () => 1000;
      Math.random = () => 0.5;
      const promise = p === undefined ? window.sorviDesktop.invokeLocal(c) : window.sorviDesktop.invokeLocal(c, p);
      Date.now = now;
      Math.random = random;
      promise.then(
        (data) => (window.outcomes[n] = { resolved: data }),
        (error) => (window.outcomes[n] = { rejected: error.message }),
      );
    },
    [name, capabilityId, params],
  );
}

const outcome = (frame, name) => frame.evaluate((n) => window.outcomes[n], name);
const settled = (frame, name) => frame.waitForFunction((n) => window.outcomes[n] !== 'pending', name);

test('installs once: globals, the data attribute, and a second inclusion changes nothing', async () => {
  const { page, frame } = await framed(UI_ORIGIN, '/portal/twice');
  const seen = await frame.evaluate(() => ({
    bridge: window.__SORVI_BRIDGE__,
    desktop: window.__SORVI_DESKTOP__,
    isDesktop: window.sorviDesktop.isDesktop,
    keys: Object.keys(window.sorviDesktop),
    same: window.first === window.sorviDesktop,
    attribute: document.documentElement.getAttribute('data-sorvi-desktop'),
  }));
  assert.deepEqual(seen, { bridge: true, desktop: true, isDesktop: true, keys: ['isDesktop', 'invokeLocal'], same: true, attribute: '1' });
  await page.done();
});

test('a call posts one request to its UI-origin parent, with params {} when none are given', async () => {
  const { page, frame } = await framed(UI_ORIGIN);
  await call(frame, 'a', 'korvel.render');
  await page.waitForFunction(() => window.requests.length > 0);
  await page.waitForTimeout(200);
  assert.deepEqual(await page.evaluate(() => window.requests), [
    { origin: CONSOLE_ORIGIN, data: { type: 'sorvi:local-cap', id: ID, capabilityId: 'korvel.render', params: {} } },
  ]);
  await page.done();
});

test('wrong id, type or window leaves the call waiting; the right answer resolves with the whole message', async () => {
  const { page, frame } = await framed(UI_ORIGIN);
  await call(frame, 'w', 'korvel.render', { input_uri: 'a.mp4' });
  await page.evaluate((id) => {
    window.answer({ type: 'sorvi:local-cap-result', id: id + 'x', ok: true });
    window.answer({ type: 'sorvi:local-cap-progress', id, ok: true });
  }, ID);
  await frame.evaluate((id) => window.postMessage({ type: 'sorvi:local-cap-result', id, ok: true }, '*'), ID);
  await page.waitForTimeout(200);
  assert.equal(await outcome(frame, 'w'), 'pending');
  const message = { type: 'sorvi:local-cap-result', id: ID, ok: true, outputUri: 'file:///o.mp4', error: null };
  await page.evaluate((m) => window.answer(m), message);
  await settled(frame, 'w');
  assert.deepEqual(await outcome(frame, 'w'), { resolved: message });
  await page.done();
});

for (const { result, rejected } of [
  { result: { ok: false }, rejected: 'local cap failed' },
  { result: { ok: false, error: '' }, rejected: 'local cap failed' },
  { result: { ok: false, error: 'worker invoke: connection refused' }, rejected: 'worker invoke: connection refused' },
  { result: { ok: 'true', outputUri: 'x' }, rejected: 'local cap failed' },
]) {
  test(`a result ${JSON.stringify(result)} rejects with "${rejected}"`, async () => {
    const { page, frame } = await framed(UI_ORIGIN);
    await call(frame, 'f', 'korvel.render');
    await page.evaluate((m) => window.answer(m), { type: 'sorvi:local-cap-result', id: ID, ...result });
    await settled(frame, 'f');
    assert.deepEqual(await outcome(frame, 'f'), { rejected });
    await page.done();
  });
}

test('under a parent of another origin no request reaches it and its answers do not count', async () => {
  const { page, frame } = await framed(CONSOLE_ORIGIN);
  await call(frame, 'o', 'korvel.render');
  await page.evaluate((id) => window.answer({ type: 'sorvi:local-cap-result', id, ok: true }), ID);
  await page.waitForTimeout(300);
  assert.deepEqual(await page.evaluate(() => window.requests.filter((r) => r.data?.type === 'sorvi:local-cap')), []);
  assert.equal(await outcome(frame, 'o'), 'pending');
  await page.done();
});

test('standing alone nobody answers: the call ends with "local cap timeout" after 120000 ms', async () => {
  const page = await fx.page({ clock: true });
  await page.goto(`${CONSOLE_ORIGIN}/portal/alone`);
  await page.waitForFunction(() => window.sorviDesktop !== undefined);
  // From here on time moves only when the test moves it.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await call(page.mainFrame(), 't', 'korvel.render');
  await page.clock.runFor(119999);
  assert.equal(await outcome(page.mainFrame(), 't'), 'pending');
  await page.clock.runFor(1);
  await settled(page.mainFrame(), 't');
  assert.deepEqual(await outcome(page.mainFrame(), 't'), { rejected: 'local cap timeout' });
  await page.done();
});

test('through the desktop UI outside the shell: the simulated result, whole', async () => {
  const page = await fx.page();
  await page.goto(`${UI_ORIGIN}/portal/bridge`);
  const frame = await consoleFrame(page);
  await call(frame, 'u', 'korvel.render', { input_uri: 'a b.mp4' });
  await settled(frame, 'u');
  assert.deepEqual(await outcome(frame, 'u'), {
    resolved: { type: 'sorvi:local-cap-result', id: ID, ok: true, outputUri: 'lab://trim/a%20b.mp4.mp4', error: null },
  });
  await page.done();
});

test('through the desktop UI in the shell: an ok false answer rejects with the shell error', async () => {
  const page = await fx.page({
    shell: { local_cap_invoke: { value: { ok: false, outputUri: null, error: 'worker invoke json: bad' } } },
  });
  await page.goto(`${UI_ORIGIN}/portal/bridge`);
  const frame = await consoleFrame(page);
  await call(frame, 's', 'korvel.render', { input_uri: 'a.mp4' });
  await settled(frame, 's');
  assert.deepEqual(await outcome(frame, 's'), { rejected: 'worker invoke json: bad' });
  const args = await page.evaluate(() => window.__fakeShell.calls.find((c) => c.cmd === 'local_cap_invoke').args);
  assert.equal(args.capabilityId, 'korvel.render');
  assert.deepEqual(args.params, { input_uri: 'a.mp4' });
  await page.done();
});

// The including page may name the UI's port on the bridge's element: it then
// takes the place of 18599, so a parent on that port gets the request and its
// answer counts. Anything but a number 1..65535 is ignored.
const NAMED = { type: 'sorvi:local-cap-result', id: ID, ok: true, outputUri: 'file:///n.mp4', error: null };
for (const { named, reaches } of [
  { named: String(CONSOLE_PORT), reaches: true },
  { named: '0', reaches: false },
  { named: '65536', reaches: false },
  { named: `${CONSOLE_PORT}x`, reaches: false },
  { named: ` ${CONSOLE_PORT}`, reaches: false },
  { named: '', reaches: false },
]) {
  test(`data-ui-port ${JSON.stringify(named)}: a parent on the console's port ${reaches ? 'gets' : 'does not get'} the request`, async () => {
    fx.console.pages['/portal/named'] =
      `<!doctype html><meta charset="utf-8"><script src="/sorvi-bridge.js" data-ui-port="${named}"></script>`;
    const { page, frame } = await framed(CONSOLE_ORIGIN, '/portal/named');
    await call(frame, 'n', 'korvel.render');
    await page.evaluate((m) => window.answer(m), NAMED);
    await page.waitForTimeout(300);
    const requests = await page.evaluate(() => window.requests.filter((r) => r.data?.type === 'sorvi:local-cap'));
    assert.equal(requests.length, reaches ? 1 : 0);
    assert.deepEqual(await outcome(frame, 'n'), reaches ? { resolved: NAMED } : 'pending');
    await page.done();
  });
}

test('a port named on the element replaces the shell port: a parent on the UI origin no longer gets the request', async () => {
  fx.console.pages['/portal/named'] =
    `<!doctype html><meta charset="utf-8"><script src="/sorvi-bridge.js" data-ui-port="${CONSOLE_PORT}"></script>`;
  const { page, frame } = await framed(UI_ORIGIN, '/portal/named');
  await call(frame, 'r', 'korvel.render');
  await page.evaluate((m) => window.answer(m), NAMED);
  await page.waitForTimeout(300);
  assert.deepEqual(await page.evaluate(() => window.requests.filter((r) => r.data?.type === 'sorvi:local-cap')), []);
  assert.equal(await outcome(frame, 'r'), 'pending');
  await page.done();
});
