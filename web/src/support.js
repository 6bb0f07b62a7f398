// Support screens: diagnostics with the live log tail and the report export, about with the
// update check and install, the update banner, help, the open-source notices and the coach tour.
// Logs, versions and release notes are shown as text only.
import { invoke, listen, app } from './native.js';
import { query, textEl, keyedEl, keyedButton, translate, showOverlay } from './shell.js';
import { readStorage, writeStorage } from './i18n.js';
import licenceText from 'virtual:licence-notices';
import {
  LOG_TAIL_BYTES, LOG_TAIL_MS, COACHED_KEY, SUPPORT_URLS, exportFileName, tailLogPath, progressStep,
  coachBubblePosition, coachRing,
} from './support-logic.js';

let deps = { activeTab: () => null, tabCount: () => 0, openOnboarding: () => {}, openSettings: () => {} };
let logTailTimer = null;
let pendingUpdate = null;

const el = textEl;
const t = keyedEl;
const btn = keyedButton;
const errorText = (err) => (err instanceof Error ? err.message : String(err));

async function appVersion() {
  return app.version();
}

// ---- diagnostics ----
function buildDiagnosticsDom() {
  const info = el('div', 'diag-info');
  info.id = 'diag-info';
  const log = el('pre', 'diag-log');
  log.id = 'diag-log';
  const status = el('span', 'diag-status');
  status.id = 'diag-export-status';
  const footer = el('div', 'actions');
  const close = btn(null, 'btn', 'close');
  close.addEventListener('click', () => query('#ov-diag .card-x')?.click());
  footer.append(status, btn('btn-diag-export', 'btn primary', 'diag_export'), close);
  query('#ov-diag-body').replaceChildren(info, t('div', 'set-label diag-log-label', 'diag_log_label'), log,
    t('div', 'hint', 'diag_export_hint'), footer);
  query('#btn-diag-export').addEventListener('click', exportDiagnostics);
}

export async function openDiagnostics() {
  const info = query('#diag-info');
  info.replaceChildren();
  try {
    const d = await invoke('diagnostics');
    for (const [key, value] of [['diag_engine', d.relay_engine], ['diag_version', d.cli_version || '—'],
      ['diag_exe', d.gui_exe], ['diag_config', d.config_path], ['diag_recent', d.recent_path]]) {
      const row = el('div', 'diag-row');
      row.append(t('span', 'dk', key), el('span', 'dv', value ?? ''));
      info.append(row);
    }
  } catch (err) {
    console.error('diagnostics failed', err);
  }
  showOverlay('ov-diag');
  await refreshLogTail();
  if (logTailTimer === null) logTailTimer = setInterval(refreshLogTail, LOG_TAIL_MS);
}

export function stopLogTail() {
  clearInterval(logTailTimer);
  logTailTimer = null;
}

async function refreshLogTail() {
  const box = query('#diag-log');
  const path = tailLogPath(deps.activeTab());
  if (!path) { box.textContent = translate('diag_no_log'); return; }
  let text = '';
  try { text = await invoke('read_log_tail', { path, maxBytes: LOG_TAIL_BYTES }); } catch { text = ''; }
  box.textContent = text ? String(text) : translate('diag_log_empty');
  box.scrollTop = box.scrollHeight;
}

async function exportDiagnostics() {
  const status = query('#diag-export-status');
  const button = query('#btn-diag-export');
  status.textContent = translate('diag_exporting');
  button.disabled = true;
  try {
    const now = new Date();
    const report = await invoke('build_diagnostics_report', {
      appVersion: await appVersion(), generatedAt: now.toISOString(), logPath: tailLogPath(deps.activeTab()),
    });
    const path = await invoke('plugin:dialog|save', { options: { defaultPath: exportFileName(now), filters: [{ name: 'Text', extensions: ['txt'] }] } });
    if (!path) { status.textContent = ''; return; }
    await invoke('write_text_file', { path, contents: report });
    status.textContent = translate('diag_export_done');
  } catch (err) {
    console.error('export failed', err);
    status.textContent = translate('diag_export_failed');
  } finally {
    button.disabled = false;
  }
}

// ---- about and updates ----
function link(key, url) {
  const a = t('a', 'about-link', key);
  a.href = '#';
  a.addEventListener('click', (e) => { e.preventDefault(); invoke('open_url', { url }).catch(() => {}); });
  return a;
}

