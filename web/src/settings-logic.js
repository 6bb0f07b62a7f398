// The settings' decisions that need no document.

// A session kind holds at most 32 bytes, so a longer custom tool name could never launch relayed.
export const MAX_TOOL_NAME_BYTES = 32;
const TOOL_NAME = /^[a-z0-9][a-z0-9._-]*$/;

// The text key of what is wrong with a new custom tool, or null. A name is one tool's: a launch
// picks its tool by name, so neither a built-in tool's nor another custom tool's name is free.
export function toolProblem(name, cmd, existingTools, builtinNames = [], argsText = '') {
  if (!name || !cmd) return 'tool_need_name_cmd';
  if (!TOOL_NAME.test(name) || new TextEncoder().encode(name).length > MAX_TOOL_NAME_BYTES) return 'tool_bad_name';
  if ((existingTools ?? []).some((t) => t.name === name) || builtinNames.includes(name)) return 'tool_exists';
  if (splitArgs(argsText) === null) return 'tool_bad_args';
  return null;
}

// The argument list of a typed line, read as a POSIX shell reads words (without expansions):
// blanks separate words; '…' keeps everything as it is; "…" keeps everything but \\, \", \$ and \`,
// whose backslash goes; outside quotes a backslash keeps the next character. null when a quote
// is left open or the line ends in a lone backslash.
export function splitArgs(text) {
  const s = String(text ?? '');
  const words = [];
  let word = null;
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    if (c === ' ' || c === '\t' || c === '\n') {
      if (word !== null) words.push(word);
      word = null;
      continue;
    }
    word ??= '';
    if (c === "'") {
      const end = s.indexOf("'", i + 1);
      if (end < 0) return null;
      word += s.slice(i + 1, end);
      i = end;
    } else if (c === '"') {
      for (i++; i < s.length && s[i] !== '"'; i++) {
        if (s[i] === '\\' && i + 1 < s.length && '\\"$`'.includes(s[i + 1])) i++;
        word += s[i];
      }
      if (i >= s.length) return null;
    } else if (c === '\\') {
      if (i + 1 >= s.length) return null;
      word += s[++i];
    } else {
      word += c;
    }
  }
  if (word !== null) words.push(word);
  return words;
}

// One argument as a shell line would need it typed, so the list reads back as it was given.
export function quoteArg(arg) {
  return /^[A-Za-z0-9_@%+=:,./-]+$/.test(arg) ? arg : `'${arg.replaceAll("'", "'\\''")}'`;
}

export const customToolMeta = (tool) => `cmd=${tool.cmd}${tool.args?.length ? `  args=${tool.args.map(quoteArg).join(' ')}` : ''}`;

export const nullIfEmpty = (text) => { const t = String(text ?? '').trim(); return t === '' ? null : t; };

// The clear_sensitive_data arguments of the four boxes, or null when none is checked.
export function clearOpts({ pairings, recents, logs, crash }) {
  if (!pairings && !recents && !logs && !crash) return null;
  return { pairings: !!pairings, recents: !!recents, logs: !!logs, crash_log: !!crash };
}

export const clearReportArgs = (r, yes, no) =>
  [r?.pairings_removed ?? 0, r?.logs_removed ?? 0, r?.recents_removed ?? 0, r?.crash_log_removed ? yes : no];

export function formatPairedDate(seconds, locale) {
  if (!seconds) return '';
  const d = new Date(seconds * 1000);
  return Number.isNaN(d.getTime()) ? '' : d.toLocaleDateString(locale);
}

// Where a tooltip of the given size goes under (or above) its mark.
export function tipPosition(mark, tipWidth, tipHeight, windowWidth, windowHeight) {
  const left = Math.min(Math.max(8, mark.left + mark.width / 2 - tipWidth / 2), windowWidth - tipWidth - 8);
  let top = mark.bottom + 8;
  if (top + tipHeight > windowHeight - 8) top = mark.top - 8 - tipHeight;
  return { left, top };
}
