// Settings: the shared config.json, the page's own preferences, launch at login, custom tools,
// favourites, the tool check, and the two child screens for paired devices and clearing data.
import { invoke } from './native.js';
import {
  query, textEl, keyedEl, keyedButton, translate, showOverlay, confirmDialog, setLanguage, setTheme, setFontSize,
  currentTheme, currentFontSize,
} from './shell.js';
import { readStorage, writeStorage, currentLanguage } from './i18n.js';
import {
  launcherState as S, markMissingDefaultTools, refreshToolStatus, renderToolDetection, markRelayField, fieldError,
} from './launcher.js';
import { BUILD } from './launcher-logic.js';
import {
  toolProblem, splitArgs, customToolMeta, nullIfEmpty, clearOpts, clearReportArgs, formatPairedDate, tipPosition,
} from './settings-logic.js';

const TRAY_KEY = 'nimbolux.minimizeToTray';
let openers = { openDiagnostics: () => {}, openAbout: () => {} };

const el = textEl;
const t = keyedEl;
const btn = keyedButton;
function tip(key) {
  const m = el('span', 'tip', '?');
  m.dataset.tip = key;
  m.tabIndex = 0;
  return m;
}
function field(labelKey, tipKey, control) {
  const row = el('div', 'set-row');
  const label = el('div', 'set-label');
  label.append(t('span', '', labelKey));
  if (tipKey) label.append(tip(tipKey));
  row.append(label, control);
  return row;
}
function select(id, options) {
  const s = el('select', 'input set-select');
  s.id = id;
  for (const [value, text, key] of options) {
    const o = el('option', '', key ? translate(key) : text);
    o.value = value;
    if (key) o.dataset.i18n = key;
    s.append(o);
  }
  return s;
}
function checkbox(id) {
  const c = el('input');
  c.type = 'checkbox';
  c.id = id;
  return c;
}
function section(key, ...children) {
  const s = el('section', 'set-section');
  s.append(t('h4', '', key), ...children);
  return s;
}

function buildDom() {
  const body = query('#ov-settings-body');
  const tabs = el('div', 'set-tabs');
  const groups = [];
  const relay = el('input', 'input');
  relay.id = 'set-default-relay';
  relay.spellcheck = false;
  relay.placeholder = 'wss://relay.example.com';
  const self = t('a', 'link', 'ob_relay_selfhost');
  self.href = '#';
  self.addEventListener('click', (e) => { e.preventDefault(); invoke('open_url', { url: BUILD.selfHostGuide }).catch(() => {}); });
  const relayError = fieldError('set-default-relay-error');
  const relayHint = t('div', 'hint', 'set_default_relay_hint');
  relayHint.append(' ', self);
  const content = {
    general: [
      section('set_general', field('set_default_tool', 'tip_default_tool', select('set-default-tool', [])),
        field('set_default_relay', 'tip_default_relay', relay), relayError, relayHint,
        field('set_return', 'tip_return', checkbox('set-return'))),
      section('set_system', field('set_autostart', 'tip_autostart', checkbox('set-autostart')),
        field('set_tray', 'tip_tray', checkbox('set-tray')), t('div', 'hint', 'set_system_hint')),
    ],
    appearance: [
      section('set_appearance',
        field('set_language', 'tip_language', select('set-lang', [['zh', '中文'], ['en', 'English']])),
        field('set_theme', 'tip_theme', select('set-theme', [['dark', '', 'theme_dark'], ['light', '', 'theme_light']])),
        field('set_fontsize', 'tip_fontsize', select('set-fontsize', [['12', '12'], ['13', '13'], ['14', '14'], ['16', '16']]))),
    ],
    tools: [
      (() => {
        const list = el('div', 'set-list');
        list.id = 'set-tools';
        const form = el('div', 'set-tool-form');
        for (const [id, ph] of [['set-tool-name', 'ph_tool_name'], ['set-tool-cmd', 'ph_tool_cmd'], ['set-tool-args', 'ph_tool_args']]) {
          const i = el('input', 'input');
          i.id = id;
          i.placeholder = translate(ph);
          i.dataset.i18nPh = ph;
          i.spellcheck = false;
          form.append(i);
        }
        form.append(btn('btn-add-tool', 'btn', 'set_add'));
        return section('set_custom_tools', list, form, t('div', 'hint', 'set_tools_hint'));
      })(),
      (() => {
        const list = el('div', 'set-list');
        list.id = 'set-favorites';
        return section('set_favorites', list);
      })(),
    ],
    detect: [
      (() => {
        const list = el('ul', 'ob-tools');
        list.id = 'set-detect-list';
        return section('set_detect_title', t('div', 'hint', 'set_detect_hint'), list, btn('btn-redetect', 'btn', 'set_redetect'));
      })(),
    ],
    data: [
      section('set_privacy',
        dataRow('set_devices_hint', btn('btn-open-devices', 'btn small', 'set_devices_open')),
        dataRow('set_clear_hint', btn('btn-open-clear', 'btn small danger', 'set_clear_open')),
        dataRow('set_diag_hint', btn('btn-open-diag', 'btn small', 'set_diag_open'))),
      section('set_about', dataRow('set_about_hint', btn('btn-open-about', 'btn small', 'set_about_open'))),
    ],
  };
  for (const [group, key] of [['general', 'set_tab_general'], ['appearance', 'set_tab_appearance'], ['tools', 'set_tab_tools'],
    ['detect', 'set_tab_detect'], ['data', 'set_tab_data']]) {
    const tab = btn(null, 'set-tab', key);
    tab.dataset.group = group;
    tab.addEventListener('click', () => selectSettingsGroup(group));
    tabs.append(tab);
    const g = el('div', 'set-group');
    g.dataset.group = group;
    g.append(...content[group]);
    groups.push(g);
  }
  const footer = el('div', 'actions');
  const close = btn(null, 'btn primary', 'close');
  close.dataset.close = '';
  close.addEventListener('click', () => query('#ov-settings .card-x')?.click());
  footer.append(close);
  body.replaceChildren(tabs, ...groups, footer);

  buildDevicesDom();
  buildClearDom();
}

