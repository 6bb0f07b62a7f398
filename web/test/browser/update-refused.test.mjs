import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHostAndBrowser, openPage } from './harness.mjs';

// The desktop's updater refuses a download whose signature does not check; the page shows the failure
// and never restarts.
const env = useHostAndBrowser({
  NIMBOLUX_TEST_UPDATE: JSON.stringify({
    update: { rid: 3, version: '0.2.0', body: '   ' },
    progress: [{ event: 'Started', data: {} }, { event: 'Progress', data: { chunkLength: 50 } }],
    install_error: 'signature verification failed',
  }),
});

test('a refused install shows the failure, keeps the button usable and does not restart', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.lang': 'en', 'nimbolux.onboarded': '1', 'nimbolux.coached': '1' } });
  await page.locator('#btn-about').click();
  await page.locator('#btn-check-update').click();
  await page.locator('#btn-install-update:visible').waitFor();
  assert.equal(await page.locator('#about-update-notes').isHidden(), true);
  const seen = [];
  await page.exposeFunction('__status', (s) => seen.push(s));
  await page.evaluate(() => new MutationObserver(() => window.__status(document.querySelector('#about-update-status').textContent))
    .observe(document.querySelector('#about-update-status'), { childList: true, characterData: true, subtree: true }));
  await page.locator('#btn-install-update').click();
  await page.waitForFunction(() => !document.querySelector('#btn-install-update').disabled);
  const status = await page.locator('#about-update-status').textContent();
  assert.equal(status, 'Update check failed, please try again later');
  assert.ok(seen.every((s) => !/[1-9]\d*%/.test(s)), JSON.stringify(seen));
  assert.equal((await env.host.log()).filter((e) => e.name === 'plugin:process|restart').length, 0);
  await page.close();
});
