// The launcher's decisions that need no document.
export const BUILD = Object.freeze({
  defaultRelayUrl: 'wss://relay.nimbolux.app',
  homePage: 'https://nimbolux.app',
  selfHostGuide: 'https://docs.nimbolux.app/relay/self-host',
  docs: 'https://docs.nimbolux.app',
  toolGuideUrls: {
    codex: 'https://docs.nimbolux.app/tools/codex',
    claude: 'https://docs.nimbolux.app/tools/claude',
    opencode: 'https://docs.nimbolux.app/tools/opencode',
    gemini: 'https://docs.nimbolux.app/tools/gemini',
  },
});

export const toolGuideUrl = (name) => BUILD.toolGuideUrls[name] ?? BUILD.docs;

// Favourites first (stored order), then recent projects not yet listed.
export function projectEntriesFrom(favorites, recents) {
  const out = [];
  const seen = new Set();
  for (const path of favorites ?? []) {
    if (seen.has(path)) continue;
    seen.add(path);
    out.push({ path, favorite: true });
  }
  for (const r of recents ?? []) {
    if (!r.project || seen.has(r.project)) continue;
    seen.add(r.project);
    out.push({ path: r.project, favorite: false });
  }
  return out;
}

export function initialRelay(config, recents) {
  if (config?.default_relay) return config.default_relay;
  return (recents ?? []).find((r) => r.relay)?.relay ?? '';
}

export function initialTool(config, tools) {
  return config?.default_tool || tools?.[0]?.name || 'shell';
}

// A tool absent from the map counts as installed.
export const isMissing = (installed, name) => installed.get(name) === false;

export function fixSelection(selected, tools, installed) {
  if (!isMissing(installed, selected)) return selected;
  return tools.find((t) => !isMissing(installed, t.name))?.name ?? selected;
}

export const installedMap = (statuses) => new Map((statuses ?? []).map((s) => [s.name, !!s.installed]));

// The text key of what is wrong with a typed relay address, or null; blank is the caller's to judge.
// A relay is reached over WebSocket only: a ws:// or wss:// URL with a host. "127.0.0.1:9000" and
// "localhost:9000" read as a host and port without a scheme; a web address is not a relay's.
export function relayAddressProblem(text) {
  const t = String(text ?? '').trim();
  if (!t) return null;
  if (!/^wss?:/i.test(t)) return 'relay_scheme_required';
  let url;
  try {
    url = new URL(t);
  } catch {
    return 'relay_host_required';
  }
  return /^wss?:\/\/[^/?#\\]/i.test(t) && url.hostname ? null : 'relay_host_required';
}

export function launcherProblems(relayText, typedProject, selectedProject) {
  return {
    relayEmpty: String(relayText ?? '').trim() === '',
    relayScheme: relayAddressProblem(relayText) !== null,
    projectMissing: String(typedProject ?? '').trim() === '' && !selectedProject,
  };
}

export function recentLabel(entry) {
  return `${entry.kind} · ${entry.project}${entry.relay ? ` · ${entry.relay}` : ''}`;
}

export function toggledFavorites(favorites, path) {
  const list = [...(favorites ?? [])];
  const i = list.indexOf(path);
  if (i >= 0) list.splice(i, 1);
  else list.push(path);
  return list;
}

export const ONBOARDING_STEPS = 4;
export const ONBOARDED_KEY = 'nimbolux.onboarded';
