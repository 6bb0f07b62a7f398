import { test } from 'node:test';
import assert from 'node:assert/strict';
import { zh, en } from '../../src/texts.js';
import { translate, currentLanguage } from '../../src/i18n.js';

function withStorage(values, fn) {
  const saved = globalThis.localStorage;
  globalThis.localStorage = { getItem: (k) => (k in values ? values[k] : null), setItem() {} };
  try { return fn(); } finally { globalThis.localStorage = saved; }
}

test('both tables carry the same 385 keys and no empty text', () => {
  assert.deepEqual(Object.keys(en).sort(), Object.keys(zh).sort());
  assert.equal(Object.keys(zh).length, 385);
  for (const [k, v] of [...Object.entries(zh), ...Object.entries(en)]) {
    assert.ok(v.length > 0, k);
    assert.equal(v, v.trim(), `${k} is not trimmed`);
  }
});

test('every placeholder of one language exists in the other', () => {
  const holes = (s) => [...s.matchAll(/\{(\d)\}/g)].map((m) => m[1]).sort().join(',');
  for (const k of Object.keys(en)) assert.equal(holes(zh[k]), holes(en[k]), k);
});

test('translate: language choice, fallbacks and placeholders', () => {
  const cases = [
    // [stored language, key, args, expected]
    [null, 'ready', [], '就绪'],
    ['en', 'ready', [], 'Ready'],
    ['fr', 'ready', [], '就绪'],
    ['EN', 'ready', [], '就绪'],
    ['en', 'no_such_key', [], 'no_such_key'],
    ['en', 'tab_limit_reached', [24], 'You can open up to 24 tabs at once. Close a tab before creating another.'],
    [null, 'tab_limit_reached', [24], '最多同时打开 24 个标签，请先关闭一个标签后再新建。'],
    ['en', 'clr_done', [1, 2, 3, 'yes'], 'Cleared: 1 pairings · 2 logs · 3 records · crash log yes'],
    ['en', 'relay_version_detail', ['1.0', '0.1', '0.2'], 'Server 1.0, minimum GUI 0.1, minimum CLI 0.2'],
    ['en', 'relay_err_line', ['E1', 'retryable'], 'Relay error (E1, retryable)'],
    [null, 'relay_err_line', ['E1', '可重试'], 'Relay 错误（E1，可重试）'],
    // extra arguments are ignored, a missing one leaves its placeholder
    ['en', 'proc_exited', [0, 'extra'], '[process exited, code 0]'],
    ['en', 'relay_version_detail', ['1.0'], 'Server 1.0, minimum GUI {1}, minimum CLI {2}'],
    // "{1}" inside an argument is not substituted again by a later argument
    ['en', 'relay_err_line', ['{1}', 'x'], 'Relay error ({1}, x)'],
  ];
  for (const [lang, key, args, expected] of cases) {
    withStorage(lang === null ? {} : { 'nimbolux.lang': lang }, () => {
      assert.equal(translate(key, ...args), expected, `${lang} ${key}`);
    });
  }
});

test('a key missing from the English table shows the Chinese text', () => {
  const saved = en.ready;
  delete en.ready;
  try {
    withStorage({ 'nimbolux.lang': 'en' }, () => assert.equal(translate('ready'), '就绪'));
  } finally {
    en.ready = saved;
  }
});

test('storage that throws reads as Chinese', () => {
  const saved = globalThis.localStorage;
  globalThis.localStorage = { getItem() { throw new Error('denied'); } };
  try { assert.equal(currentLanguage(), 'zh'); } finally { globalThis.localStorage = saved; }
});

test('exact texts: backslash, symbols and full-width characters are kept', () => {
  assert.equal(en.nav_split_title, 'Split view (Ctrl+Shift+\\)');
  assert.equal([...en.nav_split_title].filter((c) => c === '\\').length, 1);
  assert.ok(en.nav_split_title.endsWith('\\)'));
  assert.equal(zh.nav_new, '＋ 新建');
  assert.equal(zh.nav_settings, '⚙ 设置');
  assert.equal(en.launch, 'Launch ▶');
  assert.equal(en.ob_tool_guide, 'Install guide →');
  assert.equal(zh.mode_remote_on, '远程/App开');
});

test('placeholder counts of the texts that carry several', () => {
  const count = (s) => new Set([...s.matchAll(/\{(\d)\}/g)].map((m) => m[1])).size;
  for (const [key, n] of [['clr_done', 4], ['relay_version_detail', 3], ['relay_err_line', 2]]) {
    assert.equal(count(en[key]), n, key);
    assert.equal(count(zh[key]), n, key);
  }
});
