import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { readFileSync } from 'node:fs';
import { useHostAndBrowser } from './harness.mjs';

const env = useHostAndBrowser();

// Answers the status of a WebSocket upgrade to the native channel.
function upgradeStatus(base, { token, origin, path }) {
  const u = new URL(base);
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: u.hostname, port: u.port, path: path ?? `/native?token=${encodeURIComponent(token)}`,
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
    [{ path: '/native', origin: base }, 403],
    [{ path: `/native?tok=${token}`, origin: base }, 403],
    [{ path: `/other?token=${token}`, origin: base }, 403],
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

// Sends the calls over one native channel opened by a page of the host's own origin; the answers by call.
function callThroughHost(page, { base, token }, calls) {
  return page.evaluate(([b, t, cs]) => new Promise((resolve, reject) => {
    const ws = new WebSocket(`${b.replace('http', 'ws')}/native?token=${t}`);
    const answers = new Map();
    ws.onerror = () => reject(new Error('the native channel did not open'));
    ws.onopen = () => cs.forEach(([cmd, args], id) => ws.send(JSON.stringify({ id, cmd, args })));
    ws.onmessage = (m) => {
      const r = JSON.parse(m.data);
      if (!('id' in r)) return;  // an event
      answers.set(r.id, r);
      if (answers.size === cs.length) {
        ws.close();
        resolve(cs.map((_, id) => answers.get(id)));
      }
    };
  }), [base, token, calls]);
}

async function closedLoopbackPort() {
  const server = net.createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

test('application commands are answered by the application\'s dispatcher through the host', async () => {
  const port = await closedLoopbackPort();
  const svg = (v) => typeof v === 'string' && /^<\?xml [^>]*\?><svg [^>]*viewBox="0 0 147 147"/.test(v) && v.endsWith('</svg>');
  const unverified = (reason) => (v) => v.status === 'unverified' && v.reason === reason;
  const cases = [
    ['render_qr', { data: 'hi' }, svg],
    ['render_qr', { data: '  ' }, undefined, 'empty QR payload'],
    ['Render_qr', { data: 'hi' }, undefined, 'Command Render_qr not found'],
    ['render_qr ', { data: 'hi' }, undefined, 'Command render_qr  not found'],
    ['no_such_command', {}, undefined, 'Command no_such_command not found'],
    ['resize_session', { id: 'x', rows: -1, cols: 80 }, undefined,
      'invalid args `rows` for command `resize_session`: invalid value: integer `-1`, expected u16'],
    ['write_session', { data: 'x' }, undefined,
      'invalid args `id` for command `write_session`: command write_session missing required key id'],
    ['check_relay_compatibility', { relayUrl: `ws://127.0.0.1:${port}/ws` },
      unverified(`error sending request for url (http://127.0.0.1:${port}/)`)],
    ['check_relay_compatibility', { relayUrl: 'stand-in:serve' }, unverified('unsupported relay URL scheme stand-in')],
    ['open_url', { url: 'https://example.com/' }, undefined, 'blocked url'],
    ['open_url', { url: 'https://nimbolux.app/docs' }, (v) => v === null],
    ['write_text_file', { path: '/tmp/nimbolux-host-test.txt', contents: 'x' }, undefined,
      'the path was not chosen in the save dialog'],
    ['copy_image_png', { bytes: [137, 80, 78, 71] }, (v) => v === null],
    ['plugin:window|show', { label: 'main' }, undefined, 'plugin:window|show not allowed'],
    ['plugin:app|version', {}, (v) => v === '0.1.7'],
  ];
  const page = await env.browser.context.newPage();
  try {
    await page.goto(`${env.host.base}/missing`);  // any page of the host's own origin
    const answers = await callThroughHost(page, env.host, cases.map(([cmd, args]) => [cmd, args]));
    cases.forEach(([cmd, args, value, error], i) => {
      const a = answers[i];
      const label = `${cmd} ${JSON.stringify(args)} → ${JSON.stringify(a)}`;
      if (error !== undefined) assert.deepEqual([a.ok, a.error], [false, error], label);
      else assert.ok(a.ok && value(a.value), label);
    });
    // The save dialog's path is good for one write_text_file.
    const [chosen] = await callThroughHost(page, env.host, [['plugin:dialog|save', {}]]);
    const writes = await callThroughHost(page, env.host, [
      ['write_text_file', { path: chosen.value, contents: 'report' }],
      ['write_text_file', { path: chosen.value, contents: 'again' }],
    ]);
    assert.deepEqual(writes.map((w) => [w.ok, w.ok ? w.value : w.error]),
      [[true, null], [false, 'the path was not chosen in the save dialog']]);
    assert.equal(readFileSync(chosen.value, 'utf8'), 'report');
  } finally {
    await page.close();
  }
  // What reached the clipboard and the opener: only the allowed URL, the bytes as sent.
  let log = [];
  for (let i = 0; i < 100 && !log.some((e) => e.name === 'opener:url'); i++) {
    log = await env.host.log();
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.deepEqual(log.filter((e) => e.name === 'opener:url').map((e) => e.args.url), ['https://nimbolux.app/docs']);
  assert.deepEqual(log.filter((e) => e.name === 'clipboard:png').map((e) => e.args.bytes), [[137, 80, 78, 71]]);
  assert.deepEqual(log.filter((e) => e.name === 'refused:plugin:window|show').length, 1);
});
