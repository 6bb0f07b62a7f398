// The Git panel of the real window over a project that names programs in its own .git/config,
// .gitattributes and hooks (workspace/tests/hostile-repo.sh: fsmonitor, filters, textconv, diff drivers,
// the signature checker, hooks, pager, transports): looking at its changes, their diffs, its history
// and a commit's diff runs none of them, and each view still shows what git knows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeWorld, startWindow, until, look, click, shot, closeOverlays } from './harness.mjs';

const SCRIPT = fileURLToPath(new URL('../../../workspace/tests/hostile-repo.sh', import.meta.url));
let world;
let win;
let project;
let markers;

before(async () => {
  world = makeWorld();
  project = path.join(world.root, 'project');
  const work = path.join(world.root, 'hostile');
  markers = path.join(work, 'markers');
  execFileSync('sh', [SCRIPT, project, work], { env: { ...process.env, HOME: world.home } });
  win = await startWindow(world);
});

after(async () => {
  await win?.quitDriver();
  await world?.remove();
});

const diffShows = (text) => win.exec((t) => [...document.querySelectorAll('#workspace-preview-code .ws-diff-line, #workspace-history-view .ws-diff-line')]
  .some((l) => l.textContent.includes(t)), text);
const row = (key) => `.ws-git-row[data-change-key="${key}"]`;

test('the Git panel over a hostile project runs none of the programs it names', async () => {
  await win.exec(() => window.nimbolux.hooks.onboardingSkip());
  await closeOverlays(win);
  await win.exec((p) => { window.nimbolux.launchSession('shell', p, ''); }, project);
  await until('the local shell tab', () => win.exec(() => window.nimbolux.tabs().some((t) => t.state !== 'exited' && t.mode === 'local')));
  await click(win, '.term-pane.active .term-toolbtn.git');
  await until('the changes', () => look(win, row('unstaged:c.dat')), 30000);
  for (const key of ['unstaged:a.txt', 'staged:b.cfg', 'unstaged:c.dat']) assert.ok(await look(win, row(key)), key);

  await click(win, `${row('unstaged:a.txt')} .ws-git-row-main`);
  await until('a.txt\'s diff', () => diffShows('six'), 30000);
  await click(win, `${row('staged:b.cfg')} .ws-git-row-main`);
  await until('b.cfg\'s staged diff', () => diffShows('x=3'), 30000);
  await shot(win, 'hostile-repo-git');

  await click(win, '#workspace-tab-history');
  await until('the history', () => win.exec(() => document.querySelectorAll('#workspace-history-list .ws-history-row').length >= 2), 30000);
  const subjects = await win.exec(() => [...document.querySelectorAll('#workspace-history-list .ws-history-subject')].map((s) => s.textContent));
  assert.deepEqual(subjects.slice(0, 2), ['second', 'first']);
  await click(win, '#workspace-history-list .ws-history-row');
  await until('the signed commit\'s diff', () => diffShows('x=2'), 30000);
  await shot(win, 'hostile-repo-history');

  assert.deepEqual(readdirSync(markers).sort(), [], 'programs of the project that ran');
});
