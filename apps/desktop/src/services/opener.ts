// Page-side opener service, loaded on demand: show a file in its folder, or
// open a folder, with the system's file manager.
import { invoke } from '../shell';

export async function revealItemInDir(path: string): Promise<void> {
  await invoke('opener.reveal_item_in_dir', { path });
}

export async function openPath(path: string): Promise<void> {
  await invoke('opener.open_path', { path });
}
