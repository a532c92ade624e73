// Fixed values of the desktop UI page.

function withoutTrailingSlash(origin: string): string {
  return origin.endsWith('/') ? origin.slice(0, -1) : origin;
}

declare global {
  interface Window {
    /** The ports in effect, set by the shell only where a test build has moved them. */
    __ONDRIK_PORTS__?: { shell?: unknown; console?: unknown; worker?: unknown };
  }
}

/** The console's own port. */
const FIXED_CONSOLE_PORT = 5199;

/**
 * The port a port number the shell gave stands for: an integer 1..65535, or
 * the fixed port for anything else (missing, text, out of range).
 */
function portOrFixed(given: unknown, fixed: number): number {
  return typeof given === 'number' && Number.isInteger(given) && given >= 1 && given <= 65535 ? given : fixed;
}

/**
 * The console's port in effect: the one the shell names in
 * window.__ONDRIK_PORTS__ (a test build with moved ports), else the fixed
 * one. Only the port can change; the host stays 127.0.0.1.
 */
export const CONSOLE_PORT = portOrFixed(
  typeof window === 'undefined' ? undefined : window.__ONDRIK_PORTS__?.console,
  FIXED_CONSOLE_PORT,
);

/** Where the Customer Console is served; the frame shows its pages. */
export const CONSOLE_ORIGIN = withoutTrailingSlash(`http://127.0.0.1:${CONSOLE_PORT}`);

/** The console page shown first, and the address the reachability probe asks for. */
export const DEFAULT_CONSOLE_PATH = '/portal/v2/overview';

export type Theme = 'light' | 'dark';
export type ThemePreference = 'system' | 'light' | 'dark';

export const THEME_BACKGROUNDS: Readonly<Record<Theme, string>> = {
  light: '#ffffff',
  dark: '#000000',
};

/** Prefix of every warning the page writes to its console. */
export const LOG_TAG = '[tavrel-shell]';

export const LOADING_TEXT = '加载Ondrik控制台…';
export const WAITING_TEXT = `等待 Customer Console（${CONSOLE_ORIGIN}）…`;
export const UNREACHABLE_TEXT =
  `无法连接 ${CONSOLE_ORIGIN}。安装包/壳依赖本机 Customer Console：在 quarn-desktop 执行 pnpm lab:start 后刷新，` +
  '或设置 SORVI_VEXA_ROOT 指向 VEXA 仓库后重启Ondrik。生产交付须用 HTTPS Console Origin 重新打包（勿写死 127.0.0.1:5199）。';
export const FRAME_LOAD_ERROR_TEXT = `无法连接 ${CONSOLE_ORIGIN} — 请先 pnpm lab:start（:${CONSOLE_PORT}）`;
export const FRAME_TITLE = 'Ondrik · 客户控制台';
