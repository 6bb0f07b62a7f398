import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdtempSync, writeFileSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { useHostAndBrowser, openPage, shot, launch } from './harness.mjs';

const env = useHostAndBrowser();
const EN = { 'nimbolux.lang': 'en', 'nimbolux.onboarded': '1' };

// A loopback server that records every request: hostile previews must never reach it.
let trap;
let hits = [];
let project;
before(async () => {
  trap = http.createServer((req, res) => { hits.push(req.url); res.end('x'); });
  await new Promise((r) => trap.listen(0, '127.0.0.1', r));
  const out = `http://127.0.0.1:${trap.address().port}`;
  project = mkdtempSync(path.join(tmpdir(), 'nimbolux-ws-'));
  mkdirSync(path.join(project, 'many'));
  for (let i = 0; i < 250; i++) writeFileSync(path.join(project, 'many', `f${String(i).padStart(3, '0')}.txt`), `${i}\n`);
  writeFileSync(path.join(project, 'README.MD'), '# Title\n\n- [x] shipped\n\n[docs](https://example.com) ![logo](logo.png)\n\n<b>raw</b>\n');
  writeFileSync(path.join(project, 'hostile.svg'), [
    `<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" onload="window.__pwned='onload'">`,
    `<script>window.__pwned='script'</script>`,
    `<a href="javascript:window.__pwned='a'"><rect width="10" height="10"/></a>`,
    `<a><set attributeName="href" to="javascript:window.__pwned='set'"/><text>t</text></a>`,
    `<animate attributeName="href" values="javascript:alert(1)"/>`,
    `<image href="${out}/svg-image"/>`,
    `<rect width="5" height="5" fill="url(${out}/svg-fill)" style="fill:url('${out}/svg-style')"/>`,
    `<foreignObject><iframe src="${out}/svg-iframe"></iframe></foreignObject>`,
    `<style>@import url(${out}/svg-css);</style>`,
    `<circle id="shape" r="3" fill="url(#grad)"/>`,
    `</svg>`,
  ].join('\n'));
  writeFileSync(path.join(project, 'hostile.md'), [
    `<img src="${out}/md-img" onerror="window.__pwned='md'">`, '',
    `![x](${out}/md-image)`, '', `[link](javascript:window.__pwned='link')`, '',
    `<script>window.__pwned='md-script'</script>`, '', `<iframe src="${out}/md-iframe"></iframe>`,
  ].join('\n'));
  writeFileSync(path.join(project, 'data.csv'), 'name,note\n"a, b","say ""hi"""\n<b>c</b>,3\n');
  writeFileSync(path.join(project, 'nosvg.svg'), '<html>not a picture</html>\n');
  // A picture that asks to cover the whole window, above everything, and one of its shapes thrown far
  // outside its own box.
  writeFileSync(path.join(project, 'cover.svg'), [
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10" preserveAspectRatio="none"',
    ' style="position:fixed;inset:0;width:100vw;height:100vh;z-index:2147483647;display:block">',
    '<rect id="cover" width="10" height="10" fill="#f00"/></svg>',
  ].join(''));
  writeFileSync(path.join(project, 'cover2.svg'), [
    '<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20"',
    ' style="position:absolute;left:-2000px;top:-2000px;width:5000px;height:5000px;z-index:2147483647">',
    '<rect width="20" height="20" fill="#f00"/></svg>',
  ].join(''));
});
after(async () => {
  await new Promise((r) => trap.close(r));
  rmSync(project, { recursive: true, force: true });
});

async function openFiles(page) {
  await launch(page, 'shell', project);
  await page.locator('.term-pane.active .term-toolbtn.files').click();
  await page.waitForSelector('#workspace-panel.open #workspace-file-tree .ws-tree-node');
}

const preview = (page, name) => page.locator(`#workspace-file-tree .ws-tree-node[data-workspace-path="${name}"] > .ws-tree-row`).click();

