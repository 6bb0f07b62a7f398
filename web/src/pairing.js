// The pairing overlay: connecting, QR, error and success views of one relay tab.
import { invoke } from './native.js';
import {
  query, translate, showOverlay, hideOverlays, newMenu, addMenuItem, placeContextMenu, tabsApi,
} from './shell.js';
import { versionDetailArgs, exitCodeText } from './logic.js';

let pairingTabId = null;
let countdownTimer = null;
let renderSeq = 0;

const overlay = () => query('#ov-pair');
export const overlayBelongsTo = (id) => pairingTabId === id;
export const overlayShowsTab = (id) => pairingTabId === id && overlay().classList.contains('show');

export function stopCountdown() {
  if (countdownTimer !== null) clearInterval(countdownTimer);
  countdownTimer = null;
}

export function setPairView(view) {
  query('#pair-connecting').hidden = view !== 'connecting';
  query('#pair-main').hidden = view !== 'qr';
  query('#pair-error').hidden = view !== 'error';
  query('#pair-success').hidden = view !== 'success';
  query('#pair-retry').hidden = view !== 'error';
  const key = view === 'connecting' ? 'relay_connecting_title' : view === 'error' ? 'relay_failed_title' : 'pair_title';
  query('#pair-heading').textContent = translate(key);
}

export function showPairing(tab) {
  pairingTabId = tab.id;
  stopCountdown();
  renderPairing(tab);
  showOverlay('ov-pair');
}

function setStatusLine(tab) {
  const line = query('#pair-status');
  line.replaceChildren();
  const mark = document.createElement('span');
  const text = document.createElement('span');
  if (tab.state === 'paired') {
    mark.className = 'gdot green';
    text.textContent = translate('st_paired');
  } else {
    mark.className = 'spinner';
    text.textContent = translate('pair_waiting');
  }
  line.append(mark, text);
}

export async function renderPairing(tab) {
  const copy = query('#pair-copy');
  if (tab.state === 'exited') {
    // A session that ended before any code was shown could not reach its relay; one that ended
    // later leaves a code that nothing answers any more.
    if (tab.pairUrl) showSessionEnded(tab);
    else showPairError(tab, 'relay');
    copy.onclick = null;
    return;
  }
  // Before the first phone, a child that lost its relay room is not there to let a phone in: its code
  // waits until the child has joined the room again.
  if (!tab.pairUrl || (tab.relayError && !tab.toolStarted)) {
    setPairView('connecting');
    copy.onclick = null;
    return;
  }
  setPairView('qr');
  const url = tab.pairUrl;
  query('#pair-url').textContent = url;
  copy.onclick = () => navigator.clipboard?.writeText(url).catch(() => {});
  query('#qrbox').oncontextmenu = (e) => {
    e.preventDefault();
    e.stopPropagation();
    showQrMenu(e.clientX, e.clientY);
  };
  setStatusLine(tab);
  const seq = ++renderSeq;
  try {
    const svg = await invoke('render_qr', { data: url });
    if (seq !== renderSeq) return;
    // render_qr's own markup; parsed as SVG so nothing of it runs as page script.
    const doc = new DOMParser().parseFromString(String(svg), 'image/svg+xml');
    const root = doc.documentElement;
    if (root?.localName === 'svg' && !doc.querySelector('parsererror')) {
      root.querySelectorAll('script, foreignObject').forEach((n) => n.remove());
      query('#qr-svg').replaceChildren(document.importNode(root, true));
    }
  } catch (err) {
    console.error('render_qr failed', err);
  }
}

export function showPairError(tab, kind = 'relay') {
  pairingTabId = tab.id;
  stopCountdown();
  query('#pair-error-title').textContent = translate('relay_failed_title');
  query('#pair-error-log').textContent = kind === 'tool'
    ? translate('relay_failed_tool')
    : translate('relay_failed_log', tab.relay);
  setPairView('error');
}

