import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, mkdirSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { useHostAndBrowser, openPage, shot, launch } from './harness.mjs';

const env = useHostAndBrowser({ GIT_CONFIG_NOSYSTEM: '1', GIT_TERMINAL_PROMPT: '0' });
const EN = { 'nimbolux.lang': 'en', 'nimbolux.onboarded': '1' };
const LINES = ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'];

let root;
let repo;
let remote;
const git = (...args) => execFileSync('git', args, { cwd: repo, encoding: 'utf8', env: { ...process.env, GIT_CONFIG_NOSYSTEM: '1' } });

before(() => {
  root = mkdtempSync(path.join(tmpdir(), 'nimbolux-git-'));
  remote = path.join(root, 'remote.git');
  repo = path.join(root, 'proj');
  execFileSync('git', ['init', '-q', '--bare', '-b', 'main', remote]);
  mkdirSync(repo);
  git('init', '-q', '-b', 'main');
  git('config', 'user.name', 'Test Person');
  git('config', 'user.email', 'test@example.com');
  writeFileSync(path.join(repo, 'f.txt'), `${LINES.join('\n')}\n`);
  git('add', '.');
  git('commit', '-q', '-m', 'first');
  git('remote', 'add', 'origin', remote);
  git('push', '-q', '-u', 'origin', 'main');
});
after(() => rmSync(root, { recursive: true, force: true }));

async function openGit(page) {
  current = page;
  await launch(page, 'shell', repo);
  await page.locator('.term-pane.active .term-toolbtn.git').click();
  await page.waitForSelector('#workspace-panel.open.git-mode #workspace-git-meta:not(:empty)');
}

const row = (page, key) => page.locator(`.ws-git-row[data-change-key="${key}"]`);
async function openDiff(page, key) {
  await row(page, key).locator('.ws-git-row-main').click();
  await page.locator('#workspace-preview-code .ws-diff-line.selectable').first().waitFor();
}
const diffLine = (page, text) => page.locator('#workspace-preview-code .ws-diff-line.selectable')
  .filter({ hasText: new RegExp(`^${text.replace(/[+]/g, '\\+')}$`) });
