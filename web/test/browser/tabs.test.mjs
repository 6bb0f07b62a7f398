import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  useHostAndBrowser, openPage, shot, launch, tabsOf, activeId, textOf, waitForText, bytesOf,
} from './harness.mjs';

const env = useHostAndBrowser();

test('a local shell tab echoes what is typed', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.onboarded': '1' } });
  const id = await launch(page, 'shell');
  assert.match(id, /^s-\d+-\d+$/);
  const [tab] = await tabsOf(page);
  assert.equal(tab.mode, 'local');
  assert.equal(tab.state, 'local');
  await page.locator('.term-pane.active .xterm').click();
  await page.keyboard.type('echo hi\n');
  await waitForText(page, id, /^hi\s*$/);
  assert.equal(await page.locator('.tab.active .tname').textContent(), 'shell');
  await page.close();
});

test('a terminal with a backlog draws at most once per rest and draws all of it at the end', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.onboarded': '1' } });
  const id = await launch(page, 'shell');
  await waitForText(page, id, /\S/);
  // Each frame that drew rows, and whether the last line had been written by then.
  await page.evaluate((i) => {
    window.__renders = [];
    window.nimbolux.onTerminalRender(i, () => {
      window.__renders.push({ at: performance.now(), done: /^1500000$/m.test(window.nimbolux.terminalText(i)) });
    });
  }, id);
  await page.evaluate((i) => window.nimbolux.sendTo(i, 'seq 1 1500000\r'), id);
  await waitForText(page, id, /^1000$/);
  // Whether the page falls behind depends on how fast the tool prints here: the page is kept busy
  // for a moment instead, while the output waits for it, so each time it comes back to a backlog.
  // On a loaded machine the tool may print little in a while, or end early: up to a dozen tries
  // while the output lasts, each waiting for the two frames after the page comes back.
  const gaps = [];
  for (let k = 0; k < 12 && gaps.length < 3; k++) {
    const from = await page.evaluate(() => {
      const end = performance.now() + 400;
      while (performance.now() < end);
      return performance.now();
    });
    await page.waitForFunction((t) => window.__renders.filter((r) => r.at > t && !r.done).length >= 2
      || window.__renders.some((r) => r.done), from, { timeout: 2000, polling: 50 }).catch(() => {});
    const after = await page.evaluate((t) => window.__renders.filter((r) => r.at > t && !r.done), from);
    if (after.length >= 2) gaps.push(after[1].at - after[0].at);
    if (await page.evaluate(() => window.__renders.some((r) => r.done))) break;
  }
  await page.waitForFunction(() => window.__renders.some((r) => r.done), null, { timeout: 120000, polling: 100 });
  assert.ok(gaps.length >= 2, `${gaps.length} backlogs drawn over more than one frame`);
  // Drawn every frame, a backlog's frames come 15-30 ms apart.
  const median = [...gaps].sort((a, b) => a - b)[Math.floor(gaps.length / 2)];
  assert.ok(median >= 70, `the first frames after each backlog ${gaps.map(Math.round).join(', ')} ms apart`);
  await page.close();
});

test('split view puts the earlier tab on the left whichever is active', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.lang': 'en', 'nimbolux.onboarded': '1' } });
  const first = await launch(page, 'shell');
  const second = await launch(page, 'shell');
  assert.equal(await activeId(page), second);
  assert.equal(await page.locator('#btn-split').isDisabled(), false);
  await page.locator('#btn-split').click();
  const left = page.locator('.term-pane.split-left');
  const right = page.locator('.term-pane.split-right');
  assert.equal(await left.getAttribute('data-id'), first);
  assert.equal(await right.getAttribute('data-id'), second);
  assert.match(await page.locator('#statusbar').textContent(), /Split/);
  // Clicking into the partner swaps which is active, not where the panes are.
  await left.click({ position: { x: 60, y: 60 } });
  assert.equal(await activeId(page), first);
  assert.equal(await page.locator('.term-pane.split-left').getAttribute('data-id'), first);
  assert.equal(await page.locator('.term-pane.focused').getAttribute('data-id'), first);
  await page.locator('.term-pane.active .xterm').first().click();
  await page.keyboard.type('echo left-pane\n');
  await waitForText(page, first, /^left-pane\s*$/);
  await shot(page, 'split');
  // Closing the partner ends the split.
  await page.evaluate((id) => window.nimbolux.closeTab(id, true), second);
  assert.equal(await page.locator('#terminals.split').count(), 0);
  await page.close();
});

