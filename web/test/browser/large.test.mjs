// Large previews and change lists: an 8 MiB Markdown file and a 1,000-change git list are shown
// without blocking the page (their speed is measured by web/bench/previews.mjs, not here; the
// deadlines below only catch drawing everything at once, which took minutes).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { useHostAndBrowser, openPage, launch } from './harness.mjs';

const env = useHostAndBrowser({ GIT_CONFIG_NOSYSTEM: '1' });
const EN = { 'nimbolux.lang': 'en', 'nimbolux.onboarded': '1' };
const PARA = '## Section\n\nSome *text* with `code`, a [link][site] and a list:\n\n- [x] one\n- [ ] two\n\n';
const MIB8 = 8 * 1024 * 1024;

let project;
before(() => {
  project = mkdtempSync(path.join(tmpdir(), 'nimbolux-large-'));
  const body = PARA.repeat(Math.ceil(MIB8 / PARA.length)).slice(0, MIB8 - 64);
  // The reference is defined at the very end: every drawn part must still know it.
  writeFileSync(path.join(project, 'BIG.md'), `${body}\n\n[site]: https://example.com\n`.padEnd(MIB8, ' '));
  // 14 MiB of numbered log lines, more than a text preview reads.
  const line = (i) => `${String(i).padStart(7, '0')} INFO request served in 12 ms\n`;
  writeFileSync(path.join(project, 'app.log'), Array.from({ length: Math.ceil((14 << 20) / line(0).length) }, (_, i) => line(i)).join(''));
  const git = (...args) => execFileSync('git', args, { cwd: project, stdio: 'ignore' });
  git('init', '-q');
  git('config', 'user.name', 'Test Person');
  git('config', 'user.email', 'test@example.com');
  mkdirSync(path.join(project, 'changes'));
  for (let i = 0; i < 1000; i++) writeFileSync(path.join(project, 'changes', `c${i}.txt`), `${i}\n`);
  git('add', '.');
  git('commit', '-q', '-m', 'base');
  for (let i = 0; i < 1000; i++) writeFileSync(path.join(project, 'changes', `c${i}.txt`), `${i} changed\n`);
});
after(() => rmSync(project, { recursive: true, force: true }));

const count = (page, selector) => page.locator(selector).count();

test('an 8 MiB Markdown file shows its first part at once and draws more while scrolling; Source likewise', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  await launch(page, 'shell', project);
  await page.locator('.term-pane.active .term-toolbtn.files').click();
  await page.locator('#workspace-file-tree .ws-tree-node[data-workspace-path="BIG.md"] > .ws-tree-row').click();
  const md = page.locator('#workspace-markdown-preview');
  await md.locator('h2').first().waitFor({ timeout: 120000 });
  assert.equal(await page.locator('#workspace-preview-notice').textContent(), '');
  assert.equal(await md.locator('.ws-md-link').first().textContent(), 'link');
  const first = await count(page, '#workspace-markdown-preview h2');
  // Far fewer than the 86,000 sections of the file: the rest waits for the reader.
  assert.ok(first > 10 && first < 5000, `${first} sections drawn at once`);
  assert.equal(await md.locator('.ws-more-marker').count(), 1);

  for (let i = 0; i < 3; i++) await md.evaluate((e) => { e.scrollTop = e.scrollHeight; });
  await page.waitForFunction((n) => document.querySelectorAll('#workspace-markdown-preview h2').length > n,
    first, { timeout: 120000 });
  const drawn = await count(page, '#workspace-markdown-preview h2');
  // Every section before the last drawn one is whole: its link and both task boxes.
  assert.ok(await count(page, '#workspace-markdown-preview .ws-md-task') >= 2 * (drawn - 1));
  assert.equal(await md.locator('.ws-md-task .ws-md-task-box').nth(2 * drawn - 4).textContent(), '✓');
  assert.equal(await md.locator('.ws-md-link').nth(drawn - 2).textContent(), 'link');

  // Marks the drawn sections: coming back, they must be the same nodes, not drawn again.
  await md.evaluate((e) => { for (const h of e.querySelectorAll('h2')) h.dataset.drawnBefore = '1'; });
  const marked = await count(page, '#workspace-markdown-preview h2[data-drawn-before]');
  const source = page.locator('#workspace-preview-code');
  await page.locator('#workspace-preview-actions .ws-small-btn[data-view="source"]').click();
  await source.locator('.ws-code-line').first().waitFor({ timeout: 120000 });
  assert.equal(await md.isHidden(), true);
  const lines = await count(page, '#workspace-preview-code .ws-code-line');
  assert.equal(lines, 2000);
  await source.evaluate((e) => { e.scrollTop = e.scrollHeight; });
  await page.waitForFunction(() => document.querySelectorAll('#workspace-preview-code .ws-code-line').length === 4000,
    null, { timeout: 120000 });
  assert.equal(await source.locator('.ws-code-line').nth(2000).textContent(),
    PARA.split('\n')[2000 % (PARA.split('\n').length - 1)]);

  // Back to the preview: the parts drawn before come back as they were, none rendered again (the
  // reader, still at the bottom, may go on drawing more after them).
  await page.locator('#workspace-preview-actions .ws-small-btn[data-view="preview"]').click();
  assert.equal(await count(page, '#workspace-markdown-preview h2[data-drawn-before]'), marked);
  assert.ok(marked >= drawn, `${marked} sections marked, ${drawn} counted before`);
  const firstAgain = await md.locator('h2').first().getAttribute('data-drawn-before');
  assert.equal(firstAgain, '1');
  assert.equal(await md.locator('.ws-more-marker').count(), 1);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a list of 1,000 changes is drawn in full', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  await launch(page, 'shell', project);
  await page.locator('.term-pane.active .term-toolbtn.git').click();
  await page.waitForFunction(() => document.querySelectorAll('#workspace-git-list .ws-git-row').length === 1000,
    null, { timeout: 120000 });
  assert.equal(await page.locator('[data-git-section="unstaged"] .ws-git-section-title').textContent(), 'Unstaged (1000)');
  assert.equal(await page.locator('[data-git-section="staged"]').isHidden(), true);
  // A row of the far end works like the first.
  const last = page.locator('.ws-git-row[data-change-key]').filter({ hasText: 'changes/c999.txt' });
  await last.locator('.ws-git-row-main').click();
  await page.locator('#workspace-preview-code .ws-diff-line.add').filter({ hasText: '999 changed' }).waitFor();
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a 14 MiB log shows its start with a note that it is cut', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  await launch(page, 'shell', project);
  await page.locator('.term-pane.active .term-toolbtn.files').click();
  await page.locator('#workspace-file-tree .ws-tree-node[data-workspace-path="app.log"] > .ws-tree-row').click();
  // A log has no highlighting: its text is the code element's.
  await page.waitForFunction(() => document.querySelector('#workspace-preview-code').textContent.startsWith('0000000 INFO'),
    null, { timeout: 120000 });
  const shown = await page.locator('#workspace-preview-code').evaluate((c) => [c.textContent.slice(0, 36), c.textContent.length]);
  assert.equal(shown[0], '0000000 INFO request served in 12 ms');
  // Cut after a whole line, within the 4 MiB a text preview reads.
  assert.ok(shown[1] <= 4 << 20 && shown[1] > (4 << 20) - 100, String(shown[1]));
  assert.equal(await page.locator('#workspace-preview-notice').textContent(), 'Long file: showing only its first 4.0 MiB');
  assert.equal(await page.locator('#workspace-preview-notice').isVisible(), true);
  await page.close();
});
