// Showing a downloaded file (or the Downloads folder) in the file manager:
// the shell HTTP route, then the shell command, then the opener service.
import { baseName, findDownloadsFolder, joinPath } from './folders';
import { errorText, invoke } from './shell';

export interface RevealRequest {
  id: unknown;
  path?: unknown;
  filename?: unknown;
}

export type RevealAnswer = { id: string; ok: true; path: string } | { id: string; ok: false; error: string };

const REVEAL_ROUTE = '/__sorvi/reveal-download';

/**
 * True when path names the user's Downloads folder (or a file in it) rather
 * than a place of its own: "", "Downloads", "Downloads\...", and
 * C:\Users\Downloads with what follows; "/" counts as "\", case is ignored.
 */
export function isDownloadsRelative(path: string): boolean {
  const text = path.replace(/\//g, '\\').trim().toLowerCase();
  if (text === '') return true;
  for (const folder of ['downloads', 'c:\\users\\downloads']) {
    if (text === folder || text.startsWith(folder + '\\')) return true;
  }
  return false;
}

function textOf(value: unknown): string {
  return value === undefined || value === null ? '' : String(value).trim();
}

// Way 1: the route of the shell HTTP server on the page's own origin. A page
// served from the embedded files gets its own page back and goes on.
async function viaRoute(explicit: string, filename: string, failures: string[]): Promise<string | null> {
  const query = new URLSearchParams();
  if (explicit) query.set('path', explicit);
  if (filename) query.set('filename', filename);
  const search = query.toString();
  try {
    const answer = await fetch(search ? `${REVEAL_ROUTE}?${search}` : REVEAL_ROUTE, { cache: 'no-store' });
    let body: Record<string, unknown> = {};
    try {
      const parsed: unknown = await answer.json();
      if (parsed && typeof parsed === 'object') body = parsed as Record<string, unknown>;
    } catch {
      body = {};
    }
    if (answer.ok && body.ok === true && typeof body.path === 'string' && body.path !== '') return body.path;
    failures.push(typeof body.error === 'string' && body.error !== '' ? body.error : `http_${answer.status}`);
  } catch (failure) {
    failures.push(errorText(failure));
  }
  return null;
}

// Way 2: the shell command.
async function viaCommand(explicit: string, filename: string, failures: string[]): Promise<string | null> {
  try {
    const shown = await invoke<unknown>('reveal_download', { path: explicit || null, filename: filename || null });
    if (typeof shown === 'string' && shown !== '') return shown;
    failures.push('reveal_empty');
  } catch (failure) {
    failures.push(errorText(failure));
  }
  return null;
}

// Way 3: the opener service: the target in its folder, else the folder
// revealed, else the folder opened.
async function viaOpener(explicit: string, filename: string, failures: string[]): Promise<string | null> {
  const folder = await findDownloadsFolder();
  const target = explicit || (folder && filename ? joinPath(folder, filename) : folder);
  if (!target && !folder) {
    failures.push('no_downloads_dir');
    return null;
  }
  let opener: typeof import('./services/opener');
  try {
    opener = await import('./services/opener');
  } catch (failure) {
    failures.push(errorText(failure));
    return null;
  }
  if (target) {
    try {
      await opener.revealItemInDir(target);
      return target;
    } catch {
      // falls back to the folder
    }
  }
  if (!folder) {
    failures.push('no_folder');
    return null;
  }
  try {
    await opener.revealItemInDir(folder);
    return folder;
  } catch {
    // falls back to opening the folder
  }
  try {
    await opener.openPath(folder);
    return folder;
  } catch (failure) {
    failures.push(errorText(failure));
  }
  return null;
}

export async function reveal(request: RevealRequest): Promise<RevealAnswer> {
  const id = String(request.id);
  const path = textOf(request.path);
  const filename = baseName(request.filename);
  const explicit = path && !isDownloadsRelative(path) ? path : '';
  const failures: string[] = [];
  for (const way of [viaRoute, viaCommand, viaOpener]) {
    const shown = await way(explicit, filename, failures);
    if (shown !== null) return { id, ok: true, path: shown };
  }
  const texts = failures.filter((text) => text !== '');
  return { id, ok: false, error: texts.length > 0 ? texts.join(' | ') : 'reveal_failed' };
}