test('the 25th tab is refused with an alert naming the limit', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.lang': 'en', 'nimbolux.onboarded': '1' } });
  for (let i = 0; i < 24; i++) await launch(page, 'shell');
  assert.equal((await tabsOf(page)).length, 24);
  const alerted = new Promise((resolve) => page.once('dialog', async (d) => { resolve(d.message()); await d.dismiss(); }));
  assert.equal(await page.evaluate(() => window.nimbolux.checkTabLimit()), false);
  assert.equal(await alerted, 'You can open up to 24 tabs at once. Close a tab before creating another.');
  assert.equal(await launch(page, 'shell'), null);
  assert.equal((await tabsOf(page)).length, 24);
  await page.close();
});

test('closing a running tab asks; Escape keeps it; an exited tab closes without asking', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.lang': 'en', 'nimbolux.onboarded': '1' } });
  const id = await launch(page, 'shell');
  const other = await launch(page, 'shell');
  await page.evaluate((i) => { window.nimbolux.closeTab(i); }, id);
  await page.locator('#ov-confirm.show').waitFor();
  assert.equal(await page.locator('#confirm-title').textContent(), 'Close session');
  assert.equal(await page.locator('#confirm-message').textContent(), 'This session is still running. Close it anyway?');
  await page.keyboard.press('Escape');
  await page.locator('#ov-confirm.show').waitFor({ state: 'detached' });
  assert.equal((await tabsOf(page)).length, 2);
  // The session exits: the tab stays, marked exited, and then closes without a question.
  await env.host.emit('session://status', { id: other, state: 'exited' });
  await waitForText(page, other, /\[process exited, code \?\]/);
  await page.evaluate((i) => window.nimbolux.closeTab(i), other);
  assert.deepEqual((await tabsOf(page)).map((t) => t.id), [id]);
  await page.close();
});

test('dragging the first of four tabs onto the third', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.onboarded': '1' } });
  const ids = [];
  for (let i = 0; i < 4; i++) ids.push(await launch(page, 'shell'));
  await page.locator(`.tab[data-id="${ids[0]}"]`).dragTo(page.locator(`.tab[data-id="${ids[2]}"]`));
  const order = [ids[1], ids[2], ids[0], ids[3]];
  assert.deepEqual((await tabsOf(page)).map((t) => t.id), order);
  assert.deepEqual(await page.locator('#tabbar .tab').evaluateAll((els) => els.map((e) => e.dataset.id)), order);
  await page.close();
});

test('OSC 9780 letterboxes the terminal while resize_session reports the fitted size', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.onboarded': '1' } });
  // The relay child's sequence: its tab is a relay tab.
  const id = await launch(page, 'shell', '/tmp', 'stand-in:serve');
  const fitted = await page.evaluate((i) => window.nimbolux.terminalSize(i), id);
  await env.host.emit('session://output', { id, data: bytesOf('\x1b]9780;120;40\x07') });
  await page.waitForFunction((i) => window.nimbolux.terminalSize(i).cols === 120, id, { timeout: 30000 });
  assert.deepEqual(await page.evaluate((i) => window.nimbolux.terminalSize(i), id), { cols: 120, rows: 40 });
  assert.equal(await page.locator('.term-pane.active.letterbox').count(), 1);
  // A layout change refits: the session hears the pane's own size, never the phone's grid.
  const resizes = async () => (await env.host.log()).filter((e) => e.name === 'resize_session' && e.args.id === id);
  const before = (await resizes()).length;
  await page.setViewportSize({ width: 900, height: 640 });
  let after = [];
  for (let i = 0; i < 300 && after.length <= before; i++) {
    after = await resizes();
    await new Promise((r) => setTimeout(r, 100));
  }
  const last = after.at(-1).args;
  assert.ok(last.cols < fitted.cols && last.rows < fitted.rows, JSON.stringify({ last, fitted }));
  assert.notDeepEqual([last.cols, last.rows], [120, 40]);
  assert.deepEqual(await page.evaluate((i) => window.nimbolux.terminalSize(i), id), { cols: 120, rows: 40 });
  assert.ok(!(await textOf(page, id)).includes('9780'));
  await shot(page, 'letterbox');
  await env.host.emit('session://output', { id, data: bytesOf('\x1b]9780;0;0\x07') });
  await page.locator('.term-pane.letterbox').waitFor({ state: 'detached' });
  await page.close();
});

