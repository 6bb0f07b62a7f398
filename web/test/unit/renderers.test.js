import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  languageForPath, findCommentStart, highlightLine, classifyDiffLine, diffLines, parseDelimited,
  markdownToHtml, svgSpan, splitMarkdownParts, markdownEnv,
} from '../../src/renderers.js';

test('parseDelimited: quotes, blank lines, CRLF and the row and column limits', () => {
  const forty = Array.from({ length: 40 }, (_, i) => `c${i}`).join(',');
  const many = ['h', ...Array.from({ length: 150 }, (_, i) => `r${i}`)].join('\n');
  const cases = [
    ['a,b\n"x, ""y"" z",2', ',', { headers: ['a', 'b'], rows: [['x, "y" z', '2']] }],
    ['a,b\n\n1,2\n', ',', { headers: ['a', 'b'], rows: [['1', '2']] }],
    ['a\r\n1\r\n2', ',', { headers: ['a'], rows: [['1'], ['2']] }],
    ['a\r\r\n1', ',', { headers: ['a'], rows: [['1']] }],
    ['h\n""\n1', ',', { headers: ['h'], rows: [['1']] }],
    ['a\tb\n1\t2', '\t', { headers: ['a', 'b'], rows: [['1', '2']] }],
    ['a,b\n1', ',', { headers: ['a', 'b'], rows: [['1']] }],
    ['a\n"open,\nstill', ',', { headers: ['a'], rows: [['open,\nstill']] }],
    ['a,x"y"', ',', { headers: ['a', 'x"y"'], rows: [] }],
    ['', ',', { headers: [], rows: [] }],
  ];
  for (const [text, delim, expected] of cases) assert.deepEqual(parseDelimited(text, delim), expected, JSON.stringify(text));
  const wide = parseDelimited(`${forty}\n${forty}`, ',');
  assert.equal(wide.headers.length, 30);
  assert.equal(wide.rows[0].length, 30);
  const long = parseDelimited(many, ',');
  assert.equal(long.rows.length, 100);
  assert.deepEqual(long.rows.at(-1), ['r99']);
  assert.deepEqual(parseDelimited('a,b\n1,2\n3,4', ',', 0, 0), { headers: ['a'], rows: [['1']] });
});

test('languageForPath by name and extension', () => {
  const cases = [
    ['src/a/Makefile', 'shell'], ['cmd/go', null], ['main.GO', 'go'], ['x\\y\\Dockerfile', 'shell'],
    ['Gemfile', 'ruby'], ['.gitignore', 'plain'], ['a.tsx', 'typescript'], ['b.mjs', 'javascript'],
    ['README.md', 'markdown'], ['pic.svg', 'html'], ['k.kts', 'kotlin'], ['v.mm', 'objective-c'],
    ['x.patch', 'diff'], ['data.tsv', 'plain'], ['CMakeLists.txt', 'shell'], ['notes.txt', null],
    ['archive.tar.gz', null], ['', null],
  ];
  for (const [path, lang] of cases) assert.equal(languageForPath(path), lang, path);
});

test('findCommentStart skips markers inside strings', () => {
  const cases = [
    ['x = "a # b"  # real', '#', 13],
    ["s = 'it\\'s # not' # yes", '#', 18],
    ['let u = `//x` // c', '//', 14],
    ['no comment here', '#', null],
    ['"unclosed # inside', '#', null],
    ['a <!-- b -->', '<!--', 2],
    ['#', '#', 0],
    ['/', '//', null],
  ];
  for (const [line, marker, at] of cases) assert.equal(findCommentStart(line, marker), at, line);
});

test('highlightLine tokens by language', () => {
  const kinds = (line, lang) => highlightLine(line, lang).map((t) => [t.kind, t.text]);
  assert.deepEqual(kinds('x = "a#b" # note', 'python'), [
    ['plain', 'x = '], ['string', '"a#b"'], ['plain', ' '], ['comment', '# note']]);
  assert.deepEqual(kinds('return 3.5 + x2', 'rust'), [
    ['keyword', 'return'], ['plain', ' '], ['number', '3.5'], ['plain', ' + x2']]);
  assert.deepEqual(kinds('  ## Title', 'markdown'), [['keyword', '  ## Title']]);
  assert.deepEqual(kinds('#nospace', 'markdown'), [['plain', '#nospace']]);
  assert.deepEqual(kinds('', 'go'), [['plain', '']]);
  assert.deepEqual(kinds('None none', 'python'), [['keyword', 'None'], ['plain', ' none']]);
  assert.deepEqual(kinds('a: 1 # c', 'yaml'), [['plain', 'a: '], ['number', '1'], ['plain', ' '], ['comment', '# c']]);
  assert.deepEqual(kinds('if x', 'css'), [['plain', 'if x']]);
});