function showSessionEnded(tab) {
  pairingTabId = tab.id;
  stopCountdown();
  setPairView('error');
  query('#pair-heading').textContent = translate('pair_ended_title');
  query('#pair-error-title').textContent = translate('pair_ended_title');
  query('#pair-error-log').textContent = translate('pair_ended', exitCodeText(tab.exitCode));
}

// Opens the overlay straight into an error (a relay launch whose tool could not start).
export function openPairError(tab, kind) {
  showOverlay('ov-pair');
  showPairError(tab, kind);
}

export function showIncompatible(tab, answer) {
  pairingTabId = tab.id;
  showOverlay('ov-pair');
  setPairView('error');
  query('#pair-error-title').textContent = translate('relay_incompatible_title');
  const first = translate(answer?.action === 'upgrade_server' ? 'relay_upgrade_server' : 'relay_upgrade_gui');
  query('#pair-error-log').textContent = `${first}\n${translate('relay_version_detail', ...versionDetailArgs(answer))}`;
}

export function startPairSuccessCountdown(tab) {
  setPairView('success');
  let count = 3;
  const line = query('#pair-countdown');
  line.textContent = translate('pair_success_countdown', count);
  stopCountdown();
  countdownTimer = setInterval(() => {
    count -= 1;
    if (count <= 0) {
      stopCountdown();
      if (pairingTabId === tab.id) {
        hideOverlays();
        tabsApi.focusActiveTerminal();
      }
      return;
    }
    line.textContent = translate('pair_success_countdown', count);
  }, 1000);
}

// The tabs module stands above this one, so it hands in how to find and reopen a tab.
export function retryPairing(findTab, reopenSession) {
  const tab = pairingTabId ? findTab(pairingTabId) : null;
  hideOverlays();
  if (tab) reopenSession(tab);
}

export function showQrMenu(x, y) {
  const menu = newMenu();
  addMenuItem(menu, { icon: '▣', label: translate('ctx_copy_qr'), onClick: () => copyQrImage(query('#qrbox')) });
  addMenuItem(menu, {
    icon: '⧉', label: translate('ctx_copy_link'),
    onClick: () => {
      const url = query('#pair-url').textContent;
      if (url) navigator.clipboard?.writeText(url).catch(() => {});
    },
  });
  placeContextMenu(menu, x, y);
}

export function roundedRectPath(ctx, x, y, w, h, r) {
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.arcTo(x + w, y, x + w, y + h, r);
  ctx.arcTo(x + w, y + h, x, y + h, r);
  ctx.arcTo(x, y + h, x, y, r);
  ctx.arcTo(x, y, x + w, y, r);
  ctx.closePath();
}

function loadImage(src) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error(`image failed: ${src.slice(0, 40)}`));
    img.src = src;
  });
}

export async function copyQrImage(box) {
  const svg = box?.querySelector('svg');
  if (!svg) return;
  const canvas = document.createElement('canvas');
  canvas.width = 512;
  canvas.height = 512;
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  try {
    const markup = new XMLSerializer().serializeToString(svg);
    const qr = await loadImage(`data:image/svg+xml;charset=utf-8,${encodeURIComponent(markup)}`);
    ctx.fillStyle = '#fff';
    ctx.fillRect(0, 0, 512, 512);
    ctx.drawImage(qr, 31, 31, 450, 450);
  } catch (err) {
    console.error('copy QR failed', err);
    return;
  }
  try {
    const logo = await loadImage('/logo.png');
    ctx.fillStyle = '#fff';
    roundedRectPath(ctx, 199, 199, 114, 114, 22);
    ctx.fill();
    ctx.drawImage(logo, 205, 205, 102, 102);
  } catch { /* the picture stays without the logo */ }
  const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
  if (!blob) return;
  try {
    const bytes = Array.from(new Uint8Array(await blob.arrayBuffer()));
    await invoke('copy_image_png', { bytes });
  } catch (err) {
    console.error('copy QR failed', err);
  }
}