test("in a local tab the tool's own OSC 9780 is consumed and changes nothing", async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.onboarded': '1' } });
  const id = await launch(page, 'shell');
  const fitted = await page.evaluate((i) => window.nimbolux.terminalSize(i), id);
  await env.host.emit('session://output', { id, data: bytesOf('\x1b]9780;3;2\x07after-grid') });
  await waitForText(page, id, /after-grid/);
  assert.deepEqual(await page.evaluate((i) => window.nimbolux.terminalSize(i), id), fitted);
  assert.equal(await page.locator('.term-pane.letterbox').count(), 0);
  assert.ok(!(await textOf(page, id)).includes('9780'));
  await page.close();
});

test("a 300,000-character title is cut and leaves the status bar's layout as it is", async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.onboarded': '1' } });
  const id = await launch(page, 'shell');
  await env.host.emit('session://output', { id, data: bytesOf(`\x1b]0;${'T'.repeat(300000)}\x07`) });
  await page.waitForFunction(() => document.querySelector('#statusbar .st-title')?.textContent.startsWith('TTTT'),
    null, { timeout: 30000 });
  const look = await page.evaluate(() => {
    const bar = document.querySelector('#statusbar').getBoundingClientRect();
    const size = document.querySelector('#statusbar .st-size').getBoundingClientRect();
    return { title: document.querySelector('#statusbar .st-title').textContent.length, bar, size };
  });
  assert.equal(look.title, 4096);
  assert.ok(look.size.width > 0 && look.size.left >= look.bar.left && look.size.right <= look.bar.right, JSON.stringify(look));
  assert.equal((await tabsOf(page))[0].title.length, 4096);
  await page.close();
});

test('a title with markup stays text and runs nothing', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.onboarded': '1' } });
  const id = await launch(page, 'shell');
  const title = '<img src=x onerror="window.__pwned=1">';
  await env.host.emit('session://output', { id, data: bytesOf(`\x1b]0;${title}\x07`) });
  await page.waitForFunction((t) => document.querySelector('#statusbar .st-title')?.textContent === t, title, { timeout: 30000 });
  assert.equal(await page.locator('#tabbar img, #statusbar img').count(), 0);
  assert.equal(await page.locator('#statusbar').textContent().then((t) => t.includes(title)), true);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.close();
});

