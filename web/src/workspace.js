// The workspace panel: the active tab's project as a lazily loaded file tree, git changes and
// history (filled by git-panel.js) or project shells, and a preview area below the lists.
// Every answer carries the project and generation it was asked for; an answer for an older one is
// dropped, so two projects' data never mix.
import { invoke } from './native.js';
import { query, createEl, translate, setKeyedText } from './shell.js';
import { readStorage, writeStorage } from './i18n.js';
import {
  renderMarkdownNodes, splitMarkdownParts, markdownEnv, drawRestOnScroll, parseDelimited, sanitizeSvg, renderSource, renderDiff,
} from './renderers.js';
import {
  panelWidthFor, widthKeyFor, storedPreviewHeight, draggedPreviewHeight, projectLabel, formatEntrySize,
  formatEntryTime, previewByteLimit, isMarkdownPath, developerPreviewKind, tableDelimiter, previewNotice, previewCutNote,
  entriesToShow, PREVIEW_HEIGHT_KEY, MARKDOWN_RENDER_LIMIT, PAGE_SIZE,
} from './workspace-logic.js';

const NARROW = '(max-width: 760px)';
const GIT_POLL_MS = 3000;

function button(id, cls, text, titleKey) {
  const b = createEl('button', cls);
  b.type = 'button';
  if (id) b.id = id;
  b.textContent = text;
  if (titleKey) {
    b.dataset.i18nTitle = titleKey;
    b.title = translate(titleKey);
    b.setAttribute('aria-label', translate(titleKey));
  }
  return b;
}

function buildDom(panel) {
  const shellPanel = query('#embedded-shell-panel');
  panel.className = 'workspace-panel files-mode';
  panel.hidden = false;
  panel.setAttribute('aria-hidden', 'true');
  const head = createEl('div', 'ws-head');
  const project = createEl('span', 'ws-project');
  project.id = 'workspace-project';
  head.append(project, button('workspace-refresh', 'ws-icon-btn', '↻', 'workspace_refresh'),
    button('workspace-close', 'ws-icon-btn', '×', 'close'));
  const progress = createEl('div', 'ws-refresh-progress');
  progress.id = 'workspace-refresh-progress';
  progress.setAttribute('role', 'status');
  progress.setAttribute('aria-live', 'polite');
  progress.append(createEl('div', 'ws-refresh-progress-bar'));
  const tabsRow = createEl('div', 'ws-tabs');
  tabsRow.setAttribute('role', 'tablist');
  for (const [id, key] of [['workspace-tab-git', 'workspace_git'], ['workspace-tab-history', 'workspace_history']]) {
    const t = button(id, 'ws-tab', translate(key));
    t.dataset.i18n = key;
    t.setAttribute('role', 'tab');
    tabsRow.append(t);
  }
  const operation = createEl('div', 'ws-operation');
  operation.id = 'workspace-operation';
  operation.hidden = true;
  const main = createEl('div', 'ws-main');
  const views = createEl('div', 'ws-views');
  const files = createEl('div', 'ws-view ws-files-view');
  files.id = 'workspace-files-view';
  const tree = createEl('div', 'ws-file-tree');
  tree.id = 'workspace-file-tree';
  files.append(tree);
  const git = createEl('div', 'ws-view ws-git-view');
  git.id = 'workspace-git-view';
  const history = createEl('div', 'ws-view ws-history-view');
  history.id = 'workspace-history-view';
  views.append(files, git, history);
  const resizer = createEl('div', 'ws-preview-resizer');
  resizer.id = 'workspace-preview-resizer';
  resizer.dataset.i18nTitle = 'workspace_resize_preview';
  resizer.title = translate('workspace_resize_preview');
  resizer.setAttribute('role', 'separator');
  const preview = createEl('div', 'ws-preview');
  const title = button('workspace-preview-title', 'ws-preview-title', '');
  const actions = createEl('div', 'ws-preview-actions');
  actions.id = 'workspace-preview-actions';
  const notice = createEl('div', 'ws-preview-notice');
  notice.id = 'workspace-preview-notice';
  const image = createEl('img', 'ws-preview-image');
  image.id = 'workspace-preview-image';
  image.alt = '';
  const markdown = createEl('div', 'ws-markdown-preview');
  markdown.id = 'workspace-markdown-preview';
  const code = createEl('pre', 'ws-preview-code');
  code.id = 'workspace-preview-code';
  preview.append(title, actions, notice, image, markdown, code);
  main.append(views, resizer, preview);
  panel.replaceChildren(head, progress, tabsRow, operation, main, shellPanel ?? createEl('div'));
  return { project, progress, main, tree, files, git, history, resizer, title, actions, notice, image, markdown, code };
}

