// Terminal tabs and panes: one xterm.js terminal per session, fed by the session events.
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { WebglAddon } from '@xterm/addon-webgl';
import { invoke, listen } from './native.js';
import {
  query, createEl, translate, hooks, tabsApi, terminalOptions, openTerminalIn, confirmDialog,
  newMenu, addMenuItem, addMenuSeparator, placeContextMenu,
} from './shell.js';
import {
  TAB_LIMIT, parseTitle, boundedTitle, modeIsOn, tabLabel, relayPill, parseRemoteGrid, relayTransition, relayErrorLine,
  exitCodeText, moveTab, neighbourAfterClose, splitPartnerFor, newSessionId, externalLinkAllowed, REMOTE_SIZE_OSC,
} from './logic.js';
import { installInputRepair } from './input-repair.js';
import { clipboardKeyFilter, pasteFrom } from './paste.js';
import { currentLanguage } from './i18n.js';
import { writeOutput } from './term-flow.js';
import * as pairing from './pairing.js';

export const tabs = [];
const state = { activeId: null, split: false, partnerId: null, draggingId: null, scrollPending: false };
const compatibleRelays = new Set();

export const findTab = (id) => tabs.find((t) => t.id === id);
export const activeTab = () => findTab(state.activeId) ?? null;
const isFailed = (tab) => tab.id.startsWith('failed-');

export function canOpenTab() {
  return tabs.length < TAB_LIMIT;
}

export function checkTabLimit() {
  if (canOpenTab()) return true;
  window.alert(translate('tab_limit_reached', TAB_LIMIT));
  return false;
}

export function runningSessionCount() {
  return tabs.filter((t) => t.state !== 'exited' && !isFailed(t)).length;
}

// ---- terminal writes and sizes ----
function writeLine(tab, sgr, text) {
  tab.term.write(`\r\n\x1b[${sgr}m${text}\x1b[0m\r\n`);
}

function sendSessionSize(tab, cols, rows) {
  if (isFailed(tab) || !(cols > 0 && rows > 0)) return;
  invoke('resize_session', { id: tab.id, rows, cols }).catch(() => {});
}

function syncSessionSize(tab) {
  sendSessionSize(tab, tab.term.cols, tab.term.rows);
}

export function fitPane(tab) {
  if (!tab.remoteGrid) {
    try { tab.fit.fit(); } catch { /* pane not laid out yet */ }
    syncSessionSize(tab);
    tab.pane.classList.remove('letterbox');
    return;
  }
  const dims = tab.fit.proposeDimensions();
  if (dims && dims.cols > 0 && dims.rows > 0) sendSessionSize(tab, dims.cols, dims.rows);
  const { cols, rows } = tab.remoteGrid;
  if (tab.term.cols !== cols || tab.term.rows !== rows) tab.term.resize(cols, rows);
  tab.pane.classList.toggle('letterbox', tab.pane.classList.contains('active'));
}

function setRemoteGrid(tab, grid) {
  tab.remoteGrid = grid;
  if (tab.term.cols !== grid.cols || tab.term.rows !== grid.rows) tab.term.resize(grid.cols, grid.rows);
  tab.pane.classList.add('letterbox');
}

function clearRemoteGrid(tab) {
  if (!tab.remoteGrid) return;
  delete tab.remoteGrid;
  tab.pane.classList.remove('letterbox');
  fitPane(tab);
}

export function refitVisiblePanes() {
  const a = activeTab();
  if (a) fitPane(a);
  if (state.split && state.partnerId) {
    const p = findTab(state.partnerId);
    if (p) fitPane(p);
  }
}

// ---- layout ----
function splitShows() {
  return state.split && state.partnerId && state.partnerId !== state.activeId
    && !!findTab(state.partnerId) && !!activeTab();
}

export function layoutPanes() {
  const shows = splitShows();
  query('#terminals').classList.toggle('split', !!shows);
  let leftId = null;
  if (shows) {
    const ia = tabs.findIndex((t) => t.id === state.activeId);
    const ip = tabs.findIndex((t) => t.id === state.partnerId);
    leftId = ia < ip ? state.activeId : state.partnerId;
  }
  for (const t of tabs) {
    const isActive = t.id === state.activeId;
    const inSplit = shows && (isActive || t.id === state.partnerId);
    t.pane.classList.toggle('active', isActive || inSplit);
    t.pane.classList.toggle('split-left', inSplit && t.id === leftId);
    t.pane.classList.toggle('split-right', inSplit && t.id !== leftId);
    t.pane.classList.toggle('focused', !!shows && isActive);
    t.tabEl.classList.toggle('active', isActive || inSplit);
    if (isActive || inSplit) fitPane(t);
    else t.pane.classList.remove('letterbox');
  }
}