function buildAboutDom() {
  const head = el('div', 'about-head');
  const logo = el('img', 'about-logo');
  logo.src = '/logo.png';
  logo.alt = '';
  const names = el('div');
  const version = el('div', 'about-version');
  const appV = el('span', '', '—');
  appV.id = 'about-app-version';
  const cliV = el('span', '', '—');
  cliV.id = 'about-cli-version';
  version.append(t('span', '', 'about_version'), ' ', appV, ' · CLI ', cliV);
  names.append(el('h2', '', 'Nimbolux'), t('div', 'hint', 'about_tagline'), version);
  head.append(logo, names);
  const security = el('div', 'about-security');
  security.append(t('h4', '', 'about_security'), ...['about_sec_e2ee', 'about_sec_relay', 'about_sec_local', 'about_sec_pair']
    .map((k) => t('div', 'ob-point', k)));
  const update = el('div', 'about-update');
  const install = btn('btn-install-update', 'btn primary', 'about_install_update');
  install.hidden = true;
  const status = el('span', 'about-update-status');
  status.id = 'about-update-status';
  update.append(btn('btn-check-update', 'btn', 'about_check_update'), install, status);
  const notes = el('pre', 'about-update-notes');
  notes.id = 'about-update-notes';
  notes.hidden = true;
  const links = el('div', 'about-links');
  const lic = t('a', 'about-link', 'about_licenses');
  lic.id = 'about-licenses';
  lic.href = '#';
  lic.addEventListener('click', (e) => { e.preventDefault(); openLicenses(); });
  links.append(link('about_site', SUPPORT_URLS.site), link('about_privacy', SUPPORT_URLS.privacy),
    link('about_terms', SUPPORT_URLS.terms), link('about_disclaimer', SUPPORT_URLS.disclaimer), lic);
  const copy = t('div', 'about-copy hint', 'about_footer');
  const footer = el('div', 'actions');
  const close = btn(null, 'btn', 'close');
  close.addEventListener('click', () => query('#ov-about .card-x')?.click());
  footer.append(close);
  query('#ov-about-body').replaceChildren(head, t('p', '', 'about_desc'), security, update, notes, links, copy, footer);
  query('#btn-check-update').addEventListener('click', checkForUpdate);
  install.addEventListener('click', installUpdate);
}

export async function openAbout() {
  showOverlay('ov-about');
  query('#about-update-status').textContent = '';
  try { query('#about-app-version').textContent = `v${await appVersion()}`; } catch { query('#about-app-version').textContent = '—'; }
  invoke('diagnostics').then((d) => { query('#about-cli-version').textContent = d?.cli_version || '—'; }).catch(() => {});
}

function showBanner(update) {
  const banner = query('#update-banner');
  banner.textContent = translate('update_banner', update.version);
  banner.hidden = false;
  banner.classList.add('show');
}

export async function checkForUpdate() {
  const install = query('#btn-install-update');
  const notes = query('#about-update-notes');
  const status = query('#about-update-status');
  install.hidden = true;
  notes.hidden = true;
  notes.textContent = '';
  status.textContent = translate('about_checking');
  try {
    const update = await invoke('plugin:updater|check');
    if (!update) { status.textContent = translate('about_uptodate'); return; }
    pendingUpdate = update;
    status.textContent = translate('about_update_found', update.version);
    const body = String(update.body ?? '').trim();
    if (body) { notes.textContent = String(update.body); notes.hidden = false; }
    install.hidden = false;
    showBanner(update);
  } catch (err) {
    console.error('update check failed', err);
    status.textContent = translate('about_update_failed');
  }
}

export async function installUpdate() {
  if (!pendingUpdate) return;
  const install = query('#btn-install-update');
  const status = query('#about-update-status');
  install.disabled = true;
  progress = { downloaded: 0, total: 0 };
  try {
    // The desktop verifies the download's signature before installing; a bad one fails here.
    await invoke('plugin:updater|download_and_install', { rid: pendingUpdate.rid ?? null });
    status.textContent = translate('about_restart');
    await invoke('plugin:process|restart');
  } catch (err) {
    console.error('update install failed', err);
    status.textContent = translate('about_update_failed');
    install.disabled = false;
  } finally {
    progress = null;
  }
}

// Progress of the running install, null while none runs (the events are subscribed once).
let progress = null;
function onUpdaterProgress({ payload }) {
  if (!progress) return;
  progress = progressStep(progress, payload);
  if (progress.key) query('#about-update-status').textContent = translate(progress.key, progress.arg);
}

export async function checkUpdateAtStart() {
  try {
    const update = await invoke('plugin:updater|check');
    if (update) {
      pendingUpdate = update;
      showBanner(update);
    } else {
      query('#update-banner').classList.remove('show');
      query('#update-banner').hidden = true;
    }
  } catch {
    // Silent at start-up.
  }
}

