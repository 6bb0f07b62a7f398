// Every screen of the window in both themes and both languages, written as PNG files to the shots
// folder (build/web-shots): the guide's steps, launcher, recents, update banner and about, the file
// previews (Markdown, CSV, SVG), changes, a diff with selected lines, history and its commit menu,
// the project shells, settings and their groups, devices, clearing, diagnostics, help, the notices
// and the coach marks. Each screen is checked to be open (and the page free of errors) before its
// picture is taken, so a screen that fails to open in one theme or language fails here.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { useHostAndBrowser, openPage, shot, SHOTS, standInRelay } from './harness.mjs';

const UPDATE = {
  update: { rid: 1, version: '0.2.0', currentVersion: '0.1.7', date: '2026-12-01', body: 'Faster previews.\nFixes.' },
};
const env = useHostAndBrowser({ NIMBOLUX_TEST_UPDATE: JSON.stringify(UPDATE), GIT_CONFIG_NOSYSTEM: '1' });
const RELAY = standInRelay('url=0,state=paired,serve');

let project;
before(() => {
  project = mkdtempSync(path.join(tmpdir(), 'nimbolux-screens-'));
  const git = (...args) => execFileSync('git', args, { cwd: project, stdio: 'ignore' });
  const file = (name, text) => writeFileSync(path.join(project, name), text);
  git('init', '-q', '-b', 'main');
  git('config', 'user.name', 'Ann Example');
  git('config', 'user.email', 'ann@example.com');
  // The relay child's pairing files are not part of the pictured changes.
  writeFileSync(path.join(project, '.git', 'info', 'exclude'), '.nimbolux/\n');
  file('app.py', 'def main():\n    greeting = "hello"\n    return greeting\n\nif __name__ == "__main__":\n    main()\n');
  git('add', '.');
  git('commit', '-q', '-m', 'Start the app');
  file('README.md', '# Nimbolux demo\n\nA *small* project with `code` and a [link](https://example.com).\n\n'
    + '- [x] previews\n- [ ] more\n\n```sh\nmake run\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n');
  file('data.csv', 'name,score,note\nAnn,9,"likes ""tea"""\nBob,7,plain\n');
  file('logo.svg', '<svg xmlns="http://www.w3.org/2000/svg" width="120" height="80"><rect width="120" height="80" rx="12" fill="#4a7"/>'
    + '<circle cx="60" cy="40" r="24" fill="#fff"/></svg>\n');
  git('add', '.');
  git('commit', '-q', '-m', 'Add the previews');
  file('app.py', 'def main():\n    greeting = "hello, world"\n    print(greeting)\n    return greeting\n\nif __name__ == "__main__":\n    main()\n');
  file('notes.txt', 'untracked\n');
});
after(() => rmSync(project, { recursive: true, force: true }));

async function closeOverlays(page) {
  for (let i = 0; i < 4; i++) {
    const x = page.locator('.overlay.show .card-x:visible').last();
    if (!(await x.count())) break;
    await x.click();
  }
}

async function tabWithPanel(page, name) {
  const shots = [];
  const take = async (screen) => { shots.push(screen); await shot(page, `${screen}-${name}`); };
  return { shots, take };
}

