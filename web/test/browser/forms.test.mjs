// The launcher's Browse button through the native folder picker, and the settings' "?" tooltips.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { useHostAndBrowser, openPage } from './harness.mjs';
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
  await page.locator('#relay-input').fill('stand-in:url=0,state=paired,serve');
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
