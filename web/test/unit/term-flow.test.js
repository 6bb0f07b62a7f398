import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeOutput, yieldToInput } from '../../src/term-flow.js';

// A terminal that writes when told to: each write's callback runs once the test says it is written.
function slowTerminal() {
  const queued = [];
  const written = [];
  return {
    write(data, done) { queued.push({ data, done }); },
    // Writes `n` pieces one after the other, as the writer hands them (at once or in a later task).
    async drain(n = Infinity) {
      for (let k = 0; k < n; k++) {
        for (let wait = 0; !queued.length && wait < 20; wait++) await new Promise((r) => setTimeout(r, 1));
        if (!queued.length) return;
        const { data, done } = queued.shift();
        written.push(...data);
        done();
      }
    },
    written,
    pending: () => queued.length,
  };
}

const KIB = 1024;
const PIECE = 4 * KIB;
const chunk = (n, from) => Uint8Array.from({ length: n }, (_, k) => (from + k) % 256);
const turn = () => new Promise((r) => setImmediate(r));

test('output reaches the terminal in order, a piece at a time; past the high mark the page waits for the low mark', async () => {
  const term = slowTerminal();
  const W = 32 * KIB;
  const waits = [];
  let from = 0;
  // 32 KiB at a time: under 256 KiB unwritten nothing waits.
  for (let k = 0; k < 7; k++, from += W) assert.equal(writeOutput(term, chunk(W, from)), undefined, `write ${k}`);
  for (let k = 0; k < 3; k++, from += W) waits.push(writeOutput(term, chunk(W, from)));
  assert.ok(waits.every((w) => w instanceof Promise), 'past 256 KiB unwritten the writer is held');
  assert.equal(term.pending(), 1, 'the terminal holds one piece at a time');
  let settled = 0;
  for (const w of waits) w.then(() => { settled += 1; });
  // 320 KiB unwritten: writing down to 96 KiB releases nobody, down to 64 KiB everybody.
  await term.drain((224 * KIB) / PIECE);
  await turn();
  assert.equal(settled, 0, 'released above the low mark');
  await term.drain((32 * KIB) / PIECE);
  await turn();
  assert.equal(settled, 3, 'not released at the low mark');
  await term.drain();
  assert.deepEqual(Uint8Array.from(term.written), chunk(from, 0), 'the bytes reached the terminal in order');
  // Each terminal keeps its own count.
  assert.equal(writeOutput(slowTerminal(), chunk(300 * KIB, 0)) instanceof Promise, true);
  assert.equal(writeOutput(term, chunk(10, 0)), undefined);
});

test('an input holds a backlog until the frame after it is drawn; a little output still goes', async () => {
  const frames = [];
  globalThis.requestAnimationFrame = (cb) => frames.push(cb);
  try {
    const flooded = slowTerminal();
    writeOutput(flooded, chunk(64 * KIB, 0));
    yieldToInput();
    // The piece being written ends; the next waits for the frame.
    flooded.drain(1);
    assert.equal(flooded.pending(), 0, 'a piece was handed during the hold');
    const echo = slowTerminal();
    writeOutput(echo, chunk(3, 0));
    assert.equal(echo.pending(), 1, "a key's echo waited for the hold");
    for (const cb of frames.splice(0)) cb();
    await new Promise((r) => setTimeout(r, 5));
    assert.equal(flooded.pending(), 1, 'the backlog did not go on after the frame');
    await flooded.drain();
    assert.equal(flooded.written.length, 64 * KIB);
    // Without a frame (a hidden page) the hold ends by itself.
    writeOutput(flooded, chunk(64 * KIB, 0));
    yieldToInput();
    flooded.drain(1);
    assert.equal(flooded.pending(), 0);
    await new Promise((r) => setTimeout(r, 150));
    assert.equal(flooded.pending(), 1, 'a hold without a frame never ended');
    frames.splice(0);
  } finally {
    delete globalThis.requestAnimationFrame;
  }
});