for (const theme of ['dark', 'light']) {
  for (const lang of ['en', 'zh']) {
    const name = `${theme}-${lang}`;
    test(`every screen, ${theme} theme, ${lang === 'en' ? 'English' : 'Chinese'}`, async () => {
      const page = await openPage(env.browser.context, env.host, { storage: { 'nimbolux.lang': lang, 'nimbolux.theme': theme } });
      const { shots, take } = await tabWithPanel(page, name);
      assert.equal(await page.evaluate(() => document.body.dataset.theme), theme);

      // The first-run guide, its four steps, then the launcher.
      await page.locator('#ov-onboard.show').waitFor();
      for (let step = 0; step < 4; step++) {
        await page.locator(`.ob-step[data-step="${step}"]`).waitFor();
        if (step === 2) await page.locator('#ob-relay').fill(RELAY);
        if (step === 3) await page.locator('#ob-tools li.ob-tool').first().waitFor();
        await take(`guide-step${step}`);
        await page.locator('#ob-next').click();
      }
      await page.locator('#ov-new.show').waitFor();
      await page.locator('#tool-chips .chip[data-tool="shell"]').click();
      await page.locator('#proj-input').fill(project);
      await take('launcher');
      await page.locator('#btn-launch').click();
      await page.waitForFunction(() => window.nimbolux.tabs().length === 1);
      // The pairing screen comes up once the child's URL arrives (its own tests picture it).
      await page.locator('#ov-pair.show').waitFor({ timeout: 60000 });
      await page.evaluate(() => document.querySelector('#ov-pair.show .card-x')?.click());
      await page.waitForFunction(() => !document.querySelector('#ov-pair.show'), null, { timeout: 30000 });

      await page.locator('#update-banner.show').waitFor();
      await take('banner');

      // Files and previews.
      await page.locator('.term-pane.active .term-toolbtn.files').click();
      const node = (p) => page.locator(`#workspace-file-tree .ws-tree-node[data-workspace-path="${p}"] > .ws-tree-row`);
      await node('README.md').click();
      await page.locator('#workspace-markdown-preview h1').waitFor();
      await take('markdown');
      await node('data.csv').click();
      await page.locator('#workspace-markdown-preview .ws-table-wrap td').first().waitFor();
      await take('csv');
      await node('logo.svg').click();
      await page.locator('#workspace-markdown-preview .ws-svg-preview svg').waitFor();
      await take('svg');

      // Git: changes, a diff with two lines selected, history and the commit menu.
      await page.locator('.term-pane.active .term-toolbtn.git').click();
      const changed = page.locator('.ws-git-row[data-change-key="unstaged:app.py"]');
      await changed.waitFor();
      await take('changes');
      await changed.locator('.ws-git-row-main').click();
      const lines = page.locator('#workspace-preview-code .ws-diff-line.selectable');
      await lines.first().waitFor();
      await lines.filter({ hasText: 'hello, world' }).click();
      await lines.filter({ hasText: 'print' }).click();
      assert.equal(await page.locator('#workspace-preview-code .ws-diff-line.selected').count(), 2);
      await take('diff-selected-lines');
      await page.locator('#workspace-tab-history').click();
      const commit = page.locator('#workspace-history-list .ws-history-row');
      await commit.first().waitFor();
      await take('history');
      await commit.first().click({ button: 'right' });
      await page.locator('.ws-commit-menu').waitFor();
      await take('commit-menu');
      await page.mouse.click(5, 300);
      await page.locator('.ws-commit-menu').waitFor({ state: 'detached' });

      // The project shells of the relayed tab.
      await page.locator('.term-pane.active .term-toolbtn.shell').click();
      await page.waitForFunction(() => window.nimbolux.shells().list().some((s) => s.state === 'running'), null, { timeout: 60000 });
      await take('project-shells');

      // Settings, their groups and child screens.
      await page.locator('#btn-settings').click();
      await page.locator('#ov-settings.show').waitFor();
      for (const group of ['general', 'appearance', 'tools', 'detect', 'data']) {
        await page.locator(`.set-tab[data-group="${group}"]`).click();
        await page.locator(`#ov-settings .set-group.active[data-group="${group}"]`).waitFor();
        await take(`settings-${group}`);
      }
      await page.locator('#btn-open-devices').click();
      await page.locator('#ov-devices.show').waitFor();
      await take('devices');
      await page.locator('#ov-devices .card-x').click();
      await page.locator('.set-tab[data-group="data"]').click();
      await page.locator('#btn-open-clear').click();
      await page.locator('#ov-clear.show').waitFor();
      await take('clearing');
      await closeOverlays(page);

      await page.evaluate(() => window.nimbolux.hooks.openDiagnostics());
      await page.locator('#ov-diag.show #diag-info .diag-row').first().waitFor();
      await take('diagnostics');
      await closeOverlays(page);
      await page.locator('#btn-about').click();
      await page.locator('#ov-about.show').waitFor();
      await page.locator('#btn-check-update').click();
      await page.waitForFunction(() => /0\.2\.0/.test(document.querySelector('#about-update-status')?.textContent ?? ''));
      await take('about');
      await closeOverlays(page);
      await page.locator('#btn-help').click();
      await page.locator('#ov-help.show .help-item').first().waitFor();
      await take('help');
      await page.locator('.help-item[data-help="help_licenses"]').click();
      await page.locator('#ov-licenses.show #lic-text').waitFor();
      await take('notices');
      await closeOverlays(page);
      await page.evaluate(() => window.nimbolux.hooks.openRecent());
      await page.locator('#ov-recent.show').waitFor();
      await take('recents');
      assert.deepEqual(page.errors, []);
      await page.close();

      // The coach marks, shown once to a user without tabs.
      const fresh = await openPage(env.browser.context, env.host,
        { storage: { 'nimbolux.lang': lang, 'nimbolux.theme': theme, 'nimbolux.onboarded': '1', 'nimbolux.coached': null } });
      const coach = await tabWithPanel(fresh, name);
      await fresh.locator('#coach').waitFor();
      await coach.take('coach-step1');
      await fresh.locator('#coach-next').click();
      await fresh.locator('#coach-stepn').filter({ hasText: '2 / 2' }).waitFor();
      await coach.take('coach-step2');
      await fresh.close();

      const files = new Set(readdirSync(SHOTS));
      for (const s of [...shots, ...coach.shots]) assert.ok(files.has(`${s}-${name}.png`), s);
    });
  }
}
