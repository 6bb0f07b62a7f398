// The page's conventions: DOM helpers, texts, overlays, the confirmation dialog, context menus,
// themes, font size and the hooks through which later screens join.
import { translate, readStorage, writeStorage, LANG_KEY } from './i18n.js';
import { THEMES, themeName, fontSizeFrom, clampMenu } from './logic.js';

export { translate };

export const query = (sel) => document.querySelector(sel);
export function createEl(tag, className) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  return el;
}

// An element with the given text (as text, never markup).
export function textEl(tag, className, text) {
  const e = createEl(tag, className);
  if (text !== undefined) e.textContent = text;
  return e;
}
// An element showing a text key, re-translated when the language changes.
export function keyedEl(tag, className, key) {
  const e = textEl(tag, className, translate(key));
  e.dataset.i18n = key;
  return e;
}
export function keyedButton(id, className, key) {
  const b = keyedEl('button', className, key);
  b.type = 'button';
  if (id) b.id = id;
  return b;
}

// Screens that land later register here; until then each hook does nothing.
export const hooks = {
  openLauncher: () => {},
  openRecent: () => {},
  openSettings: () => {},
  openAbout: () => {},
  openDiagnostics: () => {},
  openHelp: () => showOverlay('ov-help'),
  stopDiagnosticsPoll: () => {},
  coachMarkCheck: () => {},
  onboardingSkip: () => closeOverlay(query('#ov-onboard')),
  openOnboarding: () => {},
  workspace: {
    setProject: () => {},
    showMode: () => {},
    close: () => {},
    refresh: () => {},
  },
  shells: {
    show: () => {},
    activateFor: () => {},
    closeForSession: async () => {},
    runningCount: () => 0,
    updateAppearance: () => {},
  },
  checkForUpdates: async () => {},
};

// Filled by the tabs module so the shell can reach terminals without importing it.
export const tabsApi = {
  forEachTerminal: () => {},
  refreshAllLabels: () => {},
  renderStatusBar: () => {},
  refitAll: () => {},
  focusActiveTerminal: () => {},
  stopPairCountdown: () => {},
};

// The arguments of an element's keyed text (`data-i18n-args`, a JSON list), kept so a language
// change can fill them in again.
function keyArgs(el) {
  try {
    const args = JSON.parse(el.dataset.i18nArgs ?? '[]');
    return Array.isArray(args) ? args : [];
  } catch {
    return [];
  }
}

export function setKeyedText(el, key, ...args) {
  el.dataset.i18n = key;
  if (args.length) el.dataset.i18nArgs = JSON.stringify(args);
  else delete el.dataset.i18nArgs;
  el.textContent = translate(key, ...args);
}

export function applyTexts(root = document) {
  root.querySelectorAll('[data-i18n]').forEach((el) => { el.textContent = translate(el.dataset.i18n, ...keyArgs(el)); });
  root.querySelectorAll('[data-i18n-ph]').forEach((el) => { el.placeholder = translate(el.dataset.i18nPh); });
  root.querySelectorAll('[data-i18n-title]').forEach((el) => {
    el.title = translate(el.dataset.i18nTitle);
    if (el.hasAttribute('aria-label')) el.setAttribute('aria-label', el.title);
  });
  document.querySelectorAll('.card-x').forEach((b) => {
    b.title = translate('close');
    b.setAttribute('aria-label', translate('close'));
  });
}

export function setLanguage(lang) {
  writeStorage(LANG_KEY, lang);
  applyTexts();
  tabsApi.refreshAllLabels();
  tabsApi.renderStatusBar();
  hooks.workspace.refresh();
}

// ---- overlays ----
// The open confirmation's finish (resolve and unhook), or null.
let pendingConfirm = null;

// Where the keyboard was before the first of the overlays now open: closing the last one gives it back.
let focusBeforeOverlay = null;

function rememberFocus() {
  if (document.querySelector('.overlay.show')) return;
  const el = document.activeElement;
  focusBeforeOverlay = el instanceof HTMLElement && el !== document.body && !el.closest('.overlay') ? el : null;
}

// The keyboard back where it was, or in the active terminal when that place is gone or hidden.
function restoreFocus() {
  if (document.querySelector('.overlay.show')) return;
  const el = focusBeforeOverlay;
  focusBeforeOverlay = null;
  if (el?.isConnected && el.getClientRects().length > 0) {
    el.focus({ preventScroll: true });
    if (document.activeElement === el) return;
  }
  tabsApi.focusActiveTerminal();
}

function hideAllOverlays() {
  // A confirmation that is no longer on screen must not answer a later Enter or Escape.
  pendingConfirm?.(false);
  document.querySelectorAll('.overlay').forEach((o) => o.classList.remove('show'));
  hooks.stopDiagnosticsPoll();
  tabsApi.stopPairCountdown();
}

export function hideOverlays() {
  const shown = !!document.querySelector('.overlay.show');
  hideAllOverlays();
  if (shown) restoreFocus();
}

