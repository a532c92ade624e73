// Local capabilities: run by the shell on the user's machine, or simulated in
// an ordinary browser.
import { LOG_TAG } from './constants';
import { errorText, invoke, isInShell, listen, type Unlisten } from './shell';

export interface LocalCapProgress {
  percent: unknown;
  message: unknown;
}

export interface LocalCapAnswer {
  ok: unknown;
  outputUri?: unknown;
  error?: unknown;
}

export interface LocalCapRun {
  capabilityId: string;
  params: unknown;
  onProgress?: (progress: LocalCapProgress) => void;
}

interface ProgressEvent {
  percent?: unknown;
  message?: unknown;
  requestId?: unknown;
}

const SIMULATED_STEPS: ReadonlyArray<[number, string]> = [
  [10, 'probe'],
  [40, 'trim'],
  [80, 'write'],
  [100, 'done'],
];
const SIMULATED_STEP_MS = 200;

let runCounter = 0;

// Progress events name the run they belong to, so that runs in parallel do
// not see each other's progress.
function newRequestId(): string {
  runCounter += 1;
  return `lc_${Date.now()}_${runCounter}_${Math.random().toString(36).slice(2, 10)}`;
}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function simulate(run: LocalCapRun): Promise<LocalCapAnswer> {
  for (const [percent, message] of SIMULATED_STEPS) {
    run.onProgress?.({ percent, message });
    await sleep(SIMULATED_STEP_MS);
  }
  const params = run.params as { input_uri?: unknown } | null | undefined;
  const raw = params && typeof params === 'object' ? params.input_uri : undefined;
  const input = raw === undefined || raw === null || raw === '' ? 'clip' : String(raw);
  return { ok: true, outputUri: `lab://trim/${encodeURIComponent(input)}.mp4`, error: null };
}

async function runInShell(run: LocalCapRun): Promise<LocalCapAnswer> {
  const requestId = newRequestId();
  let unlisten: Unlisten | null = null;
  try {
    unlisten = await listen<ProgressEvent>('local-cap:progress', (event) => {
      if (!event || event.requestId !== requestId) return;
      run.onProgress?.({ percent: event.percent, message: event.message });
    });
  } catch (failure) {
    // Progress is only informative; the run itself goes ahead.
    console.warn(`${LOG_TAG} local-cap:progress listen failed`, errorText(failure));
  }
  try {
    return await invoke<LocalCapAnswer>('local_cap_invoke', {
      capabilityId: run.capabilityId,
      params: run.params,
      requestId,
    });
  } finally {
    if (unlisten) {
      try {
        await unlisten();
      } catch {
        // the page may already be going away
      }
    }
  }
}

/** Runs a local capability; rejects with the shell command's error. */
export function runLocalCapability(run: LocalCapRun): Promise<LocalCapAnswer> {
  return isInShell() ? runInShell(run) : simulate(run);
}
