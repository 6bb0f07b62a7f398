import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { useHostAndBrowser, openPage, shot } from './harness.mjs';

const env = useHostAndBrowser();
const RELAY = 'stand-in:url=0,state=paired,serve';

async function addTool(page, name, cmd, args = '') {
  await page.locator('.set-tab[data-group="tools"]').click();
  await page.locator('#set-tool-name').fill(name);
  await page.locator('#set-tool-cmd').fill(cmd);
  await page.locator('#set-tool-args').fill(args);
  // A refusal is the page's own dialog; an added tool comes back as a row of the list drawn anew.
  await page.locator('#set-tools .ti').evaluateAll((rows) => rows.forEach((r) => { r.dataset.before = '1'; }));
  await page.locator('#btn-add-tool').click();
  const said = page.locator('#ov-confirm.show #confirm-message');
  const added = page.locator(`#set-tools .ti[data-tool="${name}"]:not([data-before])`);
  await said.or(added).first().waitFor();
  if (!(await said.count())) return null;
  const message = await said.textContent();
  assert.equal(await page.locator('#confirm-cancel').isVisible(), false);
  await page.locator('#confirm-ok').click();
  await page.locator('#ov-confirm.show').waitFor({ state: 'detached' });
  return message;
}

// No box of the browser's own: the window shows none of them.
function refuseNativeDialogs(page) {
  const seen = [];
  page.on('dialog', async (d) => { seen.push(d.message()); await d.dismiss(); });
  return seen;
}

test('custom tool names are checked, also against built-in tools; arguments split as a shell does; the settings stay on the tools group', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.lang': 'en', 'nimbolux.onboarded': '1' } });
  const native = refuseNativeDialogs(page);
  await page.locator('#btn-settings').click();
  await page.locator('#ov-settings.show .set-group.active[data-group="general"]').waitFor();
  await shot(page, 'settings-dark-en');
  const bad = 'Name must start with a lowercase letter or digit and contain only a-z 0-9 . _ -.';
  const need = 'A tool needs a name (lowercase letters/digits) and a command.';
  // 33 bytes is more than a session kind holds: refused like a bad name.
  const cases = [['Gemini', 'g', bad], ['-x', 'g', bad], ['.x', 'g', bad], ['a'.repeat(33), 'g', bad], ['', 'g', need], ['x', '', need]];
  for (const [name, cmd, expected] of cases) assert.equal(await addTool(page, name, cmd), expected, name);
  assert.equal(await addTool(page, 'shell', 'bash'), 'A tool named shell already exists.');
  assert.equal(await addTool(page, 'claude', 'my-claude'), 'A tool named claude already exists.');
  assert.equal(await addTool(page, 'q', 'g', '"open'), 'The arguments leave a quote open or end in a lone backslash.');
  assert.equal(await addTool(page, '9lives.v2', 'mytool', '  --a   "b c"\t d\\ e '), null);
  assert.equal(await page.locator('#ov-settings .set-group.active').getAttribute('data-group'), 'tools');
  assert.equal(await page.locator('#set-tools .ti[data-tool="9lives.v2"] .meta').textContent(), "cmd=mytool  args=--a 'b c' 'd e'");
  const saved = (await env.host.log()).filter((c) => c.name === 'save_config').at(-1).args.config.tools;
  assert.deepEqual(saved.find((t) => t.name === '9lives.v2').args, ['--a', 'b c', 'd e']);
  assert.equal(await addTool(page, '9lives.v2', 'other'), 'A tool named 9lives.v2 already exists.');
  assert.equal(await addTool(page, 'a'.repeat(32), 'g'), null);
  // The default tool select lists the new tool by its name, marked missing once the check ran.
  await page.locator('.set-tab[data-group="general"]').click();
  const option = page.locator('#set-default-tool option[value="9lives.v2"]');
  await page.waitForFunction(() => document.querySelector('#set-default-tool option[value="9lives.v2"]')?.disabled === true);
  assert.match(await option.textContent(), /^9lives\.v2 · /);
  await page.locator('.set-tab[data-group="tools"]').click();
  await shot(page, 'settings-tools-dark-en');
  assert.deepEqual(native, []);
  await page.close();
});

