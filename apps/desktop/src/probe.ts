import { CONSOLE_ORIGIN, DEFAULT_CONSOLE_PATH } from './constants';

/**
 * True when the console answers at all (any status), false when the request
 * fails at the network level. No-CORS, so the answer itself stays opaque.
 */
export async function probeConsole(): Promise<boolean> {
  try {
    await fetch(CONSOLE_ORIGIN + DEFAULT_CONSOLE_PATH, { mode: 'no-cors', cache: 'no-store' });
    return true;
  } catch {
    return false;
  }
}
