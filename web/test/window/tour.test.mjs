// A tour of the real window as a person meets it: the program itself under a virtual display, its
// session manager and relay children, the test relay and the simulated phone. Each step checks what
// is on screen (computed styles, boxes inside the window, visible texts) and leaves a screenshot.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync, readFileSync, existsSync, copyFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { Origin, Key } from 'selenium-webdriver/lib/input.js';
import {
  makeWorld, startTestRelay, startWindow, startPhone, shot, look, click, until, sleep, terminalText, closeOverlays, meanColour, SHOTS,
} from './harness.mjs';

const LINK = 'https://example.com/tour/link?from=terminal';
const DIAG_ANSWER = 'diagnostics-saved.txt';
const SHOTS_ROOT = path.join(SHOTS, '05c-root-after-tooltips.png');
let world;
let relay;
let win;
let project;
let shellTab;

const git = (...args) => execFileSync('/usr/bin/git', args, { cwd: project, encoding: 'utf8' });

before(async () => {
  world = makeWorld();
  relay = await startTestRelay();
  project = path.join(world.root, 'project');
  mkdirSync(path.join(project, 'src'), { recursive: true });
  writeFileSync(path.join(project, 'README.md'), '# Tour\n\nA *small* project with a [link](https://example.com).\n');
  writeFileSync(path.join(project, 'src/main.js'), 'export function greet(name) {\n  return `hello ${name}`;\n}\n');
  copyFileSync(new URL('../../public/logo.png', import.meta.url), path.join(project, 'logo.png'));
  git('init', '-q', '-b', 'main');
  git('config', 'user.name', 'Tour Person');
  git('config', 'user.email', 'tour@example.com');
  git('add', '.');
  git('commit', '-q', '-m', 'first');
  // The launcher's Browse is answered with the project folder.
  win = await startWindow(world, { NIMBOLUX_TEST_DIALOG_ANSWER: project });
});

// Each step starts from the window without an overlay, whatever the step before left open.
beforeEach(async (t) => {
  if (win && !t.name.startsWith('1 ') && !t.name.startsWith('2 ') && !t.name.startsWith('3 ')) await closeOverlays(win);
});

after(async () => {
  await win?.quitDriver();
  relay?.stop();
  await world?.remove();
});

const overlaysShown = (w) => w.exec(() => [...document.querySelectorAll('.overlay')]
  .filter((o) => getComputedStyle(o).display !== 'none').map((o) => o.id));

// The style sheet applied: the page's own variables and layout rules hold in the window.
async function assertStyled(w) {
  const styled = await w.exec(() => ({
    sheets: [...document.styleSheets].reduce((n, s) => n + s.cssRules.length, 0),
    bg: getComputedStyle(document.body).backgroundColor,
    statusbar: getComputedStyle(document.getElementById('statusbar')).height,
    overflow: getComputedStyle(document.body).overflow,
  }));
  assert.ok(styled.sheets > 50, `style rules applied: ${styled.sheets}`);
  assert.equal(styled.overflow, 'hidden');
  assert.equal(styled.statusbar, '28px');
  assert.notEqual(styled.bg, 'rgba(0, 0, 0, 0)');
}

async function assertOverlayCard(w, id) {
  const overlay = await look(w, `#${id}`);
  assert.equal(overlay.shown, true, `${id} shown`);
  assert.equal(overlay.position, 'fixed');
  assert.equal(overlay.display, 'flex');
  const card = await look(w, `#${id} .card`);
  assert.equal(card.shown, true);
  assert.equal(card.inside, true, `${id}'s card inside the window: ${JSON.stringify(card.box)}`);
  return card;
}

// The window at another size for the checks in fn (a small laptop's screen), then back.
async function atSize(w, width, height, fn) {
  const rect = w.driver.manage().window();
  const before = await rect.getRect();
  const settle = (wd, ht) => until(`the window at ${wd}×${ht}`, () => w.exec(() => [innerWidth, innerHeight])
    .then(([iw, ih]) => Math.abs(iw - wd) <= 2 && Math.abs(ih - ht) <= 2), 10000);
  await rect.setRect({ width, height });
  await settle(width, height);
  try {
    return await fn();
  } finally {
    await rect.setRect({ width: before.width, height: before.height });
    await settle(before.width, before.height).catch(() => {});
  }
}

