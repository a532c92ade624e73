// Carries out what console pages in the frame ask for through the message
// protocol (protocol.ts): theme, local capabilities, downloads with progress
// and abort, and reveals.
import { Downloads } from './downloads';
import { runLocalCapability } from './local-cap';
import { dispatch, parseMessage, type AnswerMessage, type HandlerTable, type LocalCapMessage, type Reply } from './protocol';
import { reveal } from './reveal';
import { errorText } from './shell';
import { applyTheme } from './theme';

/** Posts into the console frame for a target origin; drops the message while there is no frame. */
export type FramePost = (message: AnswerMessage, targetOrigin: string) => void;

function runCapability(message: LocalCapMessage, reply: Reply): void {
  const id = message.id;
  runLocalCapability({
    capabilityId: message.capabilityId,
    params: message.params,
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

function handlersFor(downloads: Downloads): HandlerTable {
  return {
    theme: (message) => void applyTheme(message.theme, message.preference),
    'download-abort': (message) => downloads.abort(message.id),
    reveal: (message, reply) =>
      void reveal(message).then((answer) => reply({ type: 'sorvi:reveal-download-result', ...answer })),
    download: (message, reply) => void downloads.start(message, reply),
    'local-cap': runCapability,
  };
}

/**
 * Installs the handler for console messages. Answers go into the frame for
 * the origin of the request they answer. Returns the function that removes
 * the handler and cancels every download in flight.
 */
export function installMessageHandler(post: FramePost): () => void {
  const downloads = new Downloads();
  const handlers = handlersFor(downloads);
  let removed = false;

  const onMessage = (event: MessageEvent): void => {
    if (removed) return;
    const parsed = parseMessage(event);
    if (!parsed.ok) return;
    const origin = parsed.origin;
    dispatch(handlers, parsed.message, (answer) => {
      if (!removed) post(answer, origin);
    });
  };

  window.addEventListener('message', onMessage);
  return () => {
    removed = true;
    window.removeEventListener('message', onMessage);
    downloads.abortAll();
  };
}
