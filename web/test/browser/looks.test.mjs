// What the page looks and answers like once it is in use: the shortcuts with a terminal in focus,
// copy and paste, texts after a language switch, menu icons, disabled buttons, selects in both themes,
// Markdown tables and the favicon.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { useHostAndBrowser, openPage, launch, tabsOf, activeId, waitForText, shot } from './harness.mjs';

const env = useHostAndBrowser({ GIT_CONFIG_NOSYSTEM: '1' });
const EN = { 'nimbolux.lang': 'en', 'nimbolux.onboarded': '1' };

let project;
before(() => {
  project = mkdtempSync(path.join(tmpdir(), 'nimbolux-looks-'));
  const git = (...args) => execFileSync('git', args, { cwd: project, stdio: 'ignore' });
  git('init', '-q');
  git('config', 'user.name', 'Test Person');
  git('config', 'user.email', 'test@example.com');
  writeFileSync(path.join(project, 'table.md'), '# T\n\n| left | centre | right | plain |\n|:--|:-:|--:|---|\n| 1 | 2 | 3 | 4 |\n| 5 | 6 | 7 | 8 |\n| 9 | 10 | 11 | 12 |\n');
  git('add', '.');
  git('commit', '-q', '-m', 'first');
  // Something staged (the commit form can open) and more changes than the panel shows at once.
  writeFileSync(path.join(project, 'staged.txt'), 's\n');
  git('add', 'staged.txt');
  for (let i = 10; i < 40; i++) writeFileSync(path.join(project, `u${i}.txt`), 'u\n');
});
after(() => rmSync(project, { recursive: true, force: true }));

const focusTerminal = async (page) => page.locator(`.term-pane[data-id="${await activeId(page)}"] .xterm`).click();
const writes = async (id) => (await env.host.log()).filter((e) => e.name === 'write_session' && e.args.id === id)
  .map((e) => e.args.data).join('');

test('with a terminal in focus the shortcuts take Shift; the terminal gets none of them', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  const a = await launch(page, 'shell');
  const b = await launch(page, 'shell');
  const showing = () => page.evaluate(() => [...document.querySelectorAll('.overlay.show')].map((o) => o.id));
  // The terminal keeps Escape (it is the session's key), so overlays are closed from outside it.
  const dismiss = async () => {
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('Escape');
  };
  const press = async (keys, overlay) => {
    await focusTerminal(page);
    await page.keyboard.press(keys);
    if (overlay) await page.locator(`#${overlay}.show`).waitFor();
  };
  await press('Control+Shift+KeyT', 'ov-new');
  await dismiss();
  await press('Control+Shift+Comma', 'ov-settings');
  await dismiss();
  await press('Control+Shift+Slash', 'ov-shortcuts');
  assert.deepEqual(await page.locator('#ov-shortcuts .sc-keys').allTextContents(), [
    'Ctrl + Shift + T', 'Ctrl + Shift + W', 'Ctrl + Shift + 1…9', 'Ctrl + Shift + \\', 'Ctrl + Shift + ,',
    'Ctrl + Shift + /', 'Ctrl + Shift + C', 'Ctrl + Shift + V', 'Ctrl + G', 'Esc',
  ]);
  assert.deepEqual((await page.locator('#ov-shortcuts .sc-row span').allTextContents()).slice(6, 8), ['Copy', 'Paste']);
  await dismiss();
  assert.deepEqual(await showing(), []);
  await press('Control+Shift+Digit1');
  assert.equal(await activeId(page), a);
  await press('Control+Shift+Backslash');
  assert.equal(await page.locator('#terminals.split').count(), 1);
  await press('Control+Shift+Backslash');
  assert.equal(await page.locator('#terminals.split').count(), 0);
  await press('Control+Shift+Digit2');
  assert.equal(await activeId(page), b);
  await press('Control+Shift+KeyW', 'ov-confirm');
  await page.locator('#confirm-cancel').click();
  assert.deepEqual((await tabsOf(page)).map((t) => t.id), [a, b]);
  // Ctrl alone stays the terminal's: ^T reaches the shell and opens nothing.
  await press('Control+KeyT');
  for (let i = 0; i < 50 && !/\x14/.test(await writes(b)); i++) await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(await showing(), []);
  for (const id of [a, b]) {
    const sent = await writes(id);
    assert.doesNotMatch(sent, /[\x17\x1c]/, `${id}: ${JSON.stringify(sent)}`);
  }
  assert.match(await writes(b), /\x14/);
  // The tooltips name the keys that work.
  assert.equal(await page.locator('#btn-newtab').getAttribute('title'), 'New session (Ctrl+Shift+T)');
  assert.equal(await page.locator('#btn-split').getAttribute('title'), 'Split view (Ctrl+Shift+\\)');
  // A project terminal in the side panel passes them on in the same way.
  const shellProject = mkdtempSync(path.join(tmpdir(), 'nimbolux-looks-shell-'));
  await launch(page, 'shell', shellProject, 'stand-in:url=0,state=paired,serve');
  await page.evaluate(() => document.querySelector('#ov-pair .card-x')?.click());
  await page.locator('.term-pane.active .term-toolbtn.shell').click();
  await page.waitForFunction(() => window.nimbolux.shells().list().some((s) => s.state === 'running'), null, { timeout: 60000 });
  await page.locator('.embedded-shell-pane.active .xterm').click();
  await page.keyboard.press('Control+Shift+KeyT');
  await page.locator('#ov-new.show').waitFor();
  await dismiss();
  assert.deepEqual(page.errors, []);
  await page.close();
  rmSync(shellProject, { recursive: true, force: true });
});

