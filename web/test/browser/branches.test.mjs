// Branches and history against real git: the branch selector (local and tracked remote checkout),
// the history filters (text, author, reference) and the commit menu's branch and tag prompts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { useHostAndBrowser, openPage, launch, shot } from './harness.mjs';

const env = useHostAndBrowser({ GIT_CONFIG_NOSYSTEM: '1', GIT_TERMINAL_PROMPT: '0' });
const EN = { 'nimbolux.lang': 'en', 'nimbolux.onboarded': '1' };

let root;
let repo;
let remote;
const git = (...args) => execFileSync('git', args, { cwd: repo, encoding: 'utf8', env: { ...process.env, GIT_CONFIG_NOSYSTEM: '1' } }).trim();

before(() => {
  root = mkdtempSync(path.join(tmpdir(), 'nimbolux-branches-'));
  remote = path.join(root, 'remote.git');
  repo = path.join(root, 'proj');
  execFileSync('git', ['init', '-q', '--bare', '-b', 'main', remote]);
  mkdirSync(repo);
  git('init', '-q', '-b', 'main');
  git('config', 'user.email', 'people@example.com');
  const commit = (author, subject) => {
    writeFileSync(path.join(repo, 'log.txt'), `${subject}\n`, { flag: 'a' });
    git('add', '.');
    git('-c', `user.name=${author}`, 'commit', '-q', '-m', subject);
  };
  commit('Ann', 'fix: parser');
  commit('Ann', 'add docs');
  commit('Bob', 'fix: lexer');
  git('remote', 'add', 'origin', remote);
  git('push', '-q', '-u', 'origin', 'main');
  git('switch', '-q', '-c', 'feature');
  commit('Ann', 'feature work');
  git('push', '-q', 'origin', 'feature:remote-only');
  git('switch', '-q', 'main');
  git('fetch', '-q', 'origin');
});
after(() => rmSync(root, { recursive: true, force: true }));

async function openGit(page) {
  await launch(page, 'shell', repo);
  await page.locator('.term-pane.active .term-toolbtn.git').click();
  await page.waitForSelector('#workspace-panel.open.git-mode #workspace-git-meta:not(:empty)');
}
async function until(fn, what, timeout = 30000) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; HEAD ${git('rev-parse', '--abbrev-ref', 'HEAD')}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
const subjects = (page) => page.locator('#workspace-history-list .ws-history-subject').allTextContents();
// Waits for a history load with the given list of subjects.
async function historyShows(page, expected) {
  await page.waitForFunction((want) => JSON.stringify([...document.querySelectorAll('#workspace-history-list .ws-history-subject')]
    .map((e) => e.textContent)) === JSON.stringify(want), expected, { timeout: 30000 })
    .catch(async (e) => { throw new Error(`${e.message}\nshown: ${JSON.stringify(await subjects(page))}`); });
}

test('the branch selector groups local and remote branches and checks out either, tracking a remote one', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  await openGit(page);
  const select = page.locator('#workspace-branch');
  await page.waitForFunction(() => document.querySelectorAll('#workspace-branch optgroup').length === 2);
  const groups = await select.evaluate((s) => [...s.querySelectorAll('optgroup')].map((g) => [g.label,
    [...g.querySelectorAll('option')].map((o) => o.value)]));
  assert.deepEqual(groups[0], ['Local', ['feature', 'main']]);
  assert.equal(groups[1][0], 'Remote');
  assert.ok(groups[1][1].includes('origin/remote-only'), JSON.stringify(groups[1][1]));
  assert.ok(!groups.flatMap((g) => g[1]).some((v) => v.startsWith('refs/tags')));
  assert.equal(await select.inputValue(), 'main');

  await select.selectOption('feature');
  await until(() => git('rev-parse', '--abbrev-ref', 'HEAD') === 'feature', 'feature checked out');
  await page.waitForFunction(() => document.getElementById('workspace-branch').value === 'feature', null, { timeout: 30000 });
  await page.waitForFunction(() => document.getElementById('workspace-operation').textContent === 'Switched to feature', null,
    { timeout: 30000 });

  await select.selectOption('origin/remote-only');
  await until(() => git('rev-parse', '--abbrev-ref', 'HEAD') === 'remote-only', 'remote-only checked out');
  assert.equal(git('rev-parse', '--abbrev-ref', 'remote-only@{upstream}'), 'origin/remote-only');
  await page.waitForFunction(() => document.getElementById('workspace-operation').textContent === 'Switched to origin/remote-only',
    null, { timeout: 30000 });
  const call = (await env.host.log()).filter((c) => c.name === 'git_checkout_ref').at(-1);
  assert.deepEqual([call.args.reference, call.args.track], ['origin/remote-only', true]);
  await shot(page, 'git-branches-dark-en');
  git('switch', '-q', 'main');
  await page.close();
});

