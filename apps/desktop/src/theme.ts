// Keeps the page and the window in the console's light or dark theme.
import { LOG_TAG, THEME_BACKGROUNDS, type Theme, type ThemePreference } from './constants';
import { invoke } from './shell';

function applyToPage(theme: Theme): void {
  const root = document.documentElement;
  root.classList.toggle('dark', theme === 'dark');
  root.style.colorScheme = theme;
  root.setAttribute('data-theme', theme);
  root.style.backgroundColor = THEME_BACKGROUNDS[theme];
}

/**
 * Applies the theme to the page at once, then to the window (theme, then
 * background colour) and the shell's chrome, one after the other. A failing
 * window call skips the chrome call; failures are only logged.
 */
export async function applyTheme(theme: Theme, preference: ThemePreference): Promise<void> {
  applyToPage(theme);
  try {
    const win = await import('./services/window');
    await win.setWindowTheme(preference === 'system' ? null : theme);
    await win.setWindowBackgroundColor(THEME_BACKGROUNDS[theme]);
  } catch (failure) {
    console.warn(`${LOG_TAG} window theme/bg failed`, failure);
    return;
  }
  try {
    await invoke('set_shell_chrome', { theme });
  } catch (failure) {
    console.warn(`${LOG_TAG} set_shell_chrome failed`, failure);
  }
}
