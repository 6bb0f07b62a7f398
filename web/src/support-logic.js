// Support screens' decisions that need no document.
export const LOG_TAIL_BYTES = 8192;
export const LOG_TAIL_MS = 1500;
export const COACHED_KEY = 'nimbolux.coached';

export const SUPPORT_URLS = Object.freeze({
  site: 'https://nimbolux.app',
  privacy: 'https://nimbolux.app/privacy',
  terms: 'https://nimbolux.app/terms',
  disclaimer: 'https://nimbolux.app/disclaimer',
  docs: 'https://docs.nimbolux.app',
  contact: 'https://nimbolux.app/contact',
});

// "nimbolux-diagnostics-2026-12-17T13-05-09.txt" from the UTC time.
export const exportFileName = (date) => `nimbolux-diagnostics-${date.toISOString().slice(0, 19).replace(/[:.]/g, '-')}.txt`;

// Which log the tail shows: the active tab's, when it is relayed and has one.
export const tailLogPath = (tab) => (tab && tab.mode === 'relay' && tab.logPath ? tab.logPath : null);

// Download progress in whole percent; 0 while the size is unknown.
export function downloadPercent(downloaded, total) {
  if (!total || total <= 0) return 0;
  return Math.floor((downloaded / total) * 100);
}

// Folds one updater progress event into {downloaded, total, key, arg}.
export function progressStep(state, event) {
  if (event?.event === 'Started') {
    const total = event.data?.contentLength ?? 0;
    return { downloaded: 0, total, key: 'about_downloading', arg: 0 };
  }
  if (event?.event === 'Progress') {
    const downloaded = state.downloaded + (event.data?.chunkLength ?? 0);
    return { ...state, downloaded, key: 'about_downloading', arg: downloadPercent(downloaded, state.total) };
  }
  if (event?.event === 'Finished') return { ...state, key: 'about_installing', arg: undefined };
  return state;
}

export function coachBubblePosition(target, bubbleWidth, bubbleHeight, below, windowWidth, windowHeight) {
  const left = Math.min(Math.max(12, target.left + target.width / 2 - bubbleWidth / 2), windowWidth - bubbleWidth - 12);
  const raw = below ? target.bottom + 14 : target.top - bubbleHeight - 14;
  const top = Math.min(Math.max(12, raw), windowHeight - bubbleHeight - 12);
  return { left, top };
}

export const coachRing = (target) => ({ left: target.left - 6, top: target.top - 6, width: target.width + 12, height: target.height + 12 });
