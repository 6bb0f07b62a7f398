// The git panel's decisions that need no document: diff splitting, line patches, labels, keys.

// Files and hunks of a unified diff. Lines before the first "diff --git " are ignored.
export function splitDiffFiles(text) {
  const files = [];
  let file = null;
  let hunk = null;
  const endHunk = () => {
    if (file && hunk && hunk.length) {
      const header = file.headerLines.join('\n');
      file.hunks.push({ header: hunk[0], patch: `${header}\n${hunk.join('\n')}\n`, lines: hunk.slice(1) });
    }
    hunk = null;
  };
  // The newline that ends the text closes its last line; it is not an empty line of the last hunk
  // (git would read one as an empty context line and refuse the whole-hunk patch).
  const all = String(text).split('\n');
  if (all.length > 1 && all.at(-1) === '') all.pop();
  for (const line of all) {
    if (line.startsWith('diff --git ')) {
      endHunk();
      const m = /^diff --git a\/.* b\/(.*)$/.exec(line);
      const path = m ? line.slice(line.lastIndexOf(' b/') + 3) : '';
      file = { path, header: line, headerLines: [line], hunks: [] };
      files.push(file);
    } else if (!file) {
      continue;
    } else if (line.startsWith('@@ ')) {
      endHunk();
      file.header = file.headerLines.join('\n');
      hunk = [line];
    } else if (hunk) hunk.push(line);
    else {
      file.headerLines.push(line);
      file.header = file.headerLines.join('\n');
    }
  }
  endHunk();
  return files.map(({ path, header, hunks }) => ({ path, header, hunks }));
}

const HUNK_HEADER = /^@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@(.*)$/;

// A patch holding only the selected lines of one hunk (`selection`: indexes into `lines`).
// For the working tree (staged false) the patch is applied to the index as it stands: unselected
// "-" lines stay as context and unselected "+" lines are left out. For the staged diff (applied
// reversed to the index, which holds the "+" side) it is the mirror: unselected "+" lines stay as
// context and unselected "-" lines are left out, so only the selected lines are undone.
export function buildLinePatch(fileHeader, hunkHeader, lines, selection, staged = false) {
  const chosen = selection instanceof Set ? selection : new Set(selection ?? []);
  if (!chosen.size) return '';
  const m = HUNK_HEADER.exec(hunkHeader);
  if (!m) return '';
  let oldCount = 0;
  let newCount = 0;
  let lastKept = false;
  const kept = [];
  const keep = (line) => { kept.push(line); lastKept = true; };
  lines.forEach((line, i) => {
    const selected = chosen.has(i);
    if (line.startsWith(' ')) {
      oldCount++; newCount++; keep(line);
    } else if (line.startsWith('-')) {
      if (selected) { oldCount++; keep(line); } else if (staged) lastKept = false;
      else { oldCount++; newCount++; keep(` ${line.slice(1)}`); }
    } else if (line.startsWith('+')) {
      if (selected) { newCount++; keep(line); } else if (staged) { oldCount++; newCount++; keep(` ${line.slice(1)}`); }
      else lastKept = false;
    } else if (line.startsWith('\\ No newline')) {
      if (lastKept) kept.push(line);
    }
  });
  return `${fileHeader}\n@@ -${m[1]},${oldCount} +${m[2]},${newCount} @@${m[3]}\n${kept.join('\n')}\n`;
}

export function remoteButtonLabels(ahead, behind) {
  const count = (n) => (typeof n === 'number' && Number.isFinite(n) && n > 0 ? `(${Math.floor(n)})` : '');
  return { pull: `Pull${count(behind)}`, push: `Push${count(ahead)}` };
}

// Staged and unstaged entries of a status answer; a path with both changes is in both lists.
export function splitChanges(changes) {
  const staged = [];
  const unstaged = [];
  for (const c of changes ?? []) {
    if (c.index_status) staged.push({ path: c.path, status: c.index_status, staged: true });
    if (c.worktree_status) unstaged.push({ path: c.path, status: c.worktree_status, staged: false });
  }
  return { staged, unstaged };
}

export const changeKey = (entry) => `${entry.staged ? 'staged' : 'unstaged'}:${entry.path}`;

export function snapshotKey(status, summary, refs) {
  const statusKey = JSON.stringify([status?.is_repo, status?.branch,
    (status?.changes ?? []).map((c) => [c.path, c.index_status, c.worktree_status])]);
  return JSON.stringify([statusKey, summary, refs]);
}

export function summaryLine(summary) {
  let s = `⎇ ${summary.branch ?? 'DETACHED'}`;
  if (summary.upstream) s += ` · ${summary.upstream}`;
  s += ` · ↑${summary.ahead ?? 0} ↓${summary.behind ?? 0}`;
  if (summary.operation) s += ` · ${summary.operation}`;
  return s;
}

// The remote box's log: the command line, an empty line, the output with carriage returns as
// line breaks; `fallback` when the output is empty after trimming.
export function remoteLogText(operation, output, fallback) {
  const text = String(output ?? '').replace(/\r\n?/g, '\n').trim();
  return `$ git ${operation} --progress\n\n${text || fallback}`;
}

export function commitMenuPosition(x, y, width, height) {
  return { left: Math.min(x, width - 180), top: Math.min(y, height - 300) };
}

// Positions of the drawn diff lines that a hunk's "+" and "-" lines occupy, from a cursor.
export function hunkLinePositions(drawnLines, hunk, cursor) {
  const d = drawnLines.indexOf(hunk.header, cursor);
  if (d < 0) return { positions: [], cursor };
  const positions = [];
  hunk.lines.forEach((line, t) => {
    if (line.startsWith('+') || line.startsWith('-')) positions.push({ index: t, at: d + t + 1 });
  });
  return { positions, cursor: Math.max(cursor, d + hunk.lines.length + 1) };
}

export const HISTORY_PAGE = 20;
export const QUIET_COMMANDS = new Set(['git_stage_paths', 'git_unstage_paths', 'git_apply_patch']);

// History filters from the three fields: trimmed, empty → null.
export function historyFilters(queryText, author, reference) {
  const t = (v) => { const s = String(v ?? '').trim(); return s === '' ? null : s; };
  return { query: t(queryText), author: t(author), reference: t(reference) };
}