test('Ctrl+Shift+C copies the selection and Ctrl+Shift+V pastes into the session', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  await env.browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.host.base });
  const id = await launch(page, 'shell');
  await focusTerminal(page);
  await page.keyboard.type('echo copy-me\n');
  await waitForText(page, id, /^copy-me\s*$/);
  // Select all through the terminal menu, then copy with the keyboard.
  const pane = await page.locator('.term-pane.active').boundingBox();
  await page.mouse.click(pane.x + 40, pane.y + 40, { button: 'right' });
  await page.locator('.ctxmenu .ci', { hasText: 'Select all' }).click();
  await page.keyboard.press('Control+Shift+KeyC');
  await page.waitForFunction(async () => /copy-me/.test(await navigator.clipboard.readText()), null, { polling: 100 });
  // The paste reads the desktop's clipboard through the native side: the host's stand-in here.
  await env.host.setClipboard({ clipboard: 'echo pasted-$((6*7))' });
  await focusTerminal(page);
  await page.keyboard.press('Control+Shift+KeyV');
  await waitForText(page, id, /echo pasted-\$\(\(6\*7\)\)\s*$/);
  await page.keyboard.press('Enter');
  await waitForText(page, id, /^pasted-42\s*$/);
  assert.doesNotMatch(await writes(id), /[\x03\x16]/);
  await page.close();
});

test('after a language switch the commit header and tab tooltips are in the new language', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.lang': 'zh', 'nimbolux.onboarded': '1' } });
  const id = await launch(page, 'shell', project);
  await page.locator('.term-pane.active .term-toolbtn.git').click();
  await page.locator('.ws-git-section-title').first().waitFor();
  await page.locator('#workspace-tab-history').click();
  await page.locator('#workspace-history-list .ws-history-row').first().click();
  await page.waitForFunction(() => /^提交 [0-9a-f]{7}/.test(document.querySelector('.ws-preview-title-text')?.textContent ?? ''));
  await focusTerminal(page);
  await page.keyboard.type('exit\n');
  await page.waitForFunction((i) => window.nimbolux.tabs().find((t) => t.id === i)?.state === 'exited', id, { polling: 100 });
  assert.equal(await page.locator('.tab .reopen').getAttribute('title'), '重新打开会话');
  await page.evaluate(() => window.nimbolux.setLanguage('en'));
  assert.match(await page.locator('.ws-preview-title-text').textContent(), /^Commit [0-9a-f]{7}/);
  assert.equal(await page.locator('.tab .reopen').getAttribute('title'), 'Reopen session');
  // The change list behind the history and the labels that screen readers read follow too.
  assert.deepEqual(await page.locator('.ws-git-section-title').allTextContents(), ['Staged (1)', 'Unstaged (30)']);
  assert.equal(await page.locator('.term-toolbtn.files').getAttribute('aria-label'), 'Files');
  assert.equal(await page.locator('#workspace-refresh').getAttribute('aria-label'), 'Refresh workspace');
  await page.evaluate(() => window.nimbolux.setLanguage('zh'));
  assert.match(await page.locator('.ws-preview-title-text').textContent(), /^提交 [0-9a-f]{7}/);
  await page.close();
});

