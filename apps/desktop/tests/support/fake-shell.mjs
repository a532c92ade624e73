// A stand-in for the shell's page-command bridge, for page.addInitScript.
// It is data-driven: `answers` maps a command to {value} or {error}, with an
// optional delayMs and, for local_cap_invoke, progress events to emit first
// (a requestId of "$own" becomes the call's own requestId). Every call is
// recorded in window.__fakeShell.calls; tests emit events with
// window.__fakeShell.emit(event, payload).
export function installFakeShell(answers) {
  if (window.top !== window) return;
  const listeners = new Map();
  let nextId = 1;
  const fake = {
    calls: [],
    answers,
    emit(event, payload) {
      for (const [id, entry] of listeners) {
        if (entry.event === event) entry.handler({ event, id, payload });
      }
    },
    listening(event) {
      return [...listeners.values()].filter((entry) => entry.event === event).length;
    },
  };
  window.__fakeShell = fake;
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  window.__ONDRIK_SHELL__ = {
    async invoke(cmd, args) {
      fake.calls.push({ cmd, args });
      const scripted = fake.answers[cmd];
      if (!scripted) throw `Command ${cmd} not allowed by ACL`;
      for (const step of scripted.events ?? []) {
        const payload = { ...step.payload };
        if (payload.requestId === '$own') payload.requestId = args.requestId;
        fake.emit(step.event, payload);
        await wait(10);
      }
      if (scripted.delayMs) await wait(scripted.delayMs);
      if ('error' in scripted) throw scripted.error;
      return scripted.value;
    },
    async listen(event, handler) {
      const id = nextId++;
      listeners.set(id, { event, handler });
      return () => {
        listeners.delete(id);
        return Promise.resolve();
      };
    },
  };
}
