// The window-message protocol with console pages in the frame: every message
// kind a page may send, the one parser that turns a window message into one
// of them (or a refusal), the answers sent back, and the table of handlers,
// one per kind.
import type { Theme, ThemePreference } from './constants';
import { isConsoleOrigin } from './origins';

/** Sets the page's theme; answered by nothing. */
export interface ThemeMessage {
  kind: 'theme';
  theme: Theme;
  preference: ThemePreference;
}

/** Runs a local capability ("sorvi:local-cap", or "kelm:local-cap" from older pages). */
export interface LocalCapMessage {
  kind: 'local-cap';
  id: unknown;
  capabilityId: string;
  params: unknown;
}

/** Fetches a file and saves it in the Downloads folder, with progress. */
export interface DownloadMessage {
  kind: 'download';
  id: unknown;
  url: unknown;
  filename?: unknown;
}

/** Cancels the download of that id. */
export interface DownloadAbortMessage {
  kind: 'download-abort';
  id: unknown;
}

/** Shows a downloaded file, or the Downloads folder, in the file manager. */
export interface RevealMessage {
  kind: 'reveal';
  id: unknown;
  path?: unknown;
  filename?: unknown;
}

export type ConsoleMessage = ThemeMessage | LocalCapMessage | DownloadMessage | DownloadAbortMessage | RevealMessage;
export type MessageKind = ConsoleMessage['kind'];

/** Why a window message is not one of ours; such messages are dropped without an answer. */
export type Refusal = 'foreign origin' | 'not an object' | 'unknown type' | 'missing field';

export type Parsed = { ok: true; message: ConsoleMessage; origin: string } | { ok: false; refusal: Refusal };

/** Answers and events sent back into the frame. */
export type AnswerMessage =
  | { type: 'sorvi:local-cap-progress'; id: unknown; percent: unknown; message: unknown }
  | { type: 'sorvi:local-cap-result'; id: unknown; ok: unknown; outputUri?: unknown; error?: unknown }
  | { type: 'sorvi:reveal-download-result'; id: string; ok: boolean; path?: string; error?: string }
  | { type: 'sorvi:media-download-accepted'; id: string }
  | { type: 'sorvi:media-download-progress'; id: string; loaded: number; total: number; percent: number }
  | {
      type: 'sorvi:media-download-result';
      id: string;
      ok: boolean;
      error?: string;
      via?: 'browser';
      loaded?: number;
      total?: number;
      savedPath?: string | null;
      filename?: string;
    };

export type Reply = (answer: AnswerMessage) => void;

type Fields = Record<string, unknown>;

function present(value: unknown): boolean {
  return value !== undefined && value !== null && String(value) !== '';
}

function themeFrom(data: Fields): ThemeMessage {
  const theme: Theme = data.theme === 'dark' ? 'dark' : 'light';
  const preference: ThemePreference =
    data.preference === 'system' || data.preference === 'dark' || data.preference === 'light'
      ? data.preference
      : theme;
  return { kind: 'theme', theme, preference };
}

function messageFrom(data: Fields): ConsoleMessage | Refusal {
  switch (data.type) {
    case 'kelm:theme':
      return themeFrom(data);
    case 'sorvi:media-download-abort':
      return present(data.id) ? { kind: 'download-abort', id: data.id } : 'missing field';
    case 'sorvi:reveal-download':
      return present(data.id) ? { kind: 'reveal', id: data.id, path: data.path, filename: data.filename } : 'missing field';
    case 'sorvi:media-download':
      return present(data.id) && present(data.url)
        ? { kind: 'download', id: data.id, url: data.url, filename: data.filename }
        : 'missing field';
    case 'sorvi:local-cap':
    case 'kelm:local-cap':
      return present(data.id) && present(data.capabilityId)
        ? {
            kind: 'local-cap',
            id: data.id,
            capabilityId: String(data.capabilityId),
            params: data.params === undefined || data.params === null ? {} : data.params,
          }
        : 'missing field';
    default:
      return 'unknown type';
  }
}

/** The one parser: a message from a console origin whose data is one of the kinds above. */
export function parseMessage(event: MessageEvent): Parsed {
  if (!isConsoleOrigin(event.origin)) return { ok: false, refusal: 'foreign origin' };
  const data: unknown = event.data;
  if (typeof data !== 'object' || data === null) return { ok: false, refusal: 'not an object' };
  const parsed = messageFrom(data as Fields);
  if (typeof parsed === 'string') return { ok: false, refusal: parsed };
  return { ok: true, message: parsed, origin: event.origin };
}

/** One handler per kind, each given its own typed message and the way to answer. */
export type HandlerTable = {
  [K in MessageKind]: (message: Extract<ConsoleMessage, { kind: K }>, reply: Reply) => void;
};

export function dispatch(handlers: HandlerTable, message: ConsoleMessage, reply: Reply): void {
  // The cast pairs the message with the handler of its own kind, which the
  // table's type guarantees.
  const handler = handlers[message.kind] as (message: ConsoleMessage, reply: Reply) => void;
  handler(message, reply);
}