function dataRow(hintKey, button) {
  const r = el('div', 'set-data-row');
  r.append(t('span', 'hint', hintKey), button);
  return r;
}

// The group on show, so that a change made in it redraws the settings without leaving it.
const shownSettingsGroup = () => query('#ov-settings .set-tab.active')?.dataset.group ?? 'general';
const reopenSettings = () => openSettings(shownSettingsGroup());

export function selectSettingsGroup(group) {
  document.querySelectorAll('#ov-settings .set-group, #ov-settings .set-tab').forEach((n) => {
    n.classList.toggle('active', n.dataset.group === group);
  });
}

async function saveAppConfig() {
  try {
    await invoke('save_config', { config: S.appConfig });
    return true;
  } catch (err) {
    console.error('save_config failed', err);
    return false;
  }
}

async function autostartEnabled() {
  try { return !!(await invoke('plugin:autostart|is_enabled')); } catch { return false; }
}

export async function openSettings(group = 'general') {
  try {
    S.appConfig = await invoke('get_config');
    S.toolList = await invoke('list_tools');
  } catch (err) {
    console.error('settings failed to open', err);
    return;
  }
  selectSettingsGroup('general');
  const def = query('#set-default-tool');
  def.replaceChildren();
  for (const tool of S.toolList) {
    const o = el('option', '', tool.label ?? tool.name);
    o.value = tool.name;
    o.selected = tool.name === S.appConfig.default_tool;
    def.append(o);
  }
  refreshToolStatus().then(markMissingDefaultTools);
  query('#set-default-relay').value = S.appConfig.default_relay ?? '';
  markRelayField(query('#set-default-relay'), 'set-default-relay-error');
  query('#set-return').checked = !!S.appConfig.return_to_launcher;
  query('#set-fontsize').value = String(currentFontSize());
  query('#set-lang').value = currentLanguage();
  query('#set-theme').value = currentTheme();
  query('#set-tray').checked = readStorage(TRAY_KEY) === '1';
  query('#set-autostart').checked = await autostartEnabled();
  renderCustomTools();
  renderFavorites();
  for (const id of ['#set-tool-name', '#set-tool-cmd', '#set-tool-args']) query(id).value = '';
  renderToolDetection(query('#set-detect-list'), 2000);
  showOverlay('ov-settings');
  if (group !== 'general') selectSettingsGroup(group);
}

function renderCustomTools() {
  const list = query('#set-tools');
  list.replaceChildren();
  const tools = S.appConfig.tools ?? [];
  if (!tools.length) { list.append(t('div', 'empty-note', 'no_custom_tools')); return; }
  for (const tool of tools) {
    const row = el('div', 'ti');
    row.dataset.tool = tool.name;
    const rm = el('span', 'rm', '✕');
    rm.title = translate('delete');
    rm.addEventListener('click', async () => {
      S.appConfig = { ...S.appConfig, tools: (S.appConfig.tools ?? []).filter((x) => x.name !== tool.name) };
      if (await saveAppConfig()) reopenSettings();
    });
    row.append(el('span', 'nm', tool.name), el('span', 'meta', customToolMeta(tool)), rm);
    list.append(row);
  }
}

