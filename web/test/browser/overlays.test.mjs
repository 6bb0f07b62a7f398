import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHostAndBrowser, openPage, launch, tabsOf, textOf, waitForText } from './harness.mjs';

const env = useHostAndBrowser();
const EN = { 'nimbolux.lang': 'en', 'nimbolux.onboarded': '1' };

// A question still pending after its overlay went away would keep this promise open.
const settledSoon = (p) => Promise.race([p, new Promise((r) => setTimeout(() => r('still pending'), 3000))]);

const writesTo = async (id) => (await env.host.log())
  .filter((c) => c.name === 'write_session' && c.args.id === id).map((c) => c.args.data).join('');

test('a confirmation hidden by another overlay is cancelled: later keys reach the terminal', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  const id = await launch(page, 'shell');
  const closing = page.evaluate((i) => window.nimbolux.closeTab(i).then(() => 'settled'), id);
  await page.locator('#ov-confirm.show').waitFor();
  // Settings open over the question, then close by their scrim.
  await page.keyboard.press('Control+Comma');
  await page.locator('#ov-settings.show').waitFor();
  await page.locator('#ov-settings').click({ position: { x: 5, y: 5 } });
  assert.equal(await page.locator('.overlay.show').count(), 0);
  assert.equal(await settledSoon(closing), 'settled');
  await page.locator('.term-pane.active .xterm').click();
  await page.keyboard.type('echo typed\n');
  await waitForText(page, id, /^typed\s*$/);
  assert.deepEqual((await tabsOf(page)).map((t) => t.id), [id]);
  await page.close();
});

test('a confirmation open when the pairing countdown ends is cancelled with it', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  const id = await launch(page, 'shell', '/tmp', 'stand-in:url=0,serve');
  await page.locator('#ov-pair.show #qr-svg svg').waitFor({ timeout: 60000 });
  await env.host.emit('session://relay', { id, revision: 9, state: 'paired' });
  await page.locator('#pair-success:not([hidden])').waitFor();
  const closing = page.evaluate((i) => window.nimbolux.closeTab(i).then(() => 'settled'), id);
  await page.locator('#ov-confirm.show').waitFor();
  // The countdown hides every overlay after 3 s.
  await page.locator('#ov-confirm.show').waitFor({ state: 'detached', timeout: 10000 });
  assert.equal(await settledSoon(closing), 'settled');
  await page.keyboard.press('Enter');
  await page.waitForTimeout(300);
  assert.deepEqual((await tabsOf(page)).map((t) => t.id), [id], 'Enter after the countdown closes nothing');
  await page.close();
});

test('the pairing view keeps the keyboard after a launch; Escape closes it; the tab says when the tool starts', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  const id = await launch(page, 'shell', '/tmp', 'stand-in:url=0,serve');
  await page.locator('#ov-pair.show').waitFor();
  const notice = page.locator('.term-pane.active .term-notice');
  assert.equal(await notice.textContent(), 'The tool starts once your phone pairs.');
  await page.keyboard.type('abc');
  await page.keyboard.press('Escape');
  await page.locator('#ov-pair.show').waitFor({ state: 'detached' });
  assert.equal(await writesTo(id), '', 'nothing typed over the pairing view reached the session');
  assert.doesNotMatch(await textOf(page, id), /abc|\^\[/);
  // Closed, the terminal has the keyboard again.
  assert.equal(await page.evaluate(() => document.activeElement?.closest('.term-pane.active') !== null), true);
  await page.keyboard.type('ping\n');
  await waitForText(page, id, /got:ping/);
  // Once the phone has paired the tool runs: the notice goes, and does not come back when the phone leaves.
  await env.host.emit('session://relay', { id, revision: 7, state: 'paired' });
  await notice.waitFor({ state: 'detached' });
  await env.host.emit('session://relay', { id, revision: 8, state: 'wait' });
  // The event is sent, not yet handled, when emit returns.
  await page.locator('.relaypill[data-state="st_phone_left"]').waitFor();
  assert.equal(await notice.count(), 0);
  await page.close();
});

test('Chinese texts of the pairing notice', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.onboarded': '1' } });
  await launch(page, 'shell', '/tmp', 'stand-in:url=0,serve');
  assert.equal(await page.locator('.term-pane.active .term-notice').textContent(), '手机配对后工具才会启动。');
  await page.close();
});