export function activateTab(id) {
  const tab = findTab(id);
  if (!tab) return;
  if (splitShows() && id === state.partnerId) state.partnerId = state.activeId;
  state.activeId = id;
  layoutPanes();
  hooks.workspace.setProject(tab.project || null);
  setSidePanelMode(tab, tab.sidePanelMode ?? null);
  tab.tabEl.scrollIntoView({ behavior: 'smooth', block: 'nearest', inline: 'nearest' });
  tab.term.focus();
  renderStatusBar();
  scheduleTabScrollUpdate();
}

export function setSidePanelMode(tab, mode, activateShells = true) {
  if (tab) tab.sidePanelMode = mode ?? undefined;
  hooks.workspace.showMode(mode ?? null);
  hooks.shells.show(mode === 'shell');
  if (activateShells && mode === 'shell' && tab) hooks.shells.activateFor(tab.project);
}

export function toggleSplit() {
  if (state.split) {
    state.split = false;
    state.partnerId = null;
  } else {
    const partner = splitPartnerFor(tabs.map((t) => t.id), state.activeId);
    if (partner) {
      state.split = true;
      state.partnerId = partner;
    }
  }
  layoutPanes();
  renderStatusBar();
}

export function toggleSplitView() {
  hooks.workspace.close();
  toggleSplit();
}

// ---- tab bar ----
export function updateEmptyState() {
  query('#empty').hidden = tabs.length > 0;
}

export function scheduleTabScrollUpdate() {
  if (state.scrollPending) return;
  state.scrollPending = true;
  requestAnimationFrame(() => {
    state.scrollPending = false;
    const bar = query('#tabbar');
    const overflow = bar.scrollWidth - bar.clientWidth > 1;
    const left = query('#btn-tab-scroll-left');
    const right = query('#btn-tab-scroll-right');
    left.hidden = !overflow;
    right.hidden = !overflow;
    left.disabled = !(bar.scrollLeft > 1);
    right.disabled = !(bar.scrollLeft + bar.clientWidth < bar.scrollWidth - 1);
  });
}

export function scrollTabs(direction) {
  const bar = query('#tabbar');
  bar.scrollBy({ left: direction * Math.max(160, Math.floor(0.7 * bar.clientWidth)), behavior: 'smooth' });
}

export function refreshTab(tab) {
  const dot = tab.tabEl.querySelector('.st');
  dot.className = `st ${tab.state}`;
  tab.tabEl.querySelector('.tname').textContent = tabLabel(tab, translate);
  tab.tabEl.title = tab.project ? `${tab.tool} · ${tab.project}` : tab.tool;
  tab.tabEl.classList.toggle('exited', tab.state === 'exited');
  updatePairNotice(tab);
}

// A relay child starts its tool only once a phone pairs; until then the pane says so.
function updatePairNotice(tab) {
  const show = tab.mode === 'relay' && !tab.toolStarted && tab.state !== 'exited' && !isFailed(tab);
  let notice = tab.pane.querySelector(':scope > .term-notice');
  if (!show) {
    notice?.remove();
    return;
  }
  if (!notice) {
    notice = createEl('div', 'term-notice');
    notice.dataset.i18n = 'relay_tool_after_pair';
    tab.pane.append(notice);
  }
  notice.textContent = translate('relay_tool_after_pair');
}

