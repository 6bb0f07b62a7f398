// Drives the real window (the program itself, its own session manager and relay children) through
// WebKitWebDriver, with the test relay on 127.0.0.1 and a HOME of its own for each run.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, readFileSync, existsSync, chmodSync, openSync, closeSync, readdirSync, copyFileSync, readlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { WebDriver } from 'selenium-webdriver';
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.NIMBOLUX_BUILD_DIR ?? path.resolve(here, '../../../build');
export const PROGRAM = process.env.NIMBOLUX_PROGRAM ?? path.join(buildDir, 'desktop/nimbolux');
const TEST_RELAY = process.env.NIMBOLUX_TEST_RELAY ?? path.join(buildDir, 'tools/test-relay/nimbolux-test-relay');
export const SIM_PHONE = process.env.NIMBOLUX_SIM_PHONE ?? path.join(buildDir, 'tools/sim-phone/nimbolux-sim-phone');
export const SHOTS = process.env.NIMBOLUX_SHOTS_DIR ?? path.join(buildDir, 'web-shots/window');
const DRIVER = '/usr/bin/WebKitWebDriver';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn until it returns something truthy; the error names what was awaited and the last value.
export async function until(what, fn, timeout = 30000, every = 100) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}: ${last instanceof Error ? last.message : JSON.stringify(last)}`);
    await sleep(every);
  }
}

async function freePort() {
  const server = net.createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

// Lines of a child's standard output, awaited by pattern.
function lineReader(child) {
  const lines = [];
  let partial = '';
  const waiters = new Set();
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => {
    partial += d;
    let nl;
    while ((nl = partial.indexOf('\n')) >= 0) {
      lines.push(partial.slice(0, nl));
      partial = partial.slice(nl + 1);
    }
    for (const w of waiters) w();
  });
  return {
    lines,
    text: () => lines.join('\n') + partial,
    wait: (pattern, timeout = 30000) => new Promise((resolve, reject) => {
      const check = () => {
        const m = (lines.join('\n') + '\n' + partial).match(pattern);
        if (m) { waiters.delete(check); clearTimeout(timer); resolve(m); }
      };
      const timer = setTimeout(() => {
        waiters.delete(check);
        reject(new Error(`timed out waiting for ${pattern}; output so far:\n${lines.join('\n')}${partial}`));
      }, timeout);
      waiters.add(check);
      check();
    }),
  };
}

export async function startTestRelay() {
  const child = spawn(TEST_RELAY, ['--port', '0'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const out = lineReader(child);
  const [, port] = await out.wait(/^port (\d+)$/m, 15000);
  return {
    url: `ws://127.0.0.1:${port}`,
    out,
    // One of the relay's commands ("stop", "start", "drop cli", ...), as its standard input takes them.
    command: (line) => child.stdin.write(`${line}\n`),
    stop: () => { child.stdin.end(); child.kill(); },
  };
}

// The processes whose working folder lies in ROOT (the relay children run in their projects).
function processesIn(root) {
  const found = [];
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid) || Number(pid) === process.pid) continue;
    try {
      const cwd = readlinkSync(`/proc/${pid}/cwd`);
      if (cwd !== root && !cwd.startsWith(root + path.sep)) continue;
      found.push({ pid: Number(pid), command: readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').join(' ').trim() });
    } catch { /* gone, or not ours */ }
  }
  return found;
}