test('menu icons are drawn, not left to a font that has no such glyph', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  await launch(page, 'shell');
  const pane = await page.locator('.term-pane.active').boundingBox();
  await page.mouse.click(pane.x + 40, pane.y + 40, { button: 'right' });
  for (const label of ['Copy', 'Paste']) {
    const icon = page.locator('.ctxmenu .ci', { hasText: new RegExp(`^${label}$`) }).locator('.ci-ic');
    assert.equal(await icon.locator('svg path').count(), 1, label);
    assert.equal(await icon.textContent(), '', label);
    const box = await icon.locator('svg').boundingBox();
    assert.ok(box.width >= 12 && box.height >= 12, JSON.stringify(box));
  }
  await page.keyboard.press('Escape');
  await page.locator('.tab.active').click({ button: 'right' });
  assert.equal(await page.locator('.ctxmenu .ci', { hasText: 'Copy pairing link' }).locator('.ci-ic svg').count(), 1);
  await page.close();
});

// WCAG contrast of two computed rgb() colours.
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const x = Number(v) / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

test('selects draw their own face and read in both themes; a disabled button looks disabled', async () => {
  for (const theme of ['dark', 'light']) {
    const page = await openPage(env.browser.context, env.host, { storage: { ...EN, 'nimbolux.theme': theme } });
    await launch(page, 'shell', project);
    await page.locator('.term-pane.active .term-toolbtn.git').click();
    await page.locator('#workspace-panel.open').waitFor();
    await page.locator('#btn-settings').click();
    await page.locator('#ov-settings.show').waitFor();
    const faces = await page.evaluate(() => [...document.querySelectorAll('select')].map((s) => {
      const cs = getComputedStyle(s);
      const opt = s.options[0] ? getComputedStyle(s.options[0]) : cs;
      return {
        id: s.id || s.className, appearance: cs.appearance, scheme: cs.colorScheme, color: cs.color,
        background: cs.backgroundColor, optionColor: opt.color, optionBackground: opt.backgroundColor,
      };
    }));
    assert.ok(faces.length >= 6, JSON.stringify(faces.map((f) => f.id)));
    for (const f of faces) {
      assert.equal(f.appearance, 'none', f.id);
      assert.equal(f.scheme, theme, f.id);
      assert.ok(contrast(f.color, f.background) >= 4.5, `${theme} ${JSON.stringify(f)}`);
      assert.ok(contrast(f.optionColor, f.optionBackground) >= 4.5, `${theme} ${JSON.stringify(f)}`);
    }
    await shot(page, `looks-settings-${theme}-en`);
    await page.keyboard.press('Escape');

    await page.locator('#btn-new').click();
    await page.locator('#ov-new.show').waitFor();
    await page.locator('#relay-input').fill('');
    const launchBtn = page.locator('#btn-launch');
    assert.equal(await launchBtn.isDisabled(), true);
    const looks = await launchBtn.evaluate((b) => ({ opacity: Number(getComputedStyle(b).opacity), cursor: getComputedStyle(b).cursor }));
    assert.ok(looks.opacity <= 0.6 && looks.cursor === 'not-allowed', JSON.stringify(looks));
    await page.locator('#relay-input').fill('wss://relay.example');
    await page.locator('#proj-input').fill(project);
    await page.locator('#proj-input').dispatchEvent('input');
    await page.waitForFunction(() => !document.querySelector('#btn-launch').disabled);
    assert.equal(await launchBtn.evaluate((b) => getComputedStyle(b).opacity), '1');
    await page.close();
  }
});

