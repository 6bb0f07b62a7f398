import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { useHostAndBrowser, openPage, shot } from './harness.mjs';

const env = useHostAndBrowser();

async function addTool(page, name, cmd, args = '') {
  await page.locator('.set-tab[data-group="tools"]').click();
  await page.locator('#set-tool-name').fill(name);
  await page.locator('#set-tool-cmd').fill(cmd);
  await page.locator('#set-tool-args').fill(args);
  const alert = new Promise((resolve) => {
    const onDialog = async (d) => { resolve(d.message()); await d.dismiss(); };
    page.once('dialog', onDialog);
    setTimeout(() => { page.off('dialog', onDialog); resolve(null); }, 3000);
  });
  await page.locator('#btn-add-tool').click();
  return alert;
}

test('custom tool names are checked; arguments split; the settings go back to the general group', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.lang': 'en', 'nimbolux.onboarded': '1' } });
  await page.locator('#btn-settings').click();
  await page.locator('#ov-settings.show .set-group.active[data-group="general"]').waitFor();
  await shot(page, 'settings-dark-en');
  const bad = 'Name must start with a lowercase letter or digit and contain only a-z 0-9 . _ -.';
  const need = 'A tool needs a name (lowercase letters/digits) and a command.';
  // 33 bytes is more than a session kind holds: refused like a bad name.
  const cases = [['Gemini', 'g', bad], ['-x', 'g', bad], ['.x', 'g', bad], ['a'.repeat(33), 'g', bad], ['', 'g', need], ['x', '', need]];
  for (const [name, cmd, expected] of cases) assert.equal(await addTool(page, name, cmd), expected, name);
  assert.equal(await addTool(page, '9lives.v2', 'mytool', '  --a   b\t c '), null);
  await page.locator('#ov-settings .set-group.active[data-group="general"]').waitFor();
  await page.locator('.set-tab[data-group="tools"]').click();
  assert.equal(await page.locator('#set-tools .ti[data-tool="9lives.v2"] .meta').textContent(), 'cmd=mytool  args=--a b c');
  assert.equal(await addTool(page, '9lives.v2', 'other'), 'A tool named 9lives.v2 already exists.');
  assert.equal(await addTool(page, 'a'.repeat(32), 'g'), null);
  // The default tool select lists the new tool by its name, marked missing once the check ran.
  await page.locator('.set-tab[data-group="general"]').click();
  const option = page.locator('#set-default-tool option[value="9lives.v2"]');
  await page.waitForFunction(() => document.querySelector('#set-default-tool option[value="9lives.v2"]')?.disabled === true);
  assert.match(await option.textContent(), /^9lives\.v2 · /);
  await page.locator('.set-tab[data-group="tools"]').click();
  await shot(page, 'settings-tools-dark-en');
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
    await page.evaluate(([p]) => window.nimbolux.launchSession('shell', p, 'stand-in:url=0,state=paired,serve'), [project]);
    await page.locator('#ov-pair.show').waitFor();
    await page.evaluate(() => document.querySelector('#ov-pair.show .card-x')?.click());
    await page.locator('#ov-pair.show').waitFor({ state: 'detached' });
    const state = path.join(project, '.nimbolux');
    mkdirSync(state, { recursive: true });
    const b64 = (n, v) => Buffer.alloc(n, v).toString('base64url');
    writeFileSync(path.join(state, 'session_shell.json'), `${JSON.stringify({
      version: 1, created_at_unix: now - age, relay: 'wss://relay.example/ws', room: 'room', kind: 'shell',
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
  const revoked = (await env.host.log()).filter((c) => c.name === 'revoke_pairing').map((c) => c.args.project);
  assert.deepEqual(revoked, [expired]);
  await page.close();
  for (const p of projects) rmSync(p, { recursive: true, force: true });
});
