// The workspace panel's decisions that need no document: widths, sizes, times and preview kinds.
export const WIDTH_KEYS = {
  files: 'nimbolux.workspacePanelWidth.files',
  git: 'nimbolux.workspacePanelWidth.git',
  shell: 'nimbolux.workspacePanelWidth.shell',
  shared: 'nimbolux.workspacePanelWidth',
};
export const PREVIEW_HEIGHT_KEY = 'nimbolux.workspacePreviewHeight';
export const MIN_PREVIEW_HEIGHT = 140;
export const MARKDOWN_RENDER_LIMIT = 8388608;
export const PAGE_SIZE = 100;

export function clampPanelWidth(x) {
  if (typeof x !== 'number' || !Number.isFinite(x)) return 360;
  return Math.min(720, Math.max(280, Math.round(x)));
}

export function storedPanelWidth(value, fallback) {
  if (value === null || value === undefined) return clampPanelWidth(fallback);
  const text = String(value).trim();
  return clampPanelWidth(text === '' ? NaN : Number(text));
}

// The key a mode's width is stored under (history shares the git key).
export const widthKeyFor = (mode) => (mode === 'shell' ? WIDTH_KEYS.shell : mode === 'files' ? WIDTH_KEYS.files : WIDTH_KEYS.git);

// The width of a mode from stored values (`read(key)` → text or null) and the window width.
export function panelWidthFor(mode, read, windowWidth) {
  let w;
  if (mode === 'shell') w = storedPanelWidth(read(WIDTH_KEYS.shell), 440);
  else {
    const own = read(widthKeyFor(mode));
    w = storedPanelWidth(own ?? read(WIDTH_KEYS.shared), 360);
  }
  w = clampPanelWidth(w);
  return mode === 'shell' ? Math.min(w, Math.max(280, Math.floor(0.6 * windowWidth))) : w;
}

// A stored preview height in pixels, or null when it does not count.
export function storedPreviewHeight(value) {
  if (value === null || value === undefined || String(value).trim() === '') return null;
  const n = Number(value);
  return Number.isFinite(n) && n >= MIN_PREVIEW_HEIGHT ? n : null;
}

// The preview height while dragging its separator.
export function draggedPreviewHeight(mainHeight, mainBottom, pointerY) {
  return Math.min(Math.max(MIN_PREVIEW_HEIGHT, mainHeight - 105), Math.max(MIN_PREVIEW_HEIGHT, mainBottom - pointerY));
}

export function projectLabel(path) {
  const trimmed = String(path ?? '').replace(/[/\\]+$/, '');
  const last = trimmed.split(/[/\\]/).pop();
  return last ? last : String(path ?? '');
}

const oneOrNoDecimal = (v) => (v >= 10 || Number.isInteger(v) ? String(Math.round(v)) : (Math.round(v * 10) / 10).toFixed(1));

export function formatEntrySize(bytes, isDir) {
  if (isDir || typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '';
  if (bytes < 1024) return `${Math.round(bytes)} B`;
  if (bytes < 1024 ** 2) return `${oneOrNoDecimal(bytes / 1024)} KB`;
  if (bytes < 1024 ** 3) return `${oneOrNoDecimal(bytes / 1024 ** 2)} MB`;
  return `${oneOrNoDecimal(bytes / 1024 ** 3)} GB`;
}

export function formatEntryTime(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '';
  const d = new Date(seconds * 1000);
  if (Number.isNaN(d.getTime())) return '';
  const two = (n) => String(n).padStart(2, '0');
  return `${String(d.getFullYear()).padStart(4, '0')}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function formatPreviewSize(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 ** 2) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / 1024 ** 2).toFixed(1)} MiB`;
}

const endsWithAny = (path, endings) => {
  const p = String(path ?? '').toLowerCase();
  return endings.some((e) => p.endsWith(e));
};

export function previewByteLimit(path) {
  if (endsWithAny(path, ['.sqlite', '.sqlite3', '.db', '.db3'])) return 536870912;
  if (endsWithAny(path, ['.png', '.jpg', '.jpeg', '.gif', '.webp'])) return 20971520;
  if (endsWithAny(path, ['.md', '.markdown'])) return 8388608;
  return 4194304;
}

export const isMarkdownPath = (path) => endsWithAny(path, ['.md', '.markdown']);

export function developerPreviewKind(path) {
  const name = String(path ?? '').split(/[/\\]/).pop().toLowerCase();
  if (name.endsWith('.csv') || name.endsWith('.tsv')) return 'table';
  if (name.endsWith('.svg')) return 'svg';
  if (name.endsWith('.diff') || name.endsWith('.patch')) return 'diff';
  return null;
}

export const tableDelimiter = (path) => (String(path).toLowerCase().endsWith('.tsv') ? '\t' : ',');

// The text and its argument of the notice of a preview answer, or null when it has none.
export function previewNotice(preview) {
  if (preview?.kind === 'binary') return ['workspace_binary'];
  if (preview?.kind === 'too_large') return ['workspace_too_large', formatPreviewSize(preview.size_bytes)];
  return null;
}

// The note over a text that is only the file's start, or null.
export const previewCutNote = (preview) =>
  (preview?.kind === 'text' && preview.truncated === true ? ['workspace_truncated', formatPreviewSize(preview.size_bytes)] : null);

// Within one page a repeated path shows once; when appending, paths already shown are skipped.
export function entriesToShow(entries, shownPaths) {
  const seen = new Set(shownPaths);
  const out = [];
  for (const e of entries ?? []) {
    if (seen.has(e.relative_path)) continue;
    seen.add(e.relative_path);
    out.push(e);
  }
  return out;
}
