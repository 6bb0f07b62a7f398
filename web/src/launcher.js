// The session launcher (tool, project, relay), the recent targets, tool detection and the four-step
// first-run guide. Sessions start through launchSession; this module only gathers what to start.
import { invoke } from './native.js';
import {
  query, textEl, keyedEl, keyedButton, translate, showOverlay, hideOverlays, confirmDialog, newMenu, addMenuItem,
  placeContextMenu,
} from './shell.js';
import { writeStorage } from './i18n.js';
import {
  BUILD, toolGuideUrl, projectEntriesFrom, initialRelay, initialTool, fixSelection, installedMap, isMissing,
  launcherProblems, relayAddressProblem, recentLabel, toggledFavorites, ONBOARDING_STEPS, ONBOARDED_KEY,
} from './launcher-logic.js';

// Shared with the settings screens.
export const launcherState = {
  appConfig: { default_relay: null, default_tool: null, favorites: [], tools: [], return_to_launcher: true },
  toolList: [],
  toolInstalled: new Map(),
  selectedTool: 'shell',
  selectedProject: '',
  projectEntries: [],
  onboardingStep: 0,
};
const S = launcherState;
let deps = { launchSession: async () => null, checkTabLimit: () => true, openSettingsOn: () => {} };

const el = textEl;
const textKey = keyedEl;
const button = keyedButton;

// A line under a field saying what is wrong with it; hidden while nothing is.
export function fieldError(id) {
  const e = el('div', 'field-error');
  e.id = id;
  e.setAttribute('role', 'alert');
  e.hidden = true;
  return e;
}

function setFieldError(id, text) {
  const e = query(`#${id}`);
  if (!e) return;
  e.textContent = text ?? '';
  e.hidden = !text;
}

// What the relay field of the launcher, the guide or the settings holds wrong, marked on the field.
export function markRelayField(field, errorId) {
  const key = relayAddressProblem(field.value);
  field.classList.toggle('invalid', !!key);
  setFieldError(errorId, key ? translate(key) : '');
  return !key;
}

function buildLauncherDom() {
  const body = query('#ov-new-body');
  const toolHead = el('div', 'field-head');
  const check = textKey('a', 'link', 'ns_tool_check');
  check.id = 'ns-tool-check';
  check.href = '#';
  toolHead.append(textKey('label', '', 'ns_tool'), check);
  const chips = el('div', 'chips');
  chips.id = 'tool-chips';
  const projHead = textKey('label', '', 'ns_project');
  const list = el('div', 'proj-list');
  list.id = 'proj-list';
  const projRow = el('div', 'proj-row');
  const projInput = el('input', 'input');
  projInput.id = 'proj-input';
  projInput.placeholder = '/path/to/project';
  projRow.append(projInput, button('btn-browse', 'btn', 'ns_browse'));
  const projError = fieldError('proj-error');
  const relayHead = textKey('label', '', 'ns_relay');
  const relay = el('input', 'input');
  relay.id = 'relay-input';
  relay.placeholder = 'wss://relay.example.com';
  const relayError = fieldError('relay-error');
  const hint = textKey('div', 'hint', 'ns_relay_hint');
  const actions = el('div', 'actions');
  const cancel = button(null, 'btn', 'cancel');
  cancel.dataset.close = '';
  cancel.addEventListener('click', () => hideOverlays());
  const launch = button('btn-launch', 'btn primary', 'ns_title');
  // The recent sessions are one click away from here too, not only from the empty landing page.
  const recent = button('ns-recent', 'btn', 'recent_label');
  recent.addEventListener('click', () => openRecents());
  actions.append(recent, cancel, launch);
  body.replaceChildren(toolHead, chips, projHead, list, projRow, projError, relayHead, relay, relayError, hint, actions);

  check.addEventListener('click', (e) => { e.preventDefault(); hideOverlays(); deps.openSettingsOn('detect'); });
  projInput.addEventListener('input', validateLauncher);
  relay.addEventListener('input', validateLauncher);
  relay.addEventListener('change', () => markRelayField(relay, 'relay-error'));
  query('#btn-browse').addEventListener('click', browseProject);
  launch.addEventListener('click', launchFromLauncher);
  relay.addEventListener('keydown', (e) => { if (e.key === 'Enter') launchFromLauncher(); });
}