// How many lines an element's text takes on screen.
const textLines = (w, sel) => w.exec((s) => {
  const range = document.createRange();
  range.selectNodeContents(document.querySelector(s));
  return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
}, sel);

const relativeLuminance = ([r, g, b]) => [r, g, b].map((c) => {
  const v = c / 255;
  return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
}).reduce((sum, v, k) => sum + v * [0.2126, 0.7152, 0.0722][k], 0);
const contrast = (a, b) => {
  const [hi, lo] = [relativeLuminance(a), relativeLuminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};
const rgb = (css) => css.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);

// A select as drawn: the page's own face (no engine arrow box), its box near the style sheet's colour
// (dark in the dark theme, where a native face is white), its value in a colour that reads on it.
async function assertSelectDrawn(w, file, sel, theme) {
  const box = await look(w, sel);
  assert.equal(box?.shown && box.inside, true, `${sel}: ${JSON.stringify(box?.box)}`);
  const appearance = await w.exec((s) => {
    const cs = getComputedStyle(document.querySelector(s));
    return cs.appearance || cs.webkitAppearance;
  }, sel);
  assert.equal(appearance, 'none', `${sel} appearance`);
  const drawn = meanColour(file, box.box);
  const styled = rgb(box.background);
  const far = Math.max(...drawn.map((c, k) => Math.abs(c - styled[k])));
  assert.ok(far <= 48, `${sel} is drawn ${drawn}, the style sheet says ${styled}`);
  if (theme === 'dark') assert.ok(Math.max(...drawn) < 110, `${sel} is dark in the dark theme: ${drawn}`);
  assert.ok(contrast(rgb(box.color), drawn) >= 4, `${sel}'s value ${box.color} reads on ${drawn}`);
  const value = await w.exec((s) => document.querySelector(s).selectedOptions[0]?.textContent.trim() ?? '', sel);
  assert.notEqual(value, '', `${sel} shows its value`);
}

// The theme as the person sets it in Settings.
async function chooseTheme(w, theme) {
  await w.exec(() => window.nimbolux.hooks.openSettings());
  await until('the settings', () => look(w, '#ov-settings.show'));
  await w.exec((t) => {
    const el = document.getElementById('set-theme');
    el.value = t;
    el.dispatchEvent(new Event('change', { bubbles: true }));
  }, theme);
  await until(`the ${theme} theme`, () => w.exec((t) => (document.body.dataset.theme ?? 'dark') === t || (t === 'dark' && !document.body.dataset.theme), theme));
  await w.exec(() => document.querySelector('#ov-settings .card-x').click());
  await until('the settings to close', async () => !(await look(w, '#ov-settings'))?.shown);
}

test('1 first start: the first-run guide over the landing page, styled', async () => {
  await until('the guide', () => look(win, '#ov-onboard.show'));
  await assertStyled(win);
  assert.deepEqual(await overlaysShown(win), ['ov-onboard'], 'only the guide is open');
  const card = await assertOverlayCard(win, 'ov-onboard');
  assert.ok(card.box.width >= 400 && card.box.width <= 600, JSON.stringify(card.box));
  // The landing page beneath is laid out: its bars across the window, not a column of raw HTML.
  const top = await look(win, '#statusbar');
  assert.equal(top.display, 'flex');
  assert.equal(top.inside, true);
  assert.ok(top.box.y > 400, `status bar at the bottom: ${JSON.stringify(top.box)}`);
  assert.match((await look(win, '#ov-onboard .card')).text, /\S/);
  await shot(win, '01-first-start-guide');
});

