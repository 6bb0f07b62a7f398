// Project terminals' decisions that need no document.
export const MAX_SHELLS = 5;
export const ATTACH_TRIES = 20;
export const ATTACH_PAUSE_MS = 100;

// The lowest local number (2–5) not used by the session's shells, or null.
export function nextLocalShellNumber(shells) {
  const used = new Set(shells.map((s) => s.number));
  for (let n = 2; n <= MAX_SHELLS; n++) if (!used.has(n)) return n;
  return null;
}

export function nextShellKind(shells) {
  if (!shells.some((s) => s.kind === 'shared')) return 'shared';
  return nextLocalShellNumber(shells) === null ? 'limit' : 'local';
}

export const localShellId = (sessionId, number, counter) => `workspace-local:${sessionId}:${number}:${counter}`;

// Queued output that follows an attach snapshot: only what is numbered after its last sequence.
export const outputAfterSnapshot = (queue, lastSeq) => queue.filter((q) => q.output_seq > (lastSeq ?? 0));

// Tries `attempt` up to `tries` times with `pause` after each failure; the last error is thrown.
export async function attachWithRetries(attempt, pause, tries = ATTACH_TRIES) {
  let lastError = null;
  for (let i = 0; i < tries; i++) {
    try {
      return await attempt();
    } catch (err) {
      lastError = err;
      await pause();
    }
  }
  throw lastError ?? new Error('attach failed');
}

export function scrollState(scrollLeft, clientWidth, scrollWidth) {
  const overflows = scrollWidth - clientWidth > 1;
  return { overflows, canLeft: scrollLeft > 1, canRight: scrollLeft + clientWidth < scrollWidth - 1 };
}

export const scrollStep = (clientWidth) => Math.max(120, Math.floor(0.7 * clientWidth));
