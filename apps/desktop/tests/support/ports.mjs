// The product's three loopback ports as the tests use them: the fixed ones,
// or those ONDRIK_TEST_PORTS names ("shell=N,console=N,worker=N", any subset,
// any order), read the way the shell reads it: an item that is malformed,
// unknown or repeated keeps every port fixed, so that a mistyped override is
// never half applied.
export const FIXED_PORTS = Object.freeze({ shell: 18599, console: 5199, worker: 8086 });

/** The ports an override text gives (every port it does not name stays fixed). */
export function portsFromOverride(text) {
  const ports = { ...FIXED_PORTS };
  if (typeof text !== 'string' || text === '') return ports;
  const seen = new Set();
  for (const item of text.split(',')) {
    const match = /^(shell|console|worker)=([0-9]{1,5})$/.exec(item);
    if (!match || seen.has(match[1])) return { ...FIXED_PORTS };
    const number = Number(match[2]);
    if (number < 1 || number > 65535) return { ...FIXED_PORTS };
    seen.add(match[1]);
    ports[match[1]] = number;
  }
  return ports;
}

/** The ports in effect for this test run. */
export const PORTS = Object.freeze(portsFromOverride(process.env.ONDRIK_TEST_PORTS));

/** True when this run has moved a port away from the fixed ones. */
export const PORTS_MOVED = Object.keys(FIXED_PORTS).some((name) => PORTS[name] !== FIXED_PORTS[name]);
