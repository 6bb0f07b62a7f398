// Preview renderers: highlighted source, diffs, Markdown, delimited tables and SVG. They keep no
// state and invoke no command. Text from the project (names, source, diffs, cells) reaches the page
// only as text nodes; the two markup outputs (Markdown and SVG) pass DOMPurify first.
import MarkdownIt from 'markdown-it';
import createDOMPurify from 'dompurify';

const LANGUAGE_EXTENSIONS = {
  typescript: 'ts tsx',
  javascript: 'js jsx mjs cjs',
  rust: 'rs',
  python: 'py',
  go: 'go',
  shell: 'sh bash zsh',
  json: 'json jsonc json5 jsonl ndjson map',
  markdown: 'md markdown',
  html: 'html htm xml svg vue svelte',
  css: 'css scss less',
  toml: 'toml',
  yaml: 'yaml yml',
  swift: 'swift',
  c: 'c h',
  cpp: 'cc cpp cxx hpp',
  csharp: 'cs',
  java: 'java',
  kotlin: 'kt kts',
  php: 'php',
  ruby: 'rb',
  'objective-c': 'm mm',
  diff: 'diff patch',
  plain: 'csv tsv graphql gql proto dart lua scala tf tfvars hcl nix sql gradle groovy ini conf properties env plist pem crt cer',
};
const BY_EXTENSION = new Map(Object.entries(LANGUAGE_EXTENSIONS)
  .flatMap(([lang, exts]) => exts.split(' ').map((e) => [e, lang])));
const SPECIAL_NAMES = new Map([
  ...['dockerfile', 'containerfile', 'makefile', 'gnumakefile', 'cmakelists.txt', 'jenkinsfile', 'procfile']
    .map((n) => [n, 'shell']),
  ...['podfile', 'gemfile', 'rakefile'].map((n) => [n, 'ruby']),
  ...['.env', '.editorconfig', '.gitignore', '.dockerignore'].map((n) => [n, 'plain']),
]);

const COMMENT_MARKERS = {};
for (const l of ['typescript', 'javascript', 'rust', 'go', 'swift', 'c', 'cpp', 'csharp', 'java', 'kotlin', 'php', 'objective-c']) COMMENT_MARKERS[l] = '//';
for (const l of ['python', 'shell', 'toml', 'yaml', 'ruby']) COMMENT_MARKERS[l] = '#';
COMMENT_MARKERS.html = '<!--';
COMMENT_MARKERS.css = '/*';

const KEYWORDS = {
  typescript: 'as async await class const else export extends false for from function if import interface let new null return true type undefined',
  javascript: 'async await class const else export extends false for from function if import let new null return true undefined',
  rust: 'async await const crate else enum false fn for if impl let match mod mut pub return self struct trait true use where',
  python: 'and as async await class def elif else False for from if import in None not or return True while with',
  go: 'break case const continue default defer else fallthrough for func go if import interface map package range return select struct switch type var',
  shell: 'case do done elif else esac fi for function if in then while',
  json: 'false null true',
  html: 'html head body div span script style link meta',
  swift: 'actor as async await break case catch class continue default defer do else enum extension false for func guard if import in init let nil private protocol public return self static struct switch throw throws true try var where while',
  c: 'break case char const continue default do double else enum extern float for if int long return short signed sizeof static struct switch typedef union unsigned void while',
  cpp: 'auto bool break case catch class const constexpr continue default delete else enum false for if namespace new nullptr private protected public return static struct switch template this throw true try using virtual void while',
  csharp: 'async await bool break case catch class const continue decimal default delegate else enum false for foreach if interface namespace new null private protected public return static string struct switch this throw true try using var virtual void while',
  java: 'abstract boolean break case catch class const continue default do else enum extends false final finally for if implements import instanceof interface new null package private protected public return static super switch this throw throws true try void while',
  kotlin: 'as break class continue data do else false for fun if import in interface is null object package private protected public return sealed super this throw true try typealias val var when while',
  php: 'abstract and array as break case catch class const continue default do echo else elseif extends false final finally for foreach function if implements interface namespace new null private protected public return static switch throw trait true try use while',
  ruby: 'begin break case class def do else elsif end ensure false for if in module next nil redo rescue retry return self super then true unless until when while yield',
  'objective-c': 'BOOL Class NO Nil SEL YES break case char const continue default do double else enum float for id if int long nil return self short static struct super switch typedef void while',
};