function renderTab(tab) {
  const el = createEl('div', 'tab');
  el.draggable = true;
  el.dataset.id = tab.id;
  const dot = createEl('span', `st ${tab.state}`);
  const name = createEl('span', 'tname');
  const reopen = createEl('span', 'reopen');
  reopen.textContent = '↻';
  reopen.title = translate('reopen');
  reopen.dataset.i18nTitle = 'reopen';
  const x = createEl('span', 'x');
  x.textContent = '✕';
  el.append(dot, name, reopen, x);
  el.addEventListener('click', () => activateTab(tab.id));
  el.addEventListener('auxclick', (e) => { if (e.button === 1) closeTab(tab.id); });
  el.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    e.stopPropagation();
    activateTab(tab.id);
    showTabMenu(tab, e.clientX, e.clientY);
  });
  reopen.addEventListener('click', (e) => { e.stopPropagation(); reopenSession(tab); });
  x.addEventListener('click', (e) => { e.stopPropagation(); closeTab(tab.id); });
  el.addEventListener('dragstart', () => {
    state.draggingId = tab.id;
    el.classList.add('dragging');
  });
  el.addEventListener('dragend', () => {
    state.draggingId = null;
    el.classList.remove('dragging');
  });
  el.addEventListener('dragover', (e) => e.preventDefault());
  el.addEventListener('drop', (e) => {
    e.preventDefault();
    dropTab(state.draggingId, tab.id);
  });
  query('#tabbar').insertBefore(el, query('#btn-newtab'));
  tab.tabEl = el;
  refreshTab(tab);
}

export function dropTab(draggedId, targetId) {
  if (!draggedId || draggedId === targetId) return;
  const order = moveTab(tabs.map((t) => t.id), draggedId, targetId);
  const byId = new Map(tabs.map((t) => [t.id, t]));
  tabs.splice(0, tabs.length, ...order.map((id) => byId.get(id)));
  const bar = query('#tabbar');
  const newBtn = query('#btn-newtab');
  for (const t of tabs) bar.insertBefore(t.tabEl, newBtn);
  layoutPanes();
  scheduleTabScrollUpdate();
}

function renderToolRail(tab) {
  const rail = createEl('div', 'term-toolrail');
  for (const [mode, key] of [['files', 'term_tool_files'], ['git', 'term_tool_git'], ['shell', 'term_tool_shell']]) {
    const b = createEl('button', `term-toolbtn ${mode}`);
    b.type = 'button';
    b.title = translate(key);
    b.dataset.i18nTitle = key;
    b.setAttribute('aria-label', translate(key));
    b.textContent = mode === 'files' ? '▤' : mode === 'git' ? '⎇' : '›_';
    b.addEventListener('click', () => {
      if (state.activeId !== tab.id) activateTab(tab.id);
      const cur = tab.sidePanelMode ?? null;
      const same = cur === mode || (mode === 'git' && (cur === 'git' || cur === 'history'));
      setSidePanelMode(tab, same ? null : mode);
    });
    rail.append(b);
  }
  tab.pane.append(rail);
}

// ---- status bar ----
function sep() {
  const s = createEl('span', 'sep');
  s.textContent = '·';
  return s;
}

function textSpan(text, cls) {
  const s = createEl('span', cls);
  s.textContent = text;
  return s;
}

export function renderStatusBar() {
  const splitBtn = query('#btn-split');
  if (splitBtn) splitBtn.disabled = tabs.length < 2;
  const bar = query('#statusbar');
  bar.replaceChildren();
  const tab = activeTab();
  if (!tab) {
    bar.append(textSpan(translate('ready'), 'muted'));
    return;
  }
  const items = [];
  if (tab.mode === 'relay') {
    const pill = createEl('span', 'relaypill');
    pill.title = translate('view_qr');
    const { key, dot } = relayPill(tab);
    pill.dataset.state = key;
    pill.append(createEl('span', `gdot ${dot}`), textSpan(translate(key)), textSpan('▣', 'qr-ic'));
    pill.addEventListener('click', () => pairing.showPairing(tab));
    const wrap = createEl('span');
    wrap.append(pill, textSpan(` ${tab.relay}`));
    items.push(wrap);
  } else {
    items.push(textSpan(translate('local_mode')));
  }
  const parsed = parseTitle(tab.title);
  items.push(textSpan(parsed.base, 'st-title'));
  if (parsed.mode !== undefined) {
    const ind = createEl('span', 'statusmode');
    ind.append(createEl('span', `mode-dot${modeIsOn(parsed.mode) ? ' on' : ''}`));
    ind.append(textSpan(`【${translate(modeIsOn(parsed.mode) ? 'mode_remote_on' : 'mode_local_off')}】`));
    if (parsed.hint) ind.append(textSpan(` ${translate('mode_toggle_hint')}`));
    items.push(ind);
  }
  if (tab.project) items.push(textSpan(tab.project));
  if (state.split && state.partnerId) items.push(textSpan(translate('split_on')));
  items.forEach((it, i) => {
    if (i) bar.append(sep());
    bar.append(it);
  });
  const size = textSpan(`${tab.term.cols} × ${tab.term.rows}`, 'st-size');
  bar.append(size);
}