test('2 launcher with Browse: a folder chooser is asked for and its answer lands in the field', async () => {
  // Through the guide as a person does: its steps, the relay, the tools, then the launcher.
  for (let i = 0; i < 2; i++) await click(win, '#ob-next');
  await until('the relay field', () => look(win, '#ob-relay').then((l) => l?.shown));
  const relayInput = await win.driver.findElement({ css: '#ob-relay' });
  await relayInput.clear();
  await relayInput.sendKeys(relay.url);
  await click(win, '#ob-next');
  await until('the tool list', () => win.exec(() => document.querySelectorAll('#ob-tools li.ob-tool').length > 0));
  await click(win, '#ob-next');
  await until('the launcher', () => look(win, '#ov-new.show'));
  assert.deepEqual(await overlaysShown(win), ['ov-new']);
  await assertOverlayCard(win, 'ov-new');
  assert.equal(await win.exec(() => document.getElementById('relay-input').value), relay.url);

  await click(win, '#btn-browse');
  await until('the chosen folder in the field', () => win.exec((p) => document.getElementById('proj-input').value === p, project), 10000);
  const choosers = world.records().filter((r) => r.kind === 'chooser');
  assert.equal(choosers.length, 1, JSON.stringify(choosers));
  assert.equal(choosers[0].action, 'select-folder');
  assert.equal(choosers[0].multiple, false);
  assert.equal((await look(win, '#btn-launch')).shown, true);
  assert.equal(await win.exec(() => document.getElementById('btn-launch').disabled), false);
  await shot(win, '02-launcher-browse');
  // On a small screen the button still reads as one word, in the Chinese the page starts in.
  await atSize(win, 1040, 700, async () => {
    assert.equal((await look(win, '#btn-browse')).text.trim(), '浏览…');
    assert.equal(await textLines(win, '#btn-browse'), 1, 'Browse… on one line at 1040×700');
    await shot(win, '02-launcher-1040x700');
  });
});

// The QR code as a person's camera reads it: from the window's pixels.
function readQr(file) {
  try {
    return execFileSync('zbarimg', ['--quiet', '--raw', file], { encoding: 'utf8' }).trim();
  } catch {
    return '';
  }
}

test('3 a relayed shell session: the QR in the window pairs the phone, typing shows on both', async () => {
  await click(win, '#tool-chips .chip[data-tool="shell"]');
  await click(win, '#btn-launch');
  await until('the pairing overlay with its QR code', () => win.exec(() =>
    document.getElementById('ov-pair').classList.contains('show') && !!document.querySelector('#qr-svg svg')), 60000);
  await assertOverlayCard(win, 'ov-pair');
  // The relay child's pairing file for this tab: .nimbolux/pairing_url_shell_<tab>.txt.
  const expected = await until('the pairing file', () => {
    const state = path.join(project, '.nimbolux');
    const name = existsSync(state) && readdirSync(state).find((n) => /^pairing_url_shell(_.*)?\.txt$/.test(n));
    return name ? readFileSync(path.join(state, name), 'utf8').trim() : null;
  });
  const qrBox = await look(win, '#qrbox');
  assert.equal(qrBox.inside, true, JSON.stringify(qrBox.box));
  assert.ok(qrBox.box.width >= 150, JSON.stringify(qrBox.box));
  // As a camera does: the screen is read until the code is settled on it.
  let read = '';
  for (let i = 0; i < 20 && read !== expected; i++) read = readQr(await shot(win, '03-pairing-qr'));
  assert.equal(read, expected, 'the QR code in the window is the pairing file\'s URL');
  assert.equal(await win.exec(() => document.getElementById('pair-url').textContent), expected);

  const phone = startPhone(expected);
  try {
    await until('the phone to pair', () => /---- screen/.test(phone.output()), 60000);
    await until('the pairing overlay to close', async () => !(await overlaysShown(win)).includes('ov-pair'), 30000);
    [shellTab] = await win.exec(() => window.nimbolux.tabs().map((t) => t.id));
    // Typing in the window: keys into the terminal the person sees.
    const pane = await win.driver.findElement({ css: '.term-pane.active .xterm-helper-textarea' });
    await pane.sendKeys('echo from-the-window-$((6*7))\n');
    await until('the window\'s echo in the window', async () => /from-the-window-42/.test(await terminalText(win, shellTab)));
    await until('the window\'s echo on the phone', () => /from-the-window-42/.test(phone.screen()), 30000);
    phone.type('echo from-the-phone-$((7*6))');
    await until('the phone\'s echo in the window', async () => /from-the-phone-42/.test(await terminalText(win, shellTab)), 30000);
    await until('the phone\'s echo on the phone', () => /from-the-phone-42/.test(phone.screen()), 30000);
    // The terminal is a real grid in the window, and the phone was told its real size.
    const size = await win.exec((i) => window.nimbolux.terminalSize(i), shellTab);
    assert.ok(size.cols >= 40 && size.cols <= 300 && size.rows >= 10 && size.rows <= 100, JSON.stringify(size));
    const term = await look(win, '.term-pane.active .xterm-screen');
    assert.equal(term.shown, true);
    assert.equal(term.inside, true, JSON.stringify(term.box));
    assert.match(phone.screen(), new RegExp(`^---- screen ${size.cols}x${size.rows} `, 'm'));
    await shot(win, '03-shell-typed');
  } finally {
    phone.stop();
  }
});

