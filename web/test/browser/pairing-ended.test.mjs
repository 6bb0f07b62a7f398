// A pairing view whose session has ended stops inviting a scan.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHostAndBrowser, openPage, launch } from './harness.mjs';

const env = useHostAndBrowser();

test('the pairing view of a session that ended shows the end instead of its code', async () => {
  for (const [lang, title, line] of [
    ['en', 'Session ended', /The session has ended \(exit code 3\); this code no longer works/],
    ['zh', '会话已结束', /会话已结束（退出码 3）/],
  ]) {
    const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.lang': lang, 'nimbolux.onboarded': '1' } });
    await launch(page, 'shell', '/tmp', 'stand-in:url=0,sleep=1500,exit=3');
    await page.locator('#ov-pair.show #qr-svg svg').waitFor({ timeout: 60000 });
    assert.equal(await page.locator('#pair-main').isHidden(), false);
    await page.locator('#pair-error:not([hidden])').waitFor({ timeout: 30000 });
    assert.equal(await page.locator('#pair-main').isHidden(), true, 'the code is gone');
    assert.equal(await page.locator('#pair-error-title').textContent(), title);
    assert.match(await page.locator('#pair-error-log').textContent(), line);
    assert.equal(await page.locator('#pair-retry').isHidden(), false, 'the session can be reopened');
    // Opened again from the status bar, it still says so.
    await page.keyboard.press('Escape');
    await page.locator('.relaypill').click();
    await page.locator('#ov-pair.show').waitFor();
    assert.equal(await page.locator('#pair-main').isHidden(), true);
    assert.equal(await page.locator('#pair-error-title').textContent(), title);
    await page.close();
  }
});