test('a folder of 250 entries loads as three pages on scrolling', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  await openFiles(page);
  assert.equal(await page.locator('#workspace-project').textContent(), path.basename(project));
  await preview(page, 'many');
  const children = page.locator('[data-workspace-path="many"] > .ws-tree-children');
  await page.waitForFunction(() => document.querySelectorAll('[data-workspace-path="many"] .ws-tree-node').length >= 100);
  for (const expected of [200, 250]) {
    await children.locator('.ws-directory-more').scrollIntoViewIfNeeded();
    await page.waitForFunction((n) => document.querySelectorAll('[data-workspace-path="many"] .ws-tree-node').length === n,
      expected, { timeout: 30000 });
  }
  assert.equal(await children.locator('.ws-directory-more').count(), 0);
  assert.equal(await children.locator('.ws-directory-cap').count(), 0);
  assert.equal(await children.locator('.ws-tree-node').last().getAttribute('data-workspace-path'), 'many/f249.txt');
  assert.match(await children.locator('.ws-tree-meta').first().textContent(), /^2 B · \d{4}-\d\d-\d\d \d\d:\d\d$/);
  await shot(page, 'workspace-tree-dark-en');
  await page.close();
});

test('README.MD is rendered; its source toggles; a table and an invalid SVG fall back as they should', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.lang': 'zh', 'nimbolux.onboarded': '1', 'nimbolux.theme': 'light' } });
  await openFiles(page);
  await preview(page, 'README.MD');
  const md = page.locator('#workspace-markdown-preview');
  await md.locator('h1').waitFor();
  assert.equal(await md.locator('h1').textContent(), 'Title');
  assert.equal(await md.locator('.ws-md-link').textContent(), 'docs');
  assert.equal(await md.locator('.ws-md-image-placeholder').textContent(), '[Image: logo]');
  assert.equal(await md.locator('.ws-md-task .ws-md-task-box').textContent(), '✓');
  assert.match(await md.textContent(), /<b>raw<\/b>/);
  assert.equal(await md.locator('a, img, b').count(), 0);
  await shot(page, 'workspace-markdown-light-zh');
  await page.locator('#workspace-preview-actions .ws-small-btn[data-view="source"]').click();
  assert.equal(await md.isHidden(), true);
  assert.equal(await page.locator('#workspace-preview-code .ws-code-line').first().textContent(), '# Title');

  await preview(page, 'data.csv');
  await page.locator('#workspace-markdown-preview .ws-table-wrap').waitFor();
  const cells = await page.locator('#workspace-markdown-preview td').allTextContents();
  assert.deepEqual(cells, ['a, b', 'say "hi"', '<b>c</b>', '3']);
  assert.equal(await page.locator('#workspace-markdown-preview td b').count(), 0);
  await shot(page, 'workspace-csv-light-zh');

  await preview(page, 'nosvg.svg');
  await page.locator('#workspace-preview-code .ws-code-line').first().waitFor();
  assert.equal(await page.locator('#workspace-markdown-preview').isHidden(), true);
  assert.match(await page.locator('#workspace-preview-code').textContent(), /not a picture/);
  await page.close();
});

