import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { useHostAndBrowser } from './harness.mjs';

const env = useHostAndBrowser();

// Answers the status of a WebSocket upgrade to the native channel.
function upgradeStatus(base, { token, origin }) {
  const u = new URL(base);
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: u.hostname, port: u.port, path: `/native?token=${encodeURIComponent(token)}`,
      headers: {
        Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', ...(origin ? { Origin: origin } : {}),
      },
    });
    req.on('upgrade', (res, socket) => { socket.destroy(); resolve(res.statusCode); });
    req.on('response', (res) => { res.resume(); resolve(res.statusCode); });
    req.on('error', reject);
    req.end();
  });
}

test('the native channel needs the token and the host\'s own origin', async () => {
  const { base, token } = env.host;
  const cases = [
    [{ token, origin: base }, 101],
    [{ token, origin: 'http://evil.example' }, 403],
    [{ token, origin: base.replace('127.0.0.1', 'localhost') }, 403],
    [{ token, origin: null }, 403],
    [{ token: 'wrong', origin: base }, 403],
    [{ token: token.slice(0, -1), origin: base }, 403],
    [{ token: '', origin: base }, 403],
  ];
  for (const [req, status] of cases) {
    assert.equal(await upgradeStatus(base, req).catch((e) => `${e.message} ${JSON.stringify(req)}`), status, JSON.stringify(req));
  }
});

test('assets come with the policy and their types; unknown paths are 404; control needs the token', async () => {
  const { base } = env.host;
  const index = await fetch(`${base}/index.html`);
  assert.equal(index.status, 200);
  assert.match(index.headers.get('content-security-policy'), /script-src 'self'; object-src 'none'/);
  assert.equal(index.headers.get('content-type'), 'text/html; charset=utf-8');
  const logo = await fetch(`${base}/logo.png`);
  assert.equal(logo.headers.get('content-type'), 'image/png');
  assert.equal((await fetch(`${base}/missing.js`)).status, 404);
  assert.equal((await fetch(`${base}/__control/log`)).status, 403);
  assert.equal((await fetch(`${base}/index.html`, { method: 'POST', body: 'x' })).status, 405);
});

test('a page of another origin cannot reach the native channel', async () => {
  const page = await env.browser.context.newPage();
  const other = http.createServer((_, res) => { res.setHeader('Content-Type', 'text/html'); res.end('<title>x</title>'); });
  await new Promise((r) => other.listen(0, '127.0.0.1', r));
  try {
    await page.goto(`http://127.0.0.1:${other.address().port}/`);
    const { base, token } = env.host;
    const opened = await page.evaluate(([b, t]) => new Promise((resolve) => {
      const ws = new WebSocket(`${b.replace('http', 'ws')}/native?token=${t}`);
      ws.onopen = () => resolve(true);
      ws.onerror = () => resolve(false);
    }), [base, token]);
    assert.equal(opened, false);
  } finally {
    other.close();
    await page.close();
  }
});
