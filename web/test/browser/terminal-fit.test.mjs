// The terminal's grid inside its pane and its history, as a person meets them at any window size.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHostAndBrowser, openPage, launch, waitForText } from './harness.mjs';

const env = useHostAndBrowser();
const EN = { 'nimbolux.lang': 'en', 'nimbolux.onboarded': '1' };

// The drawn grid against the pane's box inside its padding, and against the status bar.
const measure = (page, id) => page.evaluate((i) => {
  const pane = document.querySelector(`.term-pane[data-id="${i}"]`);
  const screen = pane.querySelector('.xterm-screen').getBoundingClientRect();
  const box = pane.getBoundingClientRect();
  const cs = getComputedStyle(pane);
  const size = window.nimbolux.terminalSize(i);
  return {
    size,
    screen: { right: screen.right, bottom: screen.bottom, height: screen.height, width: screen.width },
    inner: {
      right: box.right - parseFloat(cs.paddingRight),
      bottom: box.bottom - parseFloat(cs.paddingBottom),
      height: box.height - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom),
    },
    statusTop: document.getElementById('statusbar').getBoundingClientRect().top,
  };
}, id);

test('the whole grid fits inside its pane, above the status bar, at every window size', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  const id = await launch(page, 'shell');
  const sizes = [[1280, 800], [1040, 700], [900, 561], [1366, 768], [1600, 1000], [760, 520]];
  for (const [width, height] of sizes) {
    await page.setViewportSize({ width, height });
    await page.waitForFunction(([i, w]) => window.innerWidth === w && window.nimbolux.terminalSize(i), [id, width]);
    await page.waitForTimeout(300);
    const m = await measure(page, id);
    const at = `${width}x${height}: ${JSON.stringify(m)}`;
    assert.ok(m.screen.bottom <= m.inner.bottom + 0.5, `last row inside the pane ${at}`);
    assert.ok(m.screen.right <= m.inner.right + 0.5, `last column inside the pane ${at}`);
    assert.ok(m.screen.bottom <= m.statusTop + 0.5, `last row above the status bar ${at}`);
    const cell = m.screen.height / m.size.rows;
    assert.ok(m.inner.height - m.screen.height < cell, `no whole row left unused ${at}`);
  }
  // The shell is told the same size and its last row shows what is typed.
  await page.locator('.term-pane.active .xterm').click();
  await page.keyboard.type('stty size\n');
  const { rows, cols } = await page.evaluate((i) => window.nimbolux.terminalSize(i), id);
  await waitForText(page, id, new RegExp(`^${rows} ${cols}\\s*$`));
  await page.close();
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
