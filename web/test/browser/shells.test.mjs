import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { useHostAndBrowser, openPage, shot, launch } from './harness.mjs';

const env = useHostAndBrowser();
const EN = { 'nimbolux.lang': 'en', 'nimbolux.onboarded': '1', 'nimbolux.coached': '1' };
const shellsOf = (page) => page.evaluate(() => window.nimbolux.shells().list());
const shellText = (page, id) => page.evaluate((i) => window.nimbolux.shells().text(i), id);

async function relayedTab(page, script) {
  const project = mkdtempSync(path.join(tmpdir(), 'nimbolux-shells-'));
  const id = await launch(page, 'shell', project, `stand-in:${script}`);
  await page.evaluate(() => document.querySelector('#ov-pair .card-x')?.click());
  return { id, project };
}

test('the shared shell attaches to the relay child; local shells 2–5 follow, then the limit notice', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  const { id, project } = await relayedTab(page, 'url=0,state=paired,serve');
  await page.locator('.term-pane.active .term-toolbtn.shell').click();
  await page.waitForFunction((sid) => window.nimbolux.shells().list().some((s) => s.id === sid && s.state === 'running'), id,
    { timeout: 60000 });
  assert.equal(await page.locator('.embedded-shell-tab.active .embedded-shell-tab-kind.shared').textContent(), 'APP');
  await page.locator('.embedded-shell-pane.active .xterm').click();
  await page.keyboard.type('hello\r');
  await page.waitForFunction((sid) => /hello/.test(window.nimbolux.shells().text(sid)), id, { timeout: 30000 });
  for (let n = 2; n <= 5; n++) {
    await page.locator('#embedded-shell-add').click();
    await page.waitForFunction((k) => window.nimbolux.shells().list().filter((s) => s.number === k && s.state === 'running').length === 1, n,
      { timeout: 60000 });
  }
  const list = await shellsOf(page);
  assert.deepEqual(list.map((s) => s.number), [1, 2, 3, 4, 5]);
  assert.match(list[1].id, new RegExp(`^workspace-local:${id}:2:1$`));
  await shot(page, 'project-shells-dark-en');
  await page.locator('#embedded-shell-add').click();
  await page.locator('#ov-confirm.show').waitFor();
  assert.equal(await page.locator('#confirm-message').textContent(), 'Each paired session can open at most 5 terminals');
  assert.equal(await page.locator('#confirm-cancel').isHidden(), true);
  await page.locator('#confirm-ok').click();
  assert.equal((await shellsOf(page)).length, 5);
  // Closing local 3 frees its number; the next one is 3 again with a new counter.
  const three = list.find((s) => s.number === 3);
  await page.locator(`.embedded-shell-tab[data-id="${three.id}"]`).hover();
  await page.locator(`.embedded-shell-tab[data-id="${three.id}"] .embedded-shell-tab-close`).click();
  await page.locator('#confirm-ok').click();
  await page.waitForFunction((i) => !window.nimbolux.shells().list().some((s) => s.id === i), three.id);
  await page.locator('#embedded-shell-add').click();
  await page.waitForFunction(() => window.nimbolux.shells().list().some((s) => s.number === 3));
  assert.ok((await shellsOf(page)).some((s) => s.id === `workspace-local:${id}:3:5`));
  // A local shell's exit without a code reads "?".
  const four = list.find((s) => s.number === 4);
  await env.host.emit('session://status', { id: four.id, state: 'exited' });
  await page.waitForFunction((i) => /Terminal exited with code \?/.test(window.nimbolux.shells().text(i)), four.id);
  await page.close();
  rmSync(project, { recursive: true, force: true });
});