async function openPanel(mode) {
  await click(win, `.term-pane.active .term-toolbtn.${mode}`);
  await until(`the ${mode} panel`, () => win.exec(() => document.querySelector('#workspace-panel.open') !== null));
  const panel = await look(win, '#workspace-panel');
  assert.equal(panel.shown, true);
  assert.equal(panel.inside, true, JSON.stringify(panel.box));
  return panel;
}

const treeRow = (name) => `#workspace-file-tree .ws-tree-node[data-workspace-path="${name}"] > .ws-tree-row`;

test('4 side panel: the files, a Markdown, an image and a code preview', async () => {
  const panel = await openPanel('files');
  assert.ok(panel.box.width >= 280 && panel.box.width <= 720, JSON.stringify(panel.box));
  await until('the file tree', () => look(win, treeRow('README.md')));
  await shot(win, '04-files');

  await click(win, treeRow('README.md'));
  await until('the Markdown preview', () => win.exec(() => document.querySelector('#workspace-markdown-preview h1')?.textContent === 'Tour'));
  const md = await look(win, '#workspace-markdown-preview');
  assert.equal(md.shown, true);
  assert.match(md.text, /A small project with a link/);
  assert.equal(await win.exec(() => getComputedStyle(document.querySelector('#workspace-markdown-preview h1')).fontWeight >= 600), true);
  await shot(win, '04-markdown');

  await click(win, treeRow('logo.png'));
  await until('the image preview', () => win.exec(() => {
    const img = document.getElementById('workspace-preview-image');
    return !img.hidden && img.complete && img.naturalWidth > 0;
  }));
  await win.exec(() => document.getElementById('workspace-preview-image').scrollIntoView({ block: 'nearest' }));
  const img = await look(win, '#workspace-preview-image');
  assert.equal(img.shown, true);
  assert.equal(img.inside, true, JSON.stringify(img.box));
  await shot(win, '04-image');

  await click(win, treeRow('src'));
  await until('the folder to open', () => look(win, treeRow('src/main.js')));
  await click(win, treeRow('src/main.js'));
  await until('the code preview', () => win.exec(() => document.querySelector('#workspace-preview-code .ws-code-line')?.textContent.includes('export function greet')));
  const keyword = await win.exec(() => {
    const k = document.querySelector('#workspace-preview-code .ws-token.keyword');
    return k ? { text: k.textContent, color: getComputedStyle(k).color, plain: getComputedStyle(k.parentElement).color } : null;
  });
  assert.ok(keyword, 'keywords are highlighted');
  assert.notEqual(keyword.color, keyword.plain, 'a keyword has its own colour');
  await shot(win, '04-code');
});

test('5 git: stage, commit, the diff after the commit, history', async () => {
  writeFileSync(path.join(project, 'src/main.js'), 'export function greet(name) {\n  return `hello, ${name}!`;\n}\n');
  await openPanel('git');
  await until('the change', () => look(win, '.ws-git-row[data-change-key="unstaged:src/main.js"]'), 30000);
  await click(win, '.ws-git-row[data-change-key="unstaged:src/main.js"] .ws-git-row-main');
  await until('the diff', () => win.exec(() => [...document.querySelectorAll('#workspace-preview-code .ws-diff-line')]
    .some((l) => l.textContent.includes('hello, ${name}!'))));
  await shot(win, '05-git-diff');
  await click(win, '#workspace-stage-all');
  await until('the staged change', () => look(win, '.ws-git-row[data-change-key="staged:src/main.js"]'), 30000);
  await until('the commit launcher', () => look(win, '#workspace-commit-launcher').then((l) => l?.shown));
  await click(win, '#workspace-commit-launcher');
  const message = await win.driver.findElement({ css: '#workspace-commit-message' });
  await message.sendKeys('Greet with a comma');
  await shot(win, '05-git-commit-form');
  // With the form open on a small screen, the change list ends where the form begins.
  await atSize(win, 1040, 700, async () => {
    const list = await look(win, '#workspace-git-list');
    const box = await look(win, '#workspace-commit-box');
    assert.equal(box.shown && box.inside, true, JSON.stringify(box.box));
    assert.ok(list.box.y + list.box.height <= box.box.y + 0.5, `the list ${JSON.stringify(list.box)} runs under the form ${JSON.stringify(box.box)}`);
    await shot(win, '05-git-commit-form-1040x700');
  });
  await click(win, '#workspace-commit');
  await until('the commit', () => git('log', '-1', '--format=%s').trim() === 'Greet with a comma', 30000);
  await until('the clean tree in the panel', () => win.exec(() => document.querySelectorAll('.ws-git-row[data-change-key]').length === 0), 30000);

  await click(win, '#workspace-tab-history');
  await until('the history', () => win.exec(() => document.querySelectorAll('#workspace-history-list .ws-history-row').length >= 2), 30000);
  const subjects = await win.exec(() => [...document.querySelectorAll('#workspace-history-list .ws-history-subject')].map((s) => s.textContent));
  assert.deepEqual(subjects.slice(0, 2), ['Greet with a comma', 'first']);
  // The commit's own diff.
  await click(win, '#workspace-history-list .ws-history-row');
  await until('the commit\'s diff', () => win.exec(() => [...document.querySelectorAll('#workspace-preview-code .ws-diff-line, #workspace-history-view .ws-diff-line')]
    .some((l) => l.textContent.includes('hello, ${name}!'))), 30000);
  const history = await look(win, '#workspace-history-list');
  assert.equal(history.shown, true);
  assert.equal(history.inside, true);
  await shot(win, '05-git-history');
});

