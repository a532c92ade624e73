// The console frame view: a status line while the console is not reachable,
// then the console's pages in an inline frame.
import {
  CONSOLE_ORIGIN,
  FRAME_LOAD_ERROR_TEXT,
  FRAME_TITLE,
  LOADING_TEXT,
  UNREACHABLE_TEXT,
  WAITING_TEXT,
} from './constants';
import { installMessageHandler } from './messages';
import { probeConsole } from './probe';
import { listen, type Unlisten } from './shell';

const MAX_PROBE_ATTEMPTS = 90;
const PROBE_INTERVAL_MS = 1000;
const WAITING_ATTEMPTS = 3;

interface SidecarProgress {
  ready?: unknown;
  message?: unknown;
}

/** The frame's address for a console path ("/" put in front when missing). */
export function frameAddress(consolePath: string): string {
  return CONSOLE_ORIGIN + (consolePath.startsWith('/') ? consolePath : `/${consolePath}`);
}

export class ConsoleFrame {
  readonly consolePath: string;
  private readonly root: HTMLDivElement;
  private statusText = LOADING_TEXT;
  private frameShown = false;
  private cancelled = false;
  private probeAttempts = 0;
  private statusElement: HTMLDivElement | null = null;
  private frame: HTMLIFrameElement | null = null;
  private probeTimer: ReturnType<typeof setTimeout> | null = null;
  private unlistenSidecar: Unlisten | null = null;
  private removeMessageHandler: (() => void) | null = null;

  constructor(consolePath: string) {
    this.consolePath = consolePath;
    this.root = document.createElement('div');
    this.root.className = 'tavrel-shell';
  }

  /** Renders into parent and starts the probe loop, the sidecar subscription and the message handler. */
  mount(parent: HTMLElement): void {
    parent.appendChild(this.root);
    this.render();
    void this.probe();
    void this.subscribe();
    this.removeMessageHandler = installMessageHandler((message, targetOrigin) =>
      this.postToFrame(message, targetOrigin),
    );
  }

  /** Stops everything; later results are ignored. */
  unmount(): void {
    this.cancelled = true;
    if (this.probeTimer !== null) clearTimeout(this.probeTimer);
    this.probeTimer = null;
    this.stopSidecar();
    this.removeMessageHandler?.();
    this.removeMessageHandler = null;
    this.root.remove();
  }

  private setStatus(text: string): void {
    this.statusText = text;
    this.render();
  }

  private showFrame(): void {
    this.statusText = '';
    this.frameShown = true;
    if (this.probeTimer !== null) clearTimeout(this.probeTimer);
    this.probeTimer = null;
    this.render();
  }

  private render(): void {
    if (this.statusText) {
      if (!this.statusElement) {
        this.statusElement = document.createElement('div');
        this.statusElement.className = 'site-embed-status';
        this.root.insertBefore(this.statusElement, this.root.firstChild);
      }
      this.statusElement.textContent = this.statusText;
    } else if (this.statusElement) {
      this.statusElement.remove();
      this.statusElement = null;
    }
    if (this.frameShown && !this.frame) this.root.appendChild(this.createFrame());
  }

  private createFrame(): HTMLIFrameElement {
    const frame = document.createElement('iframe');
    frame.className = 'tavrel-frame';
    frame.title = FRAME_TITLE;
    frame.allow = 'clipboard-read; clipboard-write';
    frame.addEventListener('load', () => {
      if (this.cancelled) return;
      this.setStatus('');
      // After every console page load the console is asked for its theme.
      this.postToFrame({ type: 'kelm:theme-request' }, CONSOLE_ORIGIN);
    });
    frame.addEventListener('error', () => {
      if (!this.cancelled) this.setStatus(FRAME_LOAD_ERROR_TEXT);
    });
    frame.src = frameAddress(this.consolePath);
    this.frame = frame;
    return frame;
  }

  private postToFrame(message: Record<string, unknown>, targetOrigin: string): void {
    const target = this.frame?.contentWindow;
    if (!target || this.cancelled) return;
    try {
      target.postMessage(message, targetOrigin);
    } catch {
      // a target origin that does not parse: nothing can receive it
    }
  }

  // Probes once a second until the console answers, the frame is shown some
  // other way, or the attempts run out.
  private async probe(): Promise<void> {
    this.probeTimer = null;
    if (this.cancelled || this.frameShown) return;
    this.probeAttempts += 1;
    const reachable = await probeConsole();
    if (this.cancelled || this.frameShown) return;
    if (reachable) {
      this.showFrame();
      return;
    }
    this.setStatus(this.probeAttempts < WAITING_ATTEMPTS ? WAITING_TEXT : UNREACHABLE_TEXT);
    if (this.probeAttempts < MAX_PROBE_ATTEMPTS) {
      this.probeTimer = setTimeout(() => void this.probe(), PROBE_INTERVAL_MS);
    }
  }

  private async subscribe(): Promise<void> {
    try {
      const unlisten = await listen<SidecarProgress>('console-sidecar:progress', (payload) =>
        void this.onSidecar(payload),
      );
      if (this.cancelled) {
        void Promise.resolve(unlisten()).catch(() => undefined);
        return;
      }
      this.unlistenSidecar = unlisten;
    } catch {
      // Outside the shell there are no events; the probe loop still runs.
    }
  }

  private stopSidecar(): void {
    const unlisten = this.unlistenSidecar;
    this.unlistenSidecar = null;
    if (!unlisten) return;
    try {
      void Promise.resolve(unlisten()).catch(() => undefined);
    } catch {
      // the page is going away
    }
  }

  private async onSidecar(payload: SidecarProgress): Promise<void> {
    if (this.cancelled || !payload || typeof payload !== 'object') return;
    if (payload.ready === true) {
      const reachable = await probeConsole();
      if (reachable && !this.cancelled) this.showFrame();
      return;
    }
    if (typeof payload.message === 'string' && payload.message !== '') this.setStatus(payload.message);
  }
}
