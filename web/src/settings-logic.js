// The settings' decisions that need no document.

// A session kind holds at most 32 bytes, so a longer custom tool name could never launch relayed.
export const MAX_TOOL_NAME_BYTES = 32;
const TOOL_NAME = /^[a-z0-9][a-z0-9._-]*$/;

// The text key of what is wrong with a new custom tool, or null.
export function toolProblem(name, cmd, existingTools) {
  if (!name || !cmd) return 'tool_need_name_cmd';
  if (!TOOL_NAME.test(name) || new TextEncoder().encode(name).length > MAX_TOOL_NAME_BYTES) return 'tool_bad_name';
  if ((existingTools ?? []).some((t) => t.name === name)) return 'tool_exists';
  return null;
}

export const splitArgs = (text) => String(text ?? '').trim().split(/\s+/).filter(Boolean);

export const customToolMeta = (tool) => `cmd=${tool.cmd}${tool.args?.length ? `  args=${tool.args.join(' ')}` : ''}`;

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
