// The workspace panel's frame: its edge and preview separator dragged with the pointer, the stored
// sizes read back, the narrow-window overlay, the preview's collapse and the periodic git refresh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { useHostAndBrowser, openPage, launch } from './harness.mjs';

const env = useHostAndBrowser({ GIT_CONFIG_NOSYSTEM: '1' });
const EN = { 'nimbolux.lang': 'en', 'nimbolux.onboarded': '1' };

let project;
before(() => {
  project = mkdtempSync(path.join(tmpdir(), 'nimbolux-panel-'));
  const git = (...args) => execFileSync('git', args, { cwd: project, stdio: 'ignore' });
  git('init', '-q');
  git('config', 'user.name', 'Test Person');
  git('config', 'user.email', 'test@example.com');
  writeFileSync(path.join(project, 'a.txt'), 'a\n');
  git('add', '.');
  git('commit', '-q', '-m', 'first');
});
after(() => rmSync(project, { recursive: true, force: true }));

async function openPanel(page, mode) {
  await launch(page, 'shell', project);
  await page.locator(`.term-pane.active .term-toolbtn.${mode}`).click();
  await page.waitForSelector('#workspace-panel.open');
}
const panelWidth = (page) => page.locator('#workspace-panel').evaluate((e) => e.getBoundingClientRect().width);
const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);

// A pointer drag from the middle of `locator` to the point (x, y) in steps.
async function drag(page, locator, x, y) {
  const box = await locator.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(x, y, { steps: 4 });
  await page.mouse.up();
}

test('dragging the panel edge sets the width, clamps it to 280–720 and stores it under the mode\'s key', async () => {
  // Only the old shared key is stored: files and git read it, never write it.
  const page = await openPage(env.browser.context, env.host, { storage: { ...EN, 'nimbolux.workspacePanelWidth': '500' } });
  await openPanel(page, 'files');
  assert.equal(await panelWidth(page), 500);
  const vw = page.viewportSize().width;
  const edge = page.locator('#workspace-resizer');
  assert.equal(await edge.isVisible(), true);

  await drag(page, edge, vw - 600, 300);
  assert.equal(await panelWidth(page), 600);
  assert.equal(await stored(page, 'nimbolux.workspacePanelWidth.files'), '600');
  assert.equal(await page.evaluate(() => document.body.classList.contains('ws-resizing')), false);

  for (const [x, expected] of [[5, 720], [vw - 50, 280]]) {
    await drag(page, edge, x, 300);
    assert.equal(await panelWidth(page), expected, `pointer at ${x}`);
    assert.equal(await stored(page, 'nimbolux.workspacePanelWidth.files'), String(expected));
  }
  assert.equal(await stored(page, 'nimbolux.workspacePanelWidth'), '500');

  // Git has no key of its own yet: the old shared one; a drag in history mode stores the git key.
  await page.locator('.term-pane.active .term-toolbtn.git').click();
  await page.waitForSelector('#workspace-panel.git-mode');
  assert.equal(await panelWidth(page), 500);
  await page.locator('#workspace-tab-history').click();
  await drag(page, edge, vw - 450, 300);
  assert.equal(await stored(page, 'nimbolux.workspacePanelWidth.git'), '450');
  await page.locator('#workspace-tab-git').click();
  assert.equal(await panelWidth(page), 450);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the preview separator: a stored 120 does not count, a drag sets and stores the height, at least 140; the title collapses', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { ...EN, 'nimbolux.workspacePreviewHeight': '120' } });
  await openPanel(page, 'files');
  const main = page.locator('#workspace-panel .ws-main');
  assert.equal(await main.evaluate((e) => e.style.getPropertyValue('--workspace-preview-height')), '');
  const sep = page.locator('#workspace-preview-resizer');
  const mainBox = await main.boundingBox();

  const preview = () => page.locator('#workspace-panel .ws-preview').evaluate((e) => e.getBoundingClientRect().height);
  await drag(page, sep, mainBox.x + 50, mainBox.y + mainBox.height - 260);
  assert.equal(await main.evaluate((e) => e.style.getPropertyValue('--workspace-preview-height')), '260px');
  assert.equal(await stored(page, 'nimbolux.workspacePreviewHeight'), '260');
  assert.ok(Math.abs(await preview() - 260) <= 1, `preview ${await preview()} px`);

  await drag(page, sep, mainBox.x + 50, mainBox.y + mainBox.height - 20);
  assert.equal(await stored(page, 'nimbolux.workspacePreviewHeight'), '140');

  const title = page.locator('#workspace-preview-title');
  await title.click();
  assert.equal(await main.evaluate((e) => e.classList.contains('preview-collapsed')), true);
  assert.equal(await title.getAttribute('aria-expanded'), 'false');
  assert.equal(await sep.isVisible(), false);
  assert.ok(await preview() <= 35, 'only the title stays');
  await title.click();
  assert.equal(await title.getAttribute('aria-expanded'), 'true');

  // A new page reads the stored height back.
  const again = await openPage(env.browser.context, env.host, { storage: { ...EN, 'nimbolux.workspacePreviewHeight': '200' } });
  await openPanel(again, 'files');
  assert.equal(await again.locator('#workspace-panel .ws-main').evaluate((e) => e.style.getPropertyValue('--workspace-preview-height')), '200px');
  await again.close();
  await page.close();
});