export function renderToolChips() {
  const chips = query('#tool-chips');
  if (!chips) return;
  chips.replaceChildren();
  for (const t of S.toolList) {
    const chip = el('div', 'chip', t.label ?? t.name);
    chip.dataset.tool = t.name;
    if (t.name === S.selectedTool) chip.classList.add('sel');
    if (isMissing(S.toolInstalled, t.name)) {
      chip.classList.add('disabled');
      chip.title = translate('ns_tool_not_installed');
    } else {
      chip.addEventListener('click', () => { S.selectedTool = t.name; renderToolChips(); });
    }
    chips.append(chip);
  }
}

export async function refreshToolStatus() {
  try {
    S.toolInstalled = installedMap(await invoke('cached_tool_status'));
  } catch (err) {
    console.error('cached tool status failed', err);
  }
}

async function refreshLauncherTools() {
  await refreshToolStatus();
  S.selectedTool = fixSelection(S.selectedTool, S.toolList, S.toolInstalled);
  renderToolChips();
  markMissingDefaultTools();
}

export function markMissingDefaultTools() {
  const select = query('#set-default-tool');
  if (!select) return;
  for (const o of select.options) {
    const label = S.toolList.find((t) => t.name === o.value)?.label ?? o.value;
    const missing = isMissing(S.toolInstalled, o.value);
    o.disabled = missing;
    o.textContent = missing ? `${label} · ${translate('ob_tool_missing')}` : label;
  }
}

function renderProjectList() {
  const list = query('#proj-list');
  list.replaceChildren();
  if (!S.projectEntries.length) {
    list.append(textKey('div', 'empty-note', 'proj_list_empty'));
    return;
  }
  for (const entry of S.projectEntries) {
    const row = el('div', 'row');
    row.dataset.path = entry.path;
    if (entry.path === S.selectedProject) row.classList.add('sel');
    const star = el('span', entry.favorite ? 'star on' : 'star', entry.favorite ? '★' : '☆');
    star.title = translate(entry.favorite ? 'unfavorite' : 'favorite');
    star.addEventListener('click', (e) => { e.stopPropagation(); toggleFavorite(entry.path); });
    const rm = el('span', 'rm', '✕');
    rm.title = translate('delete');
    rm.addEventListener('click', (e) => { e.stopPropagation(); removeProject(entry.path); });
    row.append(star, el('span', 'path', entry.path), rm);
    row.addEventListener('click', () => {
      S.selectedProject = entry.path;
      query('#proj-input').value = '';
      renderProjectList();
      validateLauncher();
    });
    row.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      const menu = newMenu();
      addMenuItem(menu, { icon: '⧉', label: translate('copy'), onClick: () => navigator.clipboard?.writeText(entry.path).catch(() => {}) });
      addMenuItem(menu, { icon: '↳', label: translate('proj_fill_path'), onClick: () => {
        const input = query('#proj-input');
        input.value = entry.path;
        validateLauncher();
        input.focus();
      } });
      placeContextMenu(menu, e.clientX, e.clientY);
    });
    list.append(row);
  }
}

async function saveConfig(config) {
  try {
    await invoke('save_config', { config });
  } catch (err) {
    console.error('save_config failed', err);
  }
}

async function toggleFavorite(path) {
  try { S.appConfig = await invoke('get_config'); } catch (err) { console.error(err); }
  S.appConfig = { ...S.appConfig, favorites: toggledFavorites(S.appConfig.favorites, path) };
  await saveConfig(S.appConfig);
  const now = S.appConfig.favorites.includes(path);
  const row = S.projectEntries.find((p) => p.path === path);
  if (row) row.favorite = now;
  else if (now) S.projectEntries.unshift({ path, favorite: true });
  renderProjectList();
}

