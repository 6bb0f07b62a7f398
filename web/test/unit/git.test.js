import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  splitDiffFiles, buildLinePatch, remoteButtonLabels, splitChanges, changeKey, snapshotKey, summaryLine,
  remoteLogText, commitMenuPosition, hunkLinePositions, historyFilters,
} from '../../src/git-logic.js';

const DIFF = [
  'noise before',
  'diff --git a/src/a.txt b/src/a.txt',
  'index 1..2 100644',
  '--- a/src/a.txt',
  '+++ b/src/a.txt',
  '@@ -1,4 +1,4 @@ ctx',
  ' one',
  '-two',
  '+TWO',
  ' three',
  '@@ -10,2 +10,3 @@',
  ' ten',
  '+ten and a half',
  ' eleven',
  'diff --git a/b b/b',
  'new file mode 100644',
  '--- /dev/null',
  '+++ b/b',
  '@@ -0,0 +1 @@',
  '+x',
  '\\ No newline at end of file',
  '',
].join('\n');

test('splitDiffFiles: files, headers, hunks and their patches', () => {
  const files = splitDiffFiles(DIFF);
  assert.deepEqual(files.map((f) => f.path), ['src/a.txt', 'b']);
  const [a, b] = files;
  assert.equal(a.header, 'diff --git a/src/a.txt b/src/a.txt\nindex 1..2 100644\n--- a/src/a.txt\n+++ b/src/a.txt');
  assert.deepEqual(a.hunks.map((h) => h.header), ['@@ -1,4 +1,4 @@ ctx', '@@ -10,2 +10,3 @@']);
  assert.deepEqual(a.hunks[0].lines, [' one', '-two', '+TWO', ' three']);
  assert.equal(a.hunks[1].patch, `${a.header}\n@@ -10,2 +10,3 @@\n ten\n+ten and a half\n eleven\n`);
  assert.deepEqual(b.hunks[0].lines, ['+x', '\\ No newline at end of file']);
  assert.equal(b.hunks[0].patch.endsWith('file\n'), true);
  assert.deepEqual(splitDiffFiles('diff --git a/q b/q\n@@ -1 +1 @@\n-a\n+b\n\n')[0].hunks[0].lines, ['-a', '+b', '']);
  assert.deepEqual(splitDiffFiles('no diff here\n'), []);
  assert.equal(splitDiffFiles('diff --git x y\n@@ -1 +1 @@\n-a\n+b')[0].path, '');
  assert.deepEqual(splitDiffFiles('diff --git a/q b/q\nBinary files differ')[0].hunks, []);
});

test('buildLinePatch: working tree and staged mirror', () => {
  const H = 'diff --git a/f b/f\n--- a/f\n+++ b/f';
  const lines = [' c1', '-old1', '-old2', '+new1', '+new2', ' c2', ' c3'];
  const cases = [
    // label, lines, selection, staged, expected body (after the header)
    ['nothing selected', lines, [], false, ''],
    ['one + and one -', lines, [1, 3], false, '@@ -5,5 +5,5 @@ fn\n c1\n-old1\n old2\n+new1\n c2\n c3\n'],
    ['staged mirror', lines, [1, 3], true, '@@ -5,5 +5,5 @@ fn\n c1\n-old1\n+new1\n new2\n c2\n c3\n'],
    ['dropped + takes its marker', [' a', '+b', '\\ No newline at end of file'], [], false, ''],
    ['dropped + then marker', [' a', '-x', '+b', '\\ No newline at end of file'], [1], false, '@@ -5,2 +5,1 @@ fn\n a\n-x\n'],
    ['- made context keeps marker', [' a', '-b', '\\ No newline at end of file', '+c'], [3], false,
      '@@ -5,2 +5,3 @@ fn\n a\n b\n\\ No newline at end of file\n+c\n'],
    ['staged: dropped - takes its marker', [' a', '-b', '\\ No newline at end of file', '+c'], [3], true,
      '@@ -5,1 +5,2 @@ fn\n a\n+c\n'],
    ['staged: + made context keeps marker', [' a', '-b', '+c', '\\ No newline at end of file'], [1], true,
      '@@ -5,3 +5,2 @@ fn\n a\n-b\n c\n\\ No newline at end of file\n'],
    ['other lines ignored', [' a', '+b', ''], [1], false, '@@ -5,1 +5,2 @@ fn\n a\n+b\n'],
  ];
  for (const [label, ls, sel, staged, body] of cases) {
    const got = buildLinePatch(H, '@@ -5,5 +5,5 @@ fn', ls, sel, staged);
    assert.equal(got, body ? `${H}\n${body}` : '', label);
  }
  assert.equal(buildLinePatch(H, '@@ -5 +5 @@', [' a', '+b'], [1]), `${H}\n@@ -5,1 +5,2 @@\n a\n+b\n`);
  for (const bad of ['@@ -a +1 @@', '@@@ -1 +1 @@@', 'x']) assert.equal(buildLinePatch(H, bad, lines, [1]), '', bad);
});

