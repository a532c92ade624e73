// The root view: the routes of the page, each showing the console frame.
import { DEFAULT_CONSOLE_PATH } from './constants';
import { ConsoleFrame } from './console-frame';
import { currentLocation, onLocationChange, replaceLocation, type PageLocation } from './router';

export type Route = { consolePath: string } | { redirect: string };

const ENTRY_ROUTES = new Set(['/', '/login', '/register', '/forgot-password']);

function withoutTrailingSlash(path: string): string {
  return path.length > 1 && path.endsWith('/') ? path.slice(0, -1) : path;
}

/** What the page shows at a location; unknown paths go to "/". */
export function resolveRoute(location: PageLocation): Route {
  const path = withoutTrailingSlash(location.pathname || '/');
  if (ENTRY_ROUTES.has(path)) return { consolePath: DEFAULT_CONSOLE_PATH };
  if (path === '/portal' || path.startsWith('/portal/')) return { consolePath: location.pathname + location.search };
  return { redirect: '/' };
}

export class DesktopApp {
  private readonly element: HTMLDivElement;
  private frame: ConsoleFrame | null = null;
  private stopRouting: (() => void) | null = null;

  constructor() {
    this.element = document.createElement('div');
    this.element.className = 'app-shell desktop-host';
  }

  mount(parent: HTMLElement): void {
    parent.appendChild(this.element);
    this.stopRouting = onLocationChange((location) => this.route(location));
    this.route(currentLocation());
  }

  unmount(): void {
    this.stopRouting?.();
    this.frame?.unmount();
    this.frame = null;
    this.element.remove();
  }

  private route(location: PageLocation): void {
    let route = resolveRoute(location);
    if ('redirect' in route) {
      replaceLocation(route.redirect);
      route = resolveRoute(currentLocation());
      if ('redirect' in route) return;
    }
    if (this.frame && this.frame.consolePath === route.consolePath) return;
    this.frame?.unmount();
    this.frame = new ConsoleFrame(route.consolePath);
    this.frame.mount(this.element);
  }
}
