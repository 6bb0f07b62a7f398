// The desktop's own updater end to end: a loopback https manifest (its certificate trusted through
// SSL_CERT_FILE) names a program signed with this test's minisign key. A download whose signature does
// not check is never installed and the page says the update failed; a good one shows its progress, is
// installed over the stand-in program file and the page asks for the restart.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import https from 'node:https';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, chmodSync, statSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startHost, startBrowser, openPage } from './harness.mjs';

const EN = { 'nimbolux.lang': 'en', 'nimbolux.onboarded': '1', 'nimbolux.coached': '1' };

// A minisign key as the release tooling holds it, writing the files minisign writes (Base64 of each).
function minisignKey() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const id = crypto.randomBytes(8);
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  const b64 = (b) => Buffer.from(b).toString('base64');
  return {
    pubkey: b64(`untrusted comment: minisign public key\n${b64(Buffer.concat([Buffer.from('Ed'), id, raw]))}\n`),
    // Prehashed ("ED"): the signature covers the BLAKE2b-512 of the file.
    sign(data, comment = 'timestamp:1\tfile:nimbolux\tversion:0.2.0') {
      const sig = crypto.sign(null, crypto.createHash('blake2b512').update(data).digest(), privateKey);
      const global = crypto.sign(null, Buffer.concat([sig, Buffer.from(comment)]), privateKey);
      const line = b64(Buffer.concat([Buffer.from('ED'), id, sig]));
      return b64(`untrusted comment: signature from minisign secret key\n${line}\ntrusted comment: ${comment}\n${b64(global)}\n`);
    },
  };
}

const dir = mkdtempSync(path.join(tmpdir(), 'nimbolux-update-'));
const exe = path.join(dir, 'bin', 'nimbolux');
const key = minisignKey();
const newProgram = Buffer.concat([Buffer.from('\x7fELF the new program '), Buffer.alloc(300000, 'n')]);
const routes = new Map();
let server;
let host;
let browser;
const url = (p) => `https://127.0.0.1:${server.address().port}${p}`;
const manifest = (signature) => JSON.stringify({
  version: '0.2.0', notes: 'Signed fixes', platforms: { 'linux-x86_64': { url: url('/dl/nimbolux'), signature } },
});
const logOf = async (name) => (await host.log()).filter((e) => e.name === name);

before(async () => {
  mkdirSync(path.dirname(exe));
  writeFileSync(exe, 'old program');
  chmodSync(exe, 0o751);
  const cert = path.join(dir, 'cert.pem');
  const certKey = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '2',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', certKey, '-out', cert], { stdio: 'ignore' });
  server = https.createServer({ key: readFileSync(certKey), cert: readFileSync(cert) }, (req, res) => {
    const body = routes.get(req.url);
    if (body === undefined) { res.statusCode = 404; res.end('not found'); return; }
    res.end(body);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  routes.set('/dl/nimbolux', newProgram);
  host = await startHost({
    SSL_CERT_FILE: cert,
    NIMBOLUX_TEST_UPDATER: JSON.stringify({ endpoints: [url('/gui.json')], pubkey: key.pubkey, executable: exe }),
  });
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  host?.stop();
  await new Promise((r) => (server ? server.close(r) : r()));
  rmSync(dir, { recursive: true, force: true });
});

// Opens About, checks, installs; answers the statuses the page showed while installing.
async function checkAndInstall() {
  const page = await openPage(browser.context, host, { storage: EN });
  page.consoleErrors = [];
  page.on('console', (m) => { if (m.type() === 'error') page.consoleErrors.push(m.text()); });
  await page.locator('#btn-about').click();
  await page.locator('#btn-check-update').click();
  await page.locator('#btn-install-update:visible').waitFor();
  assert.equal(await page.locator('#about-update-notes').textContent(), 'Signed fixes');
  const seen = [];
  await page.exposeFunction('__status', (s) => seen.push(s));
  await page.evaluate(() => new MutationObserver(() => window.__status(document.querySelector('#about-update-status').textContent))
    .observe(document.querySelector('#about-update-status'), { childList: true, characterData: true, subtree: true }));
  await page.locator('#btn-install-update').click();
  return { page, seen };
}

test('a download whose signature does not check is never installed: the page says the update failed', async () => {
  // Signed by this key, but over other bytes than those served.
  routes.set('/gui.json', manifest(key.sign(Buffer.from('some other program'))));
  const { page } = await checkAndInstall();
  await page.waitForFunction(() => document.querySelector('#about-update-status').textContent === 'Update check failed, please try again later'
    && !document.querySelector('#btn-install-update').disabled, null, { timeout: 30000 });
  // Refused by the signature check, not by anything before it.
  assert.ok(page.consoleErrors.some((e) => /signature does not verify/.test(e)), JSON.stringify(page.consoleErrors));
  assert.equal(readFileSync(exe, 'utf8'), 'old program');
  assert.deepEqual(readdirSync(path.dirname(exe)), ['nimbolux'], 'no staged file left');
  assert.equal((await logOf('plugin:process|restart')).length, 0);
  await page.close();
});

test('a download signed with the configured key shows its progress, replaces the program and restarts', async () => {
  routes.set('/gui.json', manifest(key.sign(newProgram)));
  const { page, seen } = await checkAndInstall();
  await page.waitForFunction(() => /restart/i.test(document.querySelector('#about-update-status').textContent), null, { timeout: 30000 });
  assert.ok(seen.some((s) => /\d+%/.test(s)) && seen.some((s) => /100%/.test(s)), JSON.stringify(seen));
  assert.ok(readFileSync(exe).equals(newProgram), 'the verified program is in place');
  assert.equal(statSync(exe).mode & 0o7777, 0o751);
  // The restart follows the install's answer.
  const end = Date.now() + 10000;
  while ((await logOf('plugin:process|restart')).length === 0 && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
  assert.equal((await logOf('plugin:process|restart')).length, 1);
  await page.close();
});
