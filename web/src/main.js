// Start-up of the page: texts, theme, bindings, session events, landing, splash.
import '@xterm/xterm/css/xterm.css';
import './style.css';
import './workspace.css';
import { appWindow, invoke } from './native.js';
import { readStorage } from './i18n.js';
import {
  query, translate, hooks, applyTexts, applyTheme, toggleTheme, bindOverlays, closeOverlay,
  closeContextMenu, confirmDialog, terminalOptions, showOverlay, hideBootSplash, setLanguage, setTheme, setFontSize,
} from './shell.js';
import * as tabs from './tabs.js';
import * as pairing from './pairing.js';
import { createWorkspacePanel } from './workspace.js';
import { attachGitPanel } from './git-panel.js';
import * as launcher from './launcher.js';
import * as settings from './settings.js';
import * as support from './support.js';
import { createEmbeddedShells } from './shells.js';
import './screens.css';
import * as renderers from './renderers.js';
import { shortcutKey } from './keys.js';
import { yieldOnInput } from './term-flow.js';

function bindUi() {
  for (const id of ['#btn-new', '#btn-newtab', '#empty-new']) {
    query(id)?.addEventListener('click', () => { if (tabs.checkTabLimit()) hooks.openLauncher(); });
  }
  query('#empty-recent-btn')?.addEventListener('click', () => hooks.openRecent());
  query('#btn-tab-scroll-left').addEventListener('click', () => tabs.scrollTabs(-1));
  query('#btn-tab-scroll-right').addEventListener('click', () => tabs.scrollTabs(1));
  const bar = query('#tabbar');
  bar.addEventListener('scroll', tabs.scheduleTabScrollUpdate);
  new ResizeObserver(tabs.scheduleTabScrollUpdate).observe(bar);
  query('#btn-split').addEventListener('click', tabs.toggleSplitView);
  query('#btn-theme').addEventListener('click', toggleTheme);
  query('#btn-settings').addEventListener('click', () => hooks.openSettings());
  query('#btn-help').addEventListener('click', () => hooks.openHelp());
  query('#btn-about').addEventListener('click', () => hooks.openAbout());
  query('#help-shortcuts')?.addEventListener('click', () => showOverlay('ov-shortcuts'));
  query('#pair-retry').addEventListener('click', () => pairing.retryPairing(tabs.findTab, tabs.reopenSession));
  document.querySelectorAll('.about-link[data-url]').forEach((a) => {
    a.addEventListener('click', (e) => {
      e.preventDefault();
      invoke('open_url', { url: a.dataset.url }).catch(() => {});
    });
  });
  bindOverlays();
  document.addEventListener('visibilitychange', () => { if (!document.hidden) tabs.redrawAll(); });
  window.addEventListener('click', closeContextMenu);
  window.addEventListener('blur', closeContextMenu);
  window.addEventListener('resize', closeContextMenu);
  window.addEventListener('contextmenu', (e) => {
    closeContextMenu();
    const t = e.target;
    const editable = t instanceof HTMLElement && (t.isContentEditable || t.closest('input, textarea'));
    if (!editable) e.preventDefault();
  });
  window.addEventListener('keydown', onGlobalKey);
  // Under a flood of output a click or a key is answered before more output is written.
  yieldOnInput(window);
  new ResizeObserver(() => {
    tabs.refitVisiblePanes();
    tabs.renderStatusBar();
  }).observe(query('#terminals'));
  appWindow.onCloseRequested(onCloseRequested).catch((err) => console.error('close request hook failed', err));
}

function onGlobalKey(e) {
  if (e.key === 'Escape') {
    const overlay = document.querySelector('.overlay.show');
    const menu = closeContextMenu();
    if (!overlay && !menu) return;
    // The Escape that closes something is spent: the terminal that takes the keyboard back in the
    // same key press must not get it (the web view would hand it the key's keypress and input).
    e.preventDefault();
    e.stopPropagation();
    if (overlay) closeOverlay(overlay);
    return;
  }
  const k = shortcutKey(e);
  if (!k) return;
  let handled = true;
  if (k === 't') {
    if (tabs.checkTabLimit()) hooks.openLauncher();
  } else if (k === 'w') {
    const a = tabs.activeTab();
    if (a) tabs.closeTab(a.id);
    else handled = false;
  } else if (k === ',') hooks.openSettings();
  else if (k === '\\') tabs.toggleSplitView();
  else if (k === '/') showOverlay('ov-shortcuts');
  else {
    const t = tabs.tabs[Number(k) - 1];
    if (t) tabs.activateTab(t.id);
    else handled = false;
  }
  if (handled) e.preventDefault();
}

async function onCloseRequested(event) {
  if (readStorage('nimbolux.minimizeToTray') === '1') {
    event.preventDefault();
    await appWindow.hide();
    return;
  }
  if (tabs.runningSessionCount() > 0 || hooks.shells.runningCount() > 0) {
    event.preventDefault();
    const ok = await confirmDialog({
      title: translate('quit_confirm_title'), message: translate('quit_confirm'),
      okLabel: translate('quit_ok'), danger: true,
    });
    if (ok) await appWindow.destroy();
  }
}