test('5b the git panel\'s branch and history selects in both themes', async () => {
  for (const theme of ['dark', 'light']) {
    await chooseTheme(win, theme);
    await click(win, '#workspace-tab-git');
    await until('the branch select', () => look(win, '#workspace-branch').then((l) => l?.shown));
    const git = await shot(win, `05b-git-branch-${theme}`);
    await assertSelectDrawn(win, git, '#workspace-branch', theme);
    await click(win, '#workspace-tab-history');
    await until('the history reference select', () => look(win, '#workspace-history-ref').then((l) => l?.shown));
    const history = await shot(win, `05b-history-ref-${theme}`);
    await assertSelectDrawn(win, history, '#workspace-history-ref', theme);
  }
  await chooseTheme(win, 'dark');
});

test('5c tooltips: hovering history rows and leaving the panel leaves no tooltip on screen', async () => {
  await click(win, '#workspace-tab-history');
  await until('two history rows', () => win.exec(() => document.querySelectorAll('#workspace-history-list .ws-history-row').length >= 2));
  const rows = await win.driver.findElements({ css: '#workspace-history-list .ws-history-row' });
  const bar = await win.driver.findElement({ css: '#statusbar' });
  // The screen as it is with the pointer away from the panel, then after the hovers.
  await win.driver.actions({ async: true }).move({ origin: bar }).perform();
  await sleep(300);
  const tooltips = () => {
    // A tooltip is a window of its own over the application's: a small mapped one on the root.
    const tree = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
    const ids = [...tree.matchAll(/^\s+(0x[0-9a-f]+)/gm)].map((m) => m[1]);
    return ids.filter((id) => {
      const info = execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' });
      const mapped = /Map State: IsViewable/.test(info);
      const w = Number(info.match(/Width: (\d+)/)[1]);
      const h = Number(info.match(/Height: (\d+)/)[1]);
      return mapped && w < 900 && h < 300 && /Override Redirect State: yes/.test(info);
    });
  };
  const before = tooltips();
  await win.driver.actions({ async: true }).move({ origin: rows[0] }).pause(1500).perform();
  const during = tooltips();
  await win.driver.actions({ async: true }).move({ origin: rows[1] }).pause(400).move({ origin: bar }).perform();
  await sleep(1000);
  mkdirSync(path.dirname(SHOTS_ROOT), { recursive: true });
  execFileSync('import', ['-window', 'root', `png:${SHOTS_ROOT}`]);
  const after = tooltips();
  assert.deepEqual(after, before, `tooltips left showing (while hovering: ${during.length})`);
});

