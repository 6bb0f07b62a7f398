import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  nextLocalShellNumber, nextShellKind, localShellId, outputAfterSnapshot, attachWithRetries, scrollState, scrollStep,
} from '../../src/shells-logic.js';

test('shell numbers and kinds: shared first, local 2–5, then the limit; freed numbers come back', () => {
  const s = (kind, number) => ({ kind, number });
  const cases = [
    [[], 'shared', 2], [[s('local', 2)], 'shared', 3], [[s('shared', 1)], 'local', 2],
    [[s('shared', 1), s('local', 2), s('local', 4)], 'local', 3],
    [[s('shared', 1), s('local', 2), s('local', 3), s('local', 4), s('local', 5)], 'limit', null],
  ];
  for (const [shells, kind, number] of cases) {
    assert.equal(nextShellKind(shells), kind, JSON.stringify(shells));
    assert.equal(nextLocalShellNumber(shells), number, JSON.stringify(shells));
  }
  assert.equal(localShellId('s-1', 3, 7), 'workspace-local:s-1:3:7');
});

test('output queued before the snapshot: only what follows its last sequence', () => {
  const q = [4, 5, 6].map((n) => ({ output_seq: n, data: [48 + n] }));
  assert.deepEqual(outputAfterSnapshot(q, 5).map((x) => x.output_seq), [6]);
  assert.deepEqual(outputAfterSnapshot(q, undefined).map((x) => x.output_seq), [4, 5, 6]);
  assert.deepEqual(outputAfterSnapshot(q, 9), []);
});

test('attach retries: 19 failures then success; 20 failures give the last error', async () => {
  let calls = 0;
  let pauses = 0;
  const pause = async () => { pauses++; };
  const flaky = async () => { if (++calls < 20) throw new Error(`no ${calls}`); return { shell_id: 'w1' }; };
  assert.deepEqual(await attachWithRetries(flaky, pause), { shell_id: 'w1' });
  assert.equal(calls, 20);
  assert.equal(pauses, 19);
  calls = 0;
  pauses = 0;
  await assert.rejects(attachWithRetries(async () => { calls++; throw new Error('down'); }, pause), /down/);
  assert.equal(calls, 20);
  assert.equal(pauses, 20);
});

test('tab strip scrolling', () => {
  assert.deepEqual(scrollState(0, 300, 301), { overflows: false, canLeft: false, canRight: false });
  assert.deepEqual(scrollState(0, 300, 500), { overflows: true, canLeft: false, canRight: true });
  assert.deepEqual(scrollState(200, 300, 500), { overflows: true, canLeft: true, canRight: false });
  assert.equal(scrollStep(100), 120);
  assert.equal(scrollStep(400), 280);
});
