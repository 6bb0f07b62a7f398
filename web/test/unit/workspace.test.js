import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  clampPanelWidth, storedPanelWidth, panelWidthFor, storedPreviewHeight, draggedPreviewHeight, projectLabel,
  formatEntrySize, formatEntryTime, formatPreviewSize, previewByteLimit, isMarkdownPath, developerPreviewKind,
  tableDelimiter, previewNotice, previewCutNote, entriesToShow, WIDTH_KEYS,
} from '../../src/workspace-logic.js';

test('panel widths: clamping, stored values and the mode fallbacks', () => {
  for (const [x, w] of [[279, 280], [900, 720], [500.4, 500], [NaN, 360], [Infinity, 360], ['500', 360]]) {
    assert.equal(clampPanelWidth(x), w, String(x));
  }
  for (const [v, f, w] of [[null, 440, 440], ['abc', 440, 360], ['', 440, 360], [' 612 ', 360, 612]]) {
    assert.equal(storedPanelWidth(v, f), w, String(v));
  }
  const cases = [
    ['files', { [WIDTH_KEYS.shared]: '500' }, 1040, 500],
    ['files', { [WIDTH_KEYS.files]: 'abc', [WIDTH_KEYS.shared]: '500' }, 1040, 360],
    ['shell', { [WIDTH_KEYS.shared]: '500' }, 1040, 440],
    ['git', { [WIDTH_KEYS.git]: '900' }, 1040, 720],
    ['history', { [WIDTH_KEYS.git]: '300', [WIDTH_KEYS.files]: '600' }, 1040, 300],
    ['shell', { [WIDTH_KEYS.shell]: '440' }, 600, 360],
    ['shell', { [WIDTH_KEYS.shell]: '700' }, 300, 280],
    ['files', {}, 1040, 360],
  ];
  for (const [mode, stored, win, w] of cases) {
    assert.equal(panelWidthFor(mode, (k) => stored[k] ?? null, win), w, `${mode} ${JSON.stringify(stored)}`);
  }
});

test('preview heights: stored values under 140 are ignored; dragging keeps both rows', () => {
  for (const [v, h] of [['120', null], ['200', 200], ['abc', null], [null, null], ['', null], ['140', 140]]) {
    assert.equal(storedPreviewHeight(v), h, String(v));
  }
  assert.equal(draggedPreviewHeight(600, 700, 400), 300);
  assert.equal(draggedPreviewHeight(600, 700, 0), 495);
  assert.equal(draggedPreviewHeight(600, 700, 690), 140);
  assert.equal(draggedPreviewHeight(200, 700, 100), 140);
});

test('entry sizes, preview sizes, times and project labels', () => {
  const sizes = [[0, '0 B'], [1023, '1023 B'], [1024, '1 KB'], [1536, '1.5 KB'], [10240, '10 KB'], [1048576, '1 MB'],
    [1024 ** 3 * 2.25, '2.3 GB'], [-1, ''], [NaN, ''], [null, '']];
  for (const [n, s] of sizes) assert.equal(formatEntrySize(n, false), s, String(n));
  assert.equal(formatEntrySize(4096, true), '');
  for (const [n, s] of [[5242880, '5.0 MiB'], [1023, '1023 B'], [1536, '1.5 KiB']]) assert.equal(formatPreviewSize(n), s);
  assert.match(formatEntryTime(1700000000), /^\d{4}-\d\d-\d\d \d\d:\d\d$/);
  for (const v of [null, undefined, -5, Infinity, 1e20]) assert.equal(formatEntryTime(v), '', String(v));
  for (const [p, l] of [['/home/u/proj/', 'proj'], ['/', '/'], ['C:\\w\\app', 'app'], ['plain', 'plain'], ['', '']]) {
    assert.equal(projectLabel(p), l, p);
  }
});

test('preview requests: byte limits and kinds by path', () => {
  const cases = [
    ['README.MD', 8388608, true, null], ['docs/a.markdown', 8388608, true, null],
    ['data.TSV', 4194304, false, 'table'], ['x/logo.SVG', 4194304, false, 'svg'], ['fix.patch', 4194304, false, 'diff'],
    ['x.db3', 536870912, false, null], ['shot.JPEG', 20971520, false, null], ['a.zip', 4194304, false, null],
    ['csv', 4194304, false, null],
  ];
  for (const [p, limit, md, kind] of cases) {
    assert.equal(previewByteLimit(p), limit, p);
    assert.equal(isMarkdownPath(p), md, p);
    assert.equal(developerPreviewKind(p), kind, p);
  }
  assert.equal(tableDelimiter('data.TSV'), '\t');
  assert.equal(tableDelimiter('data.csv'), ',');
  assert.deepEqual(previewNotice({ kind: 'too_large', size_bytes: 5242880 }), ['workspace_too_large', '5.0 MiB']);
  assert.deepEqual(previewNotice({ kind: 'binary' }), ['workspace_binary']);
  assert.deepEqual(previewCutNote({ kind: 'text', truncated: true, size_bytes: 4194270 }), ['workspace_truncated', '4.0 MiB']);
  for (const p of [{ kind: 'text', size_bytes: 3 }, { kind: 'text', truncated: 'yes' }, { kind: 'too_large', truncated: true }, null]) {
    assert.equal(previewCutNote(p), null, JSON.stringify(p));
  }
  assert.equal(previewNotice({ kind: 'text' }), null);
});

test('entries shown once per page and once per folder when appending', () => {
  const e = (p) => ({ relative_path: p });
  assert.deepEqual(entriesToShow([e('a'), e('b'), e('a')], []).map((x) => x.relative_path), ['a', 'b']);
  assert.deepEqual(entriesToShow([e('b'), e('c')], ['a', 'b']).map((x) => x.relative_path), ['c']);
});