const STRING_OR_NUMBER = String.raw`"(?:\\.|[^"\\])*"|'(?:\\.|[^'\\])*'|` + '`(?:\\\\.|[^`\\\\])*`' + String.raw`|\b\d+(?:\.\d+)?\b`;
// One compiled scanner per language, made on first use.
const scanners = new Map();
function scannerFor(language) {
  let re = scanners.get(language);
  if (!re) {
    const words = KEYWORDS[language];
    re = new RegExp(words ? `${STRING_OR_NUMBER}|\\b(?:${words.split(' ').join('|')})\\b` : STRING_OR_NUMBER, 'g');
    scanners.set(language, re);
  }
  return re;
}

const fileNameOf = (path) => String(path ?? '').split(/[/\\]/).pop().toLowerCase();

export function languageForPath(path) {
  const name = fileNameOf(path);
  if (SPECIAL_NAMES.has(name)) return SPECIAL_NAMES.get(name);
  const dot = name.lastIndexOf('.');
  if (dot < 0) return null;
  return BY_EXTENSION.get(name.slice(dot + 1)) ?? null;
}

export function findCommentStart(line, marker) {
  let quote = null;
  for (let i = 0; i + marker.length <= line.length; i++) {
    const c = line[i];
    if (quote) {
      if (c === '\\') i++;
      else if (c === quote) quote = null;
      continue;
    }
    if (c === '"' || c === "'" || c === '`') { quote = c; continue; }
    if (line.startsWith(marker, i)) return i;
  }
  return null;
}

