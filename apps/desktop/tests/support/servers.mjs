// Loopback servers for the UI tests: the built UI on 127.0.0.1:18599 (as the
// shell HTTP server serves it, with a scripted reveal route) and a fake
// Customer Console on 127.0.0.1:5199 (pages that record the messages they
// get, files to download, a scriptable reachability probe). ONDRIK_TEST_PORTS
// moves both ports (ports.mjs); the console's pages then name the UI's port
// to the bridge, as a console served beside a test shell would.
import { createServer } from 'node:http';
import { readFileSync, existsSync, statSync } from 'node:fs';
import { extname, join, normalize } from 'node:path';
import { FIXED_PORTS, PORTS } from './ports.mjs';

export const UI_PORT = PORTS.shell;
export const CONSOLE_PORT = PORTS.console;
export const UI_ORIGIN = `http://127.0.0.1:${UI_PORT}`;
export const CONSOLE_ORIGIN = `http://127.0.0.1:${CONSOLE_PORT}`;

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
};

function listen(server, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve());
  });
}

function close(server) {
  return new Promise((resolve) => {
    server.closeAllConnections?.();
    server.close(() => resolve());
  });
}

// A page that frames `src`, records what it gets and can answer into the frame.
function parentPage(src) {
  return `<!doctype html><meta charset="utf-8"><title>parent</title>
<iframe id="f" src="${src.replace(/"/g, '&quot;')}" style="width:600px;height:300px"></iframe>
<script>
window.requests = [];
addEventListener('message', (e) => window.requests.push({ origin: e.origin, data: e.data }));
window.answer = (message) => document.getElementById('f').contentWindow.postMessage(message, '*');
</script>`;
}

