import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  parseTitle, tabLabel, relayPill, textDifference, parseRemoteGrid, relayTransition, relayErrorLine, plainText,
  exitCodeText, moveTab, neighbourAfterClose, clampMenu, themeName, fontSizeFrom, splitPartnerFor,
  versionDetailArgs, externalLinkAllowed, newSessionId, modeIsOn, boundedTitle, TITLE_MAX_CHARS,
} from '../../src/logic.js';
import { translateIn } from '../../src/i18n.js';

const en = (key, ...args) => translateIn('en', key, ...args);

test('boundedTitle keeps at most TITLE_MAX_CHARS and never half a surrogate pair', () => {
  assert.equal(boundedTitle('vim a.txt'), 'vim a.txt');
  assert.equal(boundedTitle('x'.repeat(300000)), 'x'.repeat(TITLE_MAX_CHARS));
  assert.equal(boundedTitle('x'.repeat(TITLE_MAX_CHARS)), 'x'.repeat(TITLE_MAX_CHARS));
  const pair = `${'x'.repeat(TITLE_MAX_CHARS - 1)}😀tail`;
  assert.equal(boundedTitle(pair), 'x'.repeat(TITLE_MAX_CHARS - 1));
});

test('parseTitle splits base, mode label and hint', () => {
  const cases = [
    ['claude 【Remote/App on】Ctrl+G to toggle', { base: 'claude', mode: 'Remote/App on', hint: 'Ctrl+G to toggle' }],
    ['  codex  ', { base: 'codex' }],
    ['【on】', { base: '【on】', mode: 'on' }],
    ['gemini 【 本地/App关 】', { base: 'gemini', mode: '本地/App关' }],
    ['a 【x】 b 【y】 c', { base: 'a', mode: 'x', hint: 'b 【y】 c' }],
    ['', { base: '' }],
  ];
  for (const [title, expected] of cases) assert.deepEqual(parseTitle(title), expected, title);
});

test('tabLabel: the tool and the project folder, whatever the terminal title or relay state', () => {
  const hint = 'nimbolux: disconnected, reconnecting...';
  const cases = [
    [{ tool: 'claude', title: hint, project: '/home/a/web-app', state: 'paired' }, 'claude · web-app'],
    [{ tool: 'shell', title: 'shell', project: '/srv/proj/', state: 'wait' }, 'shell · proj'],
    [{ tool: 'shell', title: 'zsh', project: '', state: 'syncing' }, 'shell'],
    [{ tool: 'codex', title: 'nimbolux', project: '/w/codex', state: 'local' }, 'codex'],
    [{ tool: 'claude', title: 'nimbolux', project: '/w/p', state: 'exited' }, 'claude · p · exited'],
  ];
  for (const [tab, expected] of cases) assert.equal(tabLabel(tab, en), expected);
});

test('relayPill: the last relay report and the process, as they are', () => {
  const cases = [
    [{ state: 'wait' }, 'st_wait'],
    [{ state: 'wait', toolStarted: true }, 'st_phone_left'],
    [{ state: 'syncing' }, 'st_syncing'],
    [{ state: 'paired', toolStarted: true }, 'paired_devices'],
    [{ state: 'paired', toolStarted: true, relayError: true }, 'st_relay_error'],
    [{ state: 'paired', toolStarted: true, workMode: 'off' }, 'st_phone_off'],
    [{ state: 'exited', toolStarted: true }, 'st_exited'],
  ];
  for (const [tab, key] of cases) assert.equal(relayPill(tab).key, key, JSON.stringify(tab));
  const tab = { state: 'paired', relayRevision: 2, toolStarted: true };
  relayTransition(tab, { id: 'x', revision: 3, state: 'error', code: 'relay_down', retryable: true });
  assert.equal(relayPill(tab).key, 'st_relay_error');
  relayTransition(tab, { id: 'x', revision: 4, state: 'wait' });
  assert.equal(relayPill(tab).key, 'st_phone_left');
});

test('modeIsOn: the on and 开 labels', () => {
  assert.equal(modeIsOn('Remote/App on'), true);
  assert.equal(modeIsOn('远程/App开'), true);
  assert.equal(modeIsOn('Local/App off'), false);
  assert.equal(modeIsOn('only'), false);
});

test('textDifference: DELs for the dropped tail, then the new tail', () => {
  const cases = [
    ['abc', 'abcd', 'd'],
    ['abc', 'ab', '\x7f'],
    ['abc', 'abXY', '\x7fXY'],
    ['hello', 'help', '\x7f\x7fp'],
    ['', 'ni', 'ni'],
    ['你好', '你们', '\x7f们'],
    ['a😀', 'a', '\x7f'],
    ['same', 'same', ''],
  ];
  for (const [a, b, expected] of cases) assert.equal(textDifference(a, b), expected, `${a} -> ${b}`);
});

test('parseRemoteGrid: OSC 9780 payloads', () => {
  const cases = [
    ['120;40', { cols: 120, rows: 40 }],
    ['80;24;extra', { cols: 80, rows: 24 }],
    ['0;0', null],
    ['120', null],
    ['-5;10', null],
    ['abc;10', null],
    ['1e3;10', null],
    ['', null],
  ];
  for (const [payload, expected] of cases) assert.deepEqual(parseRemoteGrid(payload), expected, payload);
});