test('history filters: text, author and reference narrow the list; cleared they show HEAD\'s commits', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  await openGit(page);
  await page.locator('#workspace-tab-history').click();
  await historyShows(page, ['fix: lexer', 'add docs', 'fix: parser']);

  const q = page.locator('#workspace-history-query');
  await q.fill('  fix ');
  await q.press('Enter');
  await historyShows(page, ['fix: lexer', 'fix: parser']);
  await page.locator('#workspace-history-author').fill('Ann');
  await page.locator('#workspace-history-filter').click();
  await historyShows(page, ['fix: parser']);
  const call = (await env.host.log()).filter((c) => c.name === 'git_workspace_history').at(-1);
  assert.deepEqual([call.args.query, call.args.author, call.args.reference, call.args.skip, call.args.limit], ['fix', 'Ann', null, 0, 20]);

  await q.fill('');
  await page.locator('#workspace-history-author').fill('');
  await page.locator('#workspace-history-ref').selectOption('feature');
  await page.locator('#workspace-history-filter').click();
  await historyShows(page, ['feature work', 'fix: lexer', 'add docs', 'fix: parser']);
  await page.locator('#workspace-history-query').fill('nothing like this');
  await page.locator('#workspace-history-query').press('Enter');
  await page.locator('#workspace-history-list .ws-state').filter({ hasText: /./ }).waitFor();
  assert.equal(await page.locator('#workspace-history-list .ws-history-row').count(), 0);
  await page.close();
});

test('the commit menu creates a tag and a checked-out branch at the chosen commit from a prompt', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  await openGit(page);
  await page.locator('#workspace-tab-history').click();
  await historyShows(page, ['fix: lexer', 'add docs', 'fix: parser']);
  const target = git('rev-parse', 'main~1');
  const answers = ['v-docs', 'topic'];
  page.on('dialog', (d) => (d.type() === 'prompt' ? d.accept(answers.shift()) : d.dismiss()));

  const row = page.locator('#workspace-history-list .ws-history-row').filter({ hasText: 'add docs' });
  await row.click({ button: 'right' });
  await page.locator('.ws-commit-menu').waitFor();
  await shot(page, 'git-commit-menu-tag-dark-en');
  await page.locator('.ws-commit-menu-item').filter({ hasText: /^Tag$/ }).click();
  await until(() => { try { return git('rev-parse', '--verify', '-q', 'v-docs^{commit}') === target; } catch { return false; } }, 'tag v-docs');
  // The tag exists in git before the page has finished its action (its own refresh, then the history
  // reload); until then the panel is busy and refuses the next action without a word. The new badge
  // in the reloaded history is the end of it.
  await row.locator('.ws-history-ref-badge').filter({ hasText: /^(tag: )?v-docs$/ }).waitFor({ timeout: 30000 });

  await row.click({ button: 'right' });
  await page.locator('.ws-commit-menu-item').nth(1).click();
  await until(() => git('rev-parse', '--abbrev-ref', 'HEAD') === 'topic', 'branch topic checked out');
  assert.equal(git('rev-parse', 'topic'), target);
  // The history reloads from the new HEAD.
  await historyShows(page, ['add docs', 'fix: parser']);
  git('switch', '-q', 'main');
  await page.close();
});

test('Fetch learns of a new remote commit, Pull shows the count and brings it in; the box shows git\'s output', async () => {
  // Someone else pushes one commit to main.
  const other = path.join(root, 'other');
  execFileSync('git', ['clone', '-q', remote, other]);
  const inOther = (...args) => execFileSync('git', args, { cwd: other, encoding: 'utf8' }).trim();
  writeFileSync(path.join(other, 'theirs.txt'), 'theirs\n');
  inOther('add', '.');
  inOther('-c', 'user.name=Cy', '-c', 'user.email=cy@example.com', 'commit', '-q', '-m', 'their change');
  inOther('push', '-q', 'origin', 'main');
  const theirs = inOther('rev-parse', 'HEAD');

  const page = await openPage(env.browser.context, env.host, { storage: EN });
  await openGit(page);
  const pull = page.locator('#workspace-pull');
  assert.equal(await pull.textContent(), 'Pull');
  await page.locator('#workspace-fetch').click();
  await page.waitForFunction(() => document.getElementById('workspace-pull').textContent === 'Pull(1)', null, { timeout: 30000 });
  assert.equal(await page.locator('#workspace-operation').isVisible(), true);
  assert.equal(git('rev-parse', 'HEAD') === theirs, false, 'a fetch changes no branch');

  await pull.click();
  await until(() => git('rev-parse', 'HEAD') === theirs, 'their commit pulled');
  await page.waitForFunction(() => document.getElementById('workspace-pull').textContent === 'Pull', null, { timeout: 30000 });
  // The buttons come back once the operation has ended.
  await page.waitForFunction(() => !document.getElementById('workspace-fetch').disabled, null, { timeout: 30000 });
  await shot(page, 'git-pull-dark-en');
  await page.close();
});