// One run's private world: HOME and the XDG folders, a record file for the window's test mode, and a
// folder put first on PATH for stand-in programs.
export function makeWorld() {
  const root = mkdtempSync(path.join(tmpdir(), 'nimbolux-tour-'));
  const dirs = {
    root,
    home: path.join(root, 'home'),
    bin: path.join(root, 'bin'),
    record: path.join(root, 'record.jsonl'),
  };
  for (const d of ['home', 'bin', 'home/.config', 'home/.local/share', 'home/.cache', 'runtime']) mkdirSync(path.join(root, d), { recursive: true, mode: 0o700 });
  // The window takes its environment from a login shell, as a person's desktop would: the stand-ins
  // come first on the PATH that shell builds.
  writeFileSync(path.join(dirs.home, '.profile'), `PATH="${dirs.bin}:$PATH"; export PATH\n`);
  const env = {
    HOME: dirs.home,
    XDG_CONFIG_HOME: path.join(dirs.home, '.config'),
    XDG_DATA_HOME: path.join(dirs.home, '.local/share'),
    XDG_CACHE_HOME: path.join(dirs.home, '.cache'),
    XDG_RUNTIME_DIR: path.join(root, 'runtime'),
    SHELL: '/bin/sh',
    PATH: `${dirs.bin}:${process.env.PATH}`,
    LANG: 'C.UTF-8',
    NIMBOLUX_TEST_MODE: '1',
    NIMBOLUX_TEST_WEBDRIVER: '1',
    NIMBOLUX_TEST_RECORD: dirs.record,
    // The container has no user namespaces for WebKit's sandbox.
    WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1',
  };
  return {
    ...dirs,
    env,
    records: () => (existsSync(dirs.record) ? readFileSync(dirs.record, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []),
    // A program of that name found before the real one.
    fakeProgram: (name, script) => {
      const p = path.join(dirs.bin, name);
      writeFileSync(p, script);
      chmodSync(p, 0o755);
      return p;
    },
    // The window's logs stay beside the screenshots; the rest goes, once no program the window
    // started is still at work in it (a relay child's log, removed under it, comes back). One
    // still there 10 s after the window is gone outlived it: that fails the test, and it is ended.
    remove: async () => {
      mkdirSync(SHOTS, { recursive: true });
      for (const f of readdirSync(root)) if (f.endsWith('.log')) copyFileSync(path.join(root, f), path.join(SHOTS, f));
      const deadline = Date.now() + 10000;
      let left = processesIn(root);
      while (left.length > 0 && Date.now() < deadline) {
        await sleep(100);
        left = processesIn(root);
      }
      for (const p of left) try { process.kill(p.pid, 'SIGKILL'); } catch {}
      rmSync(root, { recursive: true, force: true, maxRetries: 5 });
      assert.deepEqual(left.map((p) => p.command), [], 'programs still running in the test folder 10 s after the window ended');
    },
  };
}

// The window under WebKitWebDriver. The driver starts the program with the environment it has itself,
// so the world's variables go to the driver; extra ones (the dialog's answer) per start. `ready` is
// what the page shows once it is up (the application's page by default).
const pageReady = () => document.body.dataset.ready === '1' && !document.getElementById('boot-splash');
export async function startWindow(world, extraEnv = {}, ready = pageReady) {
  const port = await freePort();
  // The driver's and the program's output go to a file: a pipe would stay open as long as anything the
  // program started (a tool, a stuck git) lives on.
  const log = path.join(world.root, `window-${port}.log`);
  const out = openSync(log, 'a');
  const driverProc = spawn(DRIVER, [`--port=${port}`, '--host=127.0.0.1'], {
    stdio: ['ignore', out, out],
    env: { ...process.env, ...world.env, ...extraEnv },
    detached: true,
  });
  closeSync(out);
  const base = `http://127.0.0.1:${port}`;
  await until('WebKitWebDriver to listen', async () => (await fetch(`${base}/status`)).ok, 15000);
  const executor = new Executor(new HttpClient(base));
  const driver = await WebDriver.createSession(executor, {
    'webkitgtk:browserOptions': { binary: PROGRAM, args: [] },
  });
  const win = {
    driver,
    log,
    pid: null,
    exec: (fn, ...args) => driver.executeScript(fn, ...args),
    execAsync: (fn, ...args) => driver.executeAsyncScript(fn, ...args),
    // The program's own process id: the driver's only child.
    programPid: () => {
      const out = execFileSync('ps', ['-o', 'pid=', '--ppid', String(driverProc.pid)], { encoding: 'utf8' });
      return Number(out.trim().split('\n')[0]);
    },
    // Ends the program as a person does: the window's close, confirmed when sessions run; then the
    // driver. Resolves with the milliseconds from the close to the process's end.
    close: async () => {
      const pid = win.programPid();
      // Without a running session the window may be gone before the script's answer.
      await win.exec(() => { setTimeout(() => window.__nimboluxNative.dispatch('window://close-requested', null), 0); }).catch(() => {});
      const asked = await until('the close to be answered', async () => {
        if (!alive(pid)) return 'gone';
        const shown = await win.exec(() => document.getElementById('ov-confirm').classList.contains('show')).catch(() => false);
        return shown ? 'asked' : false;
      }, 10000).catch(() => 'gone');
      const t0 = Date.now();
      if (asked === 'asked') await win.exec(() => setTimeout(() => document.getElementById('confirm-ok').click(), 0)).catch(() => {});
      await until('the program to end', () => !alive(pid), 15000, 20);
      const took = Date.now() - t0;
      await win.quitDriver();
      return took;
    },
    quitDriver: async () => {
      await Promise.race([driver.quit().catch(() => {}), sleep(10000)]);
      try { process.kill(-driverProc.pid, 'SIGTERM'); } catch {}
      const ended = () => driverProc.exitCode !== null || driverProc.signalCode !== null;
      await new Promise((r) => (ended() ? r() : driverProc.once('exit', r)));
    },
    driverProc,
  };
  await until('the page to be ready', () => win.exec(ready), 60000);
  return win;
}

export function alive(pid) {
  try {
    process.kill(pid, 0);
  } catch {
    return false;
  }
  // A child that ended but is not yet reaped is gone for a person.
  try {
    return !/^State:\s+Z/m.test(readFileSync(`/proc/${pid}/status`, 'utf8'));
  } catch {
    return false;
  }
}

// Closes whatever overlay is open, topmost first, with its close button.
export async function closeOverlays(win) {
  for (let i = 0; i < 5; i++) {
    const open = await win.exec(() => {
      const shown = [...document.querySelectorAll('.overlay.show')];
      const top = shown.at(-1);
      top?.querySelector('.card-x, #confirm-cancel')?.click();
      return shown.length;
    });
    if (!open) return;
    await sleep(100);
  }
}

// The window as a PNG.
export async function shot(win, name) {
  mkdirSync(SHOTS, { recursive: true });
  const file = path.join(SHOTS, `${name}.png`);
  // What the page last drew: two frames after the state the test checked, and its transitions ended.
  await win.execAsync(function () {
    const done = arguments[arguments.length - 1];
    const running = () => document.getAnimations().filter((a) => a.playState === 'running' && a.effect?.getTiming().iterations !== Infinity);
    Promise.all(running().map((a) => a.finished.catch(() => {})))
      .then(() => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  });
  // The window's pixels as the display shows them (WebDriver's own screenshot waits forever on a view
  // drawn without compositing, as the window's is).
  const g = await win.exec(() => ({ x: screenX, y: screenY, w: innerWidth, h: innerHeight }));
  execFileSync('import', ['-window', 'root', '-crop', `${g.w}x${g.h}+${g.x}+${g.y}`, '+repage', `png:${file}`]);
  return file;
}

// What a person sees of one element: shown or not, its box, its computed style and text.
export function look(win, selector) {
  return win.exec((sel) => {
    const el = document.querySelector(sel);
    if (!el) return null;
    const cs = getComputedStyle(el);
    const r = el.getBoundingClientRect();
    const shown = cs.display !== 'none' && cs.visibility !== 'hidden' && Number(cs.opacity) > 0 && r.width > 0 && r.height > 0;
    return {
      shown,
      box: { x: r.x, y: r.y, width: r.width, height: r.height },
      inside: r.left >= 0 && r.top >= 0 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5,
      display: cs.display, position: cs.position, zIndex: cs.zIndex, background: cs.backgroundColor,
      color: cs.color, fontFamily: cs.fontFamily,
      text: el.innerText,
    };
  }, selector);
}

export async function click(win, selector) {
  const el = await win.driver.findElement({ css: selector });
  await el.click();
}

// The mean colour [r, g, b] of a box of a screenshot, as a person's eye averages it.
export function meanColour(file, box) {
  const inset = 3;
  const geometry = `${Math.max(1, Math.round(box.width) - 2 * inset)}x${Math.max(1, Math.round(box.height) - 2 * inset)}+${Math.round(box.x) + inset}+${Math.round(box.y) + inset}`;
  const out = execFileSync('/usr/bin/convert', [file, '-crop', geometry, '+repage', '-resize', '1x1!', '-format',
    '%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]', 'info:'], { encoding: 'utf8' });
  return out.trim().split(',').map(Number);
}

export const terminalText = (win, id) => win.exec((i) => window.nimbolux.terminalText(i), id);

// The simulated phone, paired from a pairing URL; its output is what it saw.
export function startPhone(url) {
  const child = spawn(SIM_PHONE, ['--pairing-url', url, '--wait', '120'], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => { out += d; });
  return {
    child,
    output: () => out,
    // The last screen the phone printed.
    screen: () => {
      const i = out.lastIndexOf('---- screen');
      return i < 0 ? '' : out.slice(i);
    },
    type: (line) => child.stdin.write(`${line}\n`),
    stop: () => { child.stdin.end(); child.kill(); },
  };
}
