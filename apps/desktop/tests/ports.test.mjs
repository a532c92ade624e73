// The tests' reading of ONDRIK_TEST_PORTS matches the shell's: the same
// cases as the platform's own test of the override.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FIXED_PORTS, portsFromOverride } from './support/ports.mjs';

const fixed = { ...FIXED_PORTS };
for (const [text, expected] of [
  [undefined, fixed],
  ['', fixed],
  ['shell=41001,console=41002,worker=41003', { shell: 41001, console: 41002, worker: 41003 }],
  ['worker=41003,shell=41001', { shell: 41001, console: 5199, worker: 41003 }],
  ['console=1', { ...fixed, console: 1 }],
  ['console=65535', { ...fixed, console: 65535 }],
  ['console=00080', { ...fixed, console: 80 }],
  ['console=0', fixed],
  ['console=65536', fixed],
  ['console=000005199', fixed],
  ['shell=41001,console=0000005199', fixed],
  ['shell=41001,shell=41002', fixed],
  ['shell=41001,', fixed],
  [',shell=41001', fixed],
  ['shell=41001,,console=41002', fixed],
  ['Shell=41001', fixed],
  ['ui=41001', fixed],
  ['shell=41001,worker', fixed],
  ['shell= 41001', fixed],
  ['shell=+41001', fixed],
  ['shell=4100a', fixed],
  ['shell=', fixed],
]) {
  test(`ONDRIK_TEST_PORTS ${JSON.stringify(text)} gives ${JSON.stringify(expected)}`, () => {
    assert.deepEqual(portsFromOverride(text), expected);
  });
}
