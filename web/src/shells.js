// Project terminals of a relayed session in the workspace panel's shell mode: terminal 1 is the
// relay child's shared shell (the phone sees it), 2–5 are local shells of the desktop.
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { invoke, listen } from './native.js';
import { query, createEl, translate, openTerminalIn } from './shell.js';
import { exitCodeText } from './logic.js';
import { clipboardKeyFilter } from './paste.js';
import { writeOutput } from './term-flow.js';
import {
  nextLocalShellNumber, nextShellKind, localShellId, outputAfterSnapshot, attachWithRetries, scrollState, scrollStep,
  ATTACH_PAUSE_MS,
} from './shells-logic.js';

const encoder = new TextEncoder();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function createEmbeddedShells(options) {
  const {
    terminalOptions, currentProject = () => null, currentSession = () => null, focusMainTerminal = () => {},
    afterLayoutChange = () => {}, confirm = async () => false, notice = async () => {}, onRequestClose = () => {},
  } = options;
  const panel = query('#embedded-shell-panel');
  panel.className = 'embedded-shell-panel';
  panel.hidden = false;
  panel.setAttribute('aria-hidden', 'true');
  const header = createEl('div', 'embedded-shell-header');
  const scrollBtn = (id, text, key) => {
    const b = createEl('button', 'embedded-shell-scroll');
    b.type = 'button';
    b.id = id;
    b.textContent = text;
    b.title = translate(key);
    b.dataset.i18nTitle = key;
    b.setAttribute('aria-label', translate(key));
    b.hidden = true;
    return b;
  };
  const left = scrollBtn('embedded-shell-scroll-left', '‹', 'tab_scroll_left');
  const right = scrollBtn('embedded-shell-scroll-right', '›', 'tab_scroll_right');
  const strip = createEl('div', 'embedded-shell-tabs');
  strip.id = 'embedded-shell-tabs';
  const add = createEl('button', 'embedded-shell-add');
  add.type = 'button';
  add.id = 'embedded-shell-add';
  add.textContent = '＋';
  add.title = translate('embedded_shell_add');
  add.dataset.i18nTitle = 'embedded_shell_add';
  header.append(left, strip, right, add);
  const area = createEl('div', 'embedded-shell-terminals');
  area.id = 'embedded-shell-terminals';
  panel.replaceChildren(header, area);

  const shells = [];
  const activeBySession = new Map();
  let shownSession = null;
  let localCounter = 0;
  let visible = false;

  const find = (id) => shells.find((s) => s.id === id) ?? null;
  const ofSession = (sid) => shells.filter((s) => s.ownerSessionId === sid).sort((a, b) => a.number - b.number);
  const present = (shell) => shells.includes(shell) && !shell.closing;
  const isShownActive = (shell) => shownSession === shell.ownerSessionId && activeBySession.get(shownSession) === shell.id;

  function updateScrollButtons() {
    const s = scrollState(strip.scrollLeft, strip.clientWidth, strip.scrollWidth);
    left.hidden = !s.overflows;
    right.hidden = !s.overflows;
    left.disabled = !s.canLeft;
    right.disabled = !s.canRight;
  }
  left.addEventListener('click', () => strip.scrollBy({ left: -scrollStep(strip.clientWidth), behavior: 'smooth' }));
  right.addEventListener('click', () => strip.scrollBy({ left: scrollStep(strip.clientWidth), behavior: 'smooth' }));
  strip.addEventListener('scroll', updateScrollButtons);
  new ResizeObserver(updateScrollButtons).observe(strip);

  function renderShellTabs() {
    const active = shownSession ? activeBySession.get(shownSession) : null;
    for (const s of shells) {
      const mine = s.ownerSessionId === shownSession;
      s.tabEl.hidden = !mine;
      s.tabEl.classList.toggle('active', mine && s.id === active);
      s.tabEl.classList.toggle('exited', s.state === 'exited');
      s.pane.classList.toggle('active', mine && s.id === active);
    }
    add.disabled = !shownSession;
    requestAnimationFrame(updateScrollButtons);
  }

  function showSessionShells(sessionId) {
    shownSession = sessionId;
    const active = find(activeBySession.get(sessionId));
    if (!active || active.ownerSessionId !== sessionId) {
      const first = ofSession(sessionId)[0];
      if (first) activeBySession.set(sessionId, first.id);
      else activeBySession.delete(sessionId);
    }
    renderShellTabs();
  }

  function sendShellSize(shell) {
    if (shell.state === 'exited') return;
    const { rows, cols } = shell.term;
    if (shell.kind === 'shared') invoke('resize_workspace_terminal', { id: shell.id, rows, cols }).catch(() => {});
    else invoke('resize_session', { id: shell.id, rows, cols }).catch(() => {});
  }

  function refit() {
    if (!visible || !shownSession) return;
    const shell = find(activeBySession.get(shownSession));
    if (!shell) return;
    try { shell.fit.fit(); } catch { /* a hidden pane has no size */ }
    sendShellSize(shell);
  }
  new ResizeObserver(() => refit()).observe(area);

  function activateShell(id) {
    const shell = find(id);
    if (!shell || shell.ownerSessionId !== shownSession) return;
    activeBySession.set(shownSession, id);
    renderShellTabs();
    requestAnimationFrame(() => {
      if (!visible || !isShownActive(shell)) return;
      shell.tabEl.scrollIntoView({ behavior: 'smooth', block: 'nearest', inline: 'nearest' });
      refit();
      shell.term.focus();
    });
  }

  function createShellView(sessionId, project, id, kind, number) {
    const term = new Terminal(terminalOptions());
    const fit = new FitAddon();
    term.loadAddon(fit);
    const pane = createEl('div', 'embedded-shell-pane');
    pane.dataset.id = id;
    area.append(pane);
    openTerminalIn(term, pane);
    term.attachCustomKeyEventHandler(clipboardKeyFilter(term, pane));
    const tabEl = createEl('button', 'embedded-shell-tab');
    tabEl.type = 'button';
    tabEl.dataset.id = id;
    const title = `Shell ${number}`;
    const name = createEl('span');
    name.textContent = title;
    const badge = createEl('span', `embedded-shell-tab-kind ${kind}`);
    badge.textContent = translate(kind === 'shared' ? 'embedded_shell_shared_badge' : 'embedded_shell_local_badge');
    const x = createEl('span', 'embedded-shell-tab-close');
    x.textContent = '×';
    tabEl.append(name, badge, x);
    strip.append(tabEl);
    const shell = {
      id, ownerSessionId: sessionId, kind, number, project, title, state: 'launching', ready: Promise.resolve(),
      closing: false, snapshotApplied: kind === 'local', pendingOutput: [], remoteShellId: null, term, fit, pane, tabEl,
    };
    shells.push(shell);
    tabEl.addEventListener('click', () => activateShell(id));
    x.addEventListener('click', (e) => { e.stopPropagation(); requestCloseShell(id); });
    return shell;
  }

  // The shared shell starts once the phone has paired: until then its pane says so instead of
  // standing empty.
  function setWaitHint(shell, on) {
    if (!on) { shell.hint?.remove(); shell.hint = null; return; }
    if (shell.hint) return;
    shell.hint = createEl('div', 'embedded-shell-hint');
    shell.hint.dataset.i18n = 'embedded_shell_wait_pair';
    shell.hint.textContent = translate('embedded_shell_wait_pair');
    shell.pane.append(shell.hint);
  }

  function writeError(shell, text) {
    shell.term.write(`\r\n\x1b[31m${text}\x1b[0m\r\n`);
  }

  function relayedSession() {
    const s = currentSession();
    return s && s.mode === 'relay' ? s : null;
  }
  const projectFor = (session, hint) => (session.project ?? '').trim() || String(hint ?? '').trim();

  async function createForProject(projectHint, shellId) {
    const session = relayedSession();
    if (!session) return;
    const project = projectFor(session, projectHint);
    if (!project) return;
    showSessionShells(session.id);
    const existing = ofSession(session.id).find((s) => s.kind === 'shared');
    if (existing) {
      activateShell(activeBySession.get(session.id) ?? existing.id);
      return;
    }
    const shell = createShellView(session.id, project, session.id, 'shared', 1);
    if (shellId) shell.remoteShellId = shellId;
    setWaitHint(shell, !shell.remoteShellId);
    shell.term.onData((text) => {
      if (shell.state === 'running') invoke('write_workspace_terminal', { id: shell.id, data: Array.from(encoder.encode(text)) }).catch(() => {});
    });
    activeBySession.set(session.id, shell.id);
    activateShell(shell.id);
    shell.ready = (async () => {
      try {
        try { shell.fit.fit(); } catch { /* sized when shown */ }
        let answer;
        try {
          answer = await attachWithRetries(() => invoke('attach_workspace_terminal', { id: shell.id }), () => sleep(ATTACH_PAUSE_MS));
        } catch {
          throw new Error(translate('embedded_shell_bridge_unavailable'));
        }
        if (!present(shell)) return;
        shell.remoteShellId = answer?.shell_id ?? shell.remoteShellId;
        if (shell.remoteShellId || answer?.exited) setWaitHint(shell, false);
        if (Array.isArray(answer?.data) && answer.data.length) shell.term.write(Uint8Array.from(answer.data));
        shell.snapshotApplied = true;
        for (const q of outputAfterSnapshot(shell.pendingOutput, answer?.last_output_seq)) shell.term.write(Uint8Array.from(q.data));
        shell.pendingOutput = [];
        if (answer?.exited) {
          shell.state = 'exited';
          renderShellTabs();
          return;
        }
        shell.state = 'running';
        sendShellSize(shell);
        if (isShownActive(shell)) shell.term.focus();
      } catch (err) {
        shell.state = 'exited';
        if (!present(shell)) return;
        setWaitHint(shell, false);
        writeError(shell, `Error: ${err instanceof Error ? err.message : String(err)}`);
        renderShellTabs();
      }
    })();
    await shell.ready;
  }

  async function openLocalShell(projectHint) {
    const session = relayedSession();
    if (!session) return;
    const project = projectFor(session, projectHint);
    if (!project) return;
    showSessionShells(session.id);
    const number = nextLocalShellNumber(ofSession(session.id));
    if (number === null) { await notice(translate('embedded_shell_limit')); return; }
    localCounter += 1;
    const id = localShellId(session.id, number, localCounter);
    const shell = createShellView(session.id, project, id, 'local', number);
    shell.term.onData((text) => {
      if (shell.state === 'running') invoke('write_session', { id, data: text }).catch(() => {});
    });
    activeBySession.set(session.id, id);
    activateShell(id);
    shell.ready = (async () => {
      try {
        try { shell.fit.fit(); } catch { /* sized when shown */ }
        await invoke('create_session', { opts: { id, tool: 'shell', project, relay: null, rows: shell.term.rows, cols: shell.term.cols } });
        if (!present(shell)) return;
        // An exit reported while create_session was answering wins.
        if (shell.state === 'launching') shell.state = 'running';
        sendShellSize(shell);
        if (isShownActive(shell)) shell.term.focus();
      } catch (err) {
        shell.state = 'exited';
        if (!present(shell)) return;
        writeError(shell, err instanceof Error ? err.message : String(err));
        renderShellTabs();
      }
    })();
    await shell.ready;
  }

  async function addShell() {
    const session = relayedSession();
    if (!session) return;
    const kind = nextShellKind(ofSession(session.id));
    if (kind === 'shared') await createForProject(currentProject());
    else if (kind === 'local') await openLocalShell(currentProject());
    else await notice(translate('embedded_shell_limit'));
  }
  add.addEventListener('click', addShell);

  function removeShell(id, pickNext) {
    const shell = find(id);
    if (!shell) return;
    shells.splice(shells.indexOf(shell), 1);
    shell.term.dispose();
    shell.pane.remove();
    shell.tabEl.remove();
    const sid = shell.ownerSessionId;
    if (activeBySession.get(sid) === id) {
      activeBySession.delete(sid);
      if (pickNext) {
        const first = ofSession(sid)[0];
        if (first) activeBySession.set(sid, first.id);
        else if (sid === shownSession) onRequestClose();
      }
    }
    renderShellTabs();
    if (pickNext && shownSession && activeBySession.has(shownSession)) activateShell(activeBySession.get(shownSession));
  }

  async function closeShell(id, pickNext = true, terminate = false) {
    const shell = find(id);
    if (!shell || shell.closing) return;
    shell.closing = true;
    await shell.ready.catch(() => {});
    if (shell.kind === 'shared') {
      await invoke(terminate ? 'close_workspace_terminal' : 'detach_workspace_terminal', { id: shell.id }).catch(() => {});
    } else await invoke('close_session', { id: shell.id }).catch(() => {});
    removeShell(id, pickNext);
  }

  async function requestCloseShell(id) {
    const shell = find(id);
    if (!shell) return;
    let ok = true;
    if (shell.kind === 'shared') ok = await confirm(translate('embedded_shell_close_confirm', shell.title));
    else if (shell.state !== 'exited') ok = await confirm(translate('embedded_shell_close_local_confirm', shell.title));
    if (ok) await closeShell(id, true, true);
  }

  async function closeForSession(sessionId) {
    await Promise.all(ofSession(sessionId).map((s) => closeShell(s.id, false, false)));
    activeBySession.delete(sessionId);
    if (shownSession === sessionId) shownSession = null;
    renderShellTabs();
  }

  function setVisible(v) {
    if (v === visible) return;
    visible = v;
    panel.setAttribute('aria-hidden', String(!v));
    afterLayoutChange();
    if (v) requestAnimationFrame(refit);
    else focusMainTerminal();
  }

  async function activateForProject(projectHint) {
    const session = relayedSession();
    if (!session) return;
    showSessionShells(session.id);
    setVisible(true);
    const shared = ofSession(session.id).find((s) => s.kind === 'shared');
    if (shared) activateShell(activeBySession.get(session.id) ?? shared.id);
    else await createForProject(projectHint);
  }

  // ---- events ----
  listen('session://workspace-terminal', ({ payload }) => {
    if (!payload) return;
    const shell = shells.find((s) => s.kind === 'shared' && s.id === payload.id);
    if (!shell) {
      const session = relayedSession();
      if (payload.kind === 'started' && session && session.id === payload.id) createForProject(session.project, payload.shell_id);
      return;
    }
    if (payload.kind !== 'started' && payload.shell_id && shell.remoteShellId && payload.shell_id !== shell.remoteShellId) return;
    if (payload.kind === 'output' && Array.isArray(payload.data)) {
      setWaitHint(shell, false);
      if (!shell.snapshotApplied) shell.pendingOutput.push({ output_seq: payload.output_seq ?? 0, data: payload.data });
      else shell.term.write(Uint8Array.from(payload.data));
    } else if (payload.kind === 'started') {
      shell.remoteShellId = payload.shell_id ?? shell.remoteShellId;
      setWaitHint(shell, false);
      shell.state = 'running';
      renderShellTabs();
    } else if (payload.kind === 'exit') {
      if (shell.closing) return;
      removeShell(shell.id, true);
      notice(translate('embedded_shell_closed_in_app'));
    }
  }).catch(() => {});
  listen('session://output', ({ payload }) => {
    const shell = find(payload?.id);
    if (shell?.kind === 'local' && Array.isArray(payload.data)) return writeOutput(shell.term, Uint8Array.from(payload.data));
  }).catch(() => {});
  listen('session://status', ({ payload }) => {
    const shell = find(payload?.id);
    if (shell?.kind !== 'local' || payload.state !== 'exited') return;
    shell.state = 'exited';
    // An exit without a code is unknown, not a success.
    if (!shell.closing) shell.term.write(`\r\n\x1b[90m${translate('embedded_shell_exited', exitCodeText(payload.code))}\x1b[0m\r\n`);
    renderShellTabs();
  }).catch(() => {});

  return {
    activateForProject, createForProject, closeForSession, setVisible, refit,
    runningCount: () => shells.filter((s) => s.state !== 'exited').length,
    updateAppearance: (theme, fontSize) => {
      for (const s of shells) {
        s.term.options.theme = theme;
        s.term.options.fontSize = fontSize;
      }
      refit();
    },
    // For the test drivers.
    list: () => shells.map(({ id, kind, number, state, ownerSessionId, term }) => ({ id, kind, number, state, ownerSessionId, rows: term.rows, cols: term.cols })),
    text: (id) => {
      const s = find(id);
      if (!s) return '';
      const buf = s.term.buffer.active;
      const lines = [];
      for (let i = 0; i < buf.length; i++) lines.push(buf.getLine(i)?.translateToString(true) ?? '');
      return lines.join('\n');
    },
  };
}
