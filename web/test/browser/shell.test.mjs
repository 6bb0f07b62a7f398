import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHostAndBrowser, openPage, shot, launch, tabsOf, activeId } from './harness.mjs';

const env = useHostAndBrowser();

const look = (page) => page.evaluate(() => ({
  theme: document.body.dataset.theme,
  boot: document.documentElement.dataset.bootTheme,
  bg: getComputedStyle(document.documentElement).getPropertyValue('--bg').trim(),
  newButton: document.getElementById('btn-new').textContent,
  ready: document.getElementById('statusbar').textContent,
  splashGoneAt: window.__splashGoneAt,
}));

test('first start with empty storage: dark, Chinese, 14 px terminals, splash no earlier than 500 ms', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: {} });
  const l = await look(page);
  assert.equal(l.theme, 'dark');
  assert.equal(l.boot, 'dark');
  assert.equal(l.bg, '#0f0b09');
  assert.equal(l.newButton, '＋ 新建');
  assert.equal(l.ready, '就绪');
  assert.ok(l.splashGoneAt >= 500, String(l.splashGoneAt));
  assert.equal(await page.locator('#empty').isVisible(), true);
  await shot(page, 'landing-dark-zh');
  const id = await launch(page, 'shell');
  assert.equal(await page.evaluate((i) => window.nimbolux.terminalFontSize(i), id), 14);
  await page.close();
});

test('stored preferences outside the tables fall back: "blue" is dark, "fr" is Chinese', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.theme': 'blue', 'nimbolux.lang': 'fr', 'nimbolux.fontSize': '15' } });
  const l = await look(page);
  assert.deepEqual([l.theme, l.boot, l.newButton], ['dark', 'dark', '＋ 新建']);
  assert.equal(await page.evaluate(async () => {
    const t = await window.nimbolux.launchSession('shell', '', '');
    return window.nimbolux.terminalFontSize(t.id);
  }), 14);
  await page.close();
});

test('light theme and English texts; switching applies at once', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.theme': 'light', 'nimbolux.lang': 'en', 'nimbolux.onboarded': '1' } });
  const l = await look(page);
  assert.deepEqual([l.theme, l.boot, l.bg, l.newButton, l.ready], ['light', 'light', '#f6f1e8', '＋ New', 'Ready']);
  assert.equal(await page.locator('#btn-split').getAttribute('title'), 'Split view (Ctrl+Shift+\\)');
  await shot(page, 'landing-light-en');
  await page.locator('#btn-theme').click();
  assert.equal((await look(page)).theme, 'dark');
  assert.equal(await page.evaluate(() => localStorage.getItem('nimbolux.theme')), 'dark');
  await page.evaluate(() => window.nimbolux.setLanguage('zh'));
  assert.equal((await look(page)).newButton, '＋ 新建');
  await shot(page, 'landing-dark-zh-switched');
  await page.evaluate(() => window.nimbolux.setLanguage('en'));
  await page.close();
});

test('Escape in the confirmation over another overlay closes only the dialog', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.lang': 'en', 'nimbolux.onboarded': '1' } });
  // A running tab's close asks through the dialog; the help overlay stays beneath it.
  const id = await launch(page, 'shell');
  await page.locator('#btn-help').click();
  await page.locator('#ov-help.show').waitFor();
  await page.evaluate((i) => { window.nimbolux.closeTab(i); }, id);
  await page.locator('#ov-confirm.show').waitFor();
  assert.equal(await page.locator('#ov-help.show').count(), 1);
  await page.keyboard.press('Escape');
  await page.locator('#ov-confirm.show').waitFor({ state: 'detached' });
  assert.equal(await page.locator('#ov-help.show').count(), 1, 'the overlay beneath stays');
  assert.equal((await tabsOf(page)).length, 1);
  // A second Escape reaches the window and closes the overlay.
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.overlay.show').count(), 0);
  await page.close();
});

test('Mod + digit activates an existing tab only', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.onboarded': '1' } });
  const ids = [await launch(page, 'shell'), await launch(page, 'shell'), await launch(page, 'shell')];
  await page.locator('#btn-help').focus();
  await page.keyboard.press('Control+1');
  assert.equal(await activeId(page), ids[0]);
  await page.locator('#btn-help').focus();
  await page.keyboard.press('Control+5');
  assert.equal(await activeId(page), ids[0]);
  await page.close();
});

test('window close request: tray hides, running sessions ask, nothing running closes', async () => {
  const cases = [
    // [storage, tabs to launch, confirm answer, shell operation expected]
    [{ 'nimbolux.minimizeToTray': '1' }, 1, null, 'plugin:window|hide'],
    [{}, 1, 'Enter', 'plugin:window|destroy'],
    [{}, 1, 'Escape', null],
    [{}, 0, null, 'plugin:window|destroy'],
  ];
  for (const [storage, count, key, expected] of cases) {
    const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.lang': 'en', 'nimbolux.onboarded': '1', ...storage } });
    for (let i = 0; i < count; i++) await launch(page, 'shell');
    const before = (await env.host.log()).length;
    await env.host.emit('window://close-requested', null);
    if (key) {
      await page.locator('#ov-confirm.show').waitFor();
      assert.equal(await page.locator('#confirm-message').textContent(), 'There are still running sessions. Quit Nimbolux?');
      await page.keyboard.press(key);
    }
    let ops = [];
    for (let i = 0; i < 30; i++) {
      ops = (await env.host.log()).slice(before).map((e) => e.name).filter((n) => /window\|(hide|destroy)/.test(n));
      if (ops.length) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.deepEqual(ops, expected ? [expected] : [], JSON.stringify(storage) + key);
    await page.close();
  }
});

test('a context menu near the corner stays 8 px inside the window', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.onboarded': '1' } });
  await launch(page, 'shell');
  const pane = await page.locator('.term-pane.active').boundingBox();
  await page.mouse.click(pane.x + pane.width - 3, pane.y + pane.height - 3, { button: 'right' });
  const box = await page.locator('.ctxmenu').boundingBox();
  assert.ok(box.x + box.width <= 1040 - 8 + 0.5 && box.y + box.height <= 700 - 8 + 0.5, JSON.stringify(box));
  assert.equal(await page.locator('.ctxmenu').count(), 1);
  await page.keyboard.press('Escape');
  await page.close();
});