// ---- menus ----
function showTabMenu(tab, x, y) {
  const menu = newMenu();
  const local = tab.mode !== 'relay';
  addMenuItem(menu, {
    icon: '▣', label: translate('view_qr'), disabled: local,
    title: local ? translate('ctx_qr_local') : undefined, onClick: () => pairing.showPairing(tab),
  });
  addMenuItem(menu, {
    icon: '⧉', label: translate('ctx_copy_link'), disabled: !(tab.mode === 'relay' && tab.pairUrl),
    onClick: () => navigator.clipboard?.writeText(tab.pairUrl).catch(() => {}),
  });
  addMenuSeparator(menu);
  addMenuItem(menu, { icon: '↻', label: translate('reopen'), onClick: () => reopenSession(tab) });
  addMenuItem(menu, { icon: '✕', label: translate('ctx_close_tab'), danger: true, onClick: () => closeTab(tab.id) });
  placeContextMenu(menu, x, y);
}

function showTerminalMenu(tab, x, y) {
  const menu = newMenu();
  addMenuItem(menu, {
    icon: '⧉', label: translate('ctx_copy'), disabled: !tab.term.hasSelection(),
    onClick: () => navigator.clipboard?.writeText(tab.term.getSelection()).catch(() => {}),
  });
  addMenuItem(menu, {
    icon: '⎘', label: translate('ctx_paste'), disabled: isFailed(tab),
    onClick: () => {
      tab.term.focus();
      pasteFrom(tab.term, tab.pane, 'clipboard', () => findTab(tab.id) === tab && !isFailed(tab));
    },
  });
  addMenuItem(menu, { icon: '▦', label: translate('ctx_selectall'), onClick: () => { tab.term.focus(); tab.term.selectAll(); } });
  addMenuSeparator(menu);
  addMenuItem(menu, { icon: '⌫', label: translate('ctx_clear'), onClick: () => { tab.term.clear(); tab.term.focus(); } });
  addMenuItem(menu, { icon: '▥', label: translate('ctx_split'), disabled: tabs.length < 2, onClick: toggleSplitView });
  placeContextMenu(menu, x, y);
}

// ---- terminal set-up ----
function tryWebgl(tab) {
  if (globalThis.__noWebgl) return;
  try {
    const addon = new WebglAddon();
    addon.onContextLoss(() => {
      try { addon.dispose(); } catch { /* already gone */ }
      tab.webgl = undefined;
      tryWebgl(tab);
      tab.term.refresh(0, tab.term.rows - 1);
    });
    tab.term.loadAddon(addon);
    tab.webgl = addon;
  } catch {
    tab.webgl = undefined;
  }
}

function openLink(_event, uri) {
  // A tool's link (a login page, its documentation) is not one of the product pages open_url is kept
  // to: it is opened as a new window, which the window hands to the system browser (http and https
  // only); the rest is dropped.
  if (externalLinkAllowed(uri)) window.open(uri, '_blank', 'noopener,noreferrer');
}

function createTerminal(tab) {
  const term = new Terminal(terminalOptions());
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.loadAddon(new WebLinksAddon(openLink));
  const pane = createEl('div', 'term-pane');
  pane.dataset.id = tab.id;
  query('#terminals').append(pane);
  openTerminalIn(term, pane);
  tab.term = term;
  tab.fit = fit;
  tab.pane = pane;
  tryWebgl(tab);
  try { fit.fit(); } catch { /* hidden pane */ }
}

