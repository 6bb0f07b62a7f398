// Paste into a terminal from the system's clipboards. The web view refuses a page's own clipboard
// read, so the text comes from the native side: the clipboard for Ctrl+Shift+V and the menu's Paste,
// X's primary selection for the middle button. It goes in through the terminal's own paste, which
// wraps it in the bracketed-paste markers when the tool asked for them. A paste that fails says so
// on the terminal's pane.
import { invoke } from './native.js';
import { createEl, translate } from './shell.js';
import { terminalKeyFilter } from './keys.js';

const NOTICE_MS = 4000;

// A short note over the bottom of a terminal's pane, gone after a few seconds.
export function flashPaneNotice(pane, text) {
  pane.querySelector(':scope > .term-flash')?.remove();
  const note = createEl('div', 'term-notice term-flash');
  note.setAttribute('role', 'alert');
  note.textContent = text;
  pane.append(note);
  setTimeout(() => note.remove(), NOTICE_MS);
}

// Reads `selection` ("clipboard" or "primary") and pastes it, when `accepts()` still holds once the
// text has arrived (the tab may have closed or failed meanwhile).
export async function pasteFrom(term, pane, selection, accepts = () => true) {
  let text;
  try {
    text = await invoke('read_clipboard_text', { selection });
  } catch (err) {
    flashPaneNotice(pane, translate('paste_failed', String(err)));
    return;
  }
  if (!accepts()) return;
  // An empty primary selection is nothing to paste, as in any X terminal; an empty clipboard is told.
  if (!text) {
    if (selection === 'clipboard') flashPaneNotice(pane, translate('paste_empty'));
    return;
  }
  term.paste(text);
}

// Ctrl+Shift+C / Ctrl+Shift+V and the middle button for one terminal in its pane. The middle button
// goes to the tool while it tracks the mouse, unless Shift is held, as in X terminals; the web view's
// own middle-button paste into the terminal's input is kept out either way.
export function clipboardKeyFilter(term, pane, accepts = () => true) {
  pane.addEventListener('mousedown', (e) => {
    if (e.button === 1 && (e.shiftKey || term.modes.mouseTrackingMode === 'none')) e.preventDefault();
  }, true);
  pane.addEventListener('mouseup', (e) => {
    if (e.button !== 1 || !(e.shiftKey || term.modes.mouseTrackingMode === 'none')) return;
    e.preventDefault();
    term.focus();
    pasteFrom(term, pane, 'primary', accepts);
  }, true);
  return terminalKeyFilter(term, {
    paste: () => pasteFrom(term, pane, 'clipboard', accepts),
    failed: (err) => flashPaneNotice(pane, translate('copy_failed', String(err))),
  });
}