function renderFavorites() {
  const list = query('#set-favorites');
  list.replaceChildren();
  const favs = S.appConfig.favorites ?? [];
  if (!favs.length) { list.append(t('div', 'empty-note', 'no_favorites')); return; }
  for (const path of favs) {
    const row = el('div', 'ti');
    const rm = el('span', 'rm', '✕');
    rm.title = translate('delete');
    rm.addEventListener('click', async () => {
      const ok = await confirmDialog({ title: translate('fav_remove_title'), message: translate('fav_remove_confirm', path),
        okLabel: translate('delete'), danger: true });
      if (!ok) return;
      S.appConfig = { ...S.appConfig, favorites: (S.appConfig.favorites ?? []).filter((f) => f !== path) };
      if (await saveAppConfig()) reopenSettings();
    });
    row.append(el('span', 'star on', '★'), el('span', 'meta', path), rm);
    list.append(row);
  }
}

async function addCustomTool() {
  const name = query('#set-tool-name').value.trim();
  const cmd = query('#set-tool-cmd').value.trim();
  const args = query('#set-tool-args').value.trim();
  const refuse = (key) => confirmDialog({ title: translate('tool_refused_title'), message: translate(key, name), hideCancel: true });
  const early = toolProblem(name, cmd, [], [], args);
  if (early) { await refuse(early); return; }
  try {
    S.appConfig = await invoke('get_config');
    S.toolList = await invoke('list_tools');
  } catch (err) { console.error(err); }
  const builtins = (S.toolList ?? []).filter((tool) => tool.kind === 'builtin').map((tool) => tool.name);
  const problem = toolProblem(name, cmd, S.appConfig.tools, builtins, args);
  if (problem) { await refuse(problem); return; }
  S.appConfig = { ...S.appConfig, tools: [...(S.appConfig.tools ?? []), { name, cmd, args: splitArgs(args) }] };
  await saveAppConfig();
  await reopenSettings();
}

function bindControls() {
  query('#set-default-tool').addEventListener('change', (e) => { S.appConfig.default_tool = e.target.value || null; saveAppConfig(); });
  query('#set-default-relay').addEventListener('change', (e) => {
    // An address the relay child could not use is said so here and not stored.
    if (!markRelayField(e.target, 'set-default-relay-error')) return;
    S.appConfig.default_relay = nullIfEmpty(e.target.value);
    saveAppConfig();
  });
  query('#set-return').addEventListener('change', (e) => { S.appConfig.return_to_launcher = e.target.checked; saveAppConfig(); });
  query('#set-lang').addEventListener('change', (e) => setLanguage(e.target.value));
  query('#set-theme').addEventListener('change', (e) => setTheme(e.target.value));
  query('#set-fontsize').addEventListener('change', (e) => setFontSize(Number(e.target.value)));
  query('#set-tray').addEventListener('change', (e) => writeStorage(TRAY_KEY, e.target.checked ? '1' : '0'));
  query('#set-autostart').addEventListener('change', async (e) => {
    try {
      const on = await invoke('plugin:autostart|is_enabled');
      if (e.target.checked && !on) await invoke('plugin:autostart|enable');
      else if (!e.target.checked && on) await invoke('plugin:autostart|disable');
    } catch (err) {
      console.error('launch at login failed', err);
    }
  });
  query('#btn-add-tool').addEventListener('click', addCustomTool);
  query('#btn-redetect').addEventListener('click', () => renderToolDetection(query('#set-detect-list'), 2000));
  query('#btn-open-devices').addEventListener('click', openPairedDevices);
  query('#btn-open-clear').addEventListener('click', () => showOverlay('ov-clear'));
  query('#btn-open-diag').addEventListener('click', () => openers.openDiagnostics());
  query('#btn-open-about').addEventListener('click', () => openers.openAbout());
  query('#btn-clear-confirm').addEventListener('click', clearLocalData);
}

// ---- tooltips ----
let openTip = null;
function bindTooltips() {
  const hide = () => { openTip?.remove(); openTip = null; };
  const show = (mark) => {
    hide();
    const pop = el('div', 'tip-pop', translate(mark.dataset.tip));
    pop.style.visibility = 'hidden';
    document.body.append(pop);
    const r = pop.getBoundingClientRect();
    const { left, top } = tipPosition(mark.getBoundingClientRect(), r.width, r.height, window.innerWidth, window.innerHeight);
    pop.style.left = `${left}px`;
    pop.style.top = `${top}px`;
    pop.style.visibility = '';
    openTip = pop;
  };
  document.addEventListener('pointerover', (e) => { const m = e.target.closest?.('[data-tip]'); if (m) show(m); });
  document.addEventListener('pointerout', (e) => { if (e.target.closest?.('[data-tip]')) hide(); });
  document.addEventListener('focusin', (e) => { const m = e.target.closest?.('[data-tip]'); if (m) show(m); });
  document.addEventListener('focusout', (e) => { if (e.target.closest?.('[data-tip]')) hide(); });
}