// ---- help and notices ----
function buildHelpDom() {
  const list = query('#ov-help .help-list');
  const items = [
    ['help_guide', () => deps.openOnboarding()],
    ['help_shortcuts', () => showOverlay('ov-shortcuts')],
    ['help_licenses', () => openLicenses()],
    ['help_docs', () => invoke('open_url', { url: SUPPORT_URLS.docs }).catch(() => {})],
    ['help_detect', () => deps.openSettings('detect')],
    ['help_feedback', () => invoke('open_url', { url: SUPPORT_URLS.contact }).catch(() => {})],
    ['help_about', () => openAbout()],
  ].map(([key, act]) => {
    const b = btn(key === 'help_shortcuts' ? 'help-shortcuts' : null, 'btn help-item', key);
    b.dataset.help = key;
    b.addEventListener('click', act);
    return b;
  });
  list.replaceChildren(...items);
  const text = el('pre', 'lic-text');
  text.id = 'lic-text';
  query('#ov-licenses-body').replaceChildren(t('p', 'hint', 'lic_hint'), text);
}

export function openLicenses() {
  query('#lic-text').textContent = licenceText;
  showOverlay('ov-licenses');
}

// ---- coach tour ----
const COACH_STEPS = [
  { target: '#empty-new', title: 'coach_new_title', body: 'coach_new_body', below: true },
  { target: '#statusbar', title: 'coach_mode_title', body: 'coach_mode_body', below: false },
];
let coachStep = 0;
let coachResize = null;

export function maybeStartCoachTour() {
  if (readStorage(COACHED_KEY)) return;
  if (document.querySelector('.overlay.show') || deps.tabCount() > 0 || query('#coach')) return;
  startCoachTour();
}

function startCoachTour() {
  coachStep = 0;
  const layer = el('div', 'coach');
  layer.id = 'coach';
  const ring = el('div', 'coach-ring');
  const bubble = el('div', 'coach-bubble');
  const skip = el('button', 'coach-skip', '×');
  skip.type = 'button';
  skip.id = 'coach-skip';
  skip.setAttribute('aria-label', 'close');
  const title = el('h4');
  title.id = 'coach-title';
  const body = el('p');
  body.id = 'coach-body';
  const foot = el('div', 'coach-foot');
  const n = el('span', 'hint');
  n.id = 'coach-stepn';
  const next = el('button', 'btn primary small');
  next.type = 'button';
  next.id = 'coach-next';
  foot.append(n, next);
  bubble.append(skip, title, body, foot);
  layer.append(ring, bubble);
  document.body.append(layer);
  layer.addEventListener('click', (e) => { if (e.target === layer || e.target === ring) endCoachTour(); });
  skip.addEventListener('click', endCoachTour);
  next.addEventListener('click', () => {
    if (coachStep >= COACH_STEPS.length - 1) endCoachTour();
    else { coachStep++; showCoachStep(); }
  });
  coachResize = () => placeCoachStep();
  window.addEventListener('resize', coachResize);
  showCoachStep();
}

function showCoachStep() {
  const step = COACH_STEPS[coachStep];
  query('#coach-title').textContent = translate(step.title);
  query('#coach-body').textContent = translate(step.body);
  query('#coach-stepn').textContent = `${coachStep + 1} / ${COACH_STEPS.length}`;
  query('#coach-next').textContent = translate(coachStep === COACH_STEPS.length - 1 ? 'coach_done' : 'coach_next');
  placeCoachStep();
}

function placeCoachStep() {
  const step = COACH_STEPS[coachStep];
  const target = query(step.target);
  const ring = query('#coach .coach-ring');
  const bubble = query('#coach .coach-bubble');
  if (!target || !ring || !bubble) return;
  const r = target.getBoundingClientRect();
  const box = coachRing(r);
  Object.assign(ring.style, { left: `${box.left}px`, top: `${box.top}px`, width: `${box.width}px`, height: `${box.height}px` });
  const b = bubble.getBoundingClientRect();
  const { left, top } = coachBubblePosition(r, b.width, b.height, step.below, window.innerWidth, window.innerHeight);
  bubble.style.left = `${left}px`;
  bubble.style.top = `${top}px`;
}

function endCoachTour() {
  writeStorage(COACHED_KEY, '1');
  query('#coach')?.remove();
  if (coachResize) window.removeEventListener('resize', coachResize);
  coachResize = null;
}

export function setupSupport(options) {
  deps = { ...deps, ...options };
  buildDiagnosticsDom();
  buildAboutDom();
  buildHelpDom();
  listen('updater://progress', onUpdaterProgress);
  const banner = query('#update-banner');
  banner.addEventListener('click', () => { openAbout(); checkForUpdate(); });
}
