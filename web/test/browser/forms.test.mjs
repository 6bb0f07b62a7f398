// The launcher's Browse button through the native folder picker, and the settings' "?" tooltips.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { useHostAndBrowser, openPage, standInRelay } from './harness.mjs';
import { en, zh } from '../../src/texts.js';

// The test host's folder picker answers this folder.
const picked = mkdtempSync(path.join(tmpdir(), 'nimbolux-picked-'));
const env = useHostAndBrowser({ NIMBOLUX_TEST_OPEN_FOLDER: picked });
after(() => rmSync(picked, { recursive: true, force: true }));

test('Browse asks the folder picker for one folder and puts the answer in the project field', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.lang': 'en', 'nimbolux.onboarded': '1' } });
  await page.evaluate(() => window.nimbolux.hooks.openLauncher());
  await page.locator('#ov-new.show').waitFor();
  await page.locator('#tool-chips .chip[data-tool="shell"]').click();
  await page.locator('#relay-input').fill(standInRelay('url=0,state=paired,serve'));
  assert.equal(await page.locator('#btn-launch').isDisabled(), true);
  await page.locator('#btn-browse').click();
  await page.waitForFunction((p) => document.getElementById('proj-input').value === p, picked);
  assert.equal(await page.locator('#btn-launch').isDisabled(), false);
  const call = (await env.host.log()).filter((c) => c.name === 'plugin:dialog|open').at(-1);
  assert.deepEqual(call.args.options, { directory: true, multiple: false });
  await page.locator('#btn-launch').click();
  await page.waitForFunction(() => window.nimbolux.tabs().length === 1);
  assert.equal((await page.evaluate(() => window.nimbolux.tabs()))[0].project, picked);
  await page.close();
});

test('settings tooltips show on hover and focus, in the page\'s language, inside the window, and go away', async () => {
  for (const [lang, table] of [['en', en], ['zh', zh]]) {
    const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.lang': lang, 'nimbolux.onboarded': '1' } });
    await page.locator('#btn-settings').click();
    await page.locator('#ov-settings.show').waitFor();
    const marks = page.locator('#ov-settings .set-group.active [data-tip]');
    assert.ok(await marks.count() >= 3);
    for (let i = 0; i < await marks.count(); i++) {
      const mark = marks.nth(i);
      const key = await mark.getAttribute('data-tip');
      await mark.hover();
      const pop = page.locator('.tip-pop');
      await pop.waitFor();
      assert.equal(await pop.count(), 1, 'one tooltip at a time');
      assert.equal(await pop.textContent(), table[key], key);
      const [m, p, vw] = await Promise.all([mark.boundingBox(), pop.boundingBox(), page.evaluate(() => window.innerWidth)]);
      assert.ok(p.x >= 8 && p.x + p.width <= vw - 8 + 0.5, `${key} at ${p.x}`);
      assert.ok(p.width <= 260.5);
      assert.ok(Math.abs(p.y - (m.y + m.height + 8)) <= 1 || Math.abs(p.y + p.height - (m.y - 8)) <= 1, `${key} top ${p.y}`);
      await page.mouse.move(1, 1);
      await pop.waitFor({ state: 'detached' });
    }
    // By keyboard: focus shows it, blur hides it.
    await marks.first().focus();
    await page.locator('.tip-pop').waitFor();
    await page.locator('#ov-settings [data-close]').last().focus();
    await page.locator('.tip-pop').waitFor({ state: 'detached' });
    await page.close();
  }
});

// A relay launch opens its pairing overlay once create_session has answered, which for a launch from the
// recent list is after the new tab is there: closed only once it has shown, or it would later take the
// place of the next overlay (at most one is shown).
async function closePairing(page) {
  await page.locator('#ov-pair.show').waitFor();
  // Its success countdown may close it first.
  await page.evaluate(() => document.querySelector('#ov-pair.show .card-x')?.click());
  await page.locator('#ov-pair.show').waitFor({ state: 'detached' });
}

test('a starred project is a favourite listed in settings, removed there after the question; a recent entry relaunches and is forgotten', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.lang': 'en', 'nimbolux.onboarded': '1' } });
  const relay = 'stand-in:url=0,state=paired,serve';
  await page.evaluate(([p, r]) => window.nimbolux.launchSession('shell', p, r), [picked, relay]);
  // Remembered as a recent target once its child is in the room: its pairing link has come.
  await page.waitForFunction(() => !!window.nimbolux.tabs()[0]?.pairUrl);
  await closePairing(page);
  const saved = async () => (await env.host.log()).filter((c) => c.name === 'save_config').map((c) => c.args.config?.favorites ?? c.args.favorites);

  await page.evaluate(() => window.nimbolux.hooks.openLauncher());
  const row = page.locator(`#ov-new.show #proj-list .row[data-path="${picked}"]`);
  await row.waitFor();
  await row.locator('.star').click();
  await page.waitForFunction(() => document.querySelector('#proj-list .row .star.on') !== null);
  assert.deepEqual((await saved()).at(-1), [picked]);
  await page.evaluate(() => window.nimbolux.hooks.openSettings('tools'));
  const fav = page.locator('#set-favorites .ti');
  await fav.first().waitFor();
  assert.equal(await fav.locator('.meta').textContent(), picked);
  await fav.locator('.rm').click();
  await page.locator('#ov-confirm.show').waitFor();
  assert.match(await page.locator('#confirm-message').textContent(), new RegExp(picked.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
  await page.locator('#confirm-cancel').click();
  assert.equal(await fav.count(), 1, 'kept when cancelled');
  await fav.locator('.rm').click();
  await page.locator('#confirm-ok').click();
  // Settings open again (on the general group) with the list emptied.
  await page.locator('#set-favorites .empty-note').waitFor({ state: 'attached' });
  assert.deepEqual((await saved()).at(-1), []);
  await page.locator('#ov-settings .card-x').click();

  // The recent list relaunches the same tool, project and relay, and forgets an entry.
  await page.evaluate(() => window.nimbolux.hooks.openRecent());
  const recent = page.locator('#ov-recent.show #empty-recent .rc');
  await recent.first().waitFor();
  await recent.first().locator('.rc-label').click();
  await page.waitForFunction(() => window.nimbolux.tabs().length === 2);
  const second = (await page.evaluate(() => window.nimbolux.tabs()))[1];
  assert.deepEqual([second.tool, second.project, second.relay], ['shell', picked, relay]);
  await closePairing(page);
  await page.evaluate(() => window.nimbolux.hooks.openRecent());
  await recent.first().waitFor();
  const before = await recent.count();
  await recent.first().locator('.rcx').click();
  await page.waitForFunction((n) => document.querySelectorAll('#empty-recent .rc').length === n - 1, before);
  assert.equal((await env.host.log()).filter((c) => c.name === 'forget_recent').length, 1);
  await page.close();
});
