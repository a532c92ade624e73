// The user's Downloads folder as the page can find it, and paths inside it.
import { invoke } from './shell';

function trimTrailingSeparators(path: string): string {
  return path.replace(/[\\/]+$/, '');
}

/** The separator to join onto folder: "/" for a POSIX-style path, else "\". */
export function separatorFor(folder: string): string {
  return folder.includes('/') && !folder.includes('\\') ? '/' : '\\';
}

export function joinPath(folder: string, name: string): string {
  return folder + separatorFor(folder) + name;
}

/** The part after the last "/" or "\", trimmed. */
export function baseName(name: unknown): string {
  if (name === undefined || name === null) return '';
  const text = String(name);
  return text.slice(Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\')) + 1).trim();
}

async function usable(lookup: () => Promise<unknown>): Promise<string> {
  try {
    const found = await lookup();
    return typeof found === 'string' ? trimTrailingSeparators(found) : '';
  } catch {
    return '';
  }
}

/**
 * The first that gives a folder: the path service's Downloads folder, the
 * shell command downloads_dir, the home folder's Downloads; else "".
 */
export async function findDownloadsFolder(): Promise<string> {
  const fromPaths = await usable(async () => (await import('./services/path')).downloadDir());
  if (fromPaths) return fromPaths;
  const fromShell = await usable(() => invoke('downloads_dir'));
  if (fromShell) return fromShell;
  const home = await usable(async () => (await import('./services/path')).homeDir());
  if (home) return trimTrailingSeparators(joinPath(home, 'Downloads'));
  return '';
}

/** Where a downloaded file is expected, or null when no folder is known. */
export async function savedPathFor(filename: string): Promise<string | null> {
  const folder = await findDownloadsFolder();
  if (!folder) return null;
  const name = baseName(filename);
  return name ? joinPath(folder, name) : folder;
}