test('diff lines: kinds, prefixes and the path switch', () => {
  const cases = [
    ['@@ -1 +1 @@ f', 'a.py', { kind: 'hunk', prefix: '', tokens: [{ text: '@@ -1 +1 @@ f', kind: 'plain' }] }],
    ['--- a/x', 'a.py', { kind: 'header', prefix: '', tokens: [{ text: '--- a/x', kind: 'plain' }] }],
    ['diff --git a/x b/x', '', { kind: 'header', prefix: '', tokens: [{ text: 'diff --git a/x b/x', kind: 'plain' }] }],
    ['+', 'notes', { kind: 'add', prefix: '+', tokens: [{ text: '', kind: 'plain' }] }],
    ['', 'notes', { kind: 'plain', prefix: '', tokens: [{ text: ' ', kind: 'plain' }] }],
    ['-gone', 'notes', { kind: 'del', prefix: '-', tokens: [{ text: 'gone', kind: 'plain' }] }],
    ['\\ No newline at end of file', 'notes', { kind: 'plain', prefix: '', tokens: [{ text: '\\ No newline at end of file', kind: 'plain' }] }],
  ];
  for (const [line, path, expected] of cases) assert.deepEqual(classifyDiffLine(line, path), expected, line);
  const lines = diffLines('+++ b/x.py\n+if a: # c\n', 'notes');
  assert.equal(lines.length, 3);
  assert.deepEqual(lines[1].tokens.map((t) => t.kind), ['keyword', 'plain', 'comment']);
});

test('markdown: links as spans, image placeholders, task boxes, raw HTML as text', () => {
  const cases = [
    ['[site](https://example.com)', /<span class="ws-md-link">site<\/span>/, /href|<a/],
    ['![a <cat>](x.png)', /<span class="ws-md-image-placeholder">\[Image: a &lt;cat&gt;\]<\/span>/, /<img|x\.png/],
    ['![](x.png)', /\[Image: image\]/, /<img/],
    ['- [x] done\n- [ ] todo\n- [X] big', /<li class="ws-md-task"><span class="ws-md-task-box" aria-hidden="true">✓<\/span>done/, /\[x\]/],
    ['<script>alert(1)</script>\n\n<img src=x onerror=alert(1)>', /&lt;script&gt;alert\(1\)&lt;\/script&gt;/, /<script|<img/],
    ['a\nb https://example.com "q" --', /<p>a\nb https:\/\/example.com &quot;q&quot; --<\/p>/, /<br|ws-md-link|“/],
    // Column alignment survives the sanitiser, which drops style attributes, as classes.
    ['| a | b | c | d |\n|:--|:-:|--:|---|\n| 1 | 2 | 3 | 4 |',
      /<th class="ws-md-align-left">a<\/th>\n<th class="ws-md-align-center">b<\/th>\n<th class="ws-md-align-right">c<\/th>\n<th>d<\/th>[^]*<td class="ws-md-align-right">3<\/td>/,
      /style=/],
  ];
  for (const [src, present, absent] of cases) {
    const html = markdownToHtml(src);
    assert.match(html, present, src);
    assert.doesNotMatch(html, absent, src);
  }
  const boxes = markdownToHtml('- [ ] todo').match(/ws-md-task-box" aria-hidden="true">([^<]*)</);
  assert.equal(boxes[1], '');
});

test('markdown parts: cut only where every block has ended, rendered alike', () => {
  const doc = [
    '# Title', '', 'A [ref link][r] and *text*.', '', '```', 'fenced', '', 'still fenced', '```', '',
    '- one', '', '- two', '', '    continued item', '', '1. first', '', '7. seventh', '',
    '> quoted', '', '    indented code', '', 'para', '===', '', '~~~~', 'a', '', '```', 'b', '~~~~', '',
    '| a | b |', '|---|---|', '| 1 | 2 |', '', 'Last [again][R].', '', '[r]: https://example.com', '',
  ].join('\n');
  const whole = markdownToHtml(doc);
  for (const target of [1, 8, 40, 1e9]) {
    const parts = splitMarkdownParts(doc, target);
    assert.equal(parts.join(''), doc, `target ${target}`);
    const env = markdownEnv(doc);
    assert.equal(parts.map((p) => markdownToHtml(p, env)).join(''), whole, `target ${target}`);
    for (const p of parts.slice(1)) assert.match(p, /^[^ \t\n\-+*\d]/, `cut before ${JSON.stringify(p.slice(0, 20))}`);
  }
  assert.ok(splitMarkdownParts(doc, 1).length > 8);
  assert.deepEqual(splitMarkdownParts('', 10), ['']);
  assert.deepEqual(splitMarkdownParts('```\na\n\nb\n\nc', 1), ['```\na\n\nb\n\nc'], 'an open fence runs to the end');
  // The references are read once, before any part: the first part knows a definition at the end.
  assert.match(markdownToHtml('see [x][r]', markdownEnv(doc)), /<span class="ws-md-link">x<\/span>/);
});

test('svgSpan: the word test and the cut', () => {
  const cases = [
    ['<?xml?><SVG width="1"></SVG>tail', '<SVG width="1"></SVG>'],
    ['<svgx></svgx>', null],
    ['no picture', null],
    ['</svg><svg>', null],
    ['<svg><g/></svg><svg></svg>', '<svg><g/></svg><svg></svg>'],
    ['<svg>', null],
  ];
  for (const [text, expected] of cases) assert.equal(svgSpan(text), expected, text);
});
