import { CONSOLE_ORIGIN } from './constants';

const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost']);

/**
 * True for the console origin itself, and for the same scheme and port on the
 * other loopback name (localhost for 127.0.0.1 and back).
 */
export function isConsoleOrigin(origin: string): boolean {
  if (origin === CONSOLE_ORIGIN) return true;
  try {
    const got = new URL(origin);
    const want = new URL(CONSOLE_ORIGIN);
    return (
      got.protocol === want.protocol &&
      got.port === want.port &&
      LOOPBACK_HOSTS.has(got.hostname) &&
      LOOPBACK_HOSTS.has(want.hostname)
    );
  } catch {
    return false;
  }
}