test('6 settings are saved and still there after a restart; the language switches', async () => {
  await win.exec(() => window.nimbolux.hooks.openSettings());
  await until('the settings', () => look(win, '#ov-settings.show'));
  await assertOverlayCard(win, 'ov-settings');
  const setValue = (sel, value) => win.exec((s, v) => {
    const el = document.querySelector(s);
    if (el.type === 'checkbox') el.checked = v; else el.value = v;
    el.dispatchEvent(new Event('change', { bubbles: true }));
  }, sel, value);
  const relayField = await win.driver.findElement({ css: '#set-default-relay' });
  await relayField.clear();
  await relayField.sendKeys(`${relay.url}/saved`);
  await setValue('#set-default-relay', `${relay.url}/saved`);
  await setValue('#set-fontsize', '16');
  await setValue('#set-return', true);
  await shot(win, '06-settings-before-restart');
  const configFile = path.join(world.env.XDG_CONFIG_HOME, 'nimbolux', 'config.json');
  await until('the saved configuration', () => existsSync(configFile) && readFileSync(configFile, 'utf8').includes('/saved'));
  // The page's own preferences (font size, language) live in WebKit's local storage, which reaches
  // the disk a moment after the change: the Quit comes at once, and must keep them.
  await win.close();
  win = await startWindow(world);
  await assertStyled(win);
  // The second start, the guide done: the coach marks point out the first steps; the person skips them.
  await until('the coach marks', () => look(win, '#coach .coach-bubble').then((l) => l?.shown && l.inside));
  assert.equal((await look(win, '#coach')).position, 'fixed');
  await shot(win, '06-restart-coach');
  await click(win, '#coach-skip');
  await until('the coach marks to go', async () => !(await look(win, '#coach'))?.shown);
  await win.exec(() => window.nimbolux.hooks.openSettings());
  await until('the settings after the restart', () => look(win, '#ov-settings.show'));
  await until('the saved values', () => win.exec(() => document.getElementById('set-default-relay').value !== ''));
  const values = await win.exec(() => ({
    relay: document.getElementById('set-default-relay').value,
    fontSize: document.getElementById('set-fontsize').value,
    back: document.getElementById('set-return').checked,
  }));
  assert.deepEqual(values, { relay: `${relay.url}/saved`, fontSize: '16', back: true });
  assert.equal((await look(win, '#btn-new')).text.trim(), '＋ 新建');

  await setValue('#set-lang', 'en');
  await until('the English texts', async () => (await look(win, '#btn-new')).text.trim() === '＋ New');
  assert.equal((await look(win, '#statusbar')).text.trim(), 'Ready');
  assert.match((await look(win, '#ov-settings .card')).text, /Default relay|Relay/);
  await shot(win, '06-settings-english');
  await win.exec(() => document.querySelector('#ov-settings .card-x').click());
});

test('6b the settings\' drop-down boxes and checkboxes in both themes', async () => {
  for (const theme of ['dark', 'light']) {
    await chooseTheme(win, theme);
    // Each select checked on its page of the settings, from a screenshot taken with it in view.
    for (const [group, sel] of [['general', '#set-default-tool'], ['appearance', '#set-lang'], ['appearance', '#set-theme'], ['appearance', '#set-fontsize']]) {
      await win.exec((g) => window.nimbolux.hooks.openSettings(g), group);
      await until('the settings', () => look(win, `${sel}`).then((l) => l?.shown));
      await win.exec((s) => document.querySelector(s).scrollIntoView({ block: 'center' }), sel);
      const file = await shot(win, `06b-settings-${theme}-${sel.slice(5)}`);
      await assertSelectDrawn(win, file, sel, theme);
    }
    // A checkbox is the page's colour or an accent, at a size a pointer finds, not a small white square.
    await win.exec(() => window.nimbolux.hooks.openSettings('general'));
    await until('the general settings', () => look(win, '#set-default-tool').then((l) => l?.shown));
    const boxes = await win.exec(() => [...document.querySelectorAll('#ov-settings input[type="checkbox"]')]
      .filter((b) => b.getBoundingClientRect().width > 0).map((b) => `#${b.id}`));
    assert.ok(boxes.length >= 1, 'the settings have checkboxes');
    for (const sel of boxes) {
      await win.exec((s) => document.querySelector(s).scrollIntoView({ block: 'center' }), sel);
      const file = await shot(win, `06b-checkbox-${theme}`);
      const box = await look(win, sel);
      assert.ok(box.box.width >= 14 && box.box.height >= 14, `${sel} is ${JSON.stringify(box.box)}`);
      const drawn = meanColour(file, box.box);
      if (theme === 'dark') assert.ok(Math.min(...drawn) < 200, `${sel} is drawn ${drawn} in the dark theme`);
    }
    await win.exec(() => document.querySelector('#ov-settings .card-x').click());
  }
  await chooseTheme(win, 'dark');
});