test('a lost WebGL context is replaced and the rows drawn again', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.onboarded': '1' } });
  const id = await launch(page, 'shell');
  assert.equal((await tabsOf(page))[0].webgl, true, 'chromium offers WebGL (software) here');
  const canvases = () => page.evaluate((i) => [...document.querySelectorAll(`.term-pane[data-id="${i}"] canvas`)].length, id);
  assert.ok(await canvases() > 0);
  const lost = await page.evaluate((i) => {
    for (const c of document.querySelectorAll(`.term-pane[data-id="${i}"] canvas`)) {
      const gl = c.getContext('webgl2');
      const ext = gl?.getExtension('WEBGL_lose_context');
      if (ext) {
        for (const old of document.querySelectorAll(`.term-pane[data-id="${i}"] canvas`)) old.dataset.old = '1';
        ext.loseContext();
        return true;
      }
    }
    return false;
  }, id);
  assert.equal(lost, true);
  // The lost renderer's canvases go and a new renderer brings its own.
  await page.waitForFunction((i) => {
    const all = [...document.querySelectorAll(`.term-pane[data-id="${i}"] canvas`)];
    return all.length > 0 && all.every((c) => !c.dataset.old) && window.nimbolux.tabs()[0].webgl;
  }, id, { polling: 100, timeout: 30000 });
  await page.locator('.term-pane.active .xterm').click();
  await page.keyboard.type('echo after-loss\n');
  await waitForText(page, id, /^after-loss\s*$/);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('shortcuts and the tab bar: Mod+W asks for the active tab, middle click closes, Mod+\\ splits', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.lang': 'en', 'nimbolux.onboarded': '1' } });
  const a = await launch(page, 'shell');
  const b = await launch(page, 'shell');
  const c = await launch(page, 'shell');
  await page.locator('#btn-help').focus();
  await page.keyboard.press('Control+Backslash');
  assert.equal(await page.locator('#terminals.split').count(), 1);
  await page.keyboard.press('Control+Backslash');
  assert.equal(await page.locator('#terminals.split').count(), 0);
  await page.keyboard.press('Control+w');
  await page.locator('#ov-confirm.show').waitFor();
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.nimbolux.tabs().length === 2, null, { polling: 100 });
  // The last tab was active: it goes and its left neighbour takes over.
  assert.deepEqual((await tabsOf(page)).map((t) => t.id), [a, b]);
  assert.equal((await tabsOf(page)).some((t) => t.id === c), false);
  assert.equal(await activeId(page), b);
  await env.host.emit('session://status', { id: a, state: 'exited', code: 3 });
  await waitForText(page, a, /\[process exited, code 3\]/);
  assert.equal(await page.locator(`.tab[data-id="${a}"].exited .st.exited`).count(), 1);
  await page.locator(`.tab[data-id="${a}"]`).click({ button: 'middle' });
  await page.waitForFunction(() => window.nimbolux.tabs().length === 1, null, { polling: 100 });
  assert.deepEqual((await tabsOf(page)).map((t) => t.id), [b]);
  await page.close();
});

test('a relay error writes a yellow line without the relay\'s control characters and keeps the dot', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.lang': 'en', 'nimbolux.onboarded': '1' } });
  const id = await launch(page, 'shell', '/tmp', 'stand-in:serve');
  await page.keyboard.press('Escape');
  await env.host.emit('session://relay', { id, revision: 2, state: 'syncing', retryable: false });
  await env.host.emit('session://relay', {
    id, revision: 3, state: 'error', code: 'E\x1b[2J', retryable: true, message: 'gone\x1b]0;owned\x07 away',
  });
  await waitForText(page, id, /^Relay error \(E\[2J, retryable\): gone\]0;owned away\s*$/);
  const [tab] = await tabsOf(page);
  assert.equal(tab.state, 'syncing');
  assert.equal(tab.title.includes('owned'), false);
  assert.equal(await page.locator('.tab.active .st.syncing').count(), 1);
  await page.close();
});

test('an overflowing tab bar shows its scroll buttons, each enabled only when it can scroll', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.onboarded': '1' } });
  const left = page.locator('#btn-tab-scroll-left');
  const right = page.locator('#btn-tab-scroll-right');
  const first = await launch(page, 'shell');
  assert.equal(await left.isVisible(), false);
  for (let i = 0; i < 9; i++) await launch(page, 'shell');
  await left.waitFor({ state: 'visible' });
  assert.equal(await right.isVisible(), true);
  // The newest tab was activated and scrolled into view, so the bar can scroll back left.
  await page.waitForFunction(() => !document.getElementById('btn-tab-scroll-left').disabled,
    null, { polling: 100, timeout: 30000 });
  await page.evaluate((id) => window.nimbolux.activateTab(id), first);
  await page.waitForFunction(() => document.getElementById('btn-tab-scroll-left').disabled
    && !document.getElementById('btn-tab-scroll-right').disabled, null, { polling: 100, timeout: 30000 });
  await right.click();
  await page.waitForFunction(() => document.getElementById('tabbar').scrollLeft >= 160, null, { polling: 100, timeout: 30000 });
  await page.close();
});