function installHandlers(tab) {
  const { term, pane } = tab;
  pane.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    e.stopPropagation();
    if (splitShows() && tab.id === state.partnerId) activateTab(tab.id);
    showTerminalMenu(tab, e.clientX, e.clientY);
  });
  pane.addEventListener('mousedown', () => {
    if (splitShows() && tab.id === state.partnerId) activateTab(tab.id);
  });
  term.onData((data) => {
    if (isFailed(tab)) return;
    invoke('write_session', { id: tab.id, data }).catch(() => {});
  });
  installInputRepair(term, clipboardKeyFilter(term, pane, () => findTab(tab.id) === tab && !isFailed(tab)));
  term.onTitleChange((title) => {
    const t = boundedTitle(String(title ?? '').trim());
    if (!t) return;
    tab.title = t;
    // The relay child's work mode (its title's 【…】): in local mode it has closed the relay link.
    const { mode } = parseTitle(t);
    if (mode !== undefined) tab.workMode = modeIsOn(mode) ? 'on' : 'off';
    refreshTab(tab);
    if (tab.id === state.activeId) renderStatusBar();
  });
  term.parser.registerOscHandler(REMOTE_SIZE_OSC, (payload) => {
    // Only a relay tab's output is the relay child's, which passes on none of its tool's copies;
    // in a local tab the sequence is the tool's own and is consumed unheeded.
    if (tab.mode !== 'relay') return true;
    const grid = parseRemoteGrid(payload);
    if (grid) setRemoteGrid(tab, grid);
    else clearRemoteGrid(tab);
    return true;
  });
}

export async function cachedCompatibilityCheck(relayUrl) {
  const url = relayUrl.trim();
  if (compatibleRelays.has(url)) return { status: 'compatible', reason: 'cached' };
  const answer = await invoke('check_relay_compatibility', { relayUrl: url });
  if (answer?.status === 'compatible') compatibleRelays.add(url);
  return answer;
}

export async function launchSession(tool, project, relayUrl) {
  if (!canOpenTab()) return null;
  const relay = (relayUrl ?? '').trim();
  const tab = {
    id: newSessionId(), tool, title: tool, mode: relay ? 'relay' : 'local', state: relay ? 'wait' : 'local',
    project: project ?? '', relay, relayRevision: 0,
  };
  createTerminal(tab);
  tabs.push(tab);
  renderToolRail(tab);
  renderTab(tab);
  activateTab(tab.id);
  updateEmptyState();
  installHandlers(tab);

  if (relay) {
    let answer;
    try {
      answer = await cachedCompatibilityCheck(relay);
    } catch (err) {
      answer = { status: 'unverified', reason: String(err) };
    }
    // Closed while the check ran: nothing may start for a tab that is gone.
    if (!findTab(tab.id)) return tab;
    if (answer?.status === 'incompatible') {
      tab.mode = 'relay';
      tab.state = 'exited';
      refreshTab(tab);
      renderStatusBar();
      pairing.showIncompatible(tab, answer);
      return tab;
    }
  }
  try {
    const created = await invoke('create_session', {
      opts: {
        id: tab.id, tool, project: tab.project || null, relay: relay || null,
        rows: tab.term.rows, cols: tab.term.cols, lang: currentLanguage(),
      },
    });
    if (!findTab(tab.id)) {
      // Its close ran before the session existed; this close ends the child it started.
      invoke('close_session', { id: tab.id }).catch(() => {});
      return tab;
    }
    tab.title = created?.title || tab.title;
    tab.mode = created?.mode === 'relay' ? 'relay' : 'local';
    if (tab.state !== 'exited') {
      if (tab.mode === 'relay') {
        if (tab.relayRevision === 0) tab.state = 'wait';
      } else tab.state = 'local';
    }
    tab.logPath = created?.log_path || undefined;
    refreshTab(tab);
    renderStatusBar();
    if (tab.mode === 'relay') {
      const snapshot = await invoke('get_relay_state', { id: tab.id }).catch(() => null);
      if (snapshot) applyRelayState(snapshot);
    }
    if (relay && findTab(tab.id)) pairing.showPairing(tab);
  } catch (err) {
    tab.term.write(`\x1b[31m${translate('launch_failed', String(err))}\x1b[0m\r\n`);
    tab.state = 'exited';
    const oldId = tab.id;
    tab.id = `failed-${Date.now()}`;
    if (state.activeId === oldId) state.activeId = tab.id;
    if (state.partnerId === oldId) state.partnerId = tab.id;
    tab.pane.dataset.id = tab.id;
    tab.tabEl.dataset.id = tab.id;
    refreshTab(tab);
    if (tab.id === state.activeId) renderStatusBar();
    if (relay) pairing.openPairError(tab, 'tool');
  }
  return tab;
}

