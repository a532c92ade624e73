// Page-side window service, loaded on demand: operations on the page's own
// window.
import { invoke } from '../shell';

/** The label of the window that shows the desktop UI. */
export const CURRENT_WINDOW_LABEL = 'main';

/** Sets the window's theme; null follows the system's setting. */
export async function setWindowTheme(theme: 'light' | 'dark' | null): Promise<void> {
  await invoke('window.set_theme', { label: CURRENT_WINDOW_LABEL, theme });
}

/** Sets the window's background colour ("#rrggbb"). */
export async function setWindowBackgroundColor(color: string): Promise<void> {
  await invoke('window.set_background_color', { label: CURRENT_WINDOW_LABEL, color });
}