async function removeProject(path) {
  const ok = await confirmDialog({ title: translate('proj_remove_title'), message: translate('proj_remove_confirm', path),
    okLabel: translate('delete'), danger: true });
  if (!ok) return;
  try { S.appConfig = await invoke('get_config'); } catch (err) { console.error(err); }
  if ((S.appConfig.favorites ?? []).includes(path)) {
    S.appConfig = { ...S.appConfig, favorites: S.appConfig.favorites.filter((f) => f !== path) };
    await saveConfig(S.appConfig);
  }
  let recents = [];
  try { recents = await invoke('list_recents'); } catch { recents = []; }
  for (const r of recents) {
    if (r.project !== path) continue;
    try { await invoke('forget_recent', { id: r.id }); } catch { /* ignored: the row goes either way */ }
  }
  S.projectEntries = S.projectEntries.filter((p) => p.path !== path);
  if (S.selectedProject === path) S.selectedProject = S.projectEntries[0]?.path ?? '';
  renderProjectList();
  validateLauncher();
}

async function browseProject() {
  let chosen = null;
  try {
    chosen = await invoke('plugin:dialog|open', { options: { directory: true, multiple: false } });
  } catch {
    chosen = null;
  }
  if (typeof chosen !== 'string' || !chosen) return;
  query('#proj-input').value = chosen;
  S.selectedProject = chosen;
  query('#proj-list').querySelectorAll('.row').forEach((r) => r.classList.remove('sel'));
  validateLauncher();
}

function validateLauncher() {
  const relay = query('#relay-input');
  const proj = query('#proj-input');
  const { relayEmpty, relayScheme, projectMissing } = launcherProblems(relay.value, proj.value, S.selectedProject);
  query('#btn-launch').disabled = relayEmpty || relayScheme || projectMissing;
  relay.classList.toggle('invalid', relayEmpty || relayScheme);
  relay.title = relayEmpty ? translate('ns_relay_required') : '';
  // The words come once the field is left (or Launch pressed): not while a "wss://" is half typed.
  if (!relayScheme) setFieldError('relay-error', '');
  proj.classList.toggle('invalid', projectMissing);
  proj.title = projectMissing ? translate('ns_project_required') : '';
  setFieldError('proj-error', '');
}

// The folder must be there before a tool is started in it: the desktop answers a listing of a
// folder that is missing (or not a folder) with a refusal.
async function projectFolderExists(project) {
  try {
    await invoke('list_workspace_entries', { project, relativePath: '', offset: 0, limit: 1 });
    return true;
  } catch {
    return false;
  }
}

async function launchFromLauncher() {
  const relay = query('#relay-input').value.trim();
  const project = query('#proj-input').value.trim() || S.selectedProject;
  if (!relay || !project || relayAddressProblem(relay)) {
    validateLauncher();
    if (relay) markRelayField(query('#relay-input'), 'relay-error');
    (relay && !relayAddressProblem(relay) ? query('#proj-input') : query('#relay-input')).focus();
    return;
  }
  if (!deps.checkTabLimit()) return;
  const launch = query('#btn-launch');
  launch.disabled = true;
  const exists = await projectFolderExists(project);
  launch.disabled = false;
  if (!exists) {
    const proj = query('#proj-input');
    proj.classList.add('invalid');
    setFieldError('proj-error', translate('ns_project_not_found', project));
    proj.focus();
    return;
  }
  if (!query('#ov-new').classList.contains('show')) return;
  hideOverlays();
  await deps.launchSession(S.selectedTool, project, relay);
}

export async function openLauncher() {
  if (!deps.checkTabLimit()) return;
  let recents;
  try {
    S.appConfig = await invoke('get_config');
    S.toolList = await invoke('list_tools');
    recents = await invoke('list_recents');
  } catch (err) {
    console.error('launcher failed to open', err);
    return;
  }
  S.selectedTool = initialTool(S.appConfig, S.toolList);
  renderToolChips();
  refreshLauncherTools();
  S.projectEntries = projectEntriesFrom(S.appConfig.favorites, recents);
  S.selectedProject = S.projectEntries[0]?.path ?? '';
  renderProjectList();
  query('#proj-input').value = '';
  query('#relay-input').value = initialRelay(S.appConfig, recents);
  validateLauncher();
  showOverlay('ov-new');
}

