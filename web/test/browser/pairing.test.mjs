import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useHostAndBrowser, openPage, shot, launch, tabsOf, healthServer, waitForText } from './harness.mjs';

const env = useHostAndBrowser();
let healthV2;
before(async () => {
  // No version texts: the check's answer carries empty ones, which the view shows as "—".
  healthV2 = await healthServer({ status: 'ok', version: '', protocol_version: 2 });
});
after(async () => {
  await healthV2?.close();
});

const EN = { 'nimbolux.lang': 'en', 'nimbolux.onboarded': '1' };
const visibleView = (page) => page.evaluate(() =>
  ['pair-connecting', 'pair-main', 'pair-error', 'pair-success'].filter((id) => !document.getElementById(id).hidden));

test('relayed tab: connecting, QR, paired, 3 2 1, closed with the terminal focused', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  // Long enough before the URL that a loaded machine still shows the connecting view first.
  const relay = 'stand-in:sleep=6000,url=0,sleep=2500,state=paired,serve';
  const id = await launch(page, 'shell', '/tmp', relay);
  await page.locator('#ov-pair.show').waitFor();
  assert.deepEqual(await visibleView(page), ['pair-connecting']);
  assert.equal(await page.locator('#pair-heading').textContent(), 'Connecting to relay server');
  assert.equal((await tabsOf(page))[0].mode, 'relay');
  // The tab keeps its tool and project; the relay state is the status bar's.
  assert.equal(await page.locator('.tab.active .tname').textContent(), 'shell · tmp');
  assert.equal(await page.locator('.relaypill').getAttribute('data-state'), 'st_wait');

  // The page itself records each countdown text it shows, from before the URL arrives: on a loaded
  // machine "paired" can come while the QR view is still being checked or photographed.
  // It also notes when the countdown starts and when the overlay closes, in the page's own clock.
  await page.evaluate(() => {
    const el = document.getElementById('pair-countdown');
    const overlay = document.getElementById('ov-pair');
    window.countdownSeen = [];
    window.countdownStartedAt = null;
    window.overlayClosedAt = null;
    const note = () => {
      const t = el.textContent;
      if (t && !window.countdownSeen.includes(t)) {
        if (window.countdownSeen.length === 0) window.countdownStartedAt = performance.now();
        window.countdownSeen.push(t);
      }
    };
    new MutationObserver(note).observe(el, { childList: true, characterData: true, subtree: true });
    new MutationObserver(() => {
      if (window.countdownStartedAt !== null && window.overlayClosedAt === null && !overlay.classList.contains('show')) {
        window.overlayClosedAt = performance.now();
      }
    }).observe(overlay, { attributes: true, attributeFilter: ['class'] });
    note();
  });

  // The child publishes its pairing URL: the QR view.
  await page.locator('#qr-svg svg').waitFor({ timeout: 60000 });
  const url = (await tabsOf(page))[0].pairUrl;
  assert.ok(url.length > 0);
  assert.deepEqual(await visibleView(page), ['pair-main']);
  assert.equal(await page.locator('#pair-heading').textContent(), 'Scan to connect phone');
  assert.equal(await page.locator('#pair-url').textContent(), url);
  assert.ok(await page.locator('#qr-svg svg path').count() > 0);
  await shot(page, 'pairing-qr');

  // It reports "paired": the countdown shows 3, 2, 1 and the overlay closes.
  await page.locator('#pair-success:not([hidden])').waitFor({ timeout: 60000 });
  await shot(page, 'paired');
  await page.locator('#ov-pair.show').waitFor({ state: 'detached', timeout: 30000 });
  const { seen, startedAt, closedAt } = await page.evaluate(() => (
    { seen: window.countdownSeen, startedAt: window.countdownStartedAt, closedAt: window.overlayClosedAt }));
  assert.deepEqual(seen, ['Closing in 3s…', 'Closing in 2s…', 'Closing in 1s…']);
  assert.ok(closedAt - startedAt >= 2500, `the overlay closed ${closedAt - startedAt} ms after the countdown began`);
  assert.equal(await page.evaluate(() => document.activeElement?.closest('.term-pane.active') !== null), true);
  assert.equal(await page.locator('.tab.active .tname').textContent(), 'shell · tmp');
  assert.match(await page.locator('#statusbar').textContent(), /Paired/);
  // Typed keys reach the child ("serve" answers each line).
  await page.keyboard.type('ping\n');
  await waitForText(page, id, /got:ping/);

  // An older revision changes nothing; a pairing URL with markup stays text.
  await env.host.emit('session://relay', { id, revision: 1, state: 'wait', retryable: false });
  await env.host.emit('session://pairing', { id, url: 'nimbolux://pair?k=<b>not-markup</b>' });
  await page.locator('.relaypill').click();
  await page.locator('#ov-pair.show').waitFor();
  assert.equal(await page.locator('#pair-url').textContent(), 'nimbolux://pair?k=<b>not-markup</b>');
  assert.equal(await page.locator('#pair-url b').count(), 0);
  assert.equal((await tabsOf(page))[0].state, 'paired');
  assert.match(await page.locator('#pair-status').textContent(), /paired/);
  await page.close();
});

