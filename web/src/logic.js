// Decisions of the tabs and the shell that need no DOM, kept apart so they can be checked alone.

export const TAB_LIMIT = 24;
export const THEMES = {
  dark: {
    '--bg': '#0f0b09', '--panel': '#1b130e', '--panel2': '#251a13', '--border': '#3a2b20',
    '--text': '#fbf4ec', '--dim': '#b9a99a', '--topbar': '#17110d',
  },
  light: {
    '--bg': '#f6f1e8', '--panel': '#fffdf8', '--panel2': '#efe6d7', '--border': '#e2d7c4',
    '--text': '#17120f', '--dim': '#6f6358', '--topbar': '#f0e8da',
  },
};
export const FONT_SIZES = [12, 13, 14, 16];

export function themeName(stored) {
  return Object.hasOwn(THEMES, stored ?? '') ? stored : 'dark';
}

export function fontSizeFrom(stored) {
  const n = Number(stored);
  return FONT_SIZES.includes(n) && String(stored).trim() !== '' ? n : 14;
}

// A terminal title as the page keeps it: at most TITLE_MAX_CHARS, never a half surrogate pair at the cut.
export const TITLE_MAX_CHARS = 4096;
export function boundedTitle(title) {
  const text = String(title ?? '');
  if (text.length <= TITLE_MAX_CHARS) return text;
  const last = text.charCodeAt(TITLE_MAX_CHARS - 1);
  return text.slice(0, last >= 0xd800 && last <= 0xdbff ? TITLE_MAX_CHARS - 1 : TITLE_MAX_CHARS);
}

// Title "base 【mode】 hint" as relay children set it; a title without brackets is all base.
export function parseTitle(title) {
  const text = String(title ?? '');
  const m = /^(.*?)\s*【([^】]*)】\s*(.*)$/s.exec(text);
  if (!m) return { base: text.trim() };
  const base = m[1].trim() || text.trim();
  const out = { base, mode: m[2].trim() };
  const hint = m[3].trim();
  if (hint) out.hint = hint;
  return out;
}

export function modeIsOn(label) {
  return /\bon\b|开/.test(label ?? '');
}

