// Printed figures, not a test: the real window (under WebKitWebDriver, as the window tour runs it)
// while a tab's tool prints without pause — `cat` of a 20 MB text file and `yes` — in a local tab
// and in a relayed tab with a paired phone. Meanwhile real X clicks (xdotool) go to the tab row
// every 150 ms; a click's latency is from just before xdotool sends it to the first frame drawn
// after the page handled it. Time to drawn is from the tool's end (the shell writes the time) to
// the frame that shows the line printed after it. Each figure beside its goal.
// Run under a display: xvfb-run -a -s "-screen 0 1280x800x24" node web/bench/window-flood.mjs
//   NIMBOLUX_BUILD_DIR=build (the program, the test relay, the phone); FLOOD_MB=20; YES_SECONDS=6;
//   CAT_RUNS=8 (the cat runs whose clicks are pooled: over a hundred clicks, so that the p99 is not
//   simply the slowest one)
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { makeWorld, startTestRelay, startWindow, until, sleep, closeOverlays, SIM_PHONE } from '../test/window/harness.mjs';
import { answerHelp } from './help.mjs';

answerHelp(import.meta.url);

const MB = Number(process.env.FLOOD_MB ?? 20);
const YES_SECONDS = Number(process.env.YES_SECONDS ?? 6);
const CAT_RUNS = Number(process.env.CAT_RUNS ?? 8);
const CLICK_EVERY_MS = 150;

const world = makeWorld();
const relay = await startTestRelay();
const project = path.join(world.root, 'project');
execFileSync('mkdir', ['-p', project]);
const big = path.join(world.root, 'big.txt');
{
  // Numbered lines of varied text, as a log or a listing would be.
  const words = ['alpha', 'beta', 'gamma', 'delta', 'epsilon', 'zeta', 'theta', 'kappa', 'lambda', 'sigma'];
  const lines = [];
  let size = 0;
  for (let i = 0; size < MB * 1024 * 1024; i++) {
    const l = `${String(i).padStart(8, '0')} ${words[i % 10]} ${words[(i * 7) % 10]} ${'x'.repeat(i % 53)} ${words[(i * 3) % 10]}\n`;
    lines.push(l);
    size += l.length;
  }
  writeFileSync(big, `${lines.join('').slice(0, MB * 1024 * 1024 - 1)}\n`);
}

