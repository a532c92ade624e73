// Page-side path service, loaded on demand: well-known folders of the user.
import { invoke } from '../shell';

async function directory(name: 'download' | 'home'): Promise<string> {
  const found = await invoke<unknown>('path.resolve_directory', { directory: name });
  if (typeof found !== 'string') throw new Error(`no ${name} folder`);
  return found;
}

/** The user's Downloads folder. */
export function downloadDir(): Promise<string> {
  return directory('download');
}

/** The user's home folder. */
export function homeDir(): Promise<string> {
  return directory('home');
}