test('6c About at 1040×700: its Close inside its card', async () => {
  await atSize(win, 1040, 700, async () => {
    await win.exec(() => window.nimbolux.hooks.openAbout());
    await until('About', () => look(win, '#ov-about.show'));
    const card = await assertOverlayCard(win, 'ov-about');
    const close = await win.exec(() => {
      const b = [...document.querySelectorAll('#ov-about-body .actions .btn')].at(-1);
      b.scrollIntoView({ block: 'nearest' });
      const r = b.getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    });
    const c = card.box;
    assert.ok(close.x >= c.x && close.y >= c.y && close.x + close.width <= c.x + c.width + 0.5
      && close.y + close.height <= c.y + c.height + 0.5, `Close ${JSON.stringify(close)} in the card ${JSON.stringify(c)}`);
    await shot(win, '06c-about-1040x700');
    await win.exec(() => document.querySelector('#ov-about .card-x').click());
  });
});

test('7 diagnostics export through the save dialog: its proposed name and filter', async () => {
  const answer = path.join(world.root, DIAG_ANSWER);
  await win.close();
  win = await startWindow(world, { NIMBOLUX_TEST_DIALOG_ANSWER: answer });
  await win.exec(() => window.nimbolux.hooks.openDiagnostics());
  await until('the diagnostics', () => look(win, '#ov-diag.show'));
  await assertOverlayCard(win, 'ov-diag');
  const before = world.records().length;
  await click(win, '#btn-diag-export');
  await until('the saved report', () => existsSync(answer) && readFileSync(answer, 'utf8').length > 0, 30000);
  const saves = world.records().slice(before).filter((r) => r.kind === 'chooser');
  assert.equal(saves.length, 1, JSON.stringify(saves));
  assert.equal(saves[0].action, 'save');
  assert.match(String(saves[0].currentName), /^nimbolux-diagnostics-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.txt$/);
  assert.deepEqual(saves[0].filters, [{ name: 'Text', extensions: ['txt'] }]);
  assert.equal(await win.exec(() => document.getElementById('diag-export-status').textContent.length > 0), true);
  await shot(win, '07-diagnostics-exported');
  await win.exec(() => document.querySelector('#ov-diag .card-x').click());
});

test('8 a link printed in the terminal is clicked and reaches the desktop\'s URI launcher', async () => {
  const id = await win.exec(() => window.nimbolux.launchSession('shell', '', '').then((t) => t.id));
  await until('the shell prompt', async () => (await terminalText(win, id)).trim().length > 0, 30000);
  await win.exec((i, url) => window.nimbolux.sendTo(i, `printf '%s\\n' '${url}'\r`), id, LINK);
  // The printed line, not the echoed command.
  const where = await until('the link on screen', () => win.exec((i, url) => {
    const pane = document.querySelector(`.term-pane[data-id="${i}"]`);
    const t = pane && document.querySelector(`.term-pane[data-id="${i}"] .xterm-screen`);
    const text = window.nimbolux.terminalText(i).split('\n');
    const row = text.findIndex((l) => l.trim() === url);
    if (!t || row < 0) return null;
    const r = t.getBoundingClientRect();
    const { cols, rows } = window.nimbolux.terminalSize(i);
    return { x: r.left + (r.width / cols) * 10.5, y: r.top + (r.height / rows) * (row + 0.5) };
  }, id, LINK), 30000);
  const before = world.records().length;
  const actions = win.driver.actions({ async: true });
  await actions.move({ x: Math.round(where.x), y: Math.round(where.y), origin: Origin.VIEWPORT }).pause(300)
    .move({ x: Math.round(where.x) + 2, y: Math.round(where.y), origin: Origin.VIEWPORT }).pause(300).click().perform();
  await shot(win, '08-terminal-link');
  const launched = await until('the URI launcher', () => {
    const l = world.records().slice(before).filter((r) => r.kind === 'launch_uri');
    return l.length ? l : null;
  }, 10000);
  assert.deepEqual(launched.map((l) => l.uri), [LINK]);
});