export function showOverlay(id) {
  rememberFocus();
  hideAllOverlays();
  const ov = document.getElementById(id);
  if (!ov) return;
  ov.classList.add('show');
  // The keyboard follows the overlay: a terminal behind it would take every key, Escape included.
  if (!ov.contains(document.activeElement)) {
    const card = ov.querySelector('.card') ?? ov;
    card.tabIndex = -1;
    card.focus({ preventScroll: true });
  }
}

export function closeOverlay(overlay) {
  if (overlay?.dataset.parent) {
    showOverlay(overlay.dataset.parent);
    return;
  }
  hideOverlays();
  hooks.coachMarkCheck();
}

export function dismissOverlay(overlay) {
  if (overlay.id === 'ov-confirm') query('#confirm-cancel').click();
  else if (overlay.id === 'ov-onboard') hooks.onboardingSkip();
  else closeOverlay(overlay);
}

const SVG_NS = 'http://www.w3.org/2000/svg';
function closeGlyph() {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('width', '16');
  svg.setAttribute('height', '16');
  svg.setAttribute('viewBox', '0 0 16 16');
  const p = document.createElementNS(SVG_NS, 'path');
  p.setAttribute('d', 'M4 4 L12 12 M12 4 L4 12');
  p.setAttribute('stroke', 'currentColor');
  p.setAttribute('stroke-width', '1.6');
  p.setAttribute('stroke-linecap', 'round');
  svg.append(p);
  return svg;
}

export function bindOverlays() {
  document.querySelectorAll('.overlay').forEach((ov) => {
    const card = ov.querySelector('.card');
    if (card && !card.querySelector('.card-x')) {
      const x = createEl('button', 'card-x');
      x.type = 'button';
      x.append(closeGlyph());
      x.title = translate('close');
      x.setAttribute('aria-label', translate('close'));
      x.addEventListener('click', () => dismissOverlay(ov));
      card.prepend(x);
    }
    ov.addEventListener('click', (e) => {
      if (e.target === ov) closeOverlay(ov);
    });
  });
  document.querySelectorAll('[data-close]').forEach((el) => {
    el.addEventListener('click', () => closeOverlay(el.closest('.overlay')));
  });
}


// ---- confirmation dialog ----
export function confirmDialog({ title, message, okLabel, danger, hideCancel }) {
  const ov = query('#ov-confirm');
  const ok = query('#confirm-ok');
  const cancel = query('#confirm-cancel');
  if (pendingConfirm) pendingConfirm(false);
  query('#confirm-title').textContent = title ?? '';
  query('#confirm-message').textContent = message ?? '';
  ok.textContent = okLabel ?? translate('confirm_ok');
  cancel.textContent = translate('cancel');
  cancel.hidden = !!hideCancel;
  ok.className = danger ? 'btn danger' : 'btn primary';
  const before = document.activeElement;
  ov.classList.add('show');
  ok.focus();
  return new Promise((resolve) => {
    const finish = (value) => {
      if (pendingConfirm !== finish) return;
      pendingConfirm = null;
      ov.classList.remove('show');
      // The keyboard goes back where it was when the question came (another overlay's field, a
      // terminal); what the answer opens next takes it from there.
      if (ov.contains(document.activeElement) || document.activeElement === document.body) {
        if (before instanceof HTMLElement && before !== document.body && before.isConnected) before.focus({ preventScroll: true });
        else if (!document.querySelector('.overlay.show')) tabsApi.focusActiveTerminal();
      }
      cancel.hidden = false;
      window.removeEventListener('keydown', onKey, true);
      ok.removeEventListener('click', onOk);
      cancel.removeEventListener('click', onCancel);
      ov.removeEventListener('click', onScrim);
      resolve(value);
    };
    const onKey = (e) => {
      if (e.key === 'Enter' || e.key === 'Escape') {
        e.preventDefault();
        e.stopImmediatePropagation();
        finish(e.key === 'Enter');
      }
    };
    const onOk = () => finish(true);
    const onCancel = () => finish(false);
    const onScrim = (e) => { if (e.target === ov) finish(false); };
    pendingConfirm = finish;
    window.addEventListener('keydown', onKey, true);
    ok.addEventListener('click', onOk);
    cancel.addEventListener('click', onCancel);
    ov.addEventListener('click', onScrim);
  });
}

// ---- context menus ----
let openMenu = null;

// True when a menu was open.
export function closeContextMenu() {
  const was = !!openMenu;
  openMenu?.remove();
  openMenu = null;
  return was;
}

export function newMenu() {
  closeContextMenu();
  return createEl('div', 'ctxmenu');
}

// Menu glyphs that no common font draws (two joined squares, next page) are drawn as lines instead.
const GLYPH_PATHS = {
  '⧉': 'M5.5 5.5h7v7h-7z M3.5 10.5v-7h7',
  '⎘': 'M4.5 3.5h5l2.5 2.5v6.5h-7.5z M9.5 3.5v2.5h2.5 M2 8h4.5 M5 6.5l1.5 1.5-1.5 1.5',
};

