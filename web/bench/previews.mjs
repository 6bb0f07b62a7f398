// Printed figures, not a test: the workspace panel's heavy paths in headless chromium through the
// test host — an 8 MiB Markdown file (read and first part drawn, the Source view, one more part while
// scrolling, the whole renderer in the page for comparison), a 1,000-change git list drawn from a
// visible refresh, and one 100-entry page of the file tree.
// Run: NIMBOLUX_TEST_HOST=build/web/nimbolux_test_host node web/bench/previews.mjs
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startHost, startBrowser, openPage, launch } from '../test/browser/harness.mjs';
import { answerHelp } from './help.mjs';

answerHelp(import.meta.url);

const root = mkdtempSync(path.join(tmpdir(), 'nimbolux-bench-'));
const git = (...args) => execFileSync('git', args, { cwd: root, stdio: 'ignore' });
const para = '## Section\n\nSome *text* with `code`, a [link](https://example.com) and a list:\n\n- [x] one\n- [ ] two\n\n';
writeFileSync(path.join(root, 'BIG.md'), para.repeat(Math.ceil((8 * 1024 * 1024) / para.length)).slice(0, 8 * 1024 * 1024));
mkdirSync(path.join(root, 'tree'));
for (let i = 0; i < 100; i++) writeFileSync(path.join(root, 'tree', `f${i}.txt`), 'x');
mkdirSync(path.join(root, 'changes'));
git('init', '-q');
git('config', 'user.name', 'Bench');
git('config', 'user.email', 'bench@example.com');
for (let i = 0; i < 1000; i++) writeFileSync(path.join(root, 'changes', `c${i}.txt`), `${i}\n`);
// Everything committed, so that exactly the 1,000 files below are changes.
git('add', '.');
git('commit', '-q', '-m', 'changes');
for (let i = 0; i < 1000; i++) writeFileSync(path.join(root, 'changes', `c${i}.txt`), `${i} changed\n`);

const host = await startHost();
const browser = await startBrowser();
const ms = (t0) => (performance.now() - t0).toFixed(0);
try {
  const page = await openPage(browser.context, host, { storage: { 'nimbolux.onboarded': '1', 'nimbolux.coached': '1' } });
  await launch(page, 'shell', root);
  let t0 = performance.now();
  await page.locator('.term-pane.active .term-toolbtn.files').click();
  await page.waitForSelector('#workspace-file-tree .ws-tree-node');
  await page.locator('[data-workspace-path="tree"] > .ws-tree-row').click();
  t0 = performance.now();
  await page.waitForFunction(() => document.querySelectorAll('[data-workspace-path="tree"] .ws-tree-node').length === 100);
  console.log(`tree page of 100 entries (click to drawn): ${ms(t0)} ms`);

  t0 = performance.now();
  await page.locator('[data-workspace-path="BIG.md"] > .ws-tree-row').click();
  await page.waitForSelector('#workspace-markdown-preview h2', { timeout: 600000 });
  console.log(`8 MiB Markdown (read, split, first part rendered, sanitised and drawn): ${ms(t0)} ms`);
  const sections = () => page.evaluate(() => document.querySelectorAll('#workspace-markdown-preview h2').length);
  const before = await sections();
  t0 = performance.now();
  await page.evaluate(() => { const e = document.getElementById('workspace-markdown-preview'); e.scrollTop = e.scrollHeight; });
  await page.waitForFunction((n) => document.querySelectorAll('#workspace-markdown-preview h2').length > n, before);
  console.log(`8 MiB Markdown, next part drawn after scrolling to the end: ${ms(t0)} ms`);
  t0 = performance.now();
  await page.locator('#workspace-preview-actions .ws-small-btn[data-view="source"]').click();
  await page.waitForSelector('#workspace-preview-code .ws-code-line');
  console.log(`8 MiB Markdown, Source view (first 2,000 lines highlighted): ${ms(t0)} ms`);
  // PREVIEWS_WHOLE_MD=1 adds the renderer over the whole text in one go (minutes).
  if (process.env.PREVIEWS_WHOLE_MD) {
    const whole = await page.evaluate(() => {
      const para = '## Section\n\nSome *text* with `code`, a [link](https://example.com) and a list:\n\n- [x] one\n- [ ] two\n\n';
      const text = para.repeat(Math.ceil((8 * 1024 * 1024) / para.length)).slice(0, 8 * 1024 * 1024);
      const s = performance.now();
      window.nimbolux.renderers.renderMarkdownNodes(text);
      return performance.now() - s;
    });
    console.log(`8 MiB Markdown, whole text rendered and sanitised in one go: ${whole.toFixed(0)} ms`);
  }

  t0 = performance.now();
  await page.locator('.term-pane.active .term-toolbtn.git').click();
  await page.waitForFunction(() => document.querySelectorAll('#workspace-git-list .ws-git-row').length === 1000, null, { timeout: 600000 });
  console.log(`1,000-change git list (open git mode to drawn): ${ms(t0)} ms`);
} finally {
  await browser.close();
  host.stop();
  rmSync(root, { recursive: true, force: true });
}