export function highlightLine(line, language) {
  if (language === 'markdown' && /^\s*#{1,6}\s/.test(line)) return [{ text: line, kind: 'keyword' }];
  const marker = COMMENT_MARKERS[language];
  const cut = marker ? findCommentStart(line, marker) : null;
  const code = cut === null ? line : line.slice(0, cut);
  const tokens = [];
  const re = scannerFor(language);
  re.lastIndex = 0;
  let at = 0;
  for (let m = re.exec(code); m; m = re.exec(code)) {
    if (m[0] === '') { re.lastIndex++; continue; }
    if (m.index > at) tokens.push({ text: code.slice(at, m.index), kind: 'plain' });
    const c = m[0][0];
    const kind = c === '"' || c === "'" || c === '`' ? 'string' : (c >= '0' && c <= '9' ? 'number' : 'keyword');
    tokens.push({ text: m[0], kind });
    at = m.index + m[0].length;
  }
  if (at < code.length) tokens.push({ text: code.slice(at), kind: 'plain' });
  if (cut !== null) tokens.push({ text: line.slice(cut), kind: 'comment' });
  return tokens.length ? tokens : [{ text: line, kind: 'plain' }];
}

function appendTokens(doc, parent, tokens) {
  for (const t of tokens) {
    const span = doc.createElement('span');
    span.className = `ws-token ${t.kind}`;
    span.textContent = t.text;
    parent.appendChild(span);
  }
}

// Long texts are drawn part by part: the first SOURCE_PART lines at once, the next ones each time the
// end of what is drawn scrolls near (an 8 MiB text is half a million lines; drawing them all at once
// blocks the page for minutes). A new render of the element drops the pending rest.
export const SOURCE_PART = 2000;
const pendingParts = new WeakMap();

function dropPending(el) {
  pendingParts.get(el)?.disconnect();
  pendingParts.delete(el);
}

// Calls draw(i) for parts 1, 2, … while a marker at the end of `el` comes within 600 px of its
// visible area; the marker leaves when draw answers false (nothing left).
export function drawRestOnScroll(el, draw, marker) {
  dropPending(el);
  if (typeof IntersectionObserver !== 'function') {
    for (let i = 1; draw(i); i++);
    return;
  }
  el.appendChild(marker);
  let next = 1;
  const observer = new IntersectionObserver((seen) => {
    if (marker.parentNode !== el) { observer.disconnect(); return; }
    if (!seen.some((x) => x.isIntersecting)) return;
    const more = draw(next++);
    if (!more) { observer.disconnect(); pendingParts.delete(el); marker.remove(); return; }
    el.appendChild(marker);
    // Observing again reports the marker's place at once: a short part may leave it in view.
    observer.unobserve(marker);
    observer.observe(marker);
  }, { root: el, rootMargin: '0px 0px 600px 0px' });
  observer.observe(marker);
  pendingParts.set(el, observer);
}

// Fills `el` (the code element) with the text, highlighted when the path has a language.
export function renderSource(text, path, el) {
  dropPending(el);
  const language = languageForPath(path);
  if (!language) { el.textContent = text; return; }
  const doc = el.ownerDocument;
  const lines = String(text).split('\n');
  const linesOf = (part) => {
    const frag = doc.createDocumentFragment();
    for (const line of lines.slice(part * SOURCE_PART, (part + 1) * SOURCE_PART)) {
      const row = doc.createElement('span');
      row.className = 'ws-code-line';
      appendTokens(doc, row, highlightLine(line, language));
      frag.appendChild(row);
    }
    return frag;
  };
  el.replaceChildren(linesOf(0));
  if (lines.length <= SOURCE_PART) return;
  const marker = doc.createElement('span');
  marker.className = 'ws-more-marker';
  drawRestOnScroll(el, (part) => {
    if (part * SOURCE_PART >= lines.length) return false;
    el.insertBefore(linesOf(part), marker);
    return (part + 1) * SOURCE_PART < lines.length;
  }, marker);
}

export function classifyDiffLine(line, path) {
  if (line.startsWith('@@')) return { kind: 'hunk', prefix: '', tokens: [{ text: line, kind: 'plain' }] };
  if (line.startsWith('+++') || line.startsWith('---') || line.startsWith('diff ')) {
    return { kind: 'header', prefix: '', tokens: [{ text: line, kind: 'plain' }] };
  }
  const first = line[0];
  const prefix = first === '+' || first === '-' || first === ' ' ? first : '';
  const kind = prefix === '+' ? 'add' : prefix === '-' ? 'del' : 'plain';
  const rest = prefix ? line.slice(1) : line;
  const language = languageForPath(path);
  const tokens = language ? highlightLine(rest, language)
    : [{ text: rest === '' && prefix === '' ? ' ' : rest, kind: 'plain' }];
  return { kind, prefix, tokens };
}

// The classified lines of a diff; "+++ b/<path>" switches the path used for highlighting.
export function diffLines(text, path) {
  let current = path;
  return String(text).split('\n').map((line) => {
    if (line.startsWith('+++ b/')) current = line.slice(6);
    return classifyDiffLine(line, current);
  });
}

// Exactly one span.ws-diff-line per line of the text (the git panel selects lines by index).
export function renderDiff(text, path, el) {
  dropPending(el);
  const doc = el.ownerDocument;
  const frag = doc.createDocumentFragment();
  for (const d of diffLines(text, path)) {
    const row = doc.createElement('span');
    row.className = `ws-diff-line ${d.kind}`;
    if (d.prefix) {
      const p = doc.createElement('span');
      p.className = 'ws-diff-prefix';
      p.textContent = d.prefix;
      row.appendChild(p);
    }
    appendTokens(doc, row, d.tokens);
    frag.appendChild(row);
  }
  el.replaceChildren(frag);
}

export function parseDelimited(text, delimiter, maxRows = 100, maxColumns = 30) {
  maxRows = Math.max(1, maxRows);
  maxColumns = Math.max(1, maxColumns);
  const kept = [];
  let row = [];
  let field = '';
  let quoted = false;
  const endField = () => { row.push(field); field = ''; };
  const endRow = () => {
    endField();
    if (row.some((f) => f !== '')) kept.push(row);
    row = [];
  };
  const s = String(text);
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    if (quoted) {
      if (c === '"') {
        if (s[i + 1] === '"') { field += '"'; i++; } else quoted = false;
      } else field += c;
    } else if (c === '"' && field === '') quoted = true;
    else if (c === delimiter) endField();
    else if (c === '\n' || c === '\r') {
      if (c === '\r' && s[i + 1] === '\n') i++;
      endRow();
    } else field += c;
    // Stop reading once the kept rows are enough: the rest is never shown.
    if (kept.length > maxRows) break;
  }
  if (kept.length <= maxRows) endRow();
  if (!kept.length) return { headers: [], rows: [] };
  return {
    headers: kept[0].slice(0, maxColumns),
    rows: kept.slice(1, maxRows + 1).map((r) => r.slice(0, maxColumns)),
  };
}

