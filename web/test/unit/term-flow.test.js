import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeOutput } from '../../src/term-flow.js';

// A terminal that writes when told to: each write's callback runs once the test says it is written.
function slowTerminal() {
  const queued = [];
  const written = [];
  return {
    write(data, done) { queued.push({ data, done }); },
    // Writes the oldest `n` pending writes.
    drain(n = queued.length) {
      for (const { data, done } of queued.splice(0, n)) {
        written.push(...data);
        done();
      }
    },
    written,
    pending: () => queued.length,
  };
}

const PIECES = 2; // 32 KiB writes go in pieces of 16 KiB
const chunk = (n, from) => Uint8Array.from({ length: n }, (_, k) => (from + k) % 256);

test('output goes to the terminal at once and in order; past the high mark the page waits for the low mark', async () => {
  const term = slowTerminal();
  const W = 32 * 1024;
  const waits = [];
  let from = 0;
  // 32 KiB at a time: under 256 KiB unwritten nothing waits.
  for (let k = 0; k < 7; k++, from += W) assert.equal(writeOutput(term, chunk(W, from)), undefined, `write ${k}`);
  for (let k = 0; k < 3; k++, from += W) waits.push(writeOutput(term, chunk(W, from)));
  assert.ok(waits.every((w) => w instanceof Promise), 'past 256 KiB unwritten the writer is held');
  assert.equal(term.pending(), 10 * PIECES, 'every byte was handed to the terminal at once');
  let settled = 0;
  for (const w of waits) w.then(() => { settled += 1; });
  // 320 KiB unwritten: writing down to 96 KiB releases nobody, down to 64 KiB everybody.
  term.drain(7 * PIECES);
  await new Promise((r) => setImmediate(r));
  assert.equal(settled, 0, 'released above the low mark');
  term.drain(PIECES);
  await new Promise((r) => setImmediate(r));
  assert.equal(settled, 3, 'not released at the low mark');
  term.drain();
  assert.deepEqual(Uint8Array.from(term.written), chunk(from, 0), 'the bytes reached the terminal in order');
  // Each terminal keeps its own count.
  assert.equal(writeOutput(slowTerminal(), chunk(300 * 1024, 0)) instanceof Promise, true);
  assert.equal(writeOutput(term, chunk(10, 0)), undefined);
});
