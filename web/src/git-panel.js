// The workspace panel's git modes: the change list with staging by file, hunk or line, the commit
// form, the branch selector, fetch/pull/push with their progress box, and the history with its
// filters, pages and commit menu. git runs on the desktop; the page only shows its answers, and
// everything that comes from the repository is set as text.
import { invoke } from './native.js';
import { createEl, translate, query, setKeyedText } from './shell.js';
import { errorText } from './workspace.js';
import {
  splitDiffFiles, buildLinePatch, remoteButtonLabels, splitChanges, changeKey, snapshotKey, summaryLine,
  remoteLogText, commitMenuPosition, hunkLinePositions, historyFilters, HISTORY_PAGE, QUIET_COMMANDS,
} from './git-logic.js';

function btn(id, cls, text, titleKey) {
  const b = createEl('button', cls);
  b.type = 'button';
  if (id) b.id = id;
  b.textContent = text;
  if (titleKey) {
    b.dataset.i18nTitle = titleKey;
    b.title = translate(titleKey);
  }
  return b;
}

function i18nText(elm, key) {
  elm.dataset.i18n = key;
  elm.textContent = translate(key);
  return elm;
}

export function attachGitPanel(ws) {
  const el = ws.elements;
  const operation = query('#workspace-operation');

  // ---- git view ----
  const toolbar = createEl('div', 'ws-git-toolbar');
  const branch = createEl('select', 'ws-select');
  branch.id = 'workspace-branch';
  branch.dataset.i18nTitle = 'workspace_branch';
  branch.title = translate('workspace_branch');
  const fetchBtn = btn('workspace-fetch', 'ws-small-btn', 'Fetch');
  const pullBtn = btn('workspace-pull', 'ws-small-btn', 'Pull');
  const pushBtn = btn('workspace-push', 'ws-small-btn', 'Push');
  toolbar.append(branch, fetchBtn, pullBtn, pushBtn);
  const meta = createEl('div', 'ws-git-meta');
  meta.id = 'workspace-git-meta';
  const bulk = createEl('div', 'ws-git-bulk');
  const stageAll = i18nText(btn('workspace-stage-all', 'ws-small-btn', ''), 'workspace_stage_all');
  const unstageAll = i18nText(btn('workspace-unstage-all', 'ws-small-btn', ''), 'workspace_unstage_all');
  bulk.append(stageAll, unstageAll);
  const list = createEl('div', 'ws-git-list');
  list.id = 'workspace-git-list';
  const launcher = btn('workspace-commit-launcher', 'ws-commit-launcher', '✓', 'workspace_commit');
  launcher.hidden = true;
  const box = createEl('div', 'ws-commit-box');
  box.id = 'workspace-commit-box';
  box.hidden = true;
  const boxHead = createEl('div', 'ws-commit-head');
  boxHead.append(i18nText(createEl('span'), 'workspace_commit'), btn('workspace-commit-close', 'ws-icon-btn', '×', 'close'));
  const message = createEl('textarea', 'ws-commit-message');
  message.id = 'workspace-commit-message';
  message.dataset.i18nPh = 'workspace_commit_placeholder';
  message.placeholder = translate('workspace_commit_placeholder');
  const amendLabel = createEl('label', 'ws-amend');
  const amend = createEl('input');
  amend.type = 'checkbox';
  amend.id = 'workspace-amend';
  amendLabel.append(amend, i18nText(createEl('span'), 'workspace_amend'));
  const commitRow = createEl('div', 'ws-commit-actions');
  const commitBtn = i18nText(btn('workspace-commit', 'btn primary', ''), 'workspace_commit');
  const commitPushBtn = i18nText(btn('workspace-commit-push', 'btn', ''), 'workspace_commit_push');
  commitRow.append(commitBtn, commitPushBtn);
  box.append(boxHead, message, amendLabel, commitRow);
  el.git.replaceChildren(toolbar, meta, bulk, list, launcher, box);

  // ---- history view ----
  const filters = createEl('div', 'ws-history-filters');
  const hQuery = createEl('input', 'ws-input');
  hQuery.id = 'workspace-history-query';
  hQuery.dataset.i18nPh = 'workspace_history_search';
  hQuery.placeholder = translate('workspace_history_search');
  const hAuthor = createEl('input', 'ws-input');
  hAuthor.id = 'workspace-history-author';
  hAuthor.dataset.i18nPh = 'workspace_history_author';
  hAuthor.placeholder = translate('workspace_history_author');
  const hRef = createEl('select', 'ws-select');
  hRef.id = 'workspace-history-ref';
  const hFilter = i18nText(btn('workspace-history-filter', 'ws-small-btn', ''), 'workspace_filter');
  filters.append(hQuery, hAuthor, hRef, hFilter);
  const hList = createEl('div', 'ws-history-list');
  hList.id = 'workspace-history-list';
  el.history.replaceChildren(filters, hList);

  const g = {
    busy: false,
    snapshot: null,
    refreshCounter: 0,
    stagedPaths: [],
    unstagedPaths: [],
    ahead: 0,
    behind: 0,
    commitFormOpen: false,
    historyItems: [],
    historyHasMore: true,
    historyLoading: false,
    historyCounter: 0,
    filters: { query: null, author: null, reference: null },
    menu: null,
    // The change whose diff the preview shows (its hunk buttons act on it), or null.
    openDiff: null,
    diffCounter: 0,
    changes: [],
  };
  const project = () => ws.state.project;
  const stamp = () => [ws.state.project, ws.state.generation];
  const current = ([p, gen]) => ws.isCurrent(p, gen);

  function allBranchesOption() {
    const o = createEl('option');
    o.value = '';
    o.dataset.i18n = 'workspace_all_refs';
    o.textContent = translate('workspace_all_refs');
    return o;
  }
  hRef.append(allBranchesOption());

  // ---- controls ----
  function updateControls() {
    for (const b of [fetchBtn, pullBtn, pushBtn, branch]) b.disabled = g.busy;
    stageAll.disabled = g.busy || !g.unstagedPaths.length;
    unstageAll.disabled = g.busy || !g.stagedPaths.length;
    const canCommit = !g.busy && message.value.trim() !== '' && (g.stagedPaths.length > 0 || amend.checked);
    commitBtn.disabled = !canCommit;
    commitPushBtn.disabled = !canCommit;
    updateCommitForm();
  }
  function updateCommitForm() {
    if (g.stagedPaths.length === 0) g.commitFormOpen = false;
    launcher.hidden = !(g.stagedPaths.length > 0 && !g.commitFormOpen);
    box.hidden = !(g.stagedPaths.length > 0 && g.commitFormOpen);
  }
  function setRemoteLabels() {
    const { pull, push } = remoteButtonLabels(g.ahead, g.behind);
    pullBtn.textContent = pull;
    pushBtn.textContent = push;
  }

  // ---- operation box ----
  // The box belongs to the view that raised it: a git-view failure is not shown over the history.
  function claimOperation() {
    operation.dataset.view = ws.state.mode;
  }
  function showOperation(text) {
    claimOperation();
    operation.className = text ? 'ws-operation show' : 'ws-operation';
    operation.hidden = !text;
    operation.textContent = text ?? '';
  }
  // A failed action in the page's words, git's own text below as the detail.
  function showFailure(label, detail) {
    claimOperation();
    operation.className = 'ws-operation show error';
    operation.hidden = false;
    const head = createEl('div', 'ws-operation-head');
    const icon = createEl('span', 'ws-operation-icon');
    icon.textContent = '×';
    const title = createEl('span', 'ws-operation-title');
    title.textContent = translate('workspace_remote_error', label);
    head.append(icon, title);
    const log = createEl('pre', 'ws-operation-log');
    log.textContent = String(detail ?? '').trim();
    operation.replaceChildren(head, log);
  }
  function showRemoteOperation(stateName, op, count, output) {
    claimOperation();
    operation.className = `ws-operation show ${stateName}`;
    operation.hidden = false;
    const label = op === 'fetch' ? 'Fetch' : op === 'pull' ? pullBtn.textContent : pushBtn.textContent;
    const head = createEl('div', 'ws-operation-head');
    const icon = createEl('span', 'ws-operation-icon');
    icon.textContent = { running: '●', success: '✓', error: '×' }[stateName];
    const title = createEl('span', 'ws-operation-title');
    title.textContent = translate({ running: 'workspace_remote_running', success: 'workspace_remote_success',
      error: 'workspace_remote_error' }[stateName], label);
    head.append(icon, title);
    if (count > 0) {
      const detail = createEl('span', 'ws-operation-detail');
      detail.textContent = translate('workspace_remote_commits', count);
      head.append(detail);
    }
    const progress = createEl('div', 'ws-operation-progress');
    progress.append(createEl('div', 'ws-operation-progress-bar'));
    const log = createEl('pre', 'ws-operation-log');
    const fallback = stateName === 'running' ? translate('workspace_remote_connecting')
      : stateName === 'success' ? translate('workspace_remote_no_output') : String(output ?? '');
    log.textContent = remoteLogText(op, stateName === 'running' ? '' : output, fallback);
    operation.replaceChildren(head, progress, log);
    log.scrollTop = log.scrollHeight;
    return label;
  }

  // ---- refresh ----
  async function refreshGit(silent) {
    if (!project()) return false;
    const s = stamp();
    const counter = ++g.refreshCounter;
    if (!silent && g.snapshot === null) {
      ws.showState(list, translate('workspace_loading'));
      meta.textContent = '';
    }
    let status;
    let summary;
    let refs;
    try {
      [status, summary, refs] = await Promise.all([
        invoke('git_workspace_status', { project: s[0] }),
        invoke('git_repository_summary', { project: s[0] }),
        invoke('git_list_refs', { project: s[0] }),
      ]);
    } catch (err) {
      if (!current(s) || counter !== g.refreshCounter) return true;
      if (silent) { console.error('workspace git refresh failed', err); return false; }
      ws.showLoadError(list, err);
      return false;
    }
    if (!current(s) || counter !== g.refreshCounter) return true;
    g.changes = status?.is_repo && Array.isArray(status.changes) ? status.changes : [];
    const key = snapshotKey(status, summary, refs);
    if (key === g.snapshot) return true;
    g.snapshot = key;
    if (!status?.is_repo) {
      g.stagedPaths = [];
      g.unstagedPaths = [];
      updateControls();
      g.ahead = 0;
      g.behind = 0;
      meta.textContent = '';
      setRemoteLabels();
      ws.showState(list, translate('workspace_not_repo'));
      return true;
    }
    g.ahead = summary?.ahead ?? 0;
    g.behind = summary?.behind ?? 0;
    meta.textContent = summaryLine(summary ?? {});
    setRemoteLabels();
    fillBranchSelect(refs ?? []);
    const { staged, unstaged } = splitChanges(status.changes);
    g.stagedPaths = [...new Set(staged.map((e) => e.path))];
    g.unstagedPaths = [...new Set(unstaged.map((e) => e.path))];
    updateControls();
    if (!staged.length && !unstaged.length) ws.showState(list, translate('workspace_no_changes'));
    else renderChanges(staged, unstaged);
    return true;
  }

  function fillBranchSelect(refs) {
    branch.replaceChildren();
    for (const [kind, label] of [['local', 'Local'], ['remote', 'Remote']]) {
      const of = refs.filter((r) => r.kind === kind);
      if (!of.length) continue;
      const group = createEl('optgroup');
      group.label = label;
      for (const r of of) {
        const o = createEl('option');
        o.value = r.name;
        o.textContent = r.name;
        o.selected = !!r.current;
        o.dataset.kind = kind;
        group.append(o);
      }
      branch.append(group);
    }
    hRef.replaceChildren(allBranchesOption());
    for (const r of refs.filter((x) => x.kind !== 'tag')) {
      const o = createEl('option');
      o.value = r.name;
      o.textContent = r.name;
      hRef.append(o);
    }
  }

  function section(name) {
    let s = list.querySelector(`:scope > section[data-git-section="${name}"]`);
    if (!s) {
      s = createEl('section', 'ws-git-section');
      s.dataset.gitSection = name;
      s.append(createEl('div', 'ws-git-section-title'), createEl('div', 'ws-git-section-rows'));
    }
    return s;
  }

  function renderChanges(staged, unstaged) {
    list.querySelectorAll(':scope > .ws-state').forEach((m) => m.remove());
    const keys = new Set([...staged, ...unstaged].map(changeKey));
    const existing = new Map();
    for (const row of list.querySelectorAll('.ws-git-row')) {
      if (row.classList.contains('ws-row-leave')) continue;
      if (keys.has(row.dataset.changeKey)) existing.set(row.dataset.changeKey, row);
      else {
        row.classList.add('ws-row-leave');
        setTimeout(() => row.remove(), 140);
      }
    }
    for (const [name, entries, key] of [['staged', staged, 'workspace_staged'], ['unstaged', unstaged, 'workspace_unstaged']]) {
      const s = section(name);
      list.append(s);
      const title = createEl('span');
      setKeyedText(title, key);
      s.querySelector('.ws-git-section-title').replaceChildren(title, ` (${entries.length})`);
      s.hidden = entries.length === 0;
      const rows = s.querySelector('.ws-git-section-rows');
      for (const entry of entries) {
        let row = existing.get(changeKey(entry));
        if (row) {
          row.querySelector('.ws-git-status').textContent = entry.status;
          row.entry = entry;
        } else {
          row = buildChangeRow(entry);
          row.classList.add('ws-row-enter');
          row.addEventListener('animationend', () => row.classList.remove('ws-row-enter'), { once: true });
        }
        rows.append(row);
      }
    }
  }

  function buildChangeRow(entry) {
    const row = createEl('div', 'ws-git-row');
    row.dataset.changeKey = changeKey(entry);
    row.title = entry.path;
    row.entry = entry;
    const main = createEl('button', 'ws-git-row-main');
    main.type = 'button';
    const status = createEl('span', 'ws-git-status');
    status.textContent = entry.status;
    const p = createEl('span', 'ws-git-path');
    p.textContent = entry.path;
    main.append(status, p);
    main.addEventListener('click', () => openChangeDiff(row.entry));
    const actions = createEl('span', 'ws-row-actions');
    const action = (text, key, cls, run) => {
      const b = btn(null, `ws-row-action ${cls}`.trim(), text, key);
      b.addEventListener('click', (e) => { e.stopPropagation(); run(); });
      actions.append(b);
    };
    if (entry.staged) {
      action('−', 'workspace_unstage', '', () => runGitAction('Unstage', 'git_unstage_paths', { paths: [entry.path] }));
    } else {
      action('+', 'workspace_stage', '', () => runGitAction('Stage', 'git_stage_paths', { paths: [entry.path] }));
      action('×', 'workspace_discard', 'danger', async () => {
        if (await ws.confirm(translate('workspace_discard_confirm', entry.path))) {
          runGitAction('Discard', 'git_discard_paths', { paths: [entry.path] });
        }
      });
    }
    row.append(main, actions);
    return row;
  }

  // ---- diffs ----
  async function openChangeDiff(entry) {
    if (!project()) return;
    g.openDiff = null;
    if (!entry.staged && entry.status === '?') {
      g.diffCounter++;
      ws.openFilePreview(entry.path, `${entry.path} · ${translate('workspace_untracked_preview')}`);
      return;
    }
    const s = stamp();
    const counter = ++g.diffCounter;
    ws.showPreviewLoading(entry.path);
    let answer;
    try {
      answer = await invoke('git_workspace_diff', { project: s[0], relativePath: entry.path, staged: entry.staged });
    } catch (err) {
      if (current(s) && counter === g.diffCounter) el.code.textContent = translate('workspace_load_failed', errorText(err));
      return;
    }
    // Only the newest diff asked for draws (a refresh after an action races the user's clicks).
    if (!current(s) || counter !== g.diffCounter) return;
    ws.showPreviewResult(entry.path, answer, true);
    ws.drawActions([]);
    g.openDiff = { key: changeKey(entry), mode: ws.state.mode };
    if (answer?.kind !== 'text' || !answer.content) return;
    const [file] = splitDiffFiles(answer.content);
    if (!file) return;
    const drawn = answer.content.split('\n');
    const drawnEls = el.code.querySelectorAll(':scope > .ws-diff-line');
    const buttons = [];
    let cursor = 0;
    file.hunks.forEach((hunk, i) => {
      const n = i + 1;
      const hunkBtn = btn(null, 'ws-small-btn', translate(entry.staged ? 'workspace_hunk_unstage' : 'workspace_hunk_stage', n));
      hunkBtn.addEventListener('click', () => runGitAction(entry.staged ? 'Unstage' : 'Stage', 'git_apply_patch',
        { patch: hunk.patch, cached: true, reverse: entry.staged }));
      const linesBtn = btn(null, 'ws-small-btn', translate('workspace_selected_lines', n));
      linesBtn.disabled = true;
      const selection = new Set();
      const found = hunkLinePositions(drawn, hunk, cursor);
      cursor = found.cursor;
      for (const { index, at } of found.positions) {
        const line = drawnEls[at];
        if (!line) continue;
        line.classList.add('selectable');
        line.addEventListener('click', () => {
          if (selection.has(index)) selection.delete(index); else selection.add(index);
          line.classList.toggle('selected', selection.has(index));
          linesBtn.disabled = selection.size === 0;
        });
      }
      linesBtn.addEventListener('click', () => {
        const patch = buildLinePatch(file.header, hunk.header, hunk.lines, selection, entry.staged);
        if (patch) runGitAction(entry.staged ? 'Unstage' : 'Stage', 'git_apply_patch', { patch, cached: true, reverse: entry.staged });
      });
      buttons.push(hunkBtn, linesBtn);
    });
    ws.drawActions(buttons);
  }

  async function openCommitDiff(item) {
    g.openDiff = null;
    const title = ['workspace_commit_diff', item.short_hash];
    const s = stamp();
    const counter = ++g.diffCounter;
    ws.showPreviewLoading(title, '');
    try {
      const answer = await invoke('git_workspace_commit_diff', { project: s[0], commit: item.hash });
      if (current(s) && counter === g.diffCounter) ws.showPreviewResult(title, answer, true, '');
    } catch (err) {
      if (current(s) && counter === g.diffCounter) el.code.textContent = translate('workspace_load_failed', errorText(err));
    }
  }

  // ---- actions ----
  async function runGitAction(label, command, keys) {
    if (!project() || g.busy) return false;
    const p = project();
    g.busy = true;
    updateControls();
    const quiet = QUIET_COMMANDS.has(command);
    const diffAsked = g.diffCounter;
    if (!quiet) showOperation(translate('workspace_operation_running', label));
    try {
      const answer = await invoke(command, { project: p, ...keys });
      if (project() !== p) return false;
      if (!quiet) showOperation(typeof answer === 'string' && answer !== '' ? answer : label);
      await refreshGit(true);
      await refreshOpenDiff(diffAsked);
      return true;
    } catch (err) {
      if (project() === p) showFailure(label, errorText(err));
      return false;
    } finally {
      g.busy = false;
      updateControls();
    }
  }

  // After an action the diff on screen may describe a change that moved or went away: its hunk
  // buttons would apply a stale patch. It is drawn again from the tree, or closed.
  // A diff the user opened while the action ran is left as it is.
  async function refreshOpenDiff(diffAsked) {
    const open = g.openDiff;
    if (!open || g.diffCounter !== diffAsked) return;
    g.openDiff = null;
    if (ws.state.mode !== open.mode) return;
    const { staged, unstaged } = splitChanges(g.changes);
    const entry = [...staged, ...unstaged].find((c) => changeKey(c) === open.key);
    if (entry) await openChangeDiff(entry);
    else ws.resetPreview();
  }

  async function runGitActionWithHistory(label, command, keys) {
    const ok = await runGitAction(label, command, keys);
    if (ok) await loadHistory(true);
    return ok;
  }

  async function runRemoteOperation(op) {
    if (!project() || g.busy) return false;
    const p = project();
    const count = op === 'push' ? g.ahead : op === 'pull' ? g.behind : 0;
    g.busy = true;
    updateControls();
    showRemoteOperation('running', op, count, '');
    try {
      const answer = await invoke('git_remote_operation', { project: p, operation: op, forceWithLease: false });
      if (project() !== p) return false;
      showRemoteOperation('success', op, count, typeof answer === 'string' ? answer : '');
      await refreshGit(true);
      await loadHistory(true);
      return true;
    } catch (err) {
      if (project() === p) showRemoteOperation('error', op, count, errorText(err));
      return false;
    } finally {
      g.busy = false;
      updateControls();
    }
  }

  async function commitChanges(thenPush) {
    const ok = await runGitAction(translate('workspace_commit'), 'git_create_commit',
      { message: message.value, amend: amend.checked });
    if (!ok) return;
    message.value = '';
    amend.checked = false;
    g.commitFormOpen = false;
    showOperation(translate('workspace_commit_success'));
    updateControls();
    await loadHistory(true);
    if (thenPush) await runRemoteOperation('push');
  }

  // ---- history ----
  async function loadHistory(fromStart) {
    if (!project()) return false;
    if (g.historyLoading || (!fromStart && !g.historyHasMore)) return true;
    const s = stamp();
    const counter = ++g.historyCounter;
    g.historyLoading = true;
    try {
      if (fromStart) {
        g.filters = historyFilters(hQuery.value, hAuthor.value, hRef.value);
        g.historyItems = [];
        g.historyHasMore = true;
        hList.scrollTop = 0;
        ws.showState(hList, translate('workspace_loading'));
        const status = await invoke('git_workspace_status', { project: s[0] });
        if (!current(s) || counter !== g.historyCounter) return true;
        if (!status?.is_repo) {
          g.historyHasMore = false;
          ws.showState(hList, translate('workspace_not_repo'));
          return true;
        }
      }
      const page = await invoke('git_workspace_history', {
        project: s[0], skip: g.historyItems.length, limit: HISTORY_PAGE, ...g.filters,
      });
      if (!current(s) || counter !== g.historyCounter) return true;
      if (fromStart) hList.replaceChildren();
      const items = Array.isArray(page) ? page : [];
      g.historyItems.push(...items);
      g.historyHasMore = items.length === HISTORY_PAGE;
      if (!g.historyItems.length) ws.showState(hList, translate('workspace_history_empty'));
      else renderHistoryRows(items);
      return true;
    } catch (err) {
      if (!current(s) || counter !== g.historyCounter) return true;
      ws.showLoadError(hList, err);
      return false;
    } finally {
      if (counter === g.historyCounter) g.historyLoading = false;
    }
  }

  function renderHistoryRows(items) {
    for (const item of items) {
      const row = createEl('button', 'ws-history-row');
      row.type = 'button';
      row.title = item.subject ?? '';
      const graph = createEl('span', 'ws-history-graph');
      graph.textContent = (item.parents?.length ?? 0) > 1 ? '◆' : '●';
      graph.title = item.short_hash ?? '';
      const body = createEl('span', 'ws-history-body');
      const subject = createEl('span', 'ws-history-subject');
      subject.textContent = item.subject ?? '';
      const metaLine = createEl('span', 'ws-history-meta');
      const date = new Date(item.date);
      metaLine.textContent = `${item.author ?? ''} · ${Number.isNaN(date.getTime()) ? item.date : date.toLocaleString()}`;
      body.append(subject, metaLine);
      if (item.refs?.length) {
        const refs = createEl('span', 'ws-history-refs');
        for (const r of item.refs) {
          const badge = createEl('span', 'ws-history-ref-badge');
          badge.textContent = r;
          refs.append(badge);
        }
        body.append(refs);
      }
      row.append(graph, body);
      row.addEventListener('click', () => openCommitDiff(item));
      row.addEventListener('contextmenu', (e) => {
        e.preventDefault();
        showCommitMenu(item, e.clientX, e.clientY);
      });
      hList.append(row);
    }
  }

  function closeCommitMenu() {
    g.menu?.remove();
    g.menu = null;
  }

  function showCommitMenu(item, x, y) {
    closeCommitMenu();
    const menu = createEl('div', 'ws-commit-menu');
    const { left, top } = commitMenuPosition(x, y, window.innerWidth, window.innerHeight);
    menu.style.left = `${left}px`;
    menu.style.top = `${top}px`;
    const danger = async (label, run) => { if (await ws.confirm(translate('workspace_danger_confirm', label))) run(); };
    const items = [
      [translate('workspace_copy_hash'), false, () => navigator.clipboard?.writeText(item.hash).catch(() => {})],
      [translate('workspace_new_branch'), false, () => {
        const name = window.prompt(translate('workspace_create_branch_prompt'));
        if (name) runGitActionWithHistory('New branch', 'git_create_branch', { name, startPoint: item.hash, checkout: true });
      }],
      ['Tag', false, () => {
        const name = window.prompt(translate('workspace_create_tag_prompt'));
        if (name) runGitActionWithHistory('Tag', 'git_create_tag', { name, target: item.hash });
      }],
      [translate('workspace_cherry_pick'), false, () => runGitActionWithHistory('Cherry-pick', 'git_commit_action',
        { action: 'cherry_pick', commit: item.hash })],
      [translate('workspace_revert'), true, () => danger('Revert', () => runGitActionWithHistory('Revert', 'git_commit_action',
        { action: 'revert', commit: item.hash }))],
      ...['soft', 'mixed', 'hard'].map((mode) => [translate(`workspace_reset_${mode}`), mode === 'hard',
        () => danger(`Reset --${mode}`, () => runGitActionWithHistory(`Reset --${mode}`, 'git_reset_to', { commit: item.hash, mode }))]),
    ];
    for (const [text, isDanger, act] of items) {
      const b = btn(null, isDanger ? 'ws-commit-menu-item danger' : 'ws-commit-menu-item', text);
      b.addEventListener('click', () => { closeCommitMenu(); act(); });
      menu.append(b);
    }
    document.body.append(menu);
    g.menu = menu;
  }
  document.addEventListener('pointerdown', (e) => {
    if (g.menu && !g.menu.contains(e.target)) closeCommitMenu();
  }, true);

  // ---- bindings ----
  fetchBtn.addEventListener('click', () => runRemoteOperation('fetch'));
  pullBtn.addEventListener('click', () => runRemoteOperation('pull'));
  pushBtn.addEventListener('click', () => runRemoteOperation('push'));
  stageAll.addEventListener('click', () => {
    if (g.unstagedPaths.length) runGitAction('Stage all', 'git_stage_paths', { paths: [...g.unstagedPaths] });
  });
  unstageAll.addEventListener('click', () => {
    if (g.stagedPaths.length) runGitAction('Unstage all', 'git_unstage_paths', { paths: [...g.stagedPaths] });
  });
  launcher.addEventListener('click', () => { g.commitFormOpen = true; updateCommitForm(); message.focus(); });
  query('#workspace-commit-close').addEventListener('click', () => { g.commitFormOpen = false; updateCommitForm(); message.blur(); });
  message.addEventListener('input', updateControls);
  amend.addEventListener('change', updateControls);
  commitBtn.addEventListener('click', () => commitChanges(false));
  commitPushBtn.addEventListener('click', () => commitChanges(true));
  branch.addEventListener('change', async () => {
    const opt = branch.selectedOptions[0];
    const target = branch.value;
    if (!target) return;
    const ok = await runGitAction(target, 'git_checkout_ref', { reference: target, track: opt?.dataset.kind === 'remote' });
    // The switch answers nothing: the box says what happened, not only the branch's name.
    if (ok) {
      showOperation(translate('workspace_switched_to', target));
      await loadHistory(true);
    }
  });
  hFilter.addEventListener('click', () => loadHistory(true));
  for (const f of [hQuery, hAuthor]) f.addEventListener('keydown', (e) => { if (e.key === 'Enter') loadHistory(true); });
  hList.addEventListener('scroll', () => {
    if (ws.state.mode === 'history' && hList.scrollHeight - hList.scrollTop - hList.clientHeight <= 100) loadHistory(false);
  });

  function reset() {
    g.snapshot = null;
    g.refreshCounter++;
    g.historyCounter++;
    g.historyLoading = false;
    g.historyItems = [];
    g.historyHasMore = true;
    hList.replaceChildren();
    g.stagedPaths = [];
    g.unstagedPaths = [];
    g.commitFormOpen = false;
    message.value = '';
    amend.checked = false;
    g.ahead = 0;
    g.behind = 0;
    setRemoteLabels();
    updateControls();
    showOperation('');
    g.openDiff = null;
    g.changes = [];
    closeCommitMenu();
    list.replaceChildren();
    meta.textContent = '';
  }

  Object.assign(ws.git, {
    refresh: refreshGit,
    reloadHistory: () => loadHistory(true),
    reset,
    busy: () => g.busy,
  });
  // The panel shows its placeholders in these lists.
  ws.lists.git = list;
  ws.lists.history = hList;
  updateControls();
  return { state: g, refreshGit, loadHistory, runGitAction, runRemoteOperation };
}
