// The window-message protocol with console pages in the frame: theme,
// local capabilities, downloads with progress and abort, and reveals.
import type { Theme, ThemePreference } from './constants';
import { Downloads } from './downloads';
import { runLocalCapability } from './local-cap';
import { isConsoleOrigin } from './origins';
import { reveal } from './reveal';
import { errorText } from './shell';
import { applyTheme } from './theme';

/** Posts into the console frame for a target origin; drops the message while there is no frame. */
export type FramePost = (message: Record<string, unknown>, targetOrigin: string) => void;

type Message = Record<string, unknown>;

function present(value: unknown): boolean {
  return value !== undefined && value !== null && String(value) !== '';
}

function themeFrom(data: Message): [Theme, ThemePreference] {
  const theme: Theme = data.theme === 'dark' ? 'dark' : 'light';
  const preference =
    data.preference === 'system' || data.preference === 'dark' || data.preference === 'light'
      ? data.preference
      : theme;
  return [theme, preference];
}

function runCapability(data: Message, reply: (message: Message) => void): void {
  const id = data.id;
  runLocalCapability({
    capabilityId: String(data.capabilityId),
    params: data.params === undefined || data.params === null ? {} : data.params,
    onProgress: (progress) =>
      reply({ type: 'sorvi:local-cap-progress', id, percent: progress.percent, message: progress.message }),
  }).then(
    (answer) =>
      reply({
        type: 'sorvi:local-cap-result',
        id,
        ok: answer?.ok,
        outputUri: answer?.outputUri,
        error: answer?.error,
      }),
    (failure) => reply({ type: 'sorvi:local-cap-result', id, ok: false, error: errorText(failure) }),
  );
}

/**
 * Installs the handler for console messages. Answers go into the frame for
 * the origin of the request they answer. Returns the function that removes
 * the handler and cancels every download in flight.
 */
export function installMessageHandler(post: FramePost): () => void {
  const downloads = new Downloads();
  let removed = false;

  const onMessage = (event: MessageEvent): void => {
    if (removed || !isConsoleOrigin(event.origin)) return;
    const data: unknown = event.data;
    if (typeof data !== 'object' || data === null) return;
    const message = data as Message;
    const origin = event.origin;
    const reply = (answer: Message): void => {
      if (!removed) post(answer, origin);
    };
    const type = message.type;
    if (type === 'kelm:theme') {
      const [theme, preference] = themeFrom(message);
      void applyTheme(theme, preference);
    } else if (type === 'sorvi:media-download-abort' && present(message.id)) {
      downloads.abort(message.id);
    } else if (type === 'sorvi:reveal-download' && present(message.id)) {
      void reveal(message as { id: unknown }).then((answer) => reply({ type: 'sorvi:reveal-download-result', ...answer }));
    } else if (type === 'sorvi:media-download' && present(message.id) && present(message.url)) {
      void downloads.start(message as { id: unknown; url: unknown; filename?: unknown }, reply);
    } else if (
      (type === 'sorvi:local-cap' || type === 'kelm:local-cap') &&
      present(message.id) &&
      present(message.capabilityId)
    ) {
      runCapability(message, reply);
    }
  };

  window.addEventListener('message', onMessage);
  return () => {
    removed = true;
    window.removeEventListener('message', onMessage);
    downloads.abortAll();
  };
}
