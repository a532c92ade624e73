// The probe page: runs a table of bridge calls, shows every answer as one
// line of text, and hands the lines to the framed page on 127.0.0.1:5199
// (or the console port the shell names in window.__ONDRIK_PORTS__ where a
// test build has moved it), which reports them (with its own findings) to
// its server.
'use strict';

function consolePort() {
  const given = window.__ONDRIK_PORTS__ && window.__ONDRIK_PORTS__.console;
  return Number.isInteger(given) && given >= 1 && given <= 65535 ? given : 5199;
}

const FRAME_ORIGIN = 'http://127.0.0.1:' + consolePort();
const FRAME_WAIT_MS = 5000;
const FRAME_RETRY_MS = 1000;

const CALLS = [
  ['home', 'path.resolve_directory', { directory: 'home' }],
  ['download', 'path.resolve_directory', { directory: 'download' }],
  ['resource', 'path.resolve_directory', { directory: 'resource' }],
  ['unknown directory', 'path.resolve_directory', { directory: 'Desktop' }],
  ['downloads_dir', 'downloads_dir', {}],
  ['letter case', 'Downloads_dir', {}],
  ['set_shell_chrome without theme', 'set_shell_chrome', {}],
  ['reveal_download path number', 'reveal_download', { path: 5 }],
  ['local_cap_invoke without params', 'local_cap_invoke', { capabilityId: 'x' }],
  ['window close', 'window.close', {}],
  // Admitted by the grant but not built here, and the opener's scopes.
  ['window is_maximized', 'window.is_maximized', { label: 'main' }],
  ['menu new', 'menu.new', {}],
  ['path join', 'path.join', { paths: ['a', 'b/../c'] }],
  ['open_path outside Downloads', 'opener.open_path', { path: '/etc/hostname' }],
  ['open_url ftp', 'opener.open_url', { url: 'ftp://x' }],
  ['reveal missing', 'opener.reveal_item_in_dir', { path: '/nonexistent-ondrik-probe' }],
  ['invalid event name', 'event.listen', { event: 'bad name!' }],
  ['theme dark', 'window.set_theme', { label: 'main', theme: 'dark' }],
  ['theme light', 'window.set_theme', { label: 'main', theme: 'light' }],
  ['theme other window', 'window.set_theme', { label: 'other', theme: 'dark' }],
  ['background invalid', 'window.set_background_color', { label: 'main', color: 'nope' }],
  ['background white', 'window.set_background_color', { label: 'main', color: [255, 255, 255, 255] }],
  ['cmd not a string', 5, {}],
  ['args not an object', 'downloads_dir', 7],
];

// Last of all: the window's chrome goes dark (the title bar turns black).
const CHROME_CALL = ['set_shell_chrome dark', 'set_shell_chrome', { theme: 'dark' }];

const lines = [];
const answers = document.getElementById('answers');
let frameLines = null;

function show(line) {
  lines.push(line);
  answers.textContent = lines.join('\n');
}

function describe(value) {
  return value === undefined ? 'undefined' : JSON.stringify(value);
}

async function call(shell, name, cmd, args) {
  try {
    show(name + ' -> ok ' + describe(await shell.invoke(cmd, args)));
  } catch (error) {
    show(name + ' -> error ' + (typeof error === 'string' ? error : 'thrown ' + String(error)));
  }
}

function firstEvent(shell, event) {
  return new Promise((resolve) => {
    let unlisten = null;
    let payload;
    let seen = false;
    const finish = () => {
      if (seen && unlisten) resolve({ payload, unlisten });
    };
    shell.listen(event, (e) => {
      if (seen) return;
      seen = true;
      payload = e.payload;
      finish();
    }).then((u) => { unlisten = u; finish(); }, (error) => resolve({ error }));
  });
}

const SETTLED_STAGES = ['ready', 'error'];
const WORKER_SETTLE_MS = 60000;
const PROBE_CAPABILITY = { capabilityId: 'korvel.render', params: { input_uri: 'probe.mp4' }, requestId: 'probe-1' };

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// The worker supervisor reports from its own thread: ask until it has
// settled (ready or error), then show the whole status.
async function showRuntimeStatus(shell) {
  const deadline = Date.now() + WORKER_SETTLE_MS;
  let status;
  for (;;) {
    try {
      status = await shell.invoke('runtime_status', {});
    } catch (error) {
      show('runtime_status -> error ' + error);
      return;
    }
    if (SETTLED_STAGES.includes(status.sidecar.stage) || Date.now() > deadline) break;
    await sleep(100);
  }
  show('runtime_status -> ok ' + describe(status));
}

// One capability run with its progress events (only those of this run).
async function showLocalCap(shell) {
  const seen = [];
  let unlisten = null;
  try {
    unlisten = await shell.listen('local-cap:progress', (e) => {
      if (e.payload && e.payload.requestId === PROBE_CAPABILITY.requestId) seen.push(e.payload);
    });
  } catch (error) {
    show('local-cap:progress -> error ' + error);
  }
  await call(shell, 'local_cap_invoke', 'local_cap_invoke', PROBE_CAPABILITY);
  const deadline = Date.now() + 2000;
  while (Date.now() < deadline && !seen.some((p) => p.percent === 100)) await sleep(20);
  show('local-cap:progress -> ' + seen.map((p) => p.percent + ' ' + p.message).join(', '));
  show('local-cap:progress first -> ' + describe(seen[0]));
  if (unlisten) await unlisten();
}

