// The keyboard and the clipboards of the real window, driven by real X input (xdotool) and another
// program's clipboard (xclip), where WebDriver's synthetic keys and the page's own clipboard differ
// from what a person's keyboard and desktop do.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import {
  makeWorld, startTestRelay, startWindow, startPhone, shot, until, sleep, terminalText, closeOverlays,
} from './harness.mjs';

let world;
let relay;
let win;
let project;
const owners = [];

before(async () => {
  world = makeWorld();
  relay = await startTestRelay();
  project = path.join(world.root, 'project');
  mkdirSync(project, { recursive: true });
  win = await startWindow(world);
});

beforeEach(async () => { if (win) await closeOverlays(win); });

after(async () => {
  for (const o of owners) o.kill();
  await win?.quitDriver();
  relay?.stop();
  await world?.remove();
});

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' });

// Another program owns the selection ("clipboard" or "primary") with this text, as long as it runs.
function ownSelection(selection, text) {
  const owner = spawn('xclip', ['-quiet', '-selection', selection, '-i'], { stdio: ['pipe', 'ignore', 'ignore'] });
  owner.stdin.end(text);
  owners.push(owner);
  return owner;
}

// Where an element's middle (or a point `inset` px inside its right edge) is on the X screen.
const screenPoint = (selector, inset) => win.exec((sel, fromRight) => {
  const r = document.querySelector(sel).getBoundingClientRect();
  const x = fromRight == null ? r.left + r.width / 2 : r.right - fromRight;
  return { x: Math.round(screenX + x), y: Math.round(screenY + r.top + r.height / 2) };
}, selector, inset ?? null);

async function clickAt(selector, button = 1, inset = undefined) {
  const { x, y } = await screenPoint(selector, inset);
  xdotool('mousemove', String(x), String(y));
  await sleep(100);
  xdotool('click', String(button));
  await sleep(200);
}

const typeKeys = (text) => xdotool('type', '--delay', '30', text);
const press = (...keys) => xdotool('key', '--delay', '60', ...keys);

const linesOf = async (id) => (await terminalText(win, id)).split('\n').map((l) => l.trimEnd());
const showsLine = (id, re) => until(`a line ${re}`, async () => (await linesOf(id)).find((l) => re.test(l)), 15000);

async function localShell() {
  const id = await win.exec((p) => window.nimbolux.launchSession('shell', p, '').then((t) => t.id), project);
  await until('the shell prompt', async () => (await terminalText(win, id)).trim().length > 0, 30000);
  await clickAt(`.term-pane[data-id="${id}"] .xterm-screen`);
  return id;
}

// cat -v shows a typed line twice (the echo and its copy); an Escape that reached it would show as ^[.
async function shownTwice(id, word) {
  try {
    await until(`${word} twice`, async () => (await linesOf(id)).filter((l) => l === word).length === 2, 15000);
  } catch (err) {
    throw new Error(`${err.message}\nterminal text: ${JSON.stringify((await linesOf(id)).filter(Boolean).slice(-6))}`);
  }
}

const keyboardInTerminal = () => win.exec(() => document.activeElement?.classList.contains('xterm-helper-textarea') === true);