/** The built UI folder, with single-page fallback and the reveal route. */
export async function startUiServer(distDir) {
  const state = {
    revealQueries: [],
    // (query) => { status, body }; body is sent as JSON unless it is a string.
    reveal: () => ({ status: 404, body: { ok: false, error: 'not_scripted' } }),
  };
  const server = createServer((req, res) => {
    const url = new URL(req.url, UI_ORIGIN);
    if (url.pathname === '/__sorvi/reveal-download') {
      const query = Object.fromEntries(url.searchParams);
      state.revealQueries.push(query);
      const { status, body } = state.reveal(query);
      res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
      res.end(typeof body === 'string' ? body : JSON.stringify(body));
      return;
    }
    if (url.pathname === '/__test/parent') {
      res.writeHead(200, { 'Content-Type': TYPES['.html'] });
      res.end(parentPage(url.searchParams.get('src') ?? ''));
      return;
    }
    const relative = normalize(decodeURIComponent(url.pathname)).replace(/^(\.\.[/\\])+/, '');
    let file = join(distDir, relative);
    if (!file.startsWith(distDir) || !existsSync(file) || statSync(file).isDirectory()) {
      file = join(distDir, 'index.html');
    }
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  await listen(server, UI_PORT);
  return Object.assign(state, { stop: () => close(server) });
}

/** The bridge's script element, naming the UI's port where it is moved. */
export function bridgeTag(query = '') {
  const port = UI_PORT === FIXED_PORTS.shell ? '' : ` data-ui-port="${UI_PORT}"`;
  return `<script src="/sorvi-bridge.js${query}"${port}></script>`;
}

function consolePage(title, bridgeTags) {
  return `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title>
${bridgeTags}
<script>
window.received = [];
addEventListener('message', (e) => {
  window.received.push({ origin: e.origin, fromParent: e.source === parent, data: e.data });
});
</script></head><body><h1>Customer Console</h1><p id="where"></p>
<script>document.getElementById('where').textContent = location.href;</script></body></html>`;
}

function sendFile(req, res, url) {
  const name = url.pathname.slice('/files/'.length);
  const cors = url.searchParams.get('cors') !== '0';
  const size = Number(url.searchParams.get('size') ?? 4096);
  const chunks = Number(url.searchParams.get('chunks') ?? 4);
  const delay = Number(url.searchParams.get('delay') ?? 0);
  const headers = { 'Content-Type': 'application/octet-stream' };
  if (cors) headers['Access-Control-Allow-Origin'] = '*';
  if (name === 'empty404') {
    res.writeHead(404, headers);
    res.end();
    return;
  }
  if (name === 'error500') {
    res.writeHead(500, { ...headers, 'Content-Type': 'text/plain; charset=utf-8' });
    res.end('服务器错误:' + 'x'.repeat(300));
    return;
  }
  if (name === 'empty200') {
    res.writeHead(200, { ...headers, 'Content-Length': '0' });
    res.end();
    return;
  }
  const body = Buffer.alloc(size);
  for (let i = 0; i < size; i++) body[i] = i % 251;
  // "nolen" streams without Content-Length; everything else announces it.
  if (name !== 'nolen') headers['Content-Length'] = String(size);
  res.writeHead(200, headers);
  const step = Math.ceil(size / chunks);
  let at = 0;
  const next = () => {
    if (res.destroyed) return;
    if (at >= size) {
      res.end();
      return;
    }
    res.write(body.subarray(at, at + step));
    at += step;
    if (delay > 0) setTimeout(next, delay);
    else setImmediate(next);
  };
  next();
}

/** The fake console. `probe(n, req, res)` decides each reachability probe. */
export async function startConsoleServer(distDir) {
  const bridge = readFileSync(join(distDir, 'sorvi-bridge.js'));
  const state = {
    probes: 0,
    held: [],
    fileRequests: [],
    probe: null,
    // Extra pages by path (their HTML), and what pages POST to /__report.
    pages: {},
    reports: [],
  };
  const modes = {
    up: (res) => {
      res.writeHead(200, { 'Content-Type': TYPES['.html'] });
      res.end('ok');
    },
    down: (res) => res.socket?.destroy(),
  };
  state.setProbe = (mode) => {
    state.probe = mode === 'hold' ? (res) => state.held.push(res) : modes[mode];
  };
  // Answers the oldest held probe (or, with last, the newest).
  state.release = (mode, { last = false } = {}) => {
    const res = last ? state.held.pop() : state.held.shift();
    if (res) modes[mode](res);
  };
  state.setProbe('up');
  const server = createServer((req, res) => {
    const url = new URL(req.url, CONSOLE_ORIGIN);
    if (req.headers['sec-fetch-mode'] === 'no-cors' && url.pathname === '/portal/v2/overview') {
      state.probes += 1;
      state.probe(res);
      return;
    }
    if (url.pathname === '/__report' && req.method === 'POST') {
      let body = '';
      req.on('data', (chunk) => (body += chunk));
      req.on('end', () => {
        state.reports.push(JSON.parse(body));
        res.writeHead(204, { 'Access-Control-Allow-Origin': '*' });
        res.end();
      });
      return;
    }
    if (state.pages[url.pathname] !== undefined) {
      res.writeHead(200, { 'Content-Type': TYPES['.html'], 'Cache-Control': 'no-store' });
      res.end(typeof state.pages[url.pathname] === 'function' ? state.pages[url.pathname]() : state.pages[url.pathname]);
      return;
    }
    if (url.pathname.startsWith('/files/')) {
      state.fileRequests.push(url.pathname + url.search);
      sendFile(req, res, url);
      return;
    }
    if (url.pathname.startsWith('/sorvi-bridge.js')) {
      res.writeHead(200, { 'Content-Type': TYPES['.js'] });
      res.end(bridge);
      return;
    }
    if (url.pathname === '/__test/parent') {
      res.writeHead(200, { 'Content-Type': TYPES['.html'] });
      res.end(parentPage(url.searchParams.get('src') ?? ''));
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES['.html'] });
    if (url.pathname === '/portal/twice') {
      res.end(consolePage('twice', `${bridgeTag()}\n<script>window.first = window.sorviDesktop;</script>\n${bridgeTag('?again')}`));
      return;
    }
    res.end(consolePage('console', bridgeTag()));
  });
  await listen(server, CONSOLE_PORT);
  return Object.assign(state, {
    stop: async () => {
      for (const res of state.held.splice(0)) res.socket?.destroy();
      await close(server);
    },
  });
}
