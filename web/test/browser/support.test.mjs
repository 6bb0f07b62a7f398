import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { useHostAndBrowser, openPage, shot, launch } from './harness.mjs';

const UPDATE = {
  update: { rid: 7, version: '0.2.0', currentVersion: '0.1.7', date: '2026-12-01', body: 'Fixes\n<img src=x onerror=alert(1)>' },
  progress: [
    { event: 'Started', data: { contentLength: 400 } },
    { event: 'Progress', data: { chunkLength: 100 } },
    { event: 'Progress', data: { chunkLength: 300 } },
    { event: 'Finished' },
  ],
};
const env = useHostAndBrowser({ NIMBOLUX_TEST_UPDATE: JSON.stringify(UPDATE) });
const EN = { 'nimbolux.lang': 'en', 'nimbolux.onboarded': '1', 'nimbolux.coached': '1' };
const logOf = async (name) => (await env.host.log()).filter((e) => e.name === name);

test('diagnostics: no log without a relayed tab; the export writes the report where the save dialog said', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  await page.evaluate(() => window.nimbolux.hooks.openDiagnostics());
  await page.locator('#ov-diag.show #diag-info .diag-row').first().waitFor();
  assert.equal(await page.locator('#diag-info .diag-row').count(), 5);
  const noLog = 'Current session is not in relay mode; no log.';
  assert.equal(await page.locator('#diag-log').textContent(), noLog);
  await launch(page, 'shell');
  await page.evaluate(() => window.nimbolux.hooks.openDiagnostics());
  assert.equal(await page.locator('#diag-log').textContent(), noLog);
  await shot(page, 'diagnostics-dark-en');
  await page.locator('#btn-diag-export').click();
  await page.waitForFunction(() => /./.test(document.querySelector('#diag-export-status').textContent)
    && !document.querySelector('#btn-diag-export').disabled);
  const [save] = await logOf('plugin:dialog|save');
  assert.match(save.args.options.defaultPath, /^nimbolux-diagnostics-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.txt$/);
  const [write] = await logOf('write_text_file');
  assert.match(path.basename(write.args.path), /^saved-\d+\.txt$/);
  assert.equal(readFileSync(write.args.path, 'utf8'), write.args.contents);
  assert.ok(write.args.contents.length > 0);
  assert.equal(await page.locator('#diag-export-status').textContent(), 'Diagnostics saved');
  await page.close();
});

test('an update found at start shows the banner; installing shows progress and restarts', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  await page.locator('#update-banner.show').waitFor();
  assert.match(await page.locator('#update-banner').textContent(), /0\.2\.0/);
  await shot(page, 'banner-dark-en');
  await page.locator('#update-banner').click();
  await page.locator('#ov-about.show #btn-install-update:visible').waitFor();
  assert.equal(await page.locator('#about-app-version').textContent(), 'v0.1.7');
  assert.equal(await page.locator('#about-update-notes').textContent(), UPDATE.update.body);
  assert.equal(await page.locator('#about-update-notes img').count(), 0);
  await shot(page, 'about-dark-en');
  const seen = [];
  await page.exposeFunction('__status', (s) => seen.push(s));
  await page.evaluate(() => new MutationObserver(() => window.__status(document.querySelector('#about-update-status').textContent))
    .observe(document.querySelector('#about-update-status'), { childList: true, characterData: true, subtree: true }));
  await page.locator('#btn-install-update').click();
  await page.waitForFunction(() => /restart/i.test(document.querySelector('#about-update-status').textContent));
  const [install] = await logOf('plugin:updater|download_and_install');
  assert.deepEqual(install.args, { rid: 7 });
  assert.equal((await logOf('plugin:process|restart')).length, 1);
  assert.ok(seen.some((s) => /25%/.test(s)) && seen.some((s) => /100%/.test(s)), JSON.stringify(seen));
  await page.close();
});

test('help lists seven entries; the notices come from the lock file and the Debian packages', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { ...EN, 'nimbolux.lang': 'zh', 'nimbolux.theme': 'light' } });
  await page.locator('#btn-help').click();
  assert.equal(await page.locator('#ov-help.show .help-item').count(), 7);
  await shot(page, 'help-light-zh');
  await page.locator('.help-item[data-help="help_licenses"]').click();
  const text = await page.locator('#ov-licenses.show #lic-text').textContent();
  assert.match(text, /^ {2}markdown-it \d+\.\d+\.\d+ {2}MIT$/m);
  assert.match(text, /^ {2}dompurify \d+\.\d+\.\d+ {2}\(MPL-2\.0 OR Apache-2\.0\)$/m);
  assert.match(text, /^ {2}libsodium23 \S+ {2}ISC$/m);
  assert.doesNotMatch(text, /playwright|vite|@types/);
  await page.close();
});

test('the coach tour shows once to a user with no tab', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.lang': 'en', 'nimbolux.onboarded': '1', 'nimbolux.coached': null } });
  await page.locator('#coach').waitFor();
  assert.equal(await page.locator('#coach-stepn').textContent(), '1 / 2');
  await shot(page, 'coach-step1-dark-en');
  await page.locator('#coach-next').click();
  assert.equal(await page.locator('#coach-stepn').textContent(), '2 / 2');
  const bubble = await page.locator('.coach-bubble').boundingBox();
  assert.ok(bubble.y >= 12 && bubble.y + bubble.height <= 700 - 12);
  await shot(page, 'coach-step2-dark-en');
  await page.locator('#coach-next').click();
  assert.equal(await page.locator('#coach').count(), 0);
  assert.equal(await page.evaluate(() => localStorage.getItem('nimbolux.coached')), '1');
  await page.close();
});