test('relay states apply by revision; errors keep the dot', () => {
  const tab = { state: 'wait', relayRevision: 0 };
  const steps = [
    [{ revision: 5, state: 'syncing' }, true, 'syncing', 5],
    [{ revision: 3, state: 'paired' }, false, 'syncing', 5],
    [{ revision: 5, state: 'paired' }, false, 'syncing', 5],
    [{ revision: 6, state: 'error', code: 'E', retryable: true }, true, 'syncing', 6],
    [{ revision: 7, state: 'mystery' }, true, 'syncing', 7],
    [{ revision: 8, state: 'paired' }, true, 'paired', 8],
  ];
  for (const [payload, applied, state, revision] of steps) {
    assert.equal(relayTransition(tab, payload).applied, applied, JSON.stringify(payload));
    assert.equal(tab.state, state);
    assert.equal(tab.relayRevision, revision);
  }
  const exited = { state: 'exited', relayRevision: 0 };
  assert.equal(relayTransition(exited, { revision: 9, state: 'paired' }).applied, false);
  assert.equal(exited.state, 'exited');
});

test('relay error line: code, retry word, message; relay text cannot carry controls', () => {
  const cases = [
    [{ code: 'E42', retryable: true, message: 'busy' }, 'Relay error (E42, retryable): busy'],
    [{ retryable: false }, 'Relay error (unknown, not retryable)'],
    [{ code: 'X\x1b]0;pwn\x07', retryable: false, message: 'a\x1b[2Jb\u009bc\r\nd' }, 'Relay error (X]0;pwn, not retryable): a[2Jbcd'],
  ];
  for (const [payload, expected] of cases) assert.equal(relayErrorLine(payload, en), expected);
  assert.equal(plainText('ok\ttext'), 'oktext');
});

test('exit code: a status without a code is not shown as success', () => {
  assert.deepEqual([0, 3, null, undefined].map(exitCodeText), ['0', '3', '?', '?']);
});

test('moveTab: drop onto another tab takes its index', () => {
  const cases = [
    [['1', '2', '3', '4'], '1', '3', ['2', '3', '1', '4']],
    [['1', '2', '3', '4'], '4', '2', ['1', '4', '2', '3']],
    [['1', '2', '3', '4'], '2', '2', ['1', '2', '3', '4']],
    [['1', '2'], '1', 'gone', ['1', '2']],
  ];
  for (const [ids, from, to, expected] of cases) assert.deepEqual(moveTab(ids, from, to), expected);
});

test('closing a tab activates the right neighbour, or the left one when it was last', () => {
  // [index of the closed tab, tabs remaining] -> index to activate
  const cases = [[0, 3, 0], [1, 3, 1], [3, 3, 2], [0, 0, -1]];
  for (const [i, n, expected] of cases) assert.equal(neighbourAfterClose(i, n), expected);
});

test('split partner: the next tab, or the previous one for the last tab', () => {
  assert.equal(splitPartnerFor(['a', 'b', 'c'], 'a'), 'b');
  assert.equal(splitPartnerFor(['a', 'b', 'c'], 'c'), 'b');
  assert.equal(splitPartnerFor(['a'], 'a'), null);
});

test('context menu stays 8 px inside the window', () => {
  const cases = [
    [[10, 10, 184, 120, 1040, 700], { left: 10, top: 10 }],
    [[1030, 690, 184, 120, 1040, 700], { left: 848, top: 572 }],
    [[0, 0, 184, 120, 1040, 700], { left: 8, top: 8 }],
    [[50, 50, 400, 300, 300, 200], { left: 8, top: 8 }],
  ];
  for (const [args, expected] of cases) assert.deepEqual(clampMenu(...args), expected);
});

test('stored preferences and their fallbacks', () => {
  const themes = [[null, 'dark'], ['light', 'light'], ['dark', 'dark'], ['blue', 'dark'], ['Light', 'dark']];
  for (const [stored, expected] of themes) assert.equal(themeName(stored), expected, String(stored));
  const sizes = [[null, 14], ['12', 12], ['16', 16], ['15', 14], ['', 14], ['big', 14]];
  for (const [stored, expected] of sizes) assert.equal(fontSizeFrom(stored), expected, String(stored));
});

test('incompatible-relay versions show a dash when absent', () => {
  assert.deepEqual(versionDetailArgs({}), ['—', '—', '—']);
  assert.deepEqual(versionDetailArgs({ server_version: '2.0.0', min_gui_version: null, min_cli_version: '' }), ['2.0.0', '—', '—']);
});

test('terminal links: only http and https leave the page', () => {
  const cases = [
    ['https://example.com/x', true], ['http://localhost:3000', true], ['file:///etc/passwd', false],
    ['javascript:alert(1)', false], ['ftp://x', false], ['not a url', false],
  ];
  for (const [uri, ok] of cases) assert.equal(externalLinkAllowed(uri), ok, uri);
});

test('session ids: "s-", milliseconds and a number below one million', () => {
  assert.equal(newSessionId(1700000000000, 0.999999), 's-1700000000000-999999');
  assert.match(newSessionId(), /^s-\d+-\d{1,6}$/);
});
