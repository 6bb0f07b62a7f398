import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHostAndBrowser, openPage, launch, waitForText } from './harness.mjs';

const env = useHostAndBrowser();

const sent = async (id) => (await env.host.log())
  .filter((e) => e.name === 'write_session' && e.args.id === id).map((e) => e.args.data).join('');

async function settle(id, expected) {
  let got = '';
  for (let i = 0; i < 100; i++) {
    got = await sent(id);
    if (got.length >= expected.length) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  await new Promise((r) => setTimeout(r, 600)); // past the repair timers: nothing more may come
  return sent(id);
}

test('input method composition sends the committed text once; Shift + letter once', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.onboarded': '1' } });
  const id = await launch(page, 'shell');
  await page.locator('.term-pane.active .xterm').click();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Input.imeSetComposition', { text: 'n', selectionStart: 1, selectionEnd: 1 });
  await cdp.send('Input.imeSetComposition', { text: 'ni', selectionStart: 2, selectionEnd: 2 });
  await cdp.send('Input.insertText', { text: '你' });
  assert.equal(await settle(id, '你'), '你');
  await page.keyboard.press('Shift+KeyA');
  await page.keyboard.press('Shift+KeyB');
  assert.equal(await settle(id, '你AB'), '你AB');
  await page.keyboard.type('\n');
  await waitForText(page, id, /你AB/);
  await page.close();
});
