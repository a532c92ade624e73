// Downloads that console pages ask for: fetched here with progress, saved
// through the web view's own download handling, cancellable by id.
import { CONSOLE_ORIGIN } from './constants';
import { savedPathFor } from './folders';
import type { AnswerMessage } from './protocol';
import { errorText } from './shell';

export type Post = (message: AnswerMessage) => void;

export interface DownloadRequest {
  id: unknown;
  url: unknown;
  filename?: unknown;
}

const DEFAULT_FILENAME = 'download.bin';
const ERROR_BODY_CHARS = 180;
const OBJECT_URL_LIFETIME_MS = 2000;
export const NOT_HTTP_TEXT = 'download url must be http or https';
export const EMPTY_BODY_TEXT = 'empty download body';
export const ABORTED_TEXT = 'aborted';

// A failure judged from the server's answer: reported as it is, never handed
// to the browser fallback (which would report success for a file that the
// server refused to give).
class DownloadRefused extends Error {}

function resolveUrl(raw: unknown): string {
  const url = String(raw);
  return url.startsWith('/') ? CONSOLE_ORIGIN + url : url;
}

function isHttpUrl(url: string): boolean {
  try {
    const parsed = new URL(url);
    return parsed.protocol === 'http:' || parsed.protocol === 'https:';
  } catch {
    return false;
  }
}

function percentOf(loaded: number, total: number): number {
  return total > 0 ? Math.min(100, Math.round((loaded / total) * 100)) : -1;
}

function clickTemporaryLink(setup: (link: HTMLAnchorElement) => void): void {
  const link = document.createElement('a');
  link.style.display = 'none';
  setup(link);
  document.body.appendChild(link);
  try {
    link.click();
  } finally {
    link.remove();
  }
}

function saveBytes(chunks: BlobPart[], filename: string): void {
  const address = URL.createObjectURL(new Blob(chunks));
  clickTemporaryLink((link) => {
    link.href = address;
    link.download = filename;
  });
  setTimeout(() => URL.revokeObjectURL(address), OBJECT_URL_LIFETIME_MS);
}

async function refusalText(answer: Response): Promise<string> {
  let body = '';
  try {
    body = await answer.text();
  } catch {
    body = '';
  }
  return body ? Array.from(body).slice(0, ERROR_BODY_CHARS).join('') : `HTTP ${answer.status}`;
}

export class Downloads {
  private readonly inFlight = new Map<string, AbortController>();

  /** Number of downloads that can still be cancelled by id. */
  get size(): number {
    return this.inFlight.size;
  }

  /** Cancels the download registered under id; an unknown id changes nothing. */
  abort(id: unknown): void {
    const key = String(id);
    const controller = this.inFlight.get(key);
    if (!controller) return;
    this.inFlight.delete(key);
    controller.abort();
  }

  /** Cancels every download in flight. */
  abortAll(): void {
    const controllers = [...this.inFlight.values()];
    this.inFlight.clear();
    for (const controller of controllers) controller.abort();
  }

  /** Carries one request out, posting accepted, progress and one result. */
  async start(request: DownloadRequest, post: Post): Promise<void> {
    const id = String(request.id);
    const filename =
      request.filename === undefined || request.filename === null || request.filename === ''
        ? DEFAULT_FILENAME
        : String(request.filename);
    const url = resolveUrl(request.url);
    post({ type: 'sorvi:media-download-accepted', id });
    if (!isHttpUrl(url)) {
      post({ type: 'sorvi:media-download-result', id, ok: false, error: NOT_HTTP_TEXT });
      return;
    }
    // A second request with the same id takes the entry over.
    const controller = new AbortController();
    this.inFlight.set(id, controller);
    try {
      const size = await this.transfer(id, url, filename, controller.signal, post);
      const savedPath = await savedPathFor(filename);
      post({ type: 'sorvi:media-download-result', id, ok: true, loaded: size, total: size, savedPath, filename });
    } catch (failure) {
      await this.fail(id, url, filename, controller.signal, failure, post);
    } finally {
      // Only while the entry is still ours: a newer request may hold the id.
      if (this.inFlight.get(id) === controller) this.inFlight.delete(id);
    }
  }

  // Fetches and saves the file; returns the saved size.
  private async transfer(id: string, url: string, filename: string, signal: AbortSignal, post: Post): Promise<number> {
    const answer = await fetch(url, { method: 'GET', signal, credentials: 'omit' });
    if (!answer.ok) throw new DownloadRefused(await refusalText(answer));
    const announced = Number(answer.headers.get('Content-Length'));
    const total = Number.isFinite(announced) && announced > 0 ? announced : 0;
    const chunks: BlobPart[] = [];
    let loaded = 0;
    const reader = answer.body && typeof answer.body.getReader === 'function' ? answer.body.getReader() : null;
    if (!reader) {
      const whole = await answer.arrayBuffer();
      chunks.push(whole);
      loaded = whole.byteLength;
    } else {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        if (!value || value.byteLength === 0) continue;
        chunks.push(value);
        loaded += value.byteLength;
        post({ type: 'sorvi:media-download-progress', id, loaded, total, percent: percentOf(loaded, total) });
      }
    }
    if (loaded === 0) throw new DownloadRefused(EMPTY_BODY_TEXT);
    saveBytes(chunks, filename);
    return loaded;
  }

  private async fail(
    id: string,
    url: string,
    filename: string,
    signal: AbortSignal,
    failure: unknown,
    post: Post,
  ): Promise<void> {
    if (signal.aborted) {
      post({ type: 'sorvi:media-download-result', id, ok: false, error: ABORTED_TEXT });
      return;
    }
    if (failure instanceof DownloadRefused) {
      post({ type: 'sorvi:media-download-result', id, ok: false, error: failure.message });
      return;
    }
    // The fetch itself failed (network, or a server that does not allow this
    // origin): let the web view download the address on its own.
    try {
      clickTemporaryLink((link) => {
        link.href = url;
        link.target = '_blank';
        link.rel = 'noopener';
        link.download = filename;
      });
      const savedPath = await savedPathFor(filename);
      post({ type: 'sorvi:media-download-result', id, ok: true, via: 'browser', loaded: 0, total: 0, savedPath, filename });
    } catch {
      post({ type: 'sorvi:media-download-result', id, ok: false, error: errorText(failure) });
    }
  }
}