// ---- recents ----
export async function openRecents() {
  await renderRecents();
  showOverlay('ov-recent');
}

async function renderRecents() {
  let recents;
  try { recents = await invoke('list_recents'); } catch { recents = []; }
  query('#recent-empty').hidden = recents.length > 0;
  const list = query('#empty-recent');
  list.replaceChildren();
  for (const r of recents) {
    const row = el('div', 'rc');
    const label = el('span', 'rc-label', recentLabel(r));
    row.title = recentLabel(r);
    const x = el('span', 'rcx', '✕');
    x.title = translate('delete');
    x.addEventListener('click', async (e) => {
      e.stopPropagation();
      try {
        await invoke('forget_recent', { id: r.id });
        await renderRecents();
      } catch { /* the list stays as it was */ }
    });
    row.append(label, x);
    row.addEventListener('click', () => { hideOverlays(); deps.launchSession(r.kind, r.project, r.relay ?? ''); });
    list.append(row);
  }
}

function buildRecentsDom() {
  const body = query('#ov-recent-body');
  const empty = textKey('div', 'empty-note', 'recent_none');
  empty.id = 'recent-empty';
  const list = el('div', 'recent-list');
  list.id = 'empty-recent';
  body.replaceChildren(empty, list);
}

// ---- tool detection ----
export async function renderToolDetection(list, minWaitMs = 0) {
  const progress = el('li', 'ob-tools-progress');
  progress.append(el('div', 'indeterminate'), textKey('span', '', 'ob_tools_loading'));
  list.replaceChildren(progress);
  let statuses;
  try {
    [statuses] = await Promise.all([invoke('detect_tools'), new Promise((r) => setTimeout(r, Math.max(0, minWaitMs)))]);
  } catch (err) {
    console.error('detect_tools failed', err);
    return;
  }
  list.replaceChildren();
  for (const t of statuses) {
    const li = el('li', t.installed ? 'ob-tool ok' : 'ob-tool missing');
    li.dataset.tool = t.name;
    const main = el('div', 'ob-tool-main');
    main.append(el('span', 'ob-tool-label', t.label ?? t.name), el('span', 'mono', t.program ?? ''));
    if (t.installed && t.version) main.append(el('span', 'ob-tool-version', t.version));
    li.append(main);
    if (t.installed) li.append(el('span', 'badge ok', `✓ ${translate('ob_tool_installed')}`));
    else {
      li.append(el('span', 'badge missing', translate('ob_tool_missing')));
      if (t.kind === 'builtin') {
        const a = textKey('a', 'link ob-tool-guide', 'ob_tool_guide');
        a.href = '#';
        a.addEventListener('click', (e) => { e.preventDefault(); invoke('open_url', { url: toolGuideUrl(t.name) }).catch(() => {}); });
        li.append(a);
      }
    }
    list.append(li);
  }
  S.toolInstalled = installedMap(statuses);
  renderToolChips();
  markMissingDefaultTools();
}