test('in a window 760 px wide the panel lies over the stage at 420 px and its edge does not drag', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { ...EN, 'nimbolux.workspacePanelWidth.files': '600' } });
  await page.setViewportSize({ width: 760, height: 640 });
  await openPanel(page, 'files');
  assert.equal(await panelWidth(page), 420);
  const box = await page.locator('#workspace-panel').boundingBox();
  assert.equal(Math.round(box.x + box.width), 760);
  assert.equal(await page.locator('#workspace-panel').evaluate((e) => getComputedStyle(e).position), 'absolute');
  assert.equal(await page.locator('#workspace-resizer').isVisible(), false);
  // The terminal keeps the stage's whole width under the panel.
  const term = await page.locator('.term-pane.active').boundingBox();
  assert.ok(term.width > 700, `terminal ${term.width} px wide`);
  // A press on the hidden edge (sent directly) starts no drag.
  await page.locator('#workspace-resizer').dispatchEvent('pointerdown', { pointerId: 1, clientX: 300, clientY: 300, bubbles: true });
  assert.equal(await page.evaluate(() => document.body.classList.contains('ws-resizing')), false);

  // Wider again: beside the stage at the stored width.
  await page.setViewportSize({ width: 1040, height: 700 });
  await page.waitForFunction(() => document.getElementById('workspace-panel').getBoundingClientRect().width === 600);
  assert.equal(await page.locator('#workspace-resizer').isVisible(), true);
  await page.close();
});

test('the git view refreshes itself every 3 s: a new file appears without a click', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  await openPanel(page, 'git');
  await page.waitForSelector('#workspace-git-list .ws-state, #workspace-git-list .ws-git-row');
  const calls = async () => (await env.host.log()).filter((c) => c.name === 'git_workspace_status').length;
  const before = await calls();
  writeFileSync(path.join(project, 'new.txt'), 'new\n');
  try {
    await page.locator('.ws-git-row[data-change-key]').filter({ hasText: 'new.txt' }).waitFor({ timeout: 30000 });
    // The poll goes on: a status call after the file was written (on a loaded machine the call that
    // found it may be one logged just before the write, whose git ran after it).
    for (const end = Date.now() + 10000; await calls() <= before;) {
      assert.ok(Date.now() < end, 'a status poll after the file was written');
      await new Promise((r) => setTimeout(r, 100));
    }
    // History mode does not poll.
    await page.locator('#workspace-tab-history').click();
    await page.waitForSelector('#workspace-history-list .ws-history-row');
    const inHistory = await calls();
    await page.waitForTimeout(7000);
    assert.ok(await calls() <= inHistory + 1, 'no status polling in history mode');
  } finally {
    rmSync(path.join(project, 'new.txt'), { force: true });
  }
  await page.close();
});