const escapeHtml = (s) => s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));

let markdownIt = null;
function markdown() {
  if (markdownIt) return markdownIt;
  const md = new MarkdownIt({ html: false, linkify: false, breaks: false, typographer: false });
  md.renderer.rules.image = (tokens, idx, options, env, self) => {
    const alt = self.renderInlineAsText(tokens[idx].children ?? [], options, env) || 'image';
    return `<span class="ws-md-image-placeholder">[Image: ${escapeHtml(alt)}]</span>`;
  };
  md.renderer.rules.link_open = () => '<span class="ws-md-link">';
  md.renderer.rules.link_close = () => '</span>';
  // A column's alignment as a class: the sanitiser drops every style attribute.
  for (const cell of ['th_open', 'td_open']) {
    md.renderer.rules[cell] = (tokens, idx, options, env, self) => {
      const token = tokens[idx];
      const align = /^text-align:(left|center|right)$/.exec(token.attrGet('style') ?? '')?.[1];
      if (token.attrGet('style') !== null) token.attrs = token.attrs.filter(([name]) => name !== 'style');
      if (align) token.attrJoin('class', `ws-md-align-${align}`);
      return self.renderToken(tokens, idx, options);
    };
  }
  markdownIt = md;
  return md;
}

// Markdown to HTML before sanitising: no raw HTML, no links, images as placeholders, task boxes.
// `env` carries reference definitions between the parts of one document.
export function markdownToHtml(text, env = {}) {
  return markdown().render(String(text), env).replace(/<li>\[([ xX])\]\s*/g, (_, mark) =>
    `<li class="ws-md-task"><span class="ws-md-task-box" aria-hidden="true">${mark === ' ' ? '' : '✓'}</span>`);
}

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const LIST_ITEM = /^(?:[-+*]|\d{1,9}[.)])(?:[ \t]|$)/;

// The Markdown text cut into parts of about `target` characters, each cut where every block has
// ended: after a blank line, outside a fenced code block, before a line that starts at the margin and
// is no list item (an indented line or a list item may continue the block above). Rendering the
// parts one after another gives the blocks the whole text gives. A text without such a place stays
// one part.
export function splitMarkdownParts(text, target = 32768) {
  const s = String(text);
  const parts = [];
  let start = 0;
  let fence = null;
  let blankBefore = false;
  for (let at = 0; at < s.length;) {
    let end = s.indexOf('\n', at);
    if (end < 0) end = s.length;
    const line = s.slice(at, end);
    const blank = line.trim() === '';
    if (fence) {
      const m = FENCE.exec(line);
      if (m && m[1][0] === fence[0] && m[1].length >= fence.length && line.trim() === m[1]) fence = null;
    } else {
      if (!blank && blankBefore && at - start >= target && !/^[ \t]/.test(line) && !LIST_ITEM.test(line)) {
        parts.push(s.slice(start, at));
        start = at;
      }
      const m = FENCE.exec(line);
      if (m) fence = m[1];
    }
    blankBefore = blank;
    at = end + 1;
  }
  if (start < s.length || !parts.length) parts.push(s.slice(start));
  return parts;
}