export function createWorkspacePanel(options) {
  const {
    afterLayoutChange = () => {}, confirm = async () => false, onClose = () => {}, onModeChange = () => {},
  } = options ?? {};
  const panel = query('#workspace-panel');
  const stage = panel.closest('.stage');
  const panelResizer = query('#workspace-resizer');
  panelResizer.hidden = false;
  const el = buildDom(panel);
  const refreshButton = query('#workspace-refresh');

  const state = {
    project: null,
    generation: 0,
    mode: 'files',
    open: false,
    previewCollapsed: false,
    refreshesRunning: 0,
    pollTimer: null,
    observers: new Set(),
    markdown: { view: 'preview', text: null, path: null, html: null },
    developer: { view: 'preview', text: null, path: null, kind: null, render: null },
    indicatorTimer: null,
    layoutFrame: 0,
  };
  // Filled by the git panel: its loaders, its reset and whether an action runs.
  const git = {
    refresh: async () => true,
    reloadHistory: async () => true,
    reset: () => {},
    busy: () => false,
  };

  // The containers of the git and history lists (the git panel puts its own inside the views).
  const lists = { git: el.git, history: el.history };
  const isCurrent = (project, generation) => project === state.project && generation === state.generation;

  function scheduleLayoutChange() {
    if (state.layoutFrame) cancelAnimationFrame(state.layoutFrame);
    state.layoutFrame = requestAnimationFrame(() => { state.layoutFrame = 0; afterLayoutChange(); });
  }

  function showState(container, text) {
    const d = createEl('div', 'ws-state');
    d.textContent = text;
    container.replaceChildren(d);
  }
  const showLoadError = (container, error) => showState(container, translate('workspace_load_failed', errorText(error)));

  // ---- widths and heights ----
  const applyWidth = () => { panel.style.width = `${panelWidthFor(state.mode, readStorage, window.innerWidth)}px`; };

  function bindPanelResizer() {
    let dragging = false;
    panelResizer.addEventListener('pointerdown', (e) => {
      if (window.matchMedia(NARROW).matches) return;
      e.preventDefault();
      dragging = true;
      document.body.classList.add('ws-resizing');
      panelResizer.setPointerCapture(e.pointerId);
    });
    panelResizer.addEventListener('pointermove', (e) => {
      if (!dragging) return;
      const w = panelWidthFor(state.mode, () => String(window.innerWidth - e.clientX), window.innerWidth);
      panel.style.width = `${w}px`;
      scheduleLayoutChange();
    });
    const end = (e) => {
      if (!dragging) return;
      dragging = false;
      document.body.classList.remove('ws-resizing');
      if (panelResizer.hasPointerCapture(e.pointerId)) panelResizer.releasePointerCapture(e.pointerId);
      writeStorage(widthKeyFor(state.mode), panel.getBoundingClientRect().width);
      scheduleLayoutChange();
    };
    panelResizer.addEventListener('pointerup', end);
    panelResizer.addEventListener('pointercancel', end);
  }

  function bindPreviewResizer() {
    let dragging = false;
    el.resizer.addEventListener('pointerdown', (e) => {
      if (state.previewCollapsed) return;
      e.preventDefault();
      dragging = true;
      document.body.classList.add('ws-preview-resizing');
      el.resizer.setPointerCapture(e.pointerId);
    });
    el.resizer.addEventListener('pointermove', (e) => {
      if (!dragging) return;
      const r = el.main.getBoundingClientRect();
      el.main.style.setProperty('--workspace-preview-height', `${draggedPreviewHeight(r.height, r.bottom, e.clientY)}px`);
      scheduleLayoutChange();
    });
    const end = (e) => {
      if (!dragging) return;
      dragging = false;
      document.body.classList.remove('ws-preview-resizing');
      const v = el.main.style.getPropertyValue('--workspace-preview-height').replace('px', '').trim();
      if (v) writeStorage(PREVIEW_HEIGHT_KEY, v);
      if (el.resizer.hasPointerCapture(e.pointerId)) el.resizer.releasePointerCapture(e.pointerId);
      scheduleLayoutChange();
    };
    el.resizer.addEventListener('pointerup', end);
    el.resizer.addEventListener('pointercancel', end);
  }

  function setPreviewCollapsed(c) {
    state.previewCollapsed = c;
    el.main.classList.toggle('preview-collapsed', c);
    el.title.setAttribute('aria-expanded', String(!c));
  }

  // A title is a text (a path) or a keyed text [key, ...args] that follows the language.
  function setPreviewTitle(title) {
    el.title.replaceChildren();
    const label = createEl('span', 'ws-preview-title-text');
    if (Array.isArray(title)) setKeyedText(label, ...title);
    else label.textContent = title;
    const arrow = createEl('span', 'ws-preview-title-arrow');
    el.title.append(label, arrow);
  }

  // ---- refresh ----
  function setRefreshIndicator(kind) {
    clearTimeout(state.indicatorTimer);
    panel.classList.toggle('refreshing', kind === 'running');
    panel.classList.toggle('refreshed', kind === 'complete');
    panel.classList.toggle('refresh-error', kind === 'error');
    const key = { running: 'workspace_refreshing', complete: 'workspace_refresh_complete', error: 'workspace_refresh_failed' }[kind];
    el.progress.setAttribute('aria-label', translate(key));
    if (kind !== 'running') {
      state.indicatorTimer = setTimeout(() => {
        panel.classList.remove('refreshed', 'refresh-error');
        el.progress.removeAttribute('aria-label');
      }, 700);
    }
  }

  async function refreshPanel(silent) {
    if (!state.open || !state.project || state.mode === 'shell') return;
    if (!silent) {
      state.refreshesRunning++;
      refreshButton.disabled = true;
      setRefreshIndicator('running');
    }
    let ok;
    try {
      if (state.mode === 'files') ok = await reloadFileTree();
      else if (state.mode === 'git') ok = await git.refresh(silent);
      else ok = await git.reloadHistory();
    } catch {
      ok = false;
    }
    if (!silent) {
      state.refreshesRunning--;
      refreshButton.disabled = state.refreshesRunning > 0;
      if (state.refreshesRunning === 0) setRefreshIndicator(ok ? 'complete' : 'error');
    }
    return ok;
  }

  function stopGitPoll() {
    clearInterval(state.pollTimer);
    state.pollTimer = null;
  }
  function startGitPoll() {
    stopGitPoll();
    state.pollTimer = setInterval(() => {
      if (state.open && state.mode === 'git' && !git.busy()) refreshPanel(true);
    }, GIT_POLL_MS);
  }

  // ---- modes ----
  function updateStageClasses() {
    const open = state.open;
    stage?.classList.toggle('workspace-open', open);
    stage?.classList.toggle('workspace-files-open', open && state.mode === 'files');
    stage?.classList.toggle('workspace-git-open', open && (state.mode === 'git' || state.mode === 'history'));
    stage?.classList.toggle('workspace-shell-open', open && state.mode === 'shell');
  }

  function setPanelMode(mode) {
    state.mode = mode;
    panel.classList.toggle('files-mode', mode === 'files');
    panel.classList.toggle('git-mode', mode === 'git' || mode === 'history');
    panel.classList.toggle('shell-mode', mode === 'shell');
    for (const [id, m] of [['#workspace-tab-git', 'git'], ['#workspace-tab-history', 'history']]) {
      const t = query(id);
      t.classList.toggle('active', mode === m);
      t.setAttribute('aria-selected', String(mode === m));
    }
    el.files.hidden = mode !== 'files';
    el.git.hidden = mode !== 'git';
    el.history.hidden = mode !== 'history';
    const op = query('#workspace-operation');
    op.classList.toggle('other-view', !!op.dataset.view && op.dataset.view !== mode);
    applyWidth();
    onModeChange(mode);
    updateStageClasses();
    if (mode === 'shell') { stopGitPoll(); return; }
    resetPreview();
    setPreviewCollapsed(mode === 'git');
    if (state.open) {
      startGitPoll();
      refreshPanel(false);
    }
  }

  function setPanelOpen(open) {
    state.open = open && !!state.project;
    panel.classList.toggle('open', state.open);
    updateStageClasses();
    panel.setAttribute('aria-hidden', String(!state.open));
    panelResizer.setAttribute('aria-hidden', String(!state.open));
    if (state.open && state.mode !== 'shell') {
      startGitPoll();
      refreshPanel(false);
    } else stopGitPoll();
    scheduleLayoutChange();
  }

  // ---- file tree ----
  function forgetObservers() {
    for (const o of state.observers) o.disconnect();
    state.observers.clear();
  }

  async function reloadFileTree() {
    if (!state.project) return false;
    forgetObservers();
    showState(el.tree, translate('workspace_loading'));
    return loadDirectoryPage('', el.tree, 0, state.project, state.generation, 0, false);
  }

  async function loadDirectoryPage(dir, container, depth, project, generation, offset, append) {
    let page;
    try {
      page = await invoke('list_workspace_entries', { project, relativePath: dir, offset, limit: PAGE_SIZE });
    } catch (err) {
      if (!isCurrent(project, generation)) return true;
      showLoadError(container, err);
      return false;
    }
    if (!isCurrent(project, generation)) return true;
    for (const c of [...container.children]) {
      if (c.matches('.ws-directory-more, .ws-directory-cap')) c.remove();
    }
    renderEntries(container, page.entries ?? [], depth, append);
    if (page.has_more) {
      const more = createEl('button', 'ws-directory-more');
      more.type = 'button';
      more.textContent = translate('workspace_load_more');
      let observer = null;
      const next = offset + (page.entries?.length ?? 0);
      const run = () => {
        if (more.disabled) return;
        more.disabled = true;
        more.textContent = translate('workspace_loading');
        if (observer) { observer.disconnect(); state.observers.delete(observer); }
        loadDirectoryPage(dir, container, depth, project, generation, next, true);
      };
      more.addEventListener('click', run);
      container.append(more);
      if (typeof IntersectionObserver === 'function') {
        observer = new IntersectionObserver((seen) => { if (seen.some((s) => s.isIntersecting)) run(); },
          { root: el.files, rootMargin: '120px 0px' });
        observer.observe(more);
        state.observers.add(observer);
      }
    } else if (page.capped) {
      const cap = createEl('div', 'ws-directory-cap');
      cap.textContent = translate('workspace_directory_capped');
      container.append(cap);
    }
    return true;
  }

  function renderEntries(container, entries, depth, append) {
    if (!append) {
      container.replaceChildren();
      if (!entries.length) { showState(container, translate('workspace_empty_dir')); return; }
    }
    const shown = append
      ? [...container.children].filter((c) => c.classList.contains('ws-tree-node')).map((c) => c.dataset.workspacePath)
      : [];
    for (const entry of entriesToShow(entries, shown)) container.append(treeNode(entry, depth));
  }

  function treeNode(entry, depth) {
    const node = createEl('div', 'ws-tree-node');
    node.dataset.workspacePath = entry.relative_path;
    const row = createEl('button', 'ws-tree-row');
    row.type = 'button';
    row.style.paddingLeft = `${8 + 14 * depth}px`;
    row.title = entry.relative_path;
    const arrow = createEl('span', 'ws-tree-arrow');
    arrow.textContent = entry.is_dir ? '›' : '';
    row.append(arrow);
    if (!entry.is_dir) {
      const icon = createEl('span', 'ws-tree-icon');
      icon.textContent = '·';
      row.append(icon);
    }
    const name = createEl('span', 'ws-tree-name');
    name.textContent = entry.name;
    row.append(name);
    const meta = [formatEntrySize(entry.size_bytes, entry.is_dir), formatEntryTime(entry.modified_unix_seconds)]
      .filter(Boolean).join(' · ');
    if (meta) {
      const m = createEl('span', 'ws-tree-meta');
      m.textContent = meta;
      row.append(m);
    }
    node.append(row);
    if (entry.is_dir) {
      const children = createEl('div', 'ws-tree-children');
      children.hidden = true;
      node.append(children);
      let loaded = false;
      row.addEventListener('click', async () => {
        if (!children.hidden) { children.hidden = true; arrow.textContent = '›'; return; }
        children.hidden = false;
        arrow.textContent = '⌄';
        if (loaded) return;
        showState(children, translate('workspace_loading'));
        const project = state.project;
        const generation = state.generation;
        const ok = await loadDirectoryPage(entry.relative_path, children, depth + 1, project, generation, 0, false);
        if (ok && isCurrent(project, generation)) loaded = true;
      });
    } else row.addEventListener('click', () => openFilePreview(entry.relative_path));
    return node;
  }

  // ---- preview ----
  function forgetViews() {
    state.markdown = { view: 'preview', text: null, path: null, html: null };
    state.developer = { view: 'preview', text: null, path: null, kind: null, render: null };
    el.markdown.hidden = true;
    el.markdown.replaceChildren();
    el.markdown.classList.remove('ws-developer-preview');
    el.actions.replaceChildren();
    el.actions.hidden = true;
  }
  function hideNotice() {
    el.notice.textContent = '';
    el.notice.classList.remove('show');
  }
  function showNotice(text) {
    el.notice.textContent = text;
    el.notice.classList.add('show');
  }
  function hideImage() {
    el.image.hidden = true;
    el.image.removeAttribute('src');
  }

  function resetPreview() {
    forgetViews();
    setPreviewTitle(['workspace_preview']);
    hideNotice();
    hideImage();
    el.code.hidden = false;
    el.code.replaceChildren();
  }

  function drawToggle(current, disabled, onPick) {
    const wrap = createEl('div', 'ws-markdown-toggle');
    for (const [view, key] of [['preview', 'workspace_markdown_preview'], ['source', 'workspace_markdown_source']]) {
      const b = createEl('button', 'ws-small-btn');
      b.type = 'button';
      b.textContent = translate(key);
      b.dataset.view = view;
      b.disabled = disabled;
      b.classList.toggle('active', view === current);
      if (!disabled) b.addEventListener('click', () => onPick(view));
      wrap.append(b);
    }
    el.actions.replaceChildren(wrap);
    el.actions.hidden = false;
  }

  // A long document is rendered part by part (the first at once, the others as the reader scrolls
  // near them); 8 MiB rendered and sanitised in one go takes minutes.
  function markdownDocument(text) {
    const doc = { parts: splitMarkdownParts(text), env: markdownEnv(text), drawn: 0, body: createEl('div', 'ws-md-body') };
    drawMarkdownPart(doc);
    return doc;
  }
  function drawMarkdownPart(doc) {
    if (doc.drawn < doc.parts.length) doc.body.append(renderMarkdownNodes(doc.parts[doc.drawn++], doc.env));
    return doc.drawn < doc.parts.length;
  }

  function setMarkdownView(v) {
    const m = state.markdown;
    if (m.text === null) return;
    m.view = v;
    drawToggle(v, false, setMarkdownView);
    if (v === 'preview') {
      el.code.hidden = true;
      el.markdown.hidden = false;
      // The drawn parts are kept in one element that moves back in: nothing is rendered twice.
      el.markdown.replaceChildren(m.html.body);
      if (m.html.drawn < m.html.parts.length) {
        const marker = createEl('div', 'ws-more-marker');
        marker.textContent = translate('workspace_loading');
        drawRestOnScroll(el.markdown, () => drawMarkdownPart(m.html), marker);
      }
    } else {
      el.markdown.hidden = true;
      el.markdown.replaceChildren();
      el.code.hidden = false;
      renderSource(m.text, m.path, el.code);
    }
  }

  function setDeveloperView(v) {
    const d = state.developer;
    if (d.text === null) return;
    d.view = v;
    drawToggle(v, false, setDeveloperView);
    el.markdown.replaceChildren();
    if (v === 'preview' && d.kind === 'diff') {
      el.markdown.hidden = true;
      el.code.hidden = false;
      renderDiff(d.text, d.path, el.code);
    } else if (v === 'preview') {
      el.code.hidden = true;
      el.markdown.hidden = false;
      d.render();
    } else {
      el.markdown.hidden = true;
      el.code.hidden = false;
      renderSource(d.text, d.path, el.code);
    }
  }

  function showDeveloperPreview(text, path, kind) {
    el.markdown.classList.add('ws-developer-preview');
    let render;
    if (kind === 'table') {
      const table = parseDelimited(text, tableDelimiter(path));
      render = () => el.markdown.append(tableElement(table));
    } else if (kind === 'svg') {
      let svg;
      try {
        svg = sanitizeSvg(text);
      } catch {
        return false;
      }
      render = () => {
        const wrap = createEl('div', 'ws-svg-preview');
        wrap.append(svg.cloneNode(true));
        el.markdown.append(wrap);
      };
    } else render = () => {};
    state.developer = { view: 'preview', text, path, kind, render };
    setDeveloperView('preview');
    return true;
  }

  function showPreviewLoading(title, path = title) {
    forgetViews();
    setPreviewCollapsed(false);
    setPreviewTitle(title);
    hideNotice();
    hideImage();
    el.code.hidden = false;
    el.code.textContent = translate('workspace_loading');
    if (isMarkdownPath(path)) drawToggle('preview', true, () => {});
    else if (developerPreviewKind(path)) drawToggle('preview', true, () => {});
  }

  function showPreviewResult(title, preview, isDiff, path = title) {
    forgetViews();
    setPreviewTitle(title);
    hideImage();
    el.code.hidden = false;
    el.code.replaceChildren();
    const notice = previewNotice(preview);
    if (notice) { showNotice(translate(...notice)); return; }
    hideNotice();
    const cut = previewCutNote(preview);
    if (cut) showNotice(translate(...cut));
    const content = preview?.content;
    if (preview?.kind === 'image') {
      el.code.hidden = true;
      // Only an inline picture: a desktop answer is never a reference to somewhere else.
      if (typeof content === 'string' && content.startsWith('data:image/')) {
        el.image.src = content;
        el.image.hidden = false;
      }
      return;
    }
    if (!content) {
      if (isDiff) el.code.textContent = translate('workspace_diff_empty');
      return;
    }
    if (!isDiff && preview.kind === 'text' && isMarkdownPath(path)) {
      state.markdown = { view: 'preview', text: content, path, html: null };
      const size = preview.size_bytes;
      if (typeof size === 'number' && Number.isFinite(size) && size >= 0 && size <= MARKDOWN_RENDER_LIMIT) {
        state.markdown.html = markdownDocument(content);
        setMarkdownView('preview');
      } else {
        state.markdown.view = 'source';
        drawToggle('source', true, () => {});
        showNotice(translate('workspace_markdown_too_large'));
        renderSource(content, path, el.code);
      }
      return;
    }
    if (!isDiff && preview.kind === 'text') {
      const kind = developerPreviewKind(path);
      if (kind && showDeveloperPreview(content, path, kind)) return;
    }
    if (!isDiff) renderSource(content, path, el.code);
    else renderDiff(content, path, el.code);
  }

  async function openFilePreview(path, title = path) {
    if (!state.project) return;
    const project = state.project;
    const generation = state.generation;
    showPreviewLoading(title, path);
    try {
      const preview = await invoke('read_workspace_file', { project, relativePath: path, maxBytes: previewByteLimit(path) });
      if (isCurrent(project, generation)) showPreviewResult(title, preview, false, path);
    } catch (err) {
      if (isCurrent(project, generation)) el.code.textContent = translate('workspace_load_failed', errorText(err));
    }
  }

  // ---- project ----
  function setProject(path) {
    path = path || null;
    if (path === state.project) return;
    state.project = path;
    state.generation++;
    forgetObservers();
    git.reset();
    el.project.textContent = path ? projectLabel(path) : '';
    el.project.title = path ?? '';
    resetPreview();
    setPreviewCollapsed(state.mode === 'git');
    for (const c of [el.tree, lists.git, lists.history]) {
      if (path) showState(c, translate('workspace_loading'));
      else c.replaceChildren();
    }
    if (!path) setPanelOpen(false);
  }

  function show(mode) {
    if (mode === null || mode === undefined) { setPanelOpen(false); return; }
    if (mode !== state.mode) setPanelMode(mode);
    setPanelOpen(true);
  }

  function close() {
    setPanelOpen(false);
    onClose();
  }

  // ---- creation ----
  refreshButton.addEventListener('click', () => refreshPanel(false));
  query('#workspace-close').addEventListener('click', close);
  query('#workspace-tab-git').addEventListener('click', () => setPanelMode('git'));
  query('#workspace-tab-history').addEventListener('click', () => setPanelMode('history'));
  el.title.addEventListener('click', () => setPreviewCollapsed(!state.previewCollapsed));
  bindPanelResizer();
  bindPreviewResizer();
  const height = storedPreviewHeight(readStorage(PREVIEW_HEIGHT_KEY));
  if (height !== null) el.main.style.setProperty('--workspace-preview-height', `${height}px`);
  el.git.hidden = true;
  el.history.hidden = true;
  for (const c of [el.tree, el.git, el.history]) showState(c, translate('workspace_loading'));
  resetPreview();
  setPreviewCollapsed(false);
  applyWidth();
  panelResizer.setAttribute('aria-hidden', 'true');

  return {
    show, close, setProject, refresh: () => refreshPanel(false),
    // For the git panel and the project shells.
    state, git, lists, elements: el, showState, showLoadError, showPreviewLoading, showPreviewResult, openFilePreview,
    resetPreview, refreshPanel, confirm, isCurrent, setPreviewCollapsed, drawActions: (nodes) => {
      el.actions.replaceChildren(...nodes);
      el.actions.hidden = nodes.length === 0;
    },
  };
}

export function errorText(err) {
  if (err instanceof Error) return err.message;
  return typeof err === 'string' ? err : JSON.stringify(err);
}

function tableElement({ headers, rows }) {
  const wrap = createEl('div', 'ws-table-wrap');
  const table = createEl('table');
  const thead = createEl('thead');
  const hr = createEl('tr');
  for (const h of headers) {
    const th = createEl('th');
    th.textContent = h;
    hr.append(th);
  }
  thead.append(hr);
  const tbody = createEl('tbody');
  for (const r of rows) {
    const tr = createEl('tr');
    for (const c of r) {
      const td = createEl('td');
      td.textContent = c;
      tr.append(td);
    }
    tbody.append(tr);
  }
  table.append(thead, tbody);
  wrap.append(table);
  return wrap;
}
