// Starts the test host and a fresh headless chromium (Debian's; never downloaded) for one test file.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import http from 'node:http';
import { fileURLToPath } from 'node:url';
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SHOTS = process.env.NIMBOLUX_SHOTS_DIR ?? path.resolve(here, '../../../build/web-shots');

// A relay address for the scripted stand-in that the page's relay fields accept (a ws:// URL with a
// host); nothing listens on its port, so the relay check answers at once.
export const standInRelay = (script) => `ws://127.0.0.1:1/stand-in:${script}`;

export async function startHost(extraEnv = {}) {
  const exe = process.env.NIMBOLUX_TEST_HOST;
  if (!exe) throw new Error('NIMBOLUX_TEST_HOST is not set');
  // Relay children are the session manager's scripted stand-in ("stand-in:url=0,state=paired,…" as the
  // relay URL); configuration and recent entries go to a folder of this run.
  const configDir = mkdtempSync(path.join(tmpdir(), 'nimbolux-config-'));
  mkdirSync(path.join(configDir, 'nimbolux'));
  const child = spawn(exe, [], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: {
      ...process.env,
      SHELL: '/bin/sh',
      NIMBOLUX_TEST_RELAY_CHILD: process.env.NIMBOLUX_TEST_RELAY_CHILD
        ?? path.resolve(here, '../../../build/desktop/stand_in_relay_child'),
      // config.json, the tool cache and the recent targets of this run (one folder, as in the
      // application), never the user's.
      XDG_CONFIG_HOME: configDir,
      NIMBOLUX_TEST_CONFIG_DIR: path.join(configDir, 'nimbolux'),
      ...extraEnv,
    },
  });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve(out.slice(0, nl).trim());
    });
    child.on('exit', (code) => reject(new Error(`test host exited ${code}`)));
  });
  const base = url.slice(0, url.indexOf('/#'));
  const token = url.slice(url.indexOf('token=') + 6);
  const control = async (p, body) => {
    const res = await fetch(base + p, {
      method: body === undefined ? 'GET' : 'POST',
      headers: { 'X-Control-Token': token, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return res.json();
  };
  return {
    url, base, token,
    emit: (event, payload) => control('/__control/emit', { event, payload }),
    // What a paste finds: {clipboard, primary} texts, or {error} for a clipboard that refuses.
    setClipboard: (contents) => control('/__control/clipboard', contents),
    log: () => control('/__control/log'),
    stop: () => {
      child.stdin.end();
      rmSync(configDir, { recursive: true, force: true });
    },
  };
}

export async function startBrowser() {
  const profile = mkdtempSync(path.join(tmpdir(), 'nimbolux-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1040, height: 700 },
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--no-first-run', '--disable-sync', '--disable-dev-shm-usage',
    ],
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The coach tour's full-window layer would catch the drivers' clicks: it counts as seen unless a
// test names the key (null leaves it absent).
function seeded(storage) {
  const out = { 'nimbolux.coached': '1', ...storage };
  for (const [k, v] of Object.entries(out)) if (v === null) delete out[k];
  return out;
}

// One page on the host with the splash gone and the events subscribed.
export async function openPage(context, host, { storage } = {}) {
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.addInitScript((values) => {
    if (values && !sessionStorage.getItem('seeded')) {
      localStorage.clear();
      for (const [k, v] of Object.entries(values)) localStorage.setItem(k, v);
      sessionStorage.setItem('seeded', '1');
    }
    // The splash counts as gone only after it was there: on a loaded machine the parser may hand over
    // the body before it has read the splash inside it.
    let splashSeen = false;
    new MutationObserver((_, obs) => {
      if (document.getElementById('boot-splash')) { splashSeen = true; return; }
      if (splashSeen && window.__splashGoneAt === undefined) {
        window.__splashGoneAt = performance.now();
        obs.disconnect();
      }
    }).observe(document, { childList: true, subtree: true });
  }, storage ? seeded(storage) : null);
  await page.goto(host.url);
  await page.waitForFunction(() => document.body.dataset.ready === '1' && !document.getElementById('boot-splash'),
    null, { timeout: 60000 });
  return page;
}

export async function shot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
}

export const launch = (page, tool, project = '', relay = '') =>
  page.evaluate(([t, p, r]) => window.nimbolux.launchSession(t, p, r).then((tab) => tab?.id ?? null), [tool, project, relay]);

export const tabsOf = (page) => page.evaluate(() => window.nimbolux.tabs());
export const activeId = (page) => page.evaluate(() => window.nimbolux.activeId());
export const textOf = (page, id) => page.evaluate((i) => window.nimbolux.terminalText(i), id);

export async function waitForText(page, id, pattern, timeout = 60000) {
  try {
    await page.waitForFunction(([i, src, flags]) => new RegExp(src, flags).test(window.nimbolux.terminalText(i)),
      [id, pattern.source, `${pattern.flags}m`], { timeout, polling: 100 });
  } catch (err) {
    throw new Error(`${err.message}\nterminal text: ${JSON.stringify(await textOf(page, id))}`);
  }
}

export function bytesOf(text) {
  return Array.from(Buffer.from(text, 'utf8'));
}

// A loopback health server answering every GET with the given document.
export async function healthServer(doc) {
  const server = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify(doc));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { port: server.address().port, close: () => new Promise((r) => server.close(r)) };
}

// Registers one host and one browser for the calling test file; the object fills in before its tests.
export function useHostAndBrowser(extraEnv) {
  const env = {};
  before(async () => {
    env.host = await startHost(extraEnv);
    env.browser = await startBrowser();
  });
  after(async () => {
    await env.browser?.close();
    env.host?.stop();
  });
  return env;
}