// ---- first-run guide ----
function buildOnboardingDom() {
  const body = query('#ov-onboard-body');
  const steps = [
    [textKey('p', '', 'ob_welcome_desc'), textKey('div', 'ob-point', 'ob_point_e2ee'), textKey('div', 'ob-point', 'ob_point_fast')],
    [textKey('h4', '', 'ob_pair_title'), textKey('div', 'ob-point', 'ob_pair_1'), textKey('div', 'ob-point', 'ob_pair_2'),
      textKey('div', 'ob-point', 'ob_pair_3'), button('ob-get-app', 'btn', 'ob_get_app')],
    (() => {
      const relay = el('input', 'input');
      relay.id = 'ob-relay';
      relay.placeholder = BUILD.defaultRelayUrl;
      const hint = textKey('div', 'hint', 'ob_setup_relay_hint');
      const self = textKey('a', 'link', 'ob_relay_selfhost');
      self.href = '#';
      self.addEventListener('click', (e) => { e.preventDefault(); invoke('open_url', { url: BUILD.selfHostGuide }).catch(() => {}); });
      return [textKey('h4', '', 'ob_setup_title'), textKey('label', '', 'ob_setup_relay'), relay,
        fieldError('ob-relay-error'), hint, self, textKey('p', 'hint', 'ob_setup_done')];
    })(),
    (() => {
      const list = el('ul', 'ob-tools');
      list.id = 'ob-tools';
      return [textKey('h4', '', 'ob_tools_title'), textKey('p', 'hint', 'ob_tools_desc'), list, textKey('p', 'hint', 'ob_tools_foot')];
    })(),
  ].map((children, i) => {
    const s = el('div', 'ob-step');
    s.dataset.step = String(i);
    s.append(...children);
    return s;
  });
  const dots = el('div', 'ob-dots');
  dots.id = 'ob-dots';
  const actions = el('div', 'actions');
  actions.append(button('ob-skip', 'btn', 'ob_skip'), button('ob-back', 'btn', 'ob_back'), button('ob-next', 'btn primary', 'ob_next'));
  body.replaceChildren(...steps, dots, actions);
  query('#ob-get-app').addEventListener('click', () => invoke('open_url', { url: BUILD.homePage }).catch(() => {}));
  query('#ob-next').addEventListener('click', onboardingNext);
  query('#ob-back').addEventListener('click', onboardingBack);
  query('#ob-skip').addEventListener('click', skipOnboarding);
}

function renderOnboardingStep() {
  document.querySelectorAll('#ov-onboard .ob-step').forEach((s) => { s.hidden = Number(s.dataset.step) !== S.onboardingStep; });
  const dots = query('#ob-dots');
  dots.replaceChildren(...Array.from({ length: ONBOARDING_STEPS }, (_, i) => el('span', i === S.onboardingStep ? 'dot on' : 'dot')));
  query('#ob-back').hidden = S.onboardingStep === 0;
  const next = query('#ob-next');
  const key = S.onboardingStep === ONBOARDING_STEPS - 1 ? 'ob_start' : 'ob_next';
  next.dataset.i18n = key;
  next.textContent = translate(key);
  if (S.onboardingStep === 3) renderToolDetection(query('#ob-tools'));
}

export async function openOnboarding() {
  try { S.appConfig = await invoke('get_config'); } catch (err) { console.error(err); }
  S.onboardingStep = 0;
  query('#ob-relay').value = S.appConfig.default_relay || BUILD.defaultRelayUrl;
  renderOnboardingStep();
  showOverlay('ov-onboard');
}

async function saveOnboardingRelay() {
  const field = query('#ob-relay');
  const value = field.value.trim();
  if (!value) {
    field.classList.add('invalid');
    field.title = translate('ob_relay_required');
    setFieldError('ob-relay-error', translate('ob_relay_required'));
    field.focus();
    return false;
  }
  field.title = '';
  if (!markRelayField(field, 'ob-relay-error')) {
    field.focus();
    return false;
  }
  if (value !== (S.appConfig.default_relay ?? '')) {
    const copy = { ...S.appConfig, default_relay: value };
    await saveConfig(copy);
    S.appConfig = copy;
  }
  return true;
}

async function onboardingNext() {
  if (S.onboardingStep === 2 && !(await saveOnboardingRelay())) return;
  if (S.onboardingStep < ONBOARDING_STEPS - 1) {
    S.onboardingStep++;
    renderOnboardingStep();
  } else await finishOnboarding();
}

function onboardingBack() {
  if (S.onboardingStep > 0) {
    S.onboardingStep--;
    renderOnboardingStep();
  }
}

async function finishOnboarding() {
  if (!(await saveOnboardingRelay())) return;
  writeStorage(ONBOARDED_KEY, '1');
  hideOverlays();
  try { S.toolInstalled = installedMap(await invoke('detect_tools')); } catch (err) { console.error(err); }
  await openLauncher();
}

export function skipOnboarding() {
  writeStorage(ONBOARDED_KEY, '1');
  hideOverlays();
  invoke('detect_tools').catch(() => {});
}

export function setupLauncher(options) {
  deps = { ...deps, ...options };
  buildLauncherDom();
  buildRecentsDom();
  buildOnboardingDom();
}