test('hostile SVG and Markdown files run no script and fetch nothing', async () => {
  hits = [];
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  await openFiles(page);
  await preview(page, 'hostile.svg');
  await page.locator('#workspace-markdown-preview .ws-svg-preview svg').waitFor();
  const svg = await page.locator('#workspace-markdown-preview .ws-svg-preview').innerHTML();
  assert.doesNotMatch(svg, /<script|<style|foreignobject|<iframe|<img|<set|<animate|\son\w+=|javascript:|127\.0\.0\.1/i);
  assert.match(svg, /<a><text>t<\/text><\/a>/);
  assert.match(svg, /url\(#grad\)/);
  await shot(page, 'workspace-svg-dark-en');
  await preview(page, 'hostile.md');
  await page.locator('#workspace-markdown-preview .ws-md-image-placeholder').waitFor();
  const md = page.locator('#workspace-markdown-preview');
  assert.equal(await md.locator('img, script, iframe, a, [href], [src], [onerror]').count(), 0);
  assert.match(await md.textContent(), /<img src=/);
  await page.waitForTimeout(500);
  assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
  assert.deepEqual(hits, []);
  await page.close();
});

test('a picture that asks to cover the window stays inside its preview box', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  await openFiles(page);
  for (const name of ['cover.svg', 'cover2.svg']) {
    await preview(page, name);
    await page.locator(`#workspace-markdown-preview .ws-svg-preview svg`).waitFor();
    const found = await page.evaluate(() => {
      const wrap = document.querySelector('#workspace-markdown-preview .ws-svg-preview');
      const box = wrap.getBoundingClientRect();
      // What a click meets at the tab bar, the status bar, the window's corners and the panel's title.
      const points = [[4, 4], [innerWidth / 2, 10], [innerWidth / 2, innerHeight - 4], [innerWidth - 4, innerHeight - 4],
        [4, innerHeight / 2]];
      const tab = document.querySelector('#tabbar')?.getBoundingClientRect();
      if (tab) points.push([tab.left + tab.width / 2, tab.top + tab.height / 2]);
      const title = document.querySelector('#workspace-project')?.getBoundingClientRect();
      if (title) points.push([title.left + title.width / 2, title.top + title.height / 2]);
      const outside = points.filter(([x, y]) => x < box.left || x >= box.right || y < box.top || y >= box.bottom);
      const hit = outside.filter(([x, y]) => wrap.contains(document.elementFromPoint(x, y)));
      return { outside: outside.length, hit };
    });
    assert.ok(found.outside >= 5, name);
    assert.deepEqual(found.hit, [], name);
  }
  await page.close();
});

test('SVG sanitising: attack table', async () => {
  const page = await openPage(env.browser.context, env.host, { storage: EN });
  const cases = [
    ['<svg onload="alert(1)"><rect/></svg>', [/onload/], [/<rect/]],
    ['<svg><img/src=x/onerror=alert(1)></svg>', [/onerror|<img/], [/^Invalid SVG$/]],
    ['<svg xmlns="http://www.w3.org/2000/svg"><g><img xmlns="http://www.w3.org/1999/xhtml" src="x" onerror="alert(1)"/></g></svg>', [/onerror|<img/], [/<g>/]],
    ['<?xml version="1.0"?><!DOCTYPE svg [<!ENTITY e "&#60;script&#62;alert(1)&#60;/script&#62;">]><svg><text>&e;</text></svg>', [/<script/], []],
    ['<svg><a><set attributeName="href" to="javascript:alert(1)"/></a></svg>', [/<set|javascript/], []],
    ['<svg><a href="javascript:alert(1)"><text>x</text></a></svg>', [/javascript|href/], [/<text>x<\/text>/]],
    ['<svg xmlns:xlink="http://www.w3.org/1999/xlink"><a xlink:href="https://evil.example/s.svg#a"><text>1</text></a><a href="#b"><text>2</text></a></svg>', [/evil/], [/href="#b"/]],
    ['<svg><rect fill="url(https://evil.example/p)" stroke="url(#g)"/></svg>', [/evil/], [/fill="none"/, /url\(#g\)/]],
    ['<svg><foreignObject><body onload="alert(1)"/></foreignObject><script>alert(1)</script></svg>', [/foreign|script|onload/i], []],
    ['<svg><style>*{background:url(https://evil.example)}</style></svg>', [/style|evil/], []],
    ['<svg><animate onbegin="alert(1)" attributeName="x"/></svg>', [/animate|onbegin/], []],
    ['<svg><image href="data:image/svg+xml,<svg onload=alert(1)>"/></svg>', [/data:|onload/], []],
  ];
  for (const [input, absent, present] of cases) {
    const out = await page.evaluate((t) => {
      const d = document.createElement('div');
      try { d.append(window.nimbolux.renderers.sanitizeSvg(t)); } catch (e) { return e.message; }
      return d.innerHTML;
    }, input);
    for (const a of absent) assert.doesNotMatch(out, a, input);
    for (const p of present) assert.match(out, p, input);
  }
  const failures = await page.evaluate(() => ['<html></html>', '</svg><svg>', '<svgz/>'].map((t) => {
    try { window.nimbolux.renderers.sanitizeSvg(t); return 'passed'; } catch (e) { return e.message; }
  }));
  assert.deepEqual(failures, ['Invalid SVG', 'Invalid SVG', 'Invalid SVG']);
  const md = await page.evaluate(() => window.nimbolux.renderers.renderMarkdown('[a](https://x) <b onclick=1>b</b>\n\n![i](y.png)'));
  assert.doesNotMatch(md, /href|<a|<img|<b /);
  await page.close();
});