const REFERENCE_LINE = /^ {0,3}\[[^\]\n]+\]:[^\n]*$/gm;

// Reference definitions ("[name]: target") anywhere in the text, read once so that every part knows
// them (a reference link then shows as link text in any part).
export function markdownEnv(text) {
  const env = {};
  const lines = String(text).match(REFERENCE_LINE);
  if (lines) markdown().parse(lines.join('\n\n'), env);
  return env;
}

const MARKDOWN_PURIFY = {
  FORBID_TAGS: ['a', 'img', 'script', 'style', 'iframe', 'object', 'embed'],
  FORBID_ATTR: ['href', 'src', 'srcset', 'style'],
};

let markdownPurifier = null;
let svgPurifier = null;
function purifier(kind) {
  if (typeof window === 'undefined') throw new Error('sanitising needs a document');
  if (kind === 'md') return (markdownPurifier ??= createDOMPurify(window));
  if (!svgPurifier) {
    svgPurifier = createDOMPurify(window);
    // References only inside the picture: href/src to "#…", url() only of "#…"; anything else goes.
    svgPurifier.addHook('uponSanitizeAttribute', (_node, data) => {
      const name = data.attrName.toLowerCase();
      const value = String(data.attrValue ?? '');
      if (name === 'href' || name === 'xlink:href' || name === 'src') {
        if (!value.trim().startsWith('#')) data.keepAttr = false;
      } else if (/url\s*\(/i.test(value)) {
        data.attrValue = value.replace(/url\s*\(\s*(['"]?)([^)]*)\)/gi,
          (m, _q, arg) => (arg.trim().startsWith('#') ? m : 'none'));
      }
    });
  }
  return svgPurifier;
}

export function renderMarkdown(text) {
  return purifier('md').sanitize(markdownToHtml(text), MARKDOWN_PURIFY);
}

// The same as nodes, never re-parsed from markup on the way into the page.
export function renderMarkdownNodes(text, env = {}) {
  return purifier('md').sanitize(markdownToHtml(text, env), { ...MARKDOWN_PURIFY, RETURN_DOM_FRAGMENT: true });
}

// The span of the text from the first "<svg" to the end of the last "</svg>", or null.
export function svgSpan(text) {
  const s = String(text);
  if (!/<svg\b/i.test(s)) return null;
  const lower = s.toLowerCase();
  const start = lower.indexOf('<svg');
  const close = lower.lastIndexOf('</svg>');
  if (start < 0 || close < 0 || close < start) return null;
  return s.slice(start, close + 6);
}

const SVG_NS = 'http://www.w3.org/2000/svg';
const SVG_PURIFY = {
  USE_PROFILES: { svg: true, svgFilters: true },
  // Names as DOMPurify compares them (lower case).
  FORBID_TAGS: ['script', 'style', 'foreignobject', 'animate', 'set', 'animatemotion', 'animatetransform',
    'iframe', 'object', 'embed'],
  IN_PLACE: true,
};

// A sanitised SVG as a document fragment; throws "Invalid SVG". The picture is parsed as XML, the
// way a browser reads an .svg file, cleaned in place and imported as nodes: no markup is re-parsed
// in the page, so HTML parsing quirks (an <img> breaking out of the picture) cannot apply.
export function sanitizeSvg(text, doc = globalThis.document) {
  const span = svgSpan(text);
  if (span === null) throw new Error('Invalid SVG');
  const namespaced = /^<svg\b[^>]*\sxmlns\s*=/i.test(span) ? span : span.replace(/^<svg\b/i, `<svg xmlns="${SVG_NS}"`);
  const parsed = new DOMParser().parseFromString(namespaced, 'image/svg+xml');
  const root = parsed.documentElement;
  if (!root || root.localName !== 'svg' || root.namespaceURI !== SVG_NS
      || parsed.getElementsByTagName('parsererror').length) throw new Error('Invalid SVG');
  purifier('svg').sanitize(root, SVG_PURIFY);
  const frag = doc.createDocumentFragment();
  frag.append(doc.importNode(root, true));
  return frag;
}