const win = await startWindow(world, { NIMBOLUX_TEST_DIALOG_ANSWER: '' });
// The first-run guide would take the clicks.
await closeOverlays(win);
const phones = [];
const pct = (xs, p) => {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const fmt = (v) => (Number.isFinite(v) ? v.toFixed(0).padStart(6) : '     -');

// The page records each click it handles, the frame drawn after it and the tab then in front,
// and for the press before it the time the window stamped on the event and when the page had it.
await win.exec(() => {
  window.__floodClicks = [];
  window.__floodPresses = [];
  const now = () => performance.timeOrigin + performance.now();
  window.addEventListener('pointerdown', (e) => {
    window.__floodPresses.push({ stamped: performance.timeOrigin + e.timeStamp, handled: now() });
  }, true);
  window.addEventListener('click', () => {
    const handled = now();
    requestAnimationFrame(() => window.__floodClicks.push({ handled, drawn: now(), front: window.nimbolux.activeId() }));
  }, true);
});

async function openTab(relayed) {
  const id = await win.exec((p, r) => window.nimbolux.launchSession('shell', p, r).then((t) => t.id), project, relayed ? relay.url : '');
  if (relayed) {
    const url = await until('the pairing URL', () => win.exec((i) => window.nimbolux.tabs().find((t) => t.id === i)?.pairUrl, id), 60000);
    const phone = spawn(SIM_PHONE, ['--pairing-url', url, '--wait', '600'], { stdio: ['pipe', 'ignore', 'ignore'] });
    phones.push(phone);
    await until('the phone to pair', () => win.exec((i) => window.nimbolux.tabs().find((t) => t.id === i)?.state === 'paired', id), 60000);
    await closeOverlays(win);
  }
  await until('the shell prompt', () => win.exec((i) => window.nimbolux.terminalText(i).trim().length > 0, id), 30000);
  return id;
}

// The tab row's chip of a tab, in screen coordinates.
const chipAt = (id) => win.exec((i) => {
  const r = document.querySelector(`#tabbar .tab[data-id="${i}"]`).getBoundingClientRect();
  return { x: Math.round(screenX + r.left + r.width / 2), y: Math.round(screenY + r.top + r.height / 2) };
}, id);

// Floods tab `flood` with `command`, clicking between the two chips until the tool has ended;
// then waits for the line after it to be drawn.
let runCount = 0;
async function run(flood, other, command) {
  const mark = `FLOOD-END-${String(++runCount).padStart(3, '0')}`;
  const endFile = path.join(world.root, `end-${runCount}`);
  rmSync(endFile, { force: true });
  await win.exec((i) => window.nimbolux.activateTab(i), flood);
  const chips = [await chipAt(other), await chipAt(flood)];
  await win.exec((i, m) => {
    window.__floodClicks = [];
    window.__floodPresses = [];
    window.__floodDrawn = null;
    const timer = setInterval(() => {
      // The rows on screen only (the terminal draws them to the page): reading all ten thousand
      // lines of the terminal every 50 ms held up the very clicks measured.
      const rows = document.querySelector(`.term-pane[data-id="${i}"] .xterm-rows`);
      if (rows && rows.textContent.includes(m)) {
        clearInterval(timer);
        const seen = Date.now();
        requestAnimationFrame(() => { window.__floodDrawn = { seen, drawn: Date.now() }; });
      }
    }, 50);
  }, flood, mark);
  const started = Date.now();
  await win.exec((i, c) => window.nimbolux.sendTo(i, c), flood, `${command}; date +%s%3N >'${endFile}'; echo; echo ${mark.replace('-', '""-')}\r`);
  const sent = [];
  for (let k = 0; !existsSync(endFile) && Date.now() - started < 600000; k++) {
    const at = chips[k % 2];
    execFileSync('xdotool', ['mousemove', String(at.x), String(at.y)]);
    sent.push(Date.now());
    execFileSync('xdotool', ['click', '1']);
    await sleep(CLICK_EVERY_MS);
  }
  // An even number of clicks leaves the flooded tab in front.
  if (sent.length % 2) {
    execFileSync('xdotool', ['mousemove', String(chips[1].x), String(chips[1].y)]);
    sent.push(Date.now());
    execFileSync('xdotool', ['click', '1']);
  }
  const drawn = await until('the output to be drawn', () => win.exec(() => window.__floodDrawn), 300000, 200);
  const handled = await win.exec(() => window.__floodClicks);
  const presses = await win.exec(() => window.__floodPresses);
  const ended = Number(readFileSync(endFile, 'utf8').trim());
  // Each click sent is matched by time, not by count, so one the page never had costs only itself:
  // the first press the window stamped after it (and before the next was sent), and the click
  // handled after that press and before the next press. The stamps and the sending times are read
  // from two clocks: a few ms of slack.
  const SLACK_MS = 20;
  const lat = [];
  const stages = [];
  const lost = { press: 0, click: 0, front: 0 };
  for (let k = 0, j = 0; k < sent.length; k++) {
    const nextSent = k + 1 < sent.length ? sent[k + 1] - SLACK_MS : Infinity;
    while (j < presses.length && presses[j].stamped < sent[k] - SLACK_MS) j++;
    const p = j < presses.length && presses[j].stamped < nextSent ? presses[j] : null;
    if (!p) { lost.press++; continue; }
    const next = presses[++j]?.handled ?? Infinity;
    const c = handled.find((h) => h.handled >= p.handled && h.handled < next);
    // A click that did not bring its tab to the front went elsewhere: counted as lost.
    if (!c) { lost.click++; continue; }
    if (c.front !== (k % 2 ? flood : other)) { lost.front++; continue; }
    lat.push(c.drawn - sent[k]);
    // Where each click's time went: xdotool and X to the window's stamp on the press, the stamp to
    // the page's press handler, the press to the click handler, the click to the frame after it.
    stages.push([p.stamped - sent[k], p.handled - p.stamped, c.handled - p.handled, c.drawn - c.handled]);
  }
  return { clicks: sent.length, lost, lat, stages, total: drawn.drawn - started, afterEnd: drawn.drawn - ended };
}

// A flood run `times` times, its clicks pooled (a 20 MB cat now lasts a few seconds, a dozen
// clicks); the times to drawn are the slowest run's.
async function runs(times, name, ...args) {
  const all = [];
  for (let k = 0; k < times; k++) all.push(await run(...args));
  const lat = all.flatMap((r) => r.lat);
  const stages = all.flatMap((r) => r.stages);
  const slowest = (key) => Math.max(...all.map((r) => r[key]));
  return {
    name,
    stages: [0, 1, 2, 3].map((i) => stages.map((st) => st[i])),
    clicks: lat.length,
    lost: all.reduce((n, r) => n + r.lost.press + r.lost.click + r.lost.front, 0),
    lostBy: ['press', 'click', 'front'].map((key) => all.reduce((n, r) => n + r.lost[key], 0)),
    p50: pct(lat, 50),
    p99: pct(lat, 99),
    max: Math.max(...lat),
    total: slowest('total'),
    afterEnd: slowest('afterEnd'),
  };
}

const row = (r) => console.log(`  ${r.name.padEnd(20)} ${String(r.clicks).padStart(7)} ${String(r.lost).padStart(5)}     ${fmt(r.p50)}     ${fmt(r.p99)}     ${fmt(r.max)}           ${fmt(r.afterEnd)}          ${fmt(r.total)}`);
const stageRows = [];
const stageRow = (r) => stageRows.push(`  ${r.name.padEnd(20)} ${r.stages.map((xs) => `${fmt(pct(xs, 50))} ${fmt(pct(xs, 99))}`).join('   ')}`);
const lostRows = [];
const lostRow = (r) => { if (r.lost) lostRows.push(`  ${r.name.padEnd(20)} ${r.lostBy.map((n) => String(n).padStart(13)).join('   ')}`); };
const report = (r) => { row(r); stageRow(r); lostRow(r); };
console.log(`Window under output floods (${MB} MB file; clicks on the tab row every ${CLICK_EVERY_MS} ms; ms):`);
console.log('  flood                 clicks  lost  click p50  click p99  click max  drawn after end  start to drawn');
try {
  const localFlood = await openTab(false);
  const localOther = await openTab(false);
  // For comparison: the same clicks with nothing printed.
  report(await runs(1, 'no output, 3 s', localFlood, localOther, 'sleep 3'));
  report(await runs(CAT_RUNS, `local, cat ${MB} MB`, localFlood, localOther, `cat '${big}'`));
  report(await runs(1, `local, yes ${YES_SECONDS} s`, localFlood, localOther, `timeout ${YES_SECONDS} yes`));
  const relayFlood = await openTab(true);
  report(await runs(CAT_RUNS, `relayed, cat ${MB} MB`, relayFlood, localOther, `cat '${big}'`));
  report(await runs(1, `relayed, yes ${YES_SECONDS} s`, relayFlood, localOther, `timeout ${YES_SECONDS} yes`));
} finally {
  for (const p of phones) p.kill();
  await win.close().catch(() => {});
  relay.stop();
  world.remove();
}
console.log(`  goals: click p99 < 100 ms under any flood; drawn within 2000 ms of the end of ${MB} MB`);
console.log('Where a click waited (p50 and p99 of each stage, ms):');
console.log(`  ${'flood'.padEnd(20)} ${['send to stamp', 'stamp to press', 'press to click', 'click to frame'].map((h) => h.padStart(13)).join('   ')}`);
for (const line of stageRows) console.log(line);
if (lostRows.length) {
  console.log('Lost clicks:');
  console.log(`  ${'flood'.padEnd(20)} ${['no press', 'no click', 'other tab'].map((h) => h.padStart(13)).join('   ')}`);
  for (const line of lostRows) console.log(line);
}