test('Markdown tables have borders, rows that stand apart and their columns\' alignment', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  await launch(page, 'shell', project);
  await page.locator('.term-pane.active .term-toolbtn.files').click();
  await page.locator('#workspace-file-tree .ws-tree-node[data-workspace-path="table.md"] > .ws-tree-row').click();
  const md = page.locator('#workspace-markdown-preview');
  await md.locator('table td').first().waitFor();
  const cells = await md.evaluate((m) => [...m.querySelectorAll('th, td')].map((c) => {
    const cs = getComputedStyle(c);
    return { style: cs.borderBottomStyle, width: parseFloat(cs.borderBottomWidth), left: cs.borderLeftStyle };
  }));
  for (const c of cells) assert.ok(c.style === 'solid' && c.width >= 1 && c.left === 'solid', JSON.stringify(c));
  const rows = await md.evaluate((m) => [...m.querySelectorAll('tbody tr')].map((r) => getComputedStyle(r).backgroundColor));
  assert.equal(rows.length, 3);
  assert.notEqual(rows[0], rows[1]);
  const aligned = await md.evaluate((m) => [...m.querySelectorAll('tr')].map((r) => [...r.children].slice(0, 3)
    .map((c) => getComputedStyle(c).textAlign)));
  assert.equal(aligned.length, 4);
  for (const row of aligned) assert.deepEqual(row, ['left', 'center', 'right']);
  await shot(page, 'looks-markdown-table-dark-en');
  await page.close();
});

test('the host answers /favicon.ico with the application icon; a page load logs no error', async () => {
  const res = await fetch(`${env.host.base}/favicon.ico`);
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), 'image/png');
  const png = new Uint8Array(await res.arrayBuffer());
  assert.deepEqual([...png.slice(0, 4)], [0x89, 0x50, 0x4e, 0x47]);
  const page = await env.browser.context.newPage();
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('requestfailed', (r) => errors.push(`failed ${r.url()}`));
  page.on('response', (r) => { if (r.status() >= 400) errors.push(`${r.status()} ${r.url()}`); });
  await page.goto(env.host.url);
  await page.waitForFunction(() => document.body.dataset.ready === '1');
  await page.waitForTimeout(500);
  assert.deepEqual(errors, []);
  await page.close();
});

test('at the window size Browse… stays on one line and the Close of About inside its card', async () => {
  for (const lang of ['zh', 'en']) {
    const page = await openPage(env.browser.context, env.host, { storage: { ...EN, 'nimbolux.lang': lang } });
    await page.locator('#btn-new').click();
    await page.locator('#ov-new.show').waitFor();
    const browse = await page.locator('#btn-browse').evaluate((b) => {
      const range = document.createRange();
      range.selectNodeContents(b);
      return { lines: new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size, text: b.textContent };
    });
    assert.equal(browse.lines, 1, `${lang}: ${JSON.stringify(browse)}`);
    await page.locator('#ov-new .card-x').click();
    // About holds more than 86 % of a 600 px high window: its Close stays inside the card.
    await page.setViewportSize({ width: 1040, height: 600 });
    await page.locator('#btn-about').click();
    await page.locator('#ov-about.show').waitFor();
    const card = await page.locator('#ov-about .card').boundingBox();
    const close = await page.locator('#ov-about .actions button').last().boundingBox();
    assert.ok(close.y >= card.y && close.y + close.height <= card.y + card.height, `${lang}: ${JSON.stringify({ card, close })}`);
    // The footer speaks the page's language too.
    assert.equal(await page.locator('#ov-about .about-copy').textContent(), lang === 'zh'
      ? '© Nimbolux。会话在这台电脑上运行；中继只转发密文。'
      : '© Nimbolux. Sessions run on this computer; the relay only forwards ciphertext.');
    await shot(page, `looks-about-600-${lang}`);
    await page.close();
  }
});