test('remote labels, summary line and the remote log', () => {
  const labels = [[2, 0, 'Pull', 'Push(2)'], [0, 3.7, 'Pull(3)', 'Push'], [NaN, -1, 'Pull', 'Push'], [null, Infinity, 'Pull', 'Push']];
  for (const [ahead, behind, pull, push] of labels) assert.deepEqual(remoteButtonLabels(ahead, behind), { pull, push });
  assert.equal(summaryLine({ branch: null, upstream: null, ahead: 0, behind: 0, operation: null }), '⎇ DETACHED · ↑0 ↓0');
  assert.equal(summaryLine({ branch: 'main', upstream: 'origin/main', ahead: 1, behind: 2, operation: 'rebase' }),
    '⎇ main · origin/main · ↑1 ↓2 · rebase');
  assert.equal(remoteLogText('fetch', '  ', 'done.'), '$ git fetch --progress\n\ndone.');
  assert.equal(remoteLogText('push', 'a 10%\ra 100%\r\nb\n', 'x'), '$ git push --progress\n\na 10%\na 100%\nb');
});

test('changes split by section with keys; snapshot key ignores nothing that is drawn', () => {
  const changes = [
    { path: 'both', index_status: 'M', worktree_status: 'M' },
    { path: 'new', index_status: null, worktree_status: '?' },
    { path: 'added', index_status: 'A', worktree_status: null },
  ];
  const { staged, unstaged } = splitChanges(changes);
  assert.deepEqual(staged.map(changeKey), ['staged:both', 'staged:added']);
  assert.deepEqual(unstaged.map(changeKey), ['unstaged:both', 'unstaged:new']);
  const status = { is_repo: true, branch: 'main', changes };
  const a = snapshotKey(status, { ahead: 0 }, [{ name: 'main' }]);
  assert.equal(a, snapshotKey({ ...status, changes: changes.map((c) => ({ ...c, extra: 1 })) }, { ahead: 0 }, [{ name: 'main' }]));
  assert.notEqual(a, snapshotKey(status, { ahead: 1 }, [{ name: 'main' }]));
  assert.notEqual(a, snapshotKey({ ...status, changes: changes.slice(1) }, { ahead: 0 }, [{ name: 'main' }]));
});

test('menu position, drawn line positions and history filters', () => {
  assert.deepEqual(commitMenuPosition(1000, 690, 1040, 700), { left: 860, top: 400 });
  assert.deepEqual(commitMenuPosition(10, 20, 1040, 700), { left: 10, top: 20 });
  const drawn = DIFF.split('\n');
  const [a] = splitDiffFiles(DIFF);
  const first = hunkLinePositions(drawn, a.hunks[0], 0);
  assert.deepEqual(first.positions.map((p) => drawn[p.at]), ['-two', '+TWO']);
  const second = hunkLinePositions(drawn, a.hunks[1], first.cursor);
  assert.deepEqual(second.positions.map((p) => [p.index, drawn[p.at]]), [[1, '+ten and a half']]);
  assert.deepEqual(historyFilters('  fix ', '', '  '), { query: 'fix', author: null, reference: null });
});