test('8b keyboard: Select all, Ctrl+Shift+C, Ctrl+Shift+V in a terminal; Ctrl+Shift+T opens the launcher', async () => {
  const id = await win.exec(() => window.nimbolux.launchSession('shell', '', '').then((t) => t.id));
  await until('the shell prompt', async () => (await terminalText(win, id)).trim().length > 0, 30000);
  const pane = await win.driver.findElement({ css: `.term-pane[data-id="${id}"] .xterm-helper-textarea` });
  await pane.sendKeys('echo copy-me\n');
  const count = async () => ((await terminalText(win, id)).match(/copy-me/g) ?? []).length;
  await until('the echo', async () => (await count()) >= 2);
  // Select all from the terminal's own menu.
  const screen = await win.driver.findElement({ css: `.term-pane[data-id="${id}"] .xterm-screen` });
  await win.driver.actions({ async: true }).contextClick(screen).perform().catch(() => {});
  // WebKitWebDriver's right button may not reach the page: the menu is then asked for as the pane would be.
  await sleep(300);
  await win.exec((i) => {
    if ([...document.querySelectorAll('.ci')].some((c) => c.getBoundingClientRect().width > 0)) return;
    const r = document.querySelector(`.term-pane[data-id="${i}"] .xterm-screen`).getBoundingClientRect();
    document.querySelector(`.term-pane[data-id="${i}"]`).dispatchEvent(new MouseEvent('contextmenu', {
      bubbles: true, cancelable: true, clientX: r.x + 40, clientY: r.y + 40, button: 2,
    }));
  }, id);
  await until('the terminal menu', () => win.exec(() => [...document.querySelectorAll('.ci')].some((c) => c.getBoundingClientRect().width > 0)));
  await win.exec(() => [...document.querySelectorAll('.ci')].filter((c) => c.getBoundingClientRect().width > 0)
    .find((c) => /全选|Select all/i.test(c.textContent)).click());
  const before = await count();
  await pane.sendKeys(Key.chord(Key.CONTROL, Key.SHIFT, 'c'));
  await sleep(300);
  await pane.sendKeys('echo ');
  await pane.sendKeys(Key.chord(Key.CONTROL, Key.SHIFT, 'v'));
  await until('the pasted text', async () => (await count()) >= before + 2, 10000);
  await shot(win, '08b-copy-paste');
  await pane.sendKeys(Key.chord(Key.CONTROL, Key.SHIFT, 't'));
  await until('the launcher from Ctrl+Shift+T', () => look(win, '#ov-new.show'), 10000);
  await shot(win, '08b-new-tab-shortcut');
});

test('8c Escape closes the pairing overlay right after a relay launch; keys typed then stay out of the terminal', async () => {
  const id = await win.exec((p, r) => window.nimbolux.launchSession('shell', p, r).then((t) => t.id), project, relay.url);
  await until('the pairing overlay', () => win.exec(() => document.getElementById('ov-pair').classList.contains('show')), 60000);
  await win.driver.actions({ async: true }).sendKeys('echo stray-keys').perform();
  await win.driver.actions({ async: true }).sendKeys(Key.ESCAPE).perform();
  await until('the pairing overlay to close', async () => !(await overlaysShown(win)).includes('ov-pair'), 5000);
  await sleep(1000);
  assert.doesNotMatch(await terminalText(win, id), /stray-keys/);
  assert.equal(await win.exec(() => document.activeElement?.classList.contains('xterm-helper-textarea')), true, 'the terminal has the keyboard again');
  await shot(win, '08c-pairing-escaped');
});

test('9 Quit while a slow git operation runs ends the process within 2 s', async () => {
  // A git that takes a minute over every status (and says when it starts); all else goes to the real one.
  const started = path.join(world.root, 'slow-git-started');
  world.fakeProgram('git', `#!/bin/sh\nfor a in "$@"; do [ "$a" = status ] && { : >'${started}'; exec sleep 60; }; done\nexec /usr/bin/git "$@"\n`);
  await win.close();
  win = await startWindow(world);
  const pid = win.programPid();
  const id = await win.exec((p) => window.nimbolux.launchSession('shell', p, '').then((t) => t.id), project);
  await until('the tab', async () => (await terminalText(win, id)).trim().length > 0, 30000);
  await click(win, '.term-pane.active .term-toolbtn.git');
  await until('git status in flight', () => existsSync(started), 15000);
  await shot(win, '09-before-quit');
  // The window's close, as the window manager sends it; the running session asks first.
  const took = await win.close();
  assert.ok(took <= 2000, `the process ended ${took} ms after Quit`);
});
