import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { useHostAndBrowser, openPage, shot, tabsOf } from './harness.mjs';

const env = useHostAndBrowser();
const RELAY = 'stand-in:url=0,state=paired,serve';

test('the guide refuses an empty relay, saves one, and ends in the launcher, which launches relayed', async () => {
  const project = mkdtempSync(path.join(tmpdir(), 'nimbolux-launch-'));
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.lang': 'en' } });
  await page.locator('#ov-onboard.show').waitFor();
  await shot(page, 'guide-step0-dark-en');
  await page.locator('#ob-next').click();
  await shot(page, 'guide-step1-dark-en');
  await page.locator('#ob-next').click();
  const relay = page.locator('#ob-relay');
  assert.match(await relay.inputValue(), /^wss:\/\//);
  await relay.fill('   ');
  await page.locator('#ob-next').click();
  assert.equal(await page.locator('.ob-step[data-step="2"]').isVisible(), true);
  assert.match(await relay.getAttribute('class'), /invalid/);
  assert.equal(await relay.getAttribute('title'), 'Please enter a relay URL before continuing.');
  await relay.fill(RELAY);
  await shot(page, 'guide-step2-dark-en');
  await page.locator('#ob-next').click();
  await page.locator('#ob-tools li.ob-tool').first().waitFor();
  const shellRow = page.locator('#ob-tools li.ob-tool[data-tool="shell"]');
  assert.match(await shellRow.getAttribute('class'), /ok/);
  await shot(page, 'guide-step3-dark-en');
  assert.equal(await page.locator('#ob-next').textContent(), 'Get started');
  await page.locator('#ob-next').click();
  await page.locator('#ov-new.show').waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('nimbolux.onboarded')), '1');
  assert.equal(await page.locator('#relay-input').inputValue(), RELAY);
  assert.equal(await page.locator('#proj-list .empty-note').count(), 1);
  assert.equal(await page.locator('#btn-launch').isDisabled(), true);
  assert.match(await page.locator('#proj-input').getAttribute('class'), /invalid/);
  await page.locator('#tool-chips .chip[data-tool="shell"]').click();
  await page.locator('#proj-input').fill(project);
  assert.equal(await page.locator('#btn-launch').isDisabled(), false);
  await shot(page, 'launcher-dark-en');
  await page.locator('#btn-launch').click();
  await page.waitForFunction(() => window.nimbolux.tabs().length === 1);
  const [tab] = await tabsOf(page);
  assert.equal(tab.tool, 'shell');
  assert.equal(tab.project, project);
  assert.equal(tab.mode, 'relay');
  // The relayed launch is remembered: the next launcher lists the project and the relay.
  await page.evaluate(() => window.nimbolux.hooks.openLauncher());
  try {
    await page.locator('#ov-new.show #proj-list .row').first().waitFor();
  } catch (err) {
    throw new Error(`${err.message}\n${await page.evaluate(() => JSON.stringify([window.nimbolux.tabs(), document.querySelector('.overlay.show')?.id]))}`);
  }
  assert.equal(await page.locator('#proj-list .row.sel').getAttribute('data-path'), project);
  await page.evaluate(() => window.nimbolux.hooks.openRecent());
  await page.locator('#ov-recent.show .rc').first().waitFor();
  assert.match(await page.locator('#empty-recent .rc-label').first().textContent(), new RegExp(`^shell · .* · ${RELAY.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`));
  await shot(page, 'recents-dark-en');
  await page.close();
  rmSync(project, { recursive: true, force: true });
});

test('Escape closes the guide without marking it seen: it comes back at the next start; Skip does not', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.lang': 'zh' } });
  await page.locator('#ov-onboard.show').waitFor();
  await shot(page, 'guide-step0-dark-zh');
  await page.keyboard.press('Escape');
  await page.locator('#ov-onboard.show').waitFor({ state: 'detached' }).catch(() => {});
  assert.equal(await page.locator('#ov-onboard').evaluate((o) => o.classList.contains('show')), false);
  assert.equal(await page.evaluate(() => localStorage.getItem('nimbolux.onboarded')), null);
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.ready === '1');
  await page.locator('#ov-onboard.show').waitFor();
  await page.locator('#ob-skip').click();
  assert.equal(await page.evaluate(() => localStorage.getItem('nimbolux.onboarded')), '1');
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.ready === '1');
  await page.waitForTimeout(600);
  assert.equal(await page.locator('#ov-onboard').evaluate((o) => o.classList.contains('show')), false);
  await page.close();
});
