// The terminal's grid inside its pane and its history, as a person meets them at any window size.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { useHostAndBrowser, openPage, launch, waitForText } from './harness.mjs';

const env = useHostAndBrowser();
const EN = { 'nimbolux.lang': 'en', 'nimbolux.onboarded': '1' };

// The drawn grid of the terminal in `pane` (a selector) against the pane's box inside its padding,
// and against the status bar.
const measure = (page, pane) => page.evaluate((sel) => {
  const el = document.querySelector(sel);
  const screen = el.querySelector('.xterm-screen').getBoundingClientRect();
  const box = el.getBoundingClientRect();
  const cs = getComputedStyle(el);
  return {
    screen: { right: screen.right, bottom: screen.bottom, height: screen.height, width: screen.width },
    inner: {
      right: box.right - parseFloat(cs.paddingRight),
      bottom: box.bottom - parseFloat(cs.paddingBottom),
      height: box.height - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom),
    },
    statusTop: document.getElementById('statusbar').getBoundingClientRect().top,
  };
}, pane);

// At each size: the last row and column inside the pane, above the status bar, no whole row unused.
// `rows` gives the terminal's rows (in the page).
async function checkFitAtSizes(page, pane, sizes, rows) {
  for (const [width, height] of sizes) {
    await page.setViewportSize({ width, height });
    await page.waitForFunction(([w]) => window.innerWidth === w, [width]);
    await page.waitForFunction(rows);
    await page.waitForTimeout(300);
    const m = { ...(await measure(page, pane)), rows: await page.evaluate(rows) };
    const at = `${width}x${height}: ${JSON.stringify(m)}`;
    assert.ok(m.rows > 0, `a grid is drawn ${at}`);
    assert.ok(m.screen.bottom <= m.inner.bottom + 0.5, `last row inside the pane ${at}`);
    assert.ok(m.screen.right <= m.inner.right + 0.5, `last column inside the pane ${at}`);
    assert.ok(m.screen.bottom <= m.statusTop + 0.5, `last row above the status bar ${at}`);
    const cell = m.screen.height / m.rows;
    assert.ok(m.inner.height - m.screen.height < cell, `no whole row left unused ${at}`);
  }
}

test('the whole grid fits inside its pane, above the status bar, at every window size', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  const id = await launch(page, 'shell');
  const sizes = [[1280, 800], [1040, 700], [900, 561], [1366, 768], [1600, 1000], [760, 520]];
  await checkFitAtSizes(page, `.term-pane[data-id="${id}"]`, sizes, `window.nimbolux.terminalSize(${JSON.stringify(id)})?.rows`);
  // The shell is told the same size and its last row shows what is typed.
  await page.locator('.term-pane.active .xterm').click();
  await page.keyboard.type('stty size\n');
  const { rows, cols } = await page.evaluate((i) => window.nimbolux.terminalSize(i), id);
  await waitForText(page, id, new RegExp(`^${rows} ${cols}\\s*$`));
  await page.close();
});

test('a project shell in the side panel fits its grid inside its pane at every window size', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { ...EN, 'nimbolux.coached': '1' } });
  const project = mkdtempSync(path.join(tmpdir(), 'nimbolux-fit-'));
  await launch(page, 'shell', project, 'stand-in:url=0,state=paired,serve');
  await page.evaluate(() => document.querySelector('#ov-pair .card-x')?.click());
  await page.locator('.term-pane.active .term-toolbtn.shell').click();
  await page.waitForFunction(() => window.nimbolux.shells().list().some((s) => s.state === 'running'), null, { timeout: 60000 });
  // A local shell beside the shared one: both open their terminal the same way.
  await page.locator('#embedded-shell-add').click();
  await page.waitForFunction(() => window.nimbolux.shells().list().filter((s) => s.state === 'running').length === 2, null,
    { timeout: 60000 });
  const sizes = [[1280, 800], [1040, 700], [900, 561], [1366, 768], [1600, 1000]];
  const activeShellRows = `(() => {
    const id = document.querySelector('.embedded-shell-pane.active')?.dataset.id;
    return window.nimbolux.shells().list().find((s) => s.id === id)?.rows;
  })()`;
  await checkFitAtSizes(page, '.embedded-shell-pane.active', sizes, activeShellRows);
  await page.close();
  rmSync(project, { recursive: true, force: true });
});

test('ten thousand lines of history are kept, and no more', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  const id = await launch(page, 'shell');
  await page.locator('.term-pane.active .xterm').click();
  await page.keyboard.type('seq 1 16000\n');
  await waitForText(page, id, /^16000\s*$/);
  const kept = await page.evaluate((i) => {
    const text = window.nimbolux.terminalText(i).split('\n');
    return { length: text.length, first: text.find((l) => /^\d+\s*$/.test(l)), rows: window.nimbolux.terminalSize(i).rows };
  }, id);
  assert.ok(Number(kept.first) <= 16000 - 10000 + 1, `the oldest line kept is ${kept.first}`);
  assert.ok(kept.length <= 10000 + kept.rows, `at most ten thousand lines beyond the screen: ${kept.length}`);
  await page.close();
});
