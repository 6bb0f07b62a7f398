// The page's own preferences (font size, language, theme) live in WebKit's local storage, written by
// WebKit's network process a moment after the change. A Quit right after the change must still keep
// them: each round changes them and quits at once, then the next start reads them back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { makeWorld, startWindow, until, look } from './harness.mjs';

const ROUNDS = Number(process.env.NIMBOLUX_QUIT_ROUNDS ?? 2);
const CHOICES = [
  { fontSize: '16', lang: 'en', theme: 'light' },
  { fontSize: '12', lang: 'zh', theme: 'dark' },
  { fontSize: '14', lang: 'en', theme: 'dark' },
  { fontSize: '13', lang: 'zh', theme: 'light' },
];
let world;
let win;

before(async () => {
  world = makeWorld();
  win = await startWindow(world);
});

after(async () => {
  await win?.quitDriver();
  await world?.remove();
});

const stored = (w) => w.exec(() => ({
  fontSize: localStorage.getItem('nimbolux.fontSize'),
  lang: localStorage.getItem('nimbolux.lang'),
  theme: localStorage.getItem('nimbolux.theme'),
}));

for (let round = 0; round < ROUNDS; round++) {
  const want = CHOICES[round % CHOICES.length];
  test(`round ${round + 1}: settings changed, Quit at once, the next start has them`, async () => {
    await win.exec(() => window.nimbolux.hooks.openSettings());
    await until('the settings', () => look(win, '#ov-settings.show'));
    await win.exec((v) => {
      for (const [sel, value] of [['#set-fontsize', v.fontSize], ['#set-lang', v.lang], ['#set-theme', v.theme]]) {
        const el = document.querySelector(sel);
        el.value = value;
        el.dispatchEvent(new Event('change', { bubbles: true }));
      }
    }, want);
    assert.deepEqual(await stored(win), want, 'the page stored the change');
    const took = await win.close();
    assert.ok(took <= 2000, `the process ended ${took} ms after Quit`);
    win = await startWindow(world);
    assert.deepEqual(await stored(win), want, 'the change survived the Quit');
    await win.exec(() => window.nimbolux.hooks.openSettings());
    await until('the settings after the restart', () => look(win, '#ov-settings.show'));
    const shown = await win.exec(() => ({
      fontSize: document.getElementById('set-fontsize').value,
      lang: document.getElementById('set-lang').value,
      theme: document.getElementById('set-theme').value,
    }));
    assert.deepEqual(shown, want);
    await win.exec(() => document.querySelector('#ov-settings .card-x').click());
  });
}