let current = null;
async function until(fn, what, timeout = 30000) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > end) {
      const box = current ? await current.locator('#workspace-operation').textContent() : '';
      throw new Error(`timed out waiting for ${what}; operation box: ${box}; status: ${git('status', '--short')}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}
const cachedDiffBody = () => git('diff', '--cached', '-U0').split('\n').filter((l) => /^[+-](?![+-])/.test(l));

test('selected lines stage, and unstage through the mirrored patch', async () => {
  writeFileSync(path.join(repo, 'f.txt'), `${LINES.map((l) => (l === 'b' ? 'B' : l === 'h' ? 'H' : l)).join('\n')}\n`);
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  await openGit(page);
  await row(page, 'unstaged:f.txt').waitFor();
  await openDiff(page, 'unstaged:f.txt');
  await diffLine(page, '-b').click();
  await diffLine(page, '+B').click();
  assert.equal(await page.locator('#workspace-preview-code .ws-diff-line.selected').count(), 2);
  await shot(page, 'git-diff-selected-lines-dark-en');
  await page.getByRole('button', { name: 'Apply selected lines 1' }).click();
  await until(() => cachedDiffBody().join() === '-b,+B', 'b staged');

  await row(page, 'staged:f.txt').waitFor();
  await openDiff(page, 'staged:f.txt');
  await diffLine(page, '+B').click();
  await page.getByRole('button', { name: 'Apply selected lines 1' }).click();
  await until(() => cachedDiffBody().join() === '-b', 'B unstaged, the removal of b kept');
  await openDiff(page, 'staged:f.txt');
  await diffLine(page, '-b').click();
  await page.getByRole('button', { name: 'Apply selected lines 1' }).click();
  await until(() => git('diff', '--cached') === '', 'index clean');
  assert.equal(await page.locator('#workspace-operation').isHidden(), true);

  // Whole hunks both ways.
  await row(page, 'unstaged:f.txt').waitFor();
  await openDiff(page, 'unstaged:f.txt');
  await page.getByRole('button', { name: 'Stage hunk 1' }).click();
  await until(() => cachedDiffBody().join() === '-b,+B,-h,+H', 'hunk staged');
  await row(page, 'staged:f.txt').waitFor();
  await openDiff(page, 'staged:f.txt');
  await page.getByRole('button', { name: 'Unstage hunk 1' }).click();
  await until(() => git('diff', '--cached') === '', 'hunk unstaged');
  await page.close();
});

test('discarding an untracked folder asks first; Commit & Push reaches the remote', async () => {
  mkdirSync(path.join(repo, 'junk'));
  writeFileSync(path.join(repo, 'junk', 'x.txt'), 'x\n');
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.lang': 'zh', 'nimbolux.onboarded': '1', 'nimbolux.theme': 'light' } });
  await openGit(page);
  const junk = page.locator('.ws-git-row[data-change-key^="unstaged:junk"]');
  await junk.waitFor();
  await shot(page, 'git-changes-light-zh');
  await junk.hover();
  await junk.locator('.ws-row-action.danger').click();
  await page.locator('#ov-confirm.show').waitFor();
  await page.locator('#confirm-cancel').click();
  assert.equal(existsSync(path.join(repo, 'junk')), true);
  await junk.hover();
  await junk.locator('.ws-row-action.danger').click();
  await page.locator('#confirm-ok').click();
  await until(() => !existsSync(path.join(repo, 'junk', 'x.txt')), 'junk removed');
  assert.doesNotMatch(git('status', '--short', '-uall'), /junk/);
  await junk.waitFor({ state: 'detached' });

  await page.locator('#workspace-stage-all').click();
  await page.locator('#workspace-commit-launcher').waitFor();
  await page.locator('#workspace-commit-launcher').click();
  await page.locator('#workspace-commit-message').fill('capitals\n\nbody <b>x</b>');
  await page.locator('#workspace-commit-push').click();
  await until(() => execFileSync('git', ['--git-dir', remote, 'log', '-1', '--format=%s'], { encoding: 'utf8' }).trim() === 'capitals',
    'pushed commit');
  await page.locator('#workspace-operation.success').waitFor();
  assert.match(await page.locator('#workspace-operation .ws-operation-log').textContent(), /^\$ git push --progress\n\n/);
  assert.equal(await page.locator('#workspace-commit-box').isHidden(), true);
  await page.close();
});

test('45 commits load as pages of 20, 20 and 5; Reset --hard asks first', async () => {
  for (let i = 1; i <= 43; i++) {
    writeFileSync(path.join(repo, 'count.txt'), `${i}\n`);
    git('add', 'count.txt');
    git('commit', '-q', '-m', `c${i} <i>t</i>`);
  }
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  await openGit(page);
  await page.locator('#workspace-tab-history').click();
  const rows = page.locator('#workspace-history-list .ws-history-row');
  try {
    await page.waitForFunction(() => document.querySelectorAll('#workspace-history-list .ws-history-row').length === 20);
  } catch (err) {
    throw new Error(`${err.message}: ${await page.locator('#workspace-history-view').textContent()}`);
  }
  for (const n of [40, 45]) {
    await page.locator('#workspace-history-list').evaluate((l) => { l.scrollTop = l.scrollHeight; l.dispatchEvent(new Event('scroll')); });
    await page.waitForFunction((k) => document.querySelectorAll('#workspace-history-list .ws-history-row').length === k, n);
  }
  assert.equal(await rows.first().locator('.ws-history-subject').textContent(), 'c43 <i>t</i>');
  assert.equal(await page.locator('#workspace-history-list i').count(), 0);
  assert.equal(await rows.last().locator('.ws-history-subject').textContent(), 'first');

  const head = git('rev-parse', 'HEAD').trim();
  await rows.nth(1).click({ button: 'right' });
  await page.locator('.ws-commit-menu').waitFor();
  await shot(page, 'git-commit-menu-dark-en');
  await page.locator('.ws-commit-menu-item', { hasText: 'Reset --hard' }).click();
  await page.locator('#ov-confirm.show').waitFor();
  assert.equal(git('rev-parse', 'HEAD').trim(), head);
  await page.locator('#confirm-ok').click();
  await until(() => git('rev-parse', 'HEAD').trim() !== head, 'reset');
  assert.equal(git('log', '-1', '--format=%s').trim(), 'c42 <i>t</i>');
  await page.waitForFunction(() => document.querySelector('#workspace-history-list .ws-history-subject')?.textContent === 'c42 <i>t</i>');
  await shot(page, 'git-history-dark-en');
  await page.close();
});

test('after stage and commit the open diff is drawn again or closed; a failure is worded and stays in its view', async () => {
  writeFileSync(path.join(repo, 'f.txt'), `${LINES.map((l) => (l === 'c' ? 'C' : l)).join('\n')}\n`);
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  await openGit(page);
  const hunkButtons = page.locator('#workspace-preview-actions button', { hasText: /hunk 1/ });
  // Staging the whole file: its unstaged diff is gone, so is the preview and its stage button.
  await openDiff(page, 'unstaged:f.txt');
  assert.equal(await hunkButtons.first().textContent(), 'Stage hunk 1');
  await row(page, 'unstaged:f.txt').hover();
  await row(page, 'unstaged:f.txt').locator('.ws-row-action', { hasText: '+' }).click();
  await row(page, 'staged:f.txt').waitFor();
  await hunkButtons.first().waitFor({ state: 'detached' });
  assert.equal(await page.locator('#workspace-preview-code .ws-diff-line').count(), 0);
  assert.doesNotMatch(await page.locator('#workspace-preview-code').textContent(), /fail|invalid/i, 'closed, not failed');
  // The staged diff, then a commit: nothing staged is left to unstage.
  await openDiff(page, 'staged:f.txt');
  assert.equal(await hunkButtons.first().textContent(), 'Unstage hunk 1');
  await page.locator('#workspace-commit-launcher').click();
  await page.locator('#workspace-commit-message').fill('capital c');
  await page.locator('#workspace-commit').click();
  await until(() => git('log', '-1', '--format=%s').trim() === 'capital c', 'committed');
  await hunkButtons.first().waitFor({ state: 'detached' });
  assert.equal(await page.locator('#workspace-preview-code .ws-diff-line').count(), 0);

  // A hunk whose lines changed under it fails in the page's words with git's text below.
  writeFileSync(path.join(repo, 'f.txt'), `${LINES.map((l) => (l === 'e' ? 'E' : l === 'c' ? 'C' : l)).join('\n')}\n`);
  await row(page, 'unstaged:f.txt').waitFor();
  await openDiff(page, 'unstaged:f.txt');
  // The index moves on behind the page: the patch on screen no longer applies to it.
  writeFileSync(path.join(repo, 'f.txt'), `${LINES.map((l) => (l === 'd' ? 'D' : l)).join('\n')}\n`);
  git('add', 'f.txt');
  await page.getByRole('button', { name: 'Stage hunk 1' }).click();
  const box = page.locator('#workspace-operation.error');
  await box.waitFor();
  assert.equal(await box.locator('.ws-operation-title').textContent(), 'Stage failed');
  assert.match(await box.locator('.ws-operation-log').textContent(), /patch|apply/i);
  await page.locator('#workspace-tab-history').click();
  assert.equal(await page.locator('#workspace-operation').isVisible(), false, 'a git-view failure over the history');
  await page.locator('#workspace-tab-git').click();
  assert.equal(await page.locator('#workspace-operation').isVisible(), true);
  git('reset', '-q', '--hard');
  await page.close();
});