test('clearing with no box checked calls nothing; with boxes it reports; devices list is empty', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.lang': 'zh', 'nimbolux.onboarded': '1', 'nimbolux.theme': 'light' } });
  await page.locator('#btn-settings').click();
  await page.locator('.set-tab[data-group="data"]').click();
  await shot(page, 'settings-data-light-zh');
  await page.locator('#btn-open-devices').click();
  await page.locator('#ov-devices.show .dev-empty').waitFor();
  await shot(page, 'devices-light-zh');
  await page.locator('#ov-devices .card-x').click();
  await page.locator('#ov-settings.show').waitFor();
  await page.locator('.set-tab[data-group="data"]').click();
  await page.locator('#btn-open-clear').click();
  for (const id of ['#clr-pairings', '#clr-recents']) await page.locator(id).uncheck();
  await page.locator('#btn-clear-confirm').click();
  assert.equal(await page.locator('#clr-status').textContent(), '请至少选择一项');
  assert.equal(await page.locator('#btn-clear-confirm').isDisabled(), false);
  await page.locator('#clr-recents').check();
  await page.locator('#btn-clear-confirm').click();
  await page.waitForFunction(() => /^已清除：0 个配对 · 0 个日志 · 0 条记录 · 崩溃日志 否/.test(document.querySelector('#clr-status').textContent));
  await shot(page, 'clearing-light-zh');
  await page.close();
});

test('opening devices revokes an expired pairing and lists the fresh one', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.lang': 'en', 'nimbolux.onboarded': '1', 'nimbolux.coached': '1' } });
  const now = Math.floor(Date.now() / 1000);
  const projects = [];
  // Each project is launched relayed (so it is a recent shell entry), then given a stored pairing.
  for (const age of [2 * 86400, 60]) {
    const project = mkdtempSync(path.join(tmpdir(), 'nimbolux-devices-'));
    projects.push(project);
    await page.evaluate(([p, r]) => window.nimbolux.launchSession('shell', p, r), [project, RELAY]);
    // A launch is a recent target once its child is in the room: its pairing link has come.
    await page.waitForFunction((p) => window.nimbolux.tabs().some((t) => t.project === p && t.pairUrl), project);
    await page.locator('#ov-pair.show').waitFor();
    await page.evaluate(() => document.querySelector('#ov-pair.show .card-x')?.click());
    await page.locator('#ov-pair.show').waitFor({ state: 'detached' });
    const state = path.join(project, '.nimbolux');
    mkdirSync(state, { recursive: true });
    const b64 = (n, v) => Buffer.alloc(n, v).toString('base64url');
    writeFileSync(path.join(state, 'session_shell.json'), `${JSON.stringify({
      version: 1, created_at_unix: now - age, relay: RELAY, room: 'room', kind: 'shell',
      cli_private_key: b64(32, 1), cli_public_key: b64(32, 2), token: b64(16, 3),
    }, null, 2)}\n`, { mode: 0o600 });
    writeFileSync(path.join(state, 'pairing_url_shell.txt'), 'nimbolux://pair?stale\n', { mode: 0o600 });
  }
  const [expired, fresh] = projects;
  await page.locator('#btn-settings').click();
  await page.locator('.set-tab[data-group="data"]').click();
  await page.locator('#btn-open-devices').click();
  await page.locator('#ov-devices.show .dev-row').first().waitFor();
  const rows = await page.locator('#ov-devices .dev-proj').allTextContents();
  assert.deepEqual(rows, [`shell · ${fresh}`]);
  assert.equal(existsSync(path.join(expired, '.nimbolux', 'session_shell.json')), false);
  assert.equal(existsSync(path.join(expired, '.nimbolux', 'pairing_url_shell.txt')), false);
  assert.equal(existsSync(path.join(fresh, '.nimbolux', 'session_shell.json')), true);
  const revoked = async () => (await env.host.log()).filter((c) => c.name === 'revoke_pairing').map((c) => c.args.project);
  assert.deepEqual(await revoked(), [expired]);
  // Revoking asks in the page's own dialog; Cancel keeps the pairing, Revoke removes it.
  const native = refuseNativeDialogs(page);
  await page.locator('#ov-devices .dev-row button').click();
  await page.locator('#ov-confirm.show').waitFor();
  assert.equal(await page.locator('#confirm-message').textContent(),
    'Revoke the stored pairing for this project? The next session must re-scan the QR.');
  assert.deepEqual([await page.locator('#confirm-ok').textContent(), await page.locator('#confirm-cancel').textContent()], ['Revoke', 'Cancel']);
  await page.locator('#confirm-cancel').click();
  assert.equal(existsSync(path.join(fresh, '.nimbolux', 'session_shell.json')), true);
  await page.locator('#ov-devices .dev-row button').click();
  await page.locator('#confirm-ok').click();
  await page.locator('#ov-devices.show .dev-empty').waitFor();
  assert.deepEqual(await revoked(), [expired, fresh]);
  assert.equal(existsSync(path.join(fresh, '.nimbolux', 'session_shell.json')), false);
  assert.deepEqual(native, []);
  await page.close();
  for (const p of projects) rmSync(p, { recursive: true, force: true });
});