function svgIcon(d) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('width', '14');
  svg.setAttribute('height', '14');
  svg.setAttribute('viewBox', '0 0 16 16');
  svg.setAttribute('aria-hidden', 'true');
  const p = document.createElementNS(SVG_NS, 'path');
  p.setAttribute('d', d);
  p.setAttribute('fill', 'none');
  p.setAttribute('stroke', 'currentColor');
  p.setAttribute('stroke-width', '1.3');
  p.setAttribute('stroke-linejoin', 'round');
  svg.append(p);
  return svg;
}

export function addMenuItem(menu, { icon, label, title, disabled, danger, onClick }) {
  const item = createEl('div', 'ci');
  if (danger) item.classList.add('danger');
  if (disabled) item.classList.add('disabled');
  if (title) item.title = title;
  const ic = createEl('span', 'ci-ic');
  if (GLYPH_PATHS[icon]) ic.append(svgIcon(GLYPH_PATHS[icon]));
  else ic.textContent = icon ?? '';
  const lb = createEl('span');
  lb.textContent = label;
  item.append(ic, lb);
  item.addEventListener('click', (e) => {
    if (disabled || !onClick) return;
    e.stopPropagation();
    closeContextMenu();
    onClick();
  });
  menu.append(item);
  return item;
}

export function addMenuSeparator(menu) {
  menu.append(createEl('div', 'ci-sep'));
}

export function placeContextMenu(menu, x, y) {
  menu.style.visibility = 'hidden';
  document.body.append(menu);
  openMenu = menu;
  const r = menu.getBoundingClientRect();
  const { left, top } = clampMenu(x, y, r.width, r.height, window.innerWidth, window.innerHeight);
  menu.style.left = `${left}px`;
  menu.style.top = `${top}px`;
  menu.style.visibility = '';
}

// ---- themes and font size ----
export const TERMINAL_PALETTE = Object.freeze({
  background: '#0f0b09', foreground: '#fbf4ec', cursor: '#f2783f', selectionBackground: '#3a2b20',
  black: '#0f0b09', red: '#f94d3a', green: '#4ade80', yellow: '#fbbf24', blue: '#38bdf8',
  magenta: '#a78bfa', cyan: '#22d3ee', white: '#fbf4ec',
});

export function terminalTheme() {
  return { ...TERMINAL_PALETTE };
}

export function currentTheme() {
  return themeName(readStorage('nimbolux.theme'));
}

export function currentFontSize() {
  return fontSizeFrom(readStorage('nimbolux.fontSize'));
}

export const SCROLLBACK_LINES = 10000;

// A terminal fits the box it opens in by that box's height, which under border-box would count the
// pane's padding: it opens in a box of the pane's inner size instead. The pane is in the page.
export function openTerminalIn(term, pane) {
  const body = createEl('div', 'term-body');
  pane.append(body);
  term.open(body);
  return body;
}

export function terminalOptions() {
  return {
    fontFamily: '"JetBrains Mono", Menlo, Consolas, monospace',
    fontSize: currentFontSize(),
    cursorBlink: true,
    // Ten thousand lines of history, as terminal applications keep; the oldest go beyond that, so a
    // tool that prints without end holds its memory to this many rows.
    scrollback: SCROLLBACK_LINES,
    theme: terminalTheme(),
    minimumContrastRatio: 4.5,
    allowProposedApi: true,
  };
}

const SUN = '☀';
const MOON = '☾';

export function applyTheme() {
  const name = currentTheme();
  const root = document.documentElement;
  for (const [k, v] of Object.entries(THEMES[name])) root.style.setProperty(k, v);
  document.body.dataset.theme = name;
  tabsApi.forEachTerminal((term) => { term.options.theme = terminalTheme(); });
  hooks.shells.updateAppearance(terminalTheme(), currentFontSize());
  const btn = query('#btn-theme');
  if (btn) btn.textContent = name === 'dark' ? SUN : MOON;
  const sel = query('#set-theme');
  if (sel) sel.value = name;
}

export function setTheme(name) {
  writeStorage('nimbolux.theme', themeName(name));
  applyTheme();
}

export function toggleTheme() {
  setTheme(currentTheme() === 'dark' ? 'light' : 'dark');
}

export function setFontSize(size) {
  writeStorage('nimbolux.fontSize', size);
  tabsApi.forEachTerminal((term) => { term.options.fontSize = currentFontSize(); });
  tabsApi.refitAll();
  hooks.shells.updateAppearance(terminalTheme(), currentFontSize());
}

// ---- boot splash ----
export function hideBootSplash() {
  const splash = query('#boot-splash');
  if (!splash) return;
  if (document.body.classList.contains('plat-win')) {
    splash.remove();
    return;
  }
  const wait = Math.max(0, 500 - performance.now());
  setTimeout(() => {
    splash.classList.add('boot-hide');
    setTimeout(() => splash.remove(), 360);
  }, wait);
}