// Later screens (launcher, settings, about, onboarding, panels) and the test drivers reach the page here.
globalThis.nimbolux = Object.freeze({
  hooks,
  launchSession: tabs.launchSession,
  checkTabLimit: tabs.checkTabLimit,
  closeTab: tabs.closeTab,
  activateTab: tabs.activateTab,
  toggleSplitView: tabs.toggleSplitView,
  dropTab: tabs.dropTab,
  tabs: () => tabs.tabs.map(({ id, tool, title, mode, state, project, relay, relayRevision, pairUrl, remoteGrid, webgl }) => (
    { id, tool, title, mode, state, project, relay, relayRevision, pairUrl, remoteGrid, webgl: !!webgl })),
  activeId: () => tabs.activeTab()?.id ?? null,
  sendTo: (id, data) => invoke('write_session', { id, data }),
  terminalFontSize: (id) => tabs.findTab(id)?.term.options.fontSize ?? null,
  terminalSize: (id) => { const t = tabs.findTab(id); return t ? { cols: t.term.cols, rows: t.term.rows } : null; },
  // cb() after each frame that drew rows of the tab's terminal.
  onTerminalRender: (id, cb) => { tabs.findTab(id)?.term.onRender(() => cb()); },
  terminalText: (id) => {
    const t = tabs.findTab(id);
    if (!t) return '';
    const buf = t.term.buffer.active;
    const lines = [];
    for (let i = 0; i < buf.length; i++) lines.push(buf.getLine(i)?.translateToString(true) ?? '');
    return lines.join('\n');
  },
  renderers,
  workspace: () => workspacePanel,
  git: () => gitPanel,
  shells: () => embeddedShells,
  launcherState: () => launcher.launcherState,
  setLanguage,
  setTheme,
  setFontSize,
});

let workspacePanel = null;
let gitPanel = null;
let embeddedShells = null;

function startWorkspacePanel() {
  workspacePanel = createWorkspacePanel({
    translate,
    afterLayoutChange: tabs.refitVisiblePanes,
    confirm: (message) => confirmDialog({ title: translate('workspace_git'), message, danger: true }),
    onClose: () => { tabs.setSidePanelMode(tabs.activeTab(), null, false); embeddedShells?.setVisible(false); },
    onModeChange: (mode) => embeddedShells?.setVisible(mode === 'shell'),
  });
  gitPanel = attachGitPanel(workspacePanel);
  const titled = () => ({ title: translate('term_tool_shell') });
  embeddedShells = createEmbeddedShells({
    terminalOptions,
    currentProject: () => (tabs.activeTab()?.project ?? '').trim() || null,
    currentSession: () => {
      const t = tabs.activeTab();
      return t ? { id: t.id, mode: t.mode, project: t.project } : null;
    },
    focusMainTerminal: () => tabs.activeTab()?.term.focus(),
    afterLayoutChange: tabs.refitVisiblePanes,
    confirm: (message) => confirmDialog({ ...titled(), message, okLabel: translate('close'), danger: true }),
    notice: (message) => confirmDialog({ ...titled(), message, okLabel: 'OK', hideCancel: true }),
    onRequestClose: () => workspacePanel.close(),
  });
  Object.assign(hooks.shells, {
    show: embeddedShells.setVisible,
    activateFor: embeddedShells.activateForProject,
    closeForSession: embeddedShells.closeForSession,
    runningCount: embeddedShells.runningCount,
    updateAppearance: embeddedShells.updateAppearance,
  });
  Object.assign(hooks.workspace, {
    setProject: workspacePanel.setProject,
    showMode: workspacePanel.show,
    close: workspacePanel.close,
    refresh: workspacePanel.refresh,
  });
}

function startScreens() {
  launcher.setupLauncher({
    launchSession: tabs.launchSession,
    checkTabLimit: tabs.checkTabLimit,
    openSettingsOn: (group) => hooks.openSettings(group),
  });
  settings.setupSettings({
    openDiagnostics: () => hooks.openDiagnostics(),
    openAbout: () => hooks.openAbout(),
  });
  support.setupSupport({
    activeTab: tabs.activeTab,
    tabCount: () => tabs.tabs.length,
    openOnboarding: launcher.openOnboarding,
    openSettings: (group) => settings.openSettings(group),
  });
  Object.assign(hooks, {
    openAbout: support.openAbout,
    openDiagnostics: support.openDiagnostics,
    stopDiagnosticsPoll: support.stopLogTail,
    checkForUpdates: support.checkUpdateAtStart,
    coachMarkCheck: support.maybeStartCoachTour,
    openSettings: settings.openSettings,
    openLauncher: launcher.openLauncher,
    openRecent: launcher.openRecents,
    openOnboarding: launcher.openOnboarding,
    onboardingSkip: launcher.skipOnboarding,
  });
}

async function startApp() {
  try {
    if (navigator.userAgent.includes('Windows')) document.body.classList.add('plat-win');
    applyTexts();
    applyTheme();
    bindUi();
    startWorkspacePanel();
    startScreens();
    await tabs.subscribeSessionEvents();
    tabs.updateEmptyState();
    tabs.renderStatusBar();
    hooks.checkForUpdates().catch(() => {});
    if (readStorage('nimbolux.onboarded')) setTimeout(() => hooks.coachMarkCheck(), 400);
    else hooks.openOnboarding();
    document.body.dataset.ready = '1';
  } catch (err) {
    console.error('start-up failed', err);
  } finally {
    hideBootSplash();
  }
}

startApp();