export async function closeTab(id, force = false) {
  let tab = findTab(id);
  if (!tab) return;
  if (!force && tab.state !== 'exited' && !isFailed(tab)) {
    const ok = await confirmDialog({
      title: translate('close_confirm_title'), message: translate('close_confirm'),
      okLabel: translate('close'), danger: true,
    });
    if (!ok) return;
    tab = findTab(id);
    if (!tab) return;
  }
  await hooks.shells.closeForSession(tab.id);
  const index = tabs.indexOf(tab);
  if (index < 0) return;
  tabs.splice(index, 1);
  if (!isFailed(tab)) invoke('close_session', { id: tab.id }).catch(() => {});
  try { tab.webgl?.dispose(); } catch { /* already gone */ }
  tab.term.dispose();
  tab.pane.remove();
  tab.tabEl.remove();
  if (state.partnerId === tab.id) {
    state.partnerId = null;
    state.split = false;
  }
  if (state.activeId === tab.id) {
    const next = neighbourAfterClose(index, tabs.length);
    if (next >= 0) {
      const nextTab = tabs[next];
      if (nextTab.id === state.partnerId) {
        state.split = false;
        state.partnerId = null;
      }
      state.activeId = null;
      activateTab(nextTab.id);
    } else {
      state.activeId = null;
      layoutPanes();
      hooks.workspace.setProject(null);
      setSidePanelMode(null, null);
    }
  } else {
    layoutPanes();
  }
  updateEmptyState();
  renderStatusBar();
  scheduleTabScrollUpdate();
}

export async function reopenSession(tab) {
  const { tool, project, relay } = tab;
  await closeTab(tab.id, true);
  if (findTab(tab.id)) return null;
  return launchSession(tool, project, relay);
}

// ---- session events ----
export function applyRelayState(payload) {
  const tab = findTab(payload?.id);
  if (!tab) return;
  const step = relayTransition(tab, payload);
  if (!step.applied) return;
  if (step.errorLine) writeLine(tab, 33, relayErrorLine(payload, translate));
  refreshTab(tab);
  if (tab.id === state.activeId) renderStatusBar();
  if (!pairing.overlayShowsTab(tab.id)) return;
  if (step.paired) pairing.startPairSuccessCountdown(tab);
  else if (!tab.toolStarted) pairing.renderPairing(tab);
}

export async function subscribeSessionEvents() {
  await listen('session://output', ({ payload }) => {
    const tab = findTab(payload?.id);
    if (tab && Array.isArray(payload.data)) return writeOutput(tab.term, Uint8Array.from(payload.data));
  });
  await listen('session://status', ({ payload }) => {
    const tab = findTab(payload?.id);
    if (!tab || payload.state !== 'exited') return;
    tab.state = 'exited';
    tab.exitCode = payload.code;
    writeLine(tab, 90, translate('proc_exited', exitCodeText(payload.code)));
    refreshTab(tab);
    renderStatusBar();
    // Its pairing view no longer invites a scan: the code leads nowhere now.
    if (tab.mode === 'relay' && pairing.overlayShowsTab(tab.id)) pairing.renderPairing(tab);
  });
  await listen('session://pairing', ({ payload }) => {
    const tab = findTab(payload?.id);
    if (!tab) return;
    tab.pairUrl = String(payload.url ?? '');
    if (pairing.overlayBelongsTo(tab.id)) pairing.renderPairing(tab);
  });
  await listen('session://relay', ({ payload }) => applyRelayState(payload));
}

export function redrawAll() {
  for (const t of tabs) {
    try { t.webgl?.clearTextureAtlas(); } catch { /* renderer gone */ }
    t.term.refresh(0, t.term.rows - 1);
  }
}

tabsApi.forEachTerminal = (fn) => tabs.forEach((t) => fn(t.term));
tabsApi.refreshAllLabels = () => tabs.forEach(refreshTab);
tabsApi.renderStatusBar = renderStatusBar;
tabsApi.refitAll = () => tabs.forEach((t) => { if (t.pane.classList.contains('active')) fitPane(t); });
tabsApi.focusActiveTerminal = () => activeTab()?.term.focus();
tabsApi.stopPairCountdown = () => pairing.stopCountdown();

