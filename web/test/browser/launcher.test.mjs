import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { useHostAndBrowser, openPage, shot, tabsOf, standInRelay } from './harness.mjs';

const env = useHostAndBrowser();
const RELAY = standInRelay('url=0,state=paired,serve');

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
  assert.equal(await page.locator('#ob-relay-error').textContent(), 'Please enter a relay URL before continuing.');
  assert.equal(await page.locator('#ob-relay-error').isVisible(), true);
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
  // The relayed launch is remembered once its child is in the room (the pairing link has come): the
  // next launcher lists the project and the relay.
  await page.waitForFunction(() => !!window.nimbolux.tabs()[0]?.pairUrl);
  // The relay child hears the window's language, for what it writes into the tab. The tab is shown
  // before the relay check answers and create_session is sent, so this is asked once the child is up.
  assert.equal((await env.host.log()).filter((c) => c.name === 'create_session').at(-1)?.args.opts.lang, 'en');
  await page.evaluate(() => window.nimbolux.hooks.openLauncher());
  try {
    await page.locator('#ov-new.show #proj-list .row').first().waitFor();
  } catch (err) {
    throw new Error(`${err.message}\n${await page.evaluate(() => JSON.stringify([window.nimbolux.tabs(), document.querySelector('.overlay.show')?.id]))}`);
  }
  assert.equal(await page.locator('#proj-list .row.sel').getAttribute('data-path'), project);
  // The recent sessions open from the launcher as well as from the empty landing page.
  await page.locator('#ns-recent').click();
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

test('the launcher refuses a folder that does not exist and a relay address without ws:// or wss://', async () => {
  const project = mkdtempSync(path.join(tmpdir(), 'nimbolux-launch-'));
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.lang': 'en', 'nimbolux.onboarded': '1' } });
  await page.evaluate(() => window.nimbolux.hooks.openLauncher());
  await page.locator('#ov-new.show').waitFor();
  const relay = page.locator('#relay-input');
  const launchBtn = page.locator('#btn-launch');
  await page.locator('#tool-chips .chip[data-tool="shell"]').click();
  await page.locator('#proj-input').fill(project);
  const scheme = 'A relay URL starts with ws:// or wss://, for example wss://relay.example.com';
  const host = 'A relay URL names a host after ws:// or wss://, for example wss://relay.example.com';
  for (const [typed, said] of [['127.0.0.1:9000', scheme], ['localhost:9000', scheme],
    ['https://relay.example.com', scheme], ['relay:foo', scheme], ['ws://', host], ['wss:///x', host]]) {
    await relay.fill(typed);
    await relay.blur();
    assert.equal(await launchBtn.isDisabled(), true, typed);
    assert.equal(await page.locator('#relay-error').textContent(), said, typed);
  }
  await relay.fill(RELAY);
  assert.equal(await page.locator('#relay-error').isVisible(), false);
  // A folder that is not there: said in the launcher, and nothing starts.
  const missing = path.join(project, 'not-here');
  await page.locator('#proj-input').fill(missing);
  await launchBtn.click();
  await page.locator('#proj-error:not([hidden])').waitFor();
  assert.equal(await page.locator('#proj-error').textContent(), `This folder does not exist: ${missing}`);
  assert.equal(await page.locator('#ov-new.show').count(), 1);
  assert.equal((await tabsOf(page)).length, 0);
  assert.equal((await env.host.log()).some((c) => c.name === 'create_session' && c.args.opts.project === missing), false);
  await page.locator('#proj-input').fill(project);
  await launchBtn.click();
  await page.waitForFunction(() => window.nimbolux.tabs().length === 1);
  assert.equal((await tabsOf(page))[0].project, project);
  await page.close();
  // The shell's session may still be writing its files in the folder's .nimbolux.
  rmSync(project, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
});

test('the settings and the guide refuse a relay address without a scheme where it is typed', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.lang': 'zh', 'nimbolux.onboarded': '1' } });
  await page.locator('#btn-settings').click();
  const field = page.locator('#set-default-relay');
  await field.fill('127.0.0.1:9000');
  await field.press('Tab');
  assert.equal(await page.locator('#set-default-relay-error').textContent(),
    '中继地址需以 ws:// 或 wss:// 开头，例如 wss://relay.example.com');
  const saved = async () => (await env.host.log()).filter((c) => c.name === 'save_config').map((c) => c.args.config.default_relay);
  assert.equal((await saved()).includes('127.0.0.1:9000'), false);
  await field.fill('ws://127.0.0.1:9000');
  await field.press('Tab');
  await page.waitForFunction(() => document.getElementById('set-default-relay-error').hidden);
  for (let i = 0; i < 100 && !(await saved()).includes('ws://127.0.0.1:9000'); i++) await page.waitForTimeout(100);
  assert.equal((await saved()).includes('ws://127.0.0.1:9000'), true);
  // The first-run guide's relay step holds the same rule.
  await page.evaluate(() => window.nimbolux.hooks.openOnboarding());
  await page.locator('#ov-onboard.show').waitFor();
  await page.locator('#ob-next').click();
  await page.locator('#ob-next').click();
  await page.locator('#ob-relay').fill('relay.example.com');
  await page.locator('#ob-next').click();
  assert.equal(await page.locator('.ob-step[data-step="2"]').isVisible(), true);
  assert.equal(await page.locator('#ob-relay-error').isVisible(), true);
  // Emptied after that: the words say what is wrong now, not what was.
  await page.locator('#ob-relay').fill('');
  await page.locator('#ob-next').click();
  assert.equal(await page.locator('#ob-relay-error').textContent(), '请先填写 Relay 地址再继续。');
  await page.locator('#ob-relay').fill('ws://');
  await page.locator('#ob-next').click();
  assert.equal(await page.locator('#ob-relay-error').textContent(), '中继地址需在 ws:// 或 wss:// 之后写明主机，例如 wss://relay.example.com');
  assert.equal(await page.locator('.ob-step[data-step="2"]').isVisible(), true);
  await page.close();
});