test('the open commit form lies below the change list, never over it', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  await launch(page, 'shell', project);
  await page.locator('.term-pane.active .term-toolbtn.git').click();
  await page.locator('#workspace-commit-launcher').click();
  await page.locator('#workspace-commit-box').waitFor();
  const boxes = async () => page.evaluate(() => {
    const list = document.querySelector('#workspace-git-list').getBoundingClientRect();
    const form = document.querySelector('#workspace-commit-box').getBoundingClientRect();
    const last = [...document.querySelectorAll('#workspace-git-list .ws-git-row')].at(-1).getBoundingClientRect();
    return { listBottom: list.bottom, formTop: form.top, formBottom: form.bottom, lastBottom: last.bottom };
  });
  let b = await boxes();
  assert.ok(b.listBottom <= b.formTop + 0.5, JSON.stringify(b));
  // Scrolled to its end, the last change shows above the form.
  await page.locator('#workspace-git-list .ws-git-row').last().scrollIntoViewIfNeeded();
  b = await boxes();
  assert.ok(b.lastBottom <= b.formTop + 0.5, JSON.stringify(b));
  await shot(page, 'looks-commit-form-dark-en');
  await page.close();
});

test('in a 360 px panel the hunk buttons stand in one row, each label on one line', async () => {
  // A project of its own: one file with two hunks apart from each other, so four hunk buttons.
  const repo = mkdtempSync(path.join(tmpdir(), 'nimbolux-hunks-'));
  const git = (...args) => execFileSync('git', args, { cwd: repo, stdio: 'ignore' });
  git('init', '-q');
  git('config', 'user.name', 'Test Person');
  git('config', 'user.email', 'test@example.com');
  const numbered = Array.from({ length: 40 }, (_, i) => `line ${i + 1}`);
  writeFileSync(path.join(repo, 'hunks.txt'), `${numbered.join('\n')}\n`);
  git('add', '.');
  git('commit', '-q', '-m', 'first');
  writeFileSync(path.join(repo, 'hunks.txt'), `${numbered.map((l, i) => (i === 1 || i === 35 ? `${l} changed` : l)).join('\n')}\n`);
  for (const lang of ['en', 'zh']) {
    const page = await openPage(env.browser.context, env.host,
      { storage: { ...EN, 'nimbolux.lang': lang, 'nimbolux.workspacePanelWidth.git': '360' } });
    await launch(page, 'shell', repo);
    await page.locator('.term-pane.active .term-toolbtn.git').click();
    await page.locator('.ws-git-row[data-change-key="unstaged:hunks.txt"] .ws-git-row-main').click();
    await page.locator('#workspace-preview-actions button').nth(3).waitFor();
    const panel = await page.locator('#workspace-panel').evaluate((p) => p.getBoundingClientRect().width);
    assert.ok(Math.abs(panel - 360) < 2, `${lang}: panel ${panel}`);
    const buttons = await page.locator('#workspace-preview-actions button').evaluateAll((all) => all.map((b) => {
      const range = document.createRange();
      range.selectNodeContents(b);
      const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
      return { text: b.textContent, lines, top: b.getBoundingClientRect().top };
    }));
    assert.equal(buttons.length, 4, lang);
    for (const b of buttons) assert.equal(b.lines, 1, `${lang}: ${JSON.stringify(b)}`);
    assert.equal(new Set(buttons.map((b) => Math.round(b.top))).size, 1, `${lang}: ${JSON.stringify(buttons)}`);
    await shot(page, `looks-hunk-buttons-360-${lang}`);
    await page.close();
  }
  rmSync(repo, { recursive: true, force: true });
});