test('twenty failed attaches leave a crossed-out tab with the red error; output queued meanwhile is never written', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  // The relay child is gone before the panel opens: every attach fails, and the events below arrive
  // while the snapshot is still pending.
  const { id, project } = await relayedTab(page, 'url=0,state=paired,exit=0');
  await page.waitForFunction((sid) => window.nimbolux.tabs().find((t) => t.id === sid)?.state === 'exited', id, { timeout: 60000 });
  await page.locator('.term-pane.active .term-toolbtn.shell').click();
  await page.waitForFunction((sid) => window.nimbolux.shells().list().some((s) => s.id === sid), id);
  for (const seq of [4, 5, 6]) {
    await env.host.emit('session://workspace-terminal', { id, kind: 'output', output_seq: seq, data: Array.from(Buffer.from(`seq${seq};`)) });
  }
  await page.waitForFunction((sid) => window.nimbolux.shells().list().find((s) => s.id === sid)?.state === 'exited', id, { timeout: 60000 });
  // The pane is narrow: the line wraps.
  const text = (await shellText(page, id)).replace(/\n/g, '');
  assert.match(text, /Error: The shared terminal bridge is not ready\. Try again shortly\./);
  assert.doesNotMatch(text, /seq/);
  assert.match(await page.locator(`.embedded-shell-tab[data-id="${id}"]`).getAttribute('class'), /exited/);
  await shot(page, 'project-shells-bridge-error-dark-en');
  await page.close();
  rmSync(project, { recursive: true, force: true });
});

test('output 4, 5 and 6 queued before a snapshot whose last sequence is 5: only 6 follows the snapshot', async () => {
  // The page's native socket is routed: its attach request is held until the three outputs have been
  // passed on to the page, then answered with a snapshot that already holds output 5.
  let attach = null;
  let passedOn = 0;
  let answer;
  await env.browser.context.routeWebSocket(/\/native\?/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((m) => {
      const msg = JSON.parse(m);
      if (msg.cmd === 'attach_workspace_terminal' && !attach) attach = msg;
      else server.send(m);
    });
    server.onMessage((m) => {
      ws.send(m);
      if (/"output_seq"/.test(m)) passedOn++;
    });
    answer = (value) => ws.send(JSON.stringify({ id: attach.id, ok: true, value }));
  });
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  const { id, project } = await relayedTab(page, 'url=0,state=paired,serve');
  await page.locator('.term-pane.active .term-toolbtn.shell').click();
  const until = async (cond) => { while (!cond()) await new Promise((r) => setTimeout(r, 20)); };
  await until(() => attach);
  for (const seq of [4, 5, 6]) {
    await env.host.emit('session://workspace-terminal', { id, kind: 'output', output_seq: seq, data: Array.from(Buffer.from(`seq${seq};`)) });
  }
  await until(() => passedOn === 3);
  answer({ shell_id: 'w1', data: Array.from(Buffer.from('snap;seq4;seq5;')), last_output_seq: 5, exited: false });
  await page.waitForFunction((sid) => window.nimbolux.shells().list().find((s) => s.id === sid)?.state === 'running', id);
  await page.waitForFunction((sid) => /seq6;/.test(window.nimbolux.shells().text(sid)), id);
  const text = (await shellText(page, id)).replace(/\n/g, '');
  assert.match(text, /snap;seq4;seq5;seq6;/);
  assert.equal(text.match(/seq[456];/g).length, 3);
  await page.close();
  rmSync(project, { recursive: true, force: true });
});

test('before the phone pairs the shared shell says what it waits for, not a blank pane', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  const { id, project } = await relayedTab(page, 'url=0,state=wait,sleep=60000');
  await page.locator('.term-pane.active .term-toolbtn.shell').click();
  const hint = page.locator('.embedded-shell-pane.active .embedded-shell-hint');
  await hint.waitFor();
  assert.equal(await hint.textContent(), 'Once the phone pairs, this is the project terminal it shares.');
  await shot(page, 'project-shell-waiting-dark-en');
  // The child starts the shell once the phone is in: the hint goes.
  await env.host.emit('session://workspace-terminal', { id, kind: 'started', shell_id: 'w7' });
  await hint.waitFor({ state: 'detached' });
  await page.close();
  rmSync(project, { recursive: true, force: true });
});