test('a relay child that exits before its URL shows "Connection failed" naming the relay', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  const relay = 'stand-in:sleep=300,exit=1';
  await launch(page, 'shell', '/tmp', relay);
  await page.locator('#pair-error:not([hidden])').waitFor({ timeout: 30000 });
  assert.equal(await page.locator('#pair-heading').textContent(), 'Connection failed');
  assert.equal(await page.locator('#pair-error-title').textContent(), 'Connection failed');
  assert.equal(await page.locator('#pair-error-log').textContent(),
    `Couldn't connect to ${relay}. Check your network or the relay URL.`);
  assert.equal(await page.locator('#pair-retry').isVisible(), true);
  await shot(page, 'pairing-error-relay');
  // Retry replaces the tab with a new one for the same relay.
  const oldId = (await tabsOf(page))[0].id;
  await page.locator('#pair-retry').click();
  await page.waitForFunction((old) => window.nimbolux.tabs().length === 1 && window.nimbolux.tabs()[0].id !== old,
    oldId, { polling: 100, timeout: 30000 });
  await page.close();
});

test('a relay speaking protocol 2 is incompatible and its missing versions show "—"', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  const earlier = (await env.host.log()).length;
  await launch(page, 'shell', '/tmp', `ws://127.0.0.1:${healthV2.port}/ws`);
  await page.locator('#pair-error:not([hidden])').waitFor();
  assert.equal(await page.locator('#pair-error-title').textContent(), 'Incompatible relay version');
  assert.equal(await page.locator('#pair-error-log').textContent(),
    'This relay requires a newer Nimbolux GUI. Update it from About, then retry.\nServer —, minimum GUI —, minimum CLI —');
  const [tab] = await tabsOf(page);
  assert.equal(tab.state, 'exited');
  // The check's answer alone decided: no session was asked for.
  const calls = (await env.host.log()).slice(earlier).map((e) => e.name);
  assert.ok(calls.includes('check_relay_compatibility'));
  assert.equal(calls.filter((n) => n === 'create_session').length, 0);
  await shot(page, 'pairing-error-incompatible');
  await page.close();
});

test('a tool that cannot start shows the tool failure and a failed tab', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  await launch(page, 'missing-tool', '/tmp', 'stand-in:serve');
  await page.locator('#pair-error:not([hidden])').waitFor();
  assert.equal(await page.locator('#pair-error-log').textContent(),
    "Couldn't start the tool. Make sure the selected tool is installed.");
  const [tab] = await tabsOf(page);
  assert.match(tab.id, /^failed-\d+$/);
  assert.equal(tab.state, 'exited');
  await shot(page, 'pairing-error-tool');
  await page.close();
});

test('copying the QR hands a 512 x 512 PNG through copy_image_png to the clipboard', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  await launch(page, 'shell', '/tmp', 'stand-in:url=0,serve');
  await page.locator('#qr-svg svg').waitFor({ timeout: 30000 });
  await page.locator('#qrbox').click({ button: 'right' });
  await page.locator('.ctxmenu .ci', { hasText: 'Copy QR code' }).click();
  let entry;
  for (let i = 0; i < 200 && !entry; i++) {
    entry = (await env.host.log()).find((e) => e.name === 'clipboard:png');
    await new Promise((r) => setTimeout(r, 100));
  }
  const png = Buffer.from(entry.args.bytes);
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [512, 512]);
  await page.close();
});
