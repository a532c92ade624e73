// A small history router over the page's own address (path and query).

export interface PageLocation {
  pathname: string;
  search: string;
}

export function currentLocation(): PageLocation {
  return { pathname: window.location.pathname, search: window.location.search };
}

/** Replaces the page's address without a new history entry. */
export function replaceLocation(path: string): void {
  window.history.replaceState(window.history.state, '', path);
}

/** Calls back on every history move; returns the function that stops it. */
export function onLocationChange(callback: (location: PageLocation) => void): () => void {
  const handler = (): void => callback(currentLocation());
  window.addEventListener('popstate', handler);
  return () => window.removeEventListener('popstate', handler);
}
