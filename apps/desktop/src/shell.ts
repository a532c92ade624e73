// The page side of the shell's command bridge. The shell injects
// window.__ONDRIK_SHELL__ into the top page of its window; in an ordinary
// browser it is missing and every call here fails.

export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type Unlisten = () => unknown;

interface ShellBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: ShellEvent) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __ONDRIK_SHELL__?: ShellBridge;
  }
}

const NOT_IN_SHELL = 'not running inside the desktop shell';

/** True when the shell's page-command bridge exists in this page. */
export function isInShell(): boolean {
  return typeof window !== 'undefined' && window.__ONDRIK_SHELL__ !== undefined && window.__ONDRIK_SHELL__ !== null;
}

function bridge(): ShellBridge {
  const found = isInShell() ? window.__ONDRIK_SHELL__ : undefined;
  if (!found) throw new Error(NOT_IN_SHELL);
  return found;
}

/** Calls a page command; rejects with the shell's error text. */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await bridge().invoke(cmd, args)) as T;
}

/** Listens to a shell event; resolves with the function that stops listening. */
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return bridge().listen(event, (e) => handler(e.payload as T));
}

/** The text of a failure: an Error's message, or the value itself as text. */
export function errorText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === 'string') return failure;
  if (failure === undefined || failure === null) return '';
  try {
    return String(failure);
  } catch {
    return '';
  }
}
