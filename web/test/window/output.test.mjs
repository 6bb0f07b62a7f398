// Output on its way from a session to the page in the real window: batched and bounded by the
// window, every byte arrives once and in order. On the window's small test page, whose listeners
// see each output event as the window sends it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { makeWorld, startWindow, until } from './harness.mjs';

// Far above one batch; the terminal turns each "\n" into "\r\n".
const SIZE = 3 * 1024 * 1024;
const BATCH_BYTES = 16 * 1024;
let world;
let win;

before(async () => {
  world = makeWorld();
  win = await startWindow(world, { NIMBOLUX_TEST_PAGE: '1' }, () => typeof window.__nimbolux?.invoke === 'function');
});

after(async () => {
  await win?.quitDriver();
  await world?.remove();
});

function fnv1a(bytes) {
  let h = 0x811c9dc5;
  for (const b of bytes) h = Math.imul(h ^ b, 0x01000193) >>> 0;
  return h;
}

test('a 3 MB output reaches the page whole and in order, in batches of at most 64 KiB', async () => {
  const file = path.join(world.root, 'big.txt');
  let text = '';
  for (let i = 0; text.length < SIZE; i++) text += `${i} ${'abcdefghij'.repeat(i % 9)} ${(i * 7919) % 10007}\n`;
  text = `${text.slice(0, SIZE - 1)}\n`;
  writeFileSync(file, text);
  const expected = Buffer.from(`<<begin>>\r\n${text.replaceAll('\n', '\r\n')}<<end>>\r\n`);

  await win.exec(() => {
    window.__got = { bytes: [], events: 0, largest: 0 };
    window.__nimbolux.listen('session://output', ({ payload }) => {
      window.__got.events += 1;
      window.__got.largest = Math.max(window.__got.largest, payload.data.length);
      for (const b of payload.data) window.__got.bytes.push(b);
    });
  });
  const id = await win.exec(() => window.__nimbolux.invoke('create_session', { opts: { id: '', tool: 'shell', rows: 24, cols: 80 } }).then((s) => s.id));
  assert.equal(typeof id, 'string');
  // The markers' quotes keep the echoed command from matching them.
  await win.exec((i, f) => window.__nimbolux.invoke('write_session', { id: i, data: `printf '<<%s>>\\n' begin; cat '${f}'; printf '<<%s>>\\n' end\r` }), id, file);
  const got = await until('the end marker', () => win.exec(() => {
    const all = window.__got.bytes;
    if (!String.fromCharCode(...all.slice(-64)).includes('<<end>>\r\n')) return null;
    const text = new TextDecoder('latin1').decode(Uint8Array.from(all));
    const from = text.indexOf('<<begin>>\r\n');
    const to = text.indexOf('<<end>>\r\n', from) + '<<end>>\r\n'.length;
    let h = 0x811c9dc5;
    for (let k = from; k < to; k++) h = Math.imul(h ^ all[k], 0x01000193) >>> 0;
    return { largest: window.__got.largest, begun: from >= 0, length: to - from, hash: h };
  }), 120000, 250);
  assert.ok(got.begun, 'the begin marker arrived');
  assert.equal(got.length, expected.length, 'every byte arrived once');
  assert.equal(got.hash, fnv1a(expected), 'the bytes arrived in order');
  assert.ok(got.largest <= BATCH_BYTES, `an output event of ${got.largest} bytes`);
});
