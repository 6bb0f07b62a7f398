import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { useHostAndBrowser, openPage, launch, tabsOf, bytesOf } from './harness.mjs';

const env = useHostAndBrowser();
const EN = { 'nimbolux.lang': 'en', 'nimbolux.onboarded': '1' };

// A relay whose health document comes only after `delayMs`.
async function slowRelay(delayMs) {
  const server = http.createServer((req, res) => {
    setTimeout(() => {
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ status: 'ok', version: '0.1.3', protocol_version: 3 }));
    }, delayMs);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `ws://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }) };
}

test('a relay tab closed while its relay is being checked starts no relay child', async () => {
  const relay = await slowRelay(1500);
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  const launched = page.evaluate((r) => window.nimbolux.launchSession('shell', '/tmp', r).then((t) => t.id), relay.url);
  await page.waitForFunction(() => window.nimbolux.tabs().length === 1);
  const [{ id }] = await tabsOf(page);
  await page.waitForTimeout(300);
  await page.evaluate((i) => window.nimbolux.closeTab(i, true), id);
  assert.equal(await launched, id);
  await page.waitForTimeout(2500);
  const calls = (await env.host.log()).filter((c) => c.args?.id === id || c.args?.opts?.id === id).map((c) => c.name);
  assert.equal(calls.includes('create_session'), false, calls.join());
  assert.equal(await page.locator('#ov-pair.show').count(), 0);
  await page.close();
  await relay.close();
});

test('tabs keep the tool and project names whatever titles and states the session shows', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  const id = await launch(page, 'shell', '/tmp', 'stand-in:url=0,serve');
  await page.locator('#ov-pair.show').waitFor();
  await page.keyboard.press('Escape');
  const name = page.locator('.tab.active .tname');
  assert.equal(await name.textContent(), 'shell · tmp');
  // The relay child's reconnect hint and its last title are not names.
  for (const title of ['nimbolux: disconnected, reconnecting...', 'nimbolux']) {
    await env.host.emit('session://output', { id, data: bytesOf(`\x1b]2;${title}\x07`) });
    await page.waitForFunction((t) => document.querySelector('#statusbar .st-title')?.textContent === t, title);
    assert.equal(await name.textContent(), 'shell · tmp');
  }
  await env.host.emit('session://status', { id, state: 'exited', code: 0 });
  await page.locator('.tab.active.exited').waitFor();
  assert.equal(await name.textContent(), 'shell · tmp · exited');
  await page.close();
});

test('the status bar shows each relay report and the process state as they are', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  const id = await launch(page, 'shell', '/tmp', 'stand-in:url=0,serve');
  await page.locator('#ov-pair.show').waitFor();
  await page.keyboard.press('Escape');
  const pill = page.locator('.relaypill');
  const shows = async (expected) => {
    await page.waitForFunction((k) => document.querySelector('.relaypill')?.dataset.state === k, expected.key, { timeout: 10000 })
      .catch(() => {});
    assert.deepEqual([await pill.getAttribute('data-state'), (await pill.textContent()).replace('▣', '').trim()],
      [expected.key, expected.text]);
  };
  const relayState = (revision, state, extra = {}) => env.host.emit('session://relay', { id, revision, state, ...extra });
  const title = (t) => env.host.emit('session://output', { id, data: bytesOf(`\x1b]2;${t}\x07`) });
  const steps = [
    // [what happens, key, text]
    [() => relayState(10, 'paired'), 'paired_devices', 'Paired'],
    // The relay drops the running session: an error report, not "Paired".
    [() => relayState(11, 'error', { code: 'relay_unavailable', retryable: true, message: 'down' }), 'st_relay_error', 'relay error'],
    [() => relayState(12, 'paired'), 'paired_devices', 'Paired'],
    // Ctrl+G into local mode: the child says so in its title and has closed the relay link.
    [() => title('shell·tmp 【Local/App off】 Ctrl+G to toggle'), 'st_phone_off', 'phone not connected'],
    [() => title('shell·tmp 【Remote/App on】 Ctrl+G to toggle'), 'paired_devices', 'Paired'],
    // The phone leaves while the tool runs: not "waiting" for a pairing.
    [() => relayState(13, 'wait'), 'st_phone_left', 'phone left'],
    [() => relayState(14, 'syncing'), 'st_syncing', 'syncing'],
    [() => env.host.emit('session://status', { id, state: 'exited', code: 1 }), 'st_exited', 'exited'],
  ];
  for (const [act, key, text] of steps) {
    await act();
    await shows({ key, text });
  }
  await page.close();
});

test('a failed relay launch is exited in the status bar, not waiting', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  await launch(page, 'missing-tool', '/tmp', 'stand-in:serve');
  await page.locator('#ov-pair.show').waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.relaypill').getAttribute('data-state'), 'st_exited');
  assert.equal(await page.locator('.term-pane.active .term-notice').count(), 0);
  await page.close();
});
