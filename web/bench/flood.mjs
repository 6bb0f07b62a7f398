// Printed figures, not a test: 50 MB of output flooding one visible pane, the MB/s the page draws,
// and the keystroke echo latency in the split partner meanwhile (p50/p99, including the driver's
// own round trips). FLOOD_MB sets the size, FLOOD_NO_WEBGL=1 uses the default renderer,
// FLOOD_NO_TYPING=1 skips the latency samples. Run: NIMBOLUX_TEST_HOST=build/web/nimbolux_test_host node web/bench/flood.mjs
import { startHost, startBrowser, openPage, launch, waitForText } from '../test/browser/harness.mjs';
import { answerHelp } from './help.mjs';

answerHelp(import.meta.url);

const MB = Number(process.env.FLOOD_MB ?? 50);
const host = await startHost();
const browser = await startBrowser();
try {
  if (process.env.FLOOD_NO_WEBGL) await browser.context.addInitScript(() => { globalThis.__noWebgl = true; });
  const page = await openPage(browser.context, host, { storage: { 'nimbolux.onboarded': '1' } });
  const flood = await launch(page, 'shell');
  const typing = await launch(page, 'shell');
  await page.evaluate(() => window.nimbolux.toggleSplitView());
  await page.evaluate((id) => window.nimbolux.activateTab(id), typing);
  await page.keyboard.type('cat\n');
  await new Promise((r) => setTimeout(r, 500));

  const line = 'x'.repeat(99);
  const cmd = `yes ${line} | head -c ${MB * 1024 * 1024}; echo; echo FLOOD-DONE\n`;
  await page.evaluate(([id, c]) => window.nimbolux.sendTo(id, c), [flood, cmd]);
  const started = Date.now();
  const samples = [];
  let done = false;
  const finished = waitForText(page, flood, /^FLOOD-DONE\s*$/, 600000).then(() => { done = true; });
  let n = 0;
  while (!process.env.FLOOD_NO_TYPING && !done && samples.length < 400) {
    const ch = String.fromCharCode(97 + (n++ % 26));
    const before = await page.evaluate((id) => window.nimbolux.terminalText(id).length, typing);
    const t0 = performance.now();
    await page.keyboard.type(ch);
    await page.waitForFunction(([id, len]) => window.nimbolux.terminalText(id).length > len,
      [typing, before], { polling: 2, timeout: 60000 });
    samples.push(performance.now() - t0);
  }
  await finished;
  const seconds = (Date.now() - started) / 1000;
  samples.sort((a, b) => a - b);
  const pct = (p) => samples[Math.min(samples.length - 1, Math.floor((p / 100) * samples.length))];
  console.log(`flood: ${MB} MB drawn in ${seconds.toFixed(2)} s = ${(MB / seconds).toFixed(1)} MB/s`);
  if (samples.length) {
    console.log(`keystroke echo during the flood: n=${samples.length} p50=${pct(50).toFixed(1)} ms p99=${pct(99).toFixed(1)} ms`);
  }
} finally {
  await browser.close();
  host.stop();
}
