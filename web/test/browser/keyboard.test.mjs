// The keyboard and the clipboards of a terminal: where the keys go after an overlay closes, and
// pastes read from the native side's clipboards (the host's stand-in here, X's in the window tour).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useHostAndBrowser, openPage, launch, waitForText } from './harness.mjs';

const env = useHostAndBrowser();
const EN = { 'nimbolux.lang': 'en', 'nimbolux.onboarded': '1' };

const sent = async (id) => (await env.host.log())
  .filter((e) => e.name === 'write_session' && e.args.id === id).map((e) => e.args.data).join('');

async function sentSoon(id, pattern) {
  let got = '';
  for (let i = 0; i < 100 && !pattern.test(got); i++) {
    got = await sent(id);
    await new Promise((r) => setTimeout(r, 50));
  }
  return got;
}

const focusInTerminal = (page) => page.evaluate(() => document.activeElement?.closest('.term-pane.active') !== null);

test('closing an overlay by Escape gives the keyboard back to the terminal it was opened from', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  const id = await launch(page, 'shell');
  await page.locator('.term-pane.active .xterm').click();
  const cases = [
    ['Control+Shift+KeyT', '#ov-new'],
    ['Control+Shift+Comma', '#ov-settings'],
    ['Control+Shift+Slash', '#ov-shortcuts'],
  ];
  for (const [keys, overlay] of cases) {
    await page.keyboard.press(keys);
    await page.locator(`${overlay}.show`).waitFor();
    await page.keyboard.press('Escape');
    await page.locator(`${overlay}.show`).waitFor({ state: 'detached' });
    assert.equal(await focusInTerminal(page), true, `the terminal has the keyboard after ${keys}, Escape`);
    const word = `back-${overlay.slice(4)}`;
    await page.keyboard.type(`echo ${word}\n`);
    await waitForText(page, id, new RegExp(`^${word}\\s*$`));
  }
  // Closed by its close button too.
  await page.keyboard.press('Control+Shift+Comma');
  await page.locator('#ov-settings.show .card-x').click();
  assert.equal(await focusInTerminal(page), true, 'the terminal has the keyboard after the close button');
  // The tab's close question, answered No, leaves the keyboard in the terminal as well.
  const closing = page.evaluate((i) => window.nimbolux.closeTab(i), id);
  await page.locator('#ov-confirm.show').waitFor();
  await page.keyboard.press('Escape');
  await closing;
  assert.equal(await focusInTerminal(page), true, 'the terminal has the keyboard after a cancelled close');
  await page.close();
});

test('Ctrl+Shift+V, the menu and the middle button paste the native clipboards, bracketed when the tool asks', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  const id = await launch(page, 'shell');
  await page.locator('.term-pane.active .xterm').click();
  await env.host.setClipboard({ clipboard: 'echo pasted-$((6*7))', primary: 'echo selected-$((7*8))' });
  await page.keyboard.press('Control+Shift+KeyV');
  // The text comes back from the native side: Enter goes once it is in.
  await sentSoon(id, /pasted-\$/);
  await page.keyboard.press('Enter');
  await waitForText(page, id, /^pasted-42\s*$/);

  // The menu's Paste.
  await env.host.setClipboard({ clipboard: 'echo menu-$((2*3))' });
  await page.locator('.term-pane.active .xterm').click({ button: 'right' });
  await page.locator('.ctxmenu .ci', { hasText: 'Paste' }).click();
  await sentSoon(id, /menu-\$/);
  await page.keyboard.press('Enter');
  await waitForText(page, id, /^menu-6\s*$/);

  // The middle button: X's primary selection.
  await env.host.setClipboard({ primary: 'echo selected-$((7*8))' });
  await page.locator('.term-pane.active .xterm').click({ button: 'middle' });
  await sentSoon(id, /selected-\$/);
  await page.keyboard.press('Enter');
  await waitForText(page, id, /^selected-56\s*$/);

  // A tool that switched bracketed paste on gets the text between the markers.
  await page.keyboard.type("printf '\\033[?2004h'\n");
  await page.waitForTimeout(300);
  await env.host.setClipboard({ clipboard: 'two\nlines' });
  await page.keyboard.press('Control+Shift+KeyV');
  assert.match(await sentSoon(id, /\x1b\[201~/), /\x1b\[200~two\rlines\x1b\[201~/);
  await page.close();
});

test('a paste that fails says so on the terminal; an empty clipboard is told, an empty selection is not', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  const id = await launch(page, 'shell');
  await page.locator('.term-pane.active .xterm').click();
  await env.host.setClipboard({ error: 'the clipboard owner did not answer' });
  await page.keyboard.press('Control+Shift+KeyV');
  const note = page.locator('.term-pane.active .term-flash');
  await note.waitFor();
  assert.equal(await note.textContent(), "Couldn't paste: the clipboard owner did not answer");
  assert.equal(await note.getAttribute('role'), 'alert');
  await note.waitFor({ state: 'detached', timeout: 10000 });

  await env.host.setClipboard({});
  await page.locator('.term-pane.active .xterm').click({ button: 'middle' });
  await page.waitForTimeout(500);
  assert.equal(await note.count(), 0, 'an empty primary selection pastes nothing, silently');
  await page.keyboard.press('Control+Shift+KeyV');
  await note.waitFor();
  assert.equal(await note.textContent(), 'The clipboard holds no text.');
  assert.equal(await sent(id), '', 'nothing reached the session');
  await page.close();
});