test('k1 another program\'s clipboard pastes with Ctrl+Shift+V and the menu, its selection with the middle button', async () => {
  const id = await localShell();
  const clip = ownSelection('clipboard', 'echo from-xclip-$((6*7))');
  await sleep(300);
  press('ctrl+shift+v');
  // The text comes from the other program through the window: Return goes once it is on the line.
  await showsLine(id, /echo from-xclip-\$\(\(6\*7\)\)$/);
  press('Return');
  await showsLine(id, /^from-xclip-42$/);

  // The terminal menu's Paste.
  clip.kill();
  ownSelection('clipboard', 'echo from-the-menu-$((3*5))');
  await sleep(300);
  await clickAt(`.term-pane[data-id="${id}"] .xterm-screen`, 3);
  const item = await until('the terminal menu', () => win.exec(() => {
    const el = [...document.querySelectorAll('.ctxmenu .ci')].find((c) => /粘贴|Paste/.test(c.textContent));
    if (!el) return null;
    el.dataset.tourPaste = '1';
    return true;
  }), 5000);
  assert.ok(item);
  await clickAt('.ctxmenu .ci[data-tour-paste="1"]');
  await showsLine(id, /echo from-the-menu-\$\(\(3\*5\)\)$/);
  press('Return');
  await showsLine(id, /^from-the-menu-15$/);

  // X's primary selection, pasted by the middle button as in any X terminal.
  ownSelection('primary', 'echo from-the-selection-$((7*8))');
  await sleep(300);
  await clickAt(`.term-pane[data-id="${id}"] .xterm-screen`, 2);
  await showsLine(id, /echo from-the-selection-\$\(\(7\*8\)\)$/);
  press('Return');
  await showsLine(id, /^from-the-selection-56$/);

  // A tool that asked for bracketed paste gets the markers around the text.
  typeKeys("printf '\\033[?2004h'; cat -v\n");
  await sleep(500);
  ownSelection('clipboard', 'bracketed');
  await sleep(300);
  press('ctrl+shift+v');
  await showsLine(id, /^\^\[\[200~bracketed\^\[\[201~$/);
  press('Return');
  press('ctrl+c');
  await shot(win, 'k1-pasted');
});

test('k2 Escape that closes an overlay never reaches the terminal; the keyboard goes back to it', async () => {
  const id = await localShell();
  typeKeys('cat -v\n');
  await sleep(500);
  const cases = [['ctrl+shift+t', 'ov-new'], ['ctrl+shift+comma', 'ov-settings'], ['ctrl+shift+slash', 'ov-shortcuts']];
  for (const [keys, overlay] of cases) {
    press(keys);
    await until(`${overlay} from ${keys}`, () => win.exec((o) => document.getElementById(o).classList.contains('show'), overlay), 5000);
    press('Escape');
    await until(`${overlay} closed`, () => win.exec((o) => !document.getElementById(o).classList.contains('show'), overlay), 5000);
    assert.equal(await keyboardInTerminal(), true, `the terminal has the keyboard after ${keys}, Escape`);
    typeKeys(`after-${overlay}\n`);
    await shownTwice(id, `after-${overlay}`);
  }
  assert.doesNotMatch(await terminalText(win, id), /\^\[/);
  press('ctrl+c');
  await shot(win, 'k2-escape-spent');
});

test('k3 a paired tab running cat -v: Escape closing its pairing view does not reach the tool', async () => {
  const id = await win.exec((p, r) => window.nimbolux.launchSession('shell', p, r).then((t) => t.id), project, relay.url);
  const url = await until('the pairing code', () => win.exec((i) => {
    const t = window.nimbolux.tabs().find((x) => x.id === i);
    return t?.pairUrl && document.querySelector('#ov-pair.show #qr-svg svg') ? t.pairUrl : null;
  }, id), 60000);
  const phone = startPhone(url);
  try {
    await until('the phone to pair', () => /---- screen/.test(phone.output()), 60000);
    await until('the pairing view to close', () => win.exec(() => !document.getElementById('ov-pair').classList.contains('show')), 30000);
    await clickAt(`.term-pane[data-id="${id}"] .xterm-screen`);
    typeKeys('cat -v\n');
    await sleep(800);
    await clickAt('#statusbar .relaypill');
    await until('the pairing view from the status bar', () => win.exec(() => document.getElementById('ov-pair').classList.contains('show')), 5000);
    press('Escape');
    await until('the pairing view closed', () => win.exec(() => !document.getElementById('ov-pair').classList.contains('show')), 5000);
    typeKeys('after-escape\n');
    await shownTwice(id, 'after-escape');
    assert.doesNotMatch(await terminalText(win, id), /\^\[/);
    await until('the phone to see it', () => /after-escape/.test(phone.screen()), 15000);
    assert.doesNotMatch(phone.screen(), /\^\[/);
    press('ctrl+c');
    await shot(win, 'k3-pairing-escape');
  } finally {
    phone.stop();
  }
});

test('k4 the tool rail over a terminal with history takes a click anywhere on its buttons', async () => {
  const id = await localShell();
  typeKeys('seq 1 400\n');
  await showsLine(id, /^400$/);
  const viewport = `.term-pane[data-id="${id}"] .xterm-viewport`;
  const rowsBelow = () => win.exec((sel) => {
    const v = document.querySelector(sel);
    return v.scrollHeight - v.clientHeight - v.scrollTop;
  }, viewport);
  assert.ok(await rowsBelow() <= 1, 'the terminal shows its last rows');
  const panelOpen = () => win.exec(() => document.querySelector('#workspace-panel').classList.contains('open'));
  // The right edge of each button is where the terminal's scrollbar runs: a click there went to
  // the scrollbar, which scrolled the terminal back, and the button never heard it.
  await clickAt(`.term-pane[data-id="${id}"] .term-toolbtn.files`, 1, 3);
  await until('the files panel open', panelOpen, 5000);
  assert.ok(await rowsBelow() <= 1, 'the terminal still shows its last rows');
  await shot(win, 'k4-rail');
  await clickAt(`.term-pane[data-id="${id}"] .term-toolbtn.files`, 1, 3);
  await until('the files panel closed', async () => !(await panelOpen()), 5000);
});