// The last folder name of a project path ("" without one).
export function folderName(project) {
  const parts = String(project ?? '').trim().split(/[\\/]+/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : '';
}

// A tab is named by what it runs and where: terminal titles change (a relay child's reconnect
// hint, its final "nimbolux") and relay states belong to the status bar, so neither names it.
export function tabLabel(tab, translate) {
  const folder = folderName(tab.project);
  const name = folder && folder !== tab.tool ? `${tab.tool} · ${folder}` : String(tab.tool ?? '');
  return tab.state === 'exited' ? `${name} · ${translate('st_exited')}` : name;
}

// The status bar's relay pill: what the last relay state report and the process say, as they are.
// A "wait" once the tool runs means the phone left, not a tab still waiting for pairing.
export function relayPill(tab) {
  if (tab.state === 'exited') return { key: 'st_exited', dot: 'red' };
  if (tab.relayError) return { key: 'st_relay_error', dot: 'red' };
  if (tab.workMode === 'off') return { key: 'st_phone_off', dot: 'yellow' };
  if (tab.state === 'paired') return { key: 'paired_devices', dot: 'green' };
  if (tab.state === 'syncing') return { key: 'st_syncing', dot: 'yellow' };
  return { key: tab.toolStarted ? 'st_phone_left' : 'st_wait', dot: 'yellow' };
}

// DELs for what the old text has beyond the common prefix, then the new text's rest.
export function textDifference(oldText, newText) {
  const a = Array.from(oldText);
  const b = Array.from(newText);
  let n = 0;
  while (n < a.length && n < b.length && a[n] === b[n]) n++;
  return '\x7f'.repeat(a.length - n) + b.slice(n).join('');
}

// The relay child's own OSC: the phone's terminal size, "ESC ] 9780 ; cols ; rows BEL".
export const REMOTE_SIZE_OSC = 9780;

// REMOTE_SIZE_OSC payload "cols;rows[;…]": a grid when both are finite and above 0, else null.
export function parseRemoteGrid(payload) {
  const parts = String(payload ?? '').split(';');
  if (parts.length < 2) return null;
  const decimal = (s) => (/^\s*\d+\s*$/.test(s) ? Number(s) : NaN);
  const cols = decimal(parts[0]);
  const rows = decimal(parts[1]);
  if (!Number.isFinite(cols) || !Number.isFinite(rows) || cols <= 0 || rows <= 0) return null;
  return { cols, rows };
}

export function isNewerRelayRevision(tab, payload) {
  return !!tab && tab.state !== 'exited' && Number(payload?.revision) > tab.relayRevision;
}

// Applies a relay state to the tab record; returns what the page must do next.
// "error" keeps the tab's state and asks for the yellow line.
export function relayTransition(tab, payload) {
  if (!isNewerRelayRevision(tab, payload)) return { applied: false };
  tab.relayRevision = Number(payload.revision);
  switch (payload.state) {
    case 'paired':
      tab.state = 'paired';
      // The relay child starts the tool once a phone has paired.
      tab.toolStarted = true;
      tab.relayError = false;
      return { applied: true, paired: true };
    case 'syncing':
    case 'wait':
      tab.state = payload.state;
      tab.relayError = false;
      return { applied: true };
    case 'error':
      tab.relayError = true;
      return { applied: true, errorLine: true };
    default:
      return { applied: true };
  }
}

// Strips ESC and the C0/C1 controls so relay-server text cannot steer the terminal.
export function plainText(text) {
  return String(text ?? '').replace(/[\u0000-\u001f\u007f-\u009f]/g, '');
}

export function relayErrorLine(payload, translate) {
  const code = payload.code == null || payload.code === '' ? 'unknown' : plainText(payload.code);
  let line = translate('relay_err_line', code, translate(payload.retryable ? 'relay_err_retryable' : 'relay_err_fatal'));
  if (payload.message) line += `: ${plainText(payload.message)}`;
  return line;
}

// Exit code text: a status without a code is not a success, so it shows "?".
export function exitCodeText(code) {
  return code == null ? '?' : String(code);
}

// Moves ids[from] to the drop target's index (taken before removal).
export function moveTab(ids, draggedId, targetId) {
  const from = ids.indexOf(draggedId);
  const to = ids.indexOf(targetId);
  if (from < 0 || to < 0 || from === to) return ids.slice();
  const out = ids.slice();
  out.splice(from, 1);
  out.splice(to, 0, draggedId);
  return out;
}

// The tab to activate after the one at `index` is removed from a list now `remaining` long.
export function neighbourAfterClose(index, remaining) {
  if (remaining <= 0) return -1;
  return index < remaining ? index : remaining - 1;
}

export function clampMenu(x, y, menuW, menuH, winW, winH) {
  return {
    left: Math.max(8, Math.min(x, winW - menuW - 8)),
    top: Math.max(8, Math.min(y, winH - menuH - 8)),
  };
}

export function splitPartnerFor(ids, activeId) {
  const i = ids.indexOf(activeId);
  if (i < 0 || ids.length < 2) return null;
  return i + 1 < ids.length ? ids[i + 1] : ids[i - 1];
}

export function newSessionId(now = Date.now(), random = Math.random()) {
  return `s-${now}-${Math.floor(random * 1000000)}`;
}

export function versionDetailArgs(answer) {
  const v = (x) => (x == null || x === '' ? '—' : String(x));
  return [v(answer?.server_version), v(answer?.min_gui_version), v(answer?.min_cli_version)];
}

// Links from terminal output: only http and https leave the page, to the system browser.
export function externalLinkAllowed(uri) {
  try {
    const u = new URL(uri);
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
}