// ---- paired devices ----
function buildDevicesDom() {
  const body = query('#ov-devices-body');
  const list = el('div', 'dev-list');
  list.id = 'dev-list';
  const actions = el('div', 'actions');
  const close = btn(null, 'btn', 'close');
  close.dataset.close = '';
  close.addEventListener('click', () => query('#ov-devices .card-x')?.click());
  actions.append(close);
  body.replaceChildren(t('p', 'hint', 'dev_hint'), list, actions);
}

async function pairedDevices() {
  try { return await invoke('list_paired_devices'); } catch { return []; }
}

export async function openPairedDevices() {
  showOverlay('ov-devices');
  for (const d of await pairedDevices()) {
    if (!d.expired) continue;
    try { await invoke('revoke_pairing', { project: d.project, kind: d.kind }); } catch { /* ignored: shown again below */ }
  }
  await renderPairedDevices();
}

async function renderPairedDevices() {
  const list = query('#dev-list');
  const devices = await pairedDevices();
  list.replaceChildren();
  if (!devices.length) { list.append(t('div', 'dev-empty', 'dev_empty')); return; }
  for (const d of devices) {
    const row = el('div', 'dev-row');
    const state = d.expired ? translate('dev_expired') : translate('dev_paired', formatPairedDate(d.created_at, currentLanguage()));
    const info = el('div', 'dev-info');
    info.append(el('div', 'dev-proj', `${d.kind} · ${d.project}`),
      el('div', 'dev-meta', `${d.relay} · ${state} · ${translate('dev_used', d.use_count ?? 0)}`));
    const revoke = btn(null, 'btn small danger', 'dev_revoke');
    revoke.addEventListener('click', async () => {
      const sure = await confirmDialog({ title: translate('dev_revoke_title'), message: translate('dev_revoke_confirm'),
        okLabel: translate('dev_revoke'), danger: true });
      if (!sure) return;
      revoke.disabled = true;
      revoke.textContent = translate('dev_revoking');
      try { await invoke('revoke_pairing', { project: d.project, kind: d.kind }); } catch { /* the list shows the outcome */ }
      await renderPairedDevices();
    });
    row.append(info, revoke);
    list.append(row);
  }
}

// ---- clearing ----
function buildClearDom() {
  const body = query('#ov-clear-body');
  const boxes = el('div', 'clr-boxes');
  for (const [id, key, on] of [['clr-pairings', 'clr_pairings', true], ['clr-recents', 'clr_recents', true],
    ['clr-logs', 'clr_logs', false], ['clr-crash', 'clr_crash', false]]) {
    const label = el('label', 'clr-box');
    const c = checkbox(id);
    c.checked = on;
    label.append(c, t('span', '', key));
    boxes.append(label);
  }
  const status = el('div', 'clr-status');
  status.id = 'clr-status';
  const actions = el('div', 'actions');
  const cancel = btn(null, 'btn', 'cancel');
  cancel.dataset.close = '';
  cancel.addEventListener('click', () => query('#ov-clear .card-x')?.click());
  actions.append(cancel, btn('btn-clear-confirm', 'btn danger', 'clr_confirm'));
  body.replaceChildren(t('p', 'hint', 'clr_hint'), boxes, status, actions);
}

async function clearLocalData() {
  const status = query('#clr-status');
  const opts = clearOpts({
    pairings: query('#clr-pairings').checked, recents: query('#clr-recents').checked,
    logs: query('#clr-logs').checked, crash: query('#clr-crash').checked,
  });
  if (!opts) { status.textContent = translate('clr_none'); return; }
  const button = query('#btn-clear-confirm');
  button.disabled = true;
  status.textContent = translate('clr_clearing');
  try {
    const report = await invoke('clear_sensitive_data', { opts });
    status.textContent = translate('clr_done', ...clearReportArgs(report, translate('clr_yes'), translate('clr_no')));
  } catch (err) {
    status.textContent = translate('clr_failed', err instanceof Error ? err.message : String(err));
  } finally {
    button.disabled = false;
  }
}

export function setupSettings(options) {
  openers = { ...openers, ...options };
  buildDom();
  bindControls();
  bindTooltips();
}