// When the frame asks for it: a table of calls that the grant admits or
// refuses, each line forwarded as the event "probe:acl", then the window goes
// to the address the frame names, where another page tries a call.
let aclRequest = null;
const ACL_CALLS = [
  ['local_cap_invoke', 'local_cap_invoke', PROBE_CAPABILITY],
  ['window.close', 'window.close', {}],
  ['menu.new', 'menu.new', {}],
  ['open_path outside', 'opener.open_path', { path: '/etc/hostname' }],
  ['open_url https', 'opener.open_url', { url: 'https://example.com/' }],
  ['open_url ftp', 'opener.open_url', { url: 'ftp://x' }],
];

async function aclLine(shell, name, cmd, args) {
  let line;
  try {
    line = name + ' -> ok ' + describe(await shell.invoke(cmd, args));
  } catch (error) {
    line = name + ' -> error ' + error;
  }
  showEvent('probe:acl ' + line);
  forwardEvent('probe:acl', line);
}

async function runAcl(shell) {
  for (const [name, cmd, args] of ACL_CALLS) await aclLine(shell, name, cmd, args);
  let downloads = null;
  try {
    downloads = await shell.invoke('downloads_dir', {});
  } catch (error) {
    showEvent('probe:acl downloads_dir -> error ' + error);
  }
  if (downloads) {
    await aclLine(shell, 'open_path in Downloads', 'opener.open_path', { path: downloads + '/acl.txt' });
    await aclLine(shell, 'reveal in Downloads', 'opener.reveal_item_in_dir', { path: downloads + '/acl.txt' });
  }
  await aclLine(shell, 'acl done', 'path.join', { paths: ['acl', 'done'] });
  if (aclRequest.next) setTimeout(() => { window.location.href = aclRequest.next; }, 500);
}

function frameReady() {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), FRAME_WAIT_MS);
    window.addEventListener('message', (event) => {
      if (event.origin !== FRAME_ORIGIN || !event.data || event.data.type !== 'probe-frame:ready') return;
      frameLines = event.data.lines;
      if (event.data.acl) aclRequest = event.data.acl;
      clearTimeout(timer);
      resolve(true);
    });
  });
}

function openFrame() {
  const frame = document.createElement('iframe');
  frame.id = 'frame';
  frame.src = FRAME_ORIGIN + '/probe-frame';
  document.getElementById('frame-slot').appendChild(frame);
}

// Events that arrive at any time: listed on the page and, once the frame is
// ready, forwarded to it (which posts them to its server's /probe-events).
const LATER_EVENTS = ['quarn:deep-link', 'console-sidecar:progress'];
let forwardReady = false;
const pendingEvents = [];

function forwardEvent(event, payload) {
  if (!forwardReady) {
    pendingEvents.push({ event, payload });
    return;
  }
  document.getElementById('frame').contentWindow.postMessage({ type: 'probe:event', event, payload }, FRAME_ORIGIN);
}

// Listed apart from the answers, whose report is compared line by line.
const eventLines = [];
function showEvent(line) {
  eventLines.push(line);
  document.getElementById('events').textContent = eventLines.join('\n');
}

async function listenLater(shell) {
  for (const event of LATER_EVENTS) {
    try {
      await shell.listen(event, (e) => {
        showEvent(event + ' -> ' + describe(e.payload));
        forwardEvent(event, e.payload);
      });
    } catch (error) {
      showEvent(event + ' -> error ' + error);
    }
  }
}

// Hands the answers (with the frame's own lines) to the frame, then the
// events that came so far and every later one.
function reportToFrame(frameOwnLines) {
  for (const line of frameOwnLines) show(line);
  document.getElementById('frame').contentWindow.postMessage(
    { type: 'probe:answers', lines: lines.slice() }, FRAME_ORIGIN);
  forwardReady = true;
  for (const { event, payload } of pendingEvents.splice(0)) forwardEvent(event, payload);
}

// A frame server that starts later: reload the frame until it answers.
function retryFrame() {
  const retry = setInterval(() => {
    document.getElementById('frame').src = FRAME_ORIGIN + '/probe-frame';
  }, FRAME_RETRY_MS);
  window.addEventListener('message', (event) => {
    if (event.origin !== FRAME_ORIGIN || !event.data || event.data.type !== 'probe-frame:ready') return;
    clearInterval(retry);
    if (!forwardReady) reportToFrame(event.data.lines);
  });
}

async function main() {
  // Listen before the frame exists, so its first message cannot be missed.
  const ready = frameReady();
  // The frame's server is another program on a fixed port: the frame is
  // added after this page's load has completed (a frame added by a load
  // handler still joins that load), so that the page's own load (the
  // shell's "loaded" line) never waits on that server.
  const openLater = () => setTimeout(openFrame, 0);
  if (document.readyState === 'complete') openLater();
  else window.addEventListener('load', openLater, { once: true });
  const shell = window.__ONDRIK_SHELL__;
  if (shell) await listenLater(shell);
  if (!shell) {
    show('bridge -> missing');
  } else {
    for (const [name, cmd, args] of CALLS) await call(shell, name, cmd, args);
    const tick = await firstEvent(shell, 'probe:tick');
    if (tick.error) {
      show('probe:tick -> error ' + tick.error);
    } else {
      show('probe:tick -> event ' + describe(tick.payload));
      try {
        show('unlisten -> ok ' + describe(await tick.unlisten()));
      } catch (error) {
        show('unlisten -> error ' + error);
      }
    }
    await showRuntimeStatus(shell);
    await showLocalCap(shell);
  }
  show('location -> ' + window.location.href);
  show('inner size -> ' + window.innerWidth + 'x' + window.innerHeight);
  if (shell) await call(shell, ...CHROME_CALL);
  const haveFrame = await ready;
  if (haveFrame) {
    reportToFrame(frameLines);
  } else {
    retryFrame();
  }
  document.getElementById('status').textContent = haveFrame ? 'probe: done' : 'probe: done (no frame)';
  if (shell && aclRequest) await runAcl(shell);
}

main();
