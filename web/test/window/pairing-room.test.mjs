// The pairing code is shown only while the relay child is in its room: a phone that scans it can
// join. The real relay child, the test relay and the simulated phone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { makeWorld, startTestRelay, startWindow, startPhone, shot, until, sleep } from './harness.mjs';

let world;
let relay;
let win;

before(async () => {
  world = makeWorld();
  relay = await startTestRelay();
  win = await startWindow(world);
});

after(async () => {
  await win?.quitDriver();
  relay?.stop();
  await world?.remove();
});

const codeShown = () => win.exec(() => document.getElementById('ov-pair').classList.contains('show')
  && !document.getElementById('pair-main').hidden && !!document.querySelector('#qr-svg svg'));

test('r1 while the relay is away the code is held back; once the child is back in its room a phone pairs at once', async () => {
  const project = path.join(world.root, 'project');
  mkdirSync(project, { recursive: true });
  const id = await win.exec((p, r) => window.nimbolux.launchSession('shell', p, r).then((t) => t.id), project, relay.url);
  await until('the pairing code', codeShown, 60000);
  const url = await win.exec((i) => window.nimbolux.tabs().find((t) => t.id === i).pairUrl, id);

  // The relay goes away: the child is out of its room, and no phone could join it now.
  relay.command('stop');
  await until('the code to be held back', async () => !(await codeShown()), 15000);
  assert.equal(await win.exec(() => document.getElementById('pair-connecting').hidden), false, 'the view says it is connecting');
  await shot(win, 'r1-room-lost');

  // Back: the child rejoins the same room (after its 1, 2, 4 s pauses), and the same code comes back.
  relay.command('start');
  await relay.out.wait(/joined cli \S+\n[^]*joined cli/, 30000);
  await until('the code again', codeShown, 15000);
  assert.equal(await win.exec((i) => window.nimbolux.tabs().find((t) => t.id === i).pairUrl, id), url);
  const phone = startPhone(url);
  try {
    await until('the phone to pair', () => /---- screen/.test(phone.output()), 30000);
    assert.doesNotMatch(phone.output(), /admission|rejected/);
  } finally {
    phone.stop();
  }
  await sleep(200);
});
