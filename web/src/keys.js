// Which of the page's shortcuts a key press names. Ctrl belongs to the terminal (Ctrl+T, Ctrl+W and
// Ctrl+\ are the shell's own keys), so the page takes each of its Ctrl shortcuts with Shift added, as
// terminal applications do; plain Ctrl still works where no terminal has the focus, and Cmd
// combinations are read as they arrive. With Shift held the key value is what Shift made of the key
// ("<" for ","), so those presses are read by the physical key.

const SHORTCUTS = new Set(['t', 'w', ',', '\\', '/', '1', '2', '3', '4', '5', '6', '7', '8', '9']);
const SHIFTED_CODES = {
  KeyT: 't', KeyW: 'w', Comma: ',', Backslash: '\\', Slash: '/',
  Digit1: '1', Digit2: '2', Digit3: '3', Digit4: '4', Digit5: '5', Digit6: '6', Digit7: '7', Digit8: '8', Digit9: '9',
};

// The shortcut's plain key ("t", "w", ",", "\\", "/", "1" … "9"), or null.
export function shortcutKey(e) {
  if (e.ctrlKey && e.shiftKey && !e.metaKey && !e.altKey) return SHIFTED_CODES[e.code] ?? null;
  if ((e.ctrlKey || e.metaKey) && SHORTCUTS.has(e.key)) return e.key;
  return null;
}

// What a terminal does with a key press before turning it into input: "copy" or "paste" for
// Ctrl+Shift+C and Ctrl+Shift+V, "page" for a shortcut the page handles, null for the terminal's own.
export function terminalKeyAction(e) {
  if (!e.ctrlKey || !e.shiftKey || e.metaKey || e.altKey) return null;
  if (e.code === 'KeyC') return 'copy';
  if (e.code === 'KeyV') return 'paste';
  return shortcutKey(e) ? 'page' : null;
}

// The key filter of one terminal (false keeps a key from the terminal): copy and paste happen here,
// the page's shortcuts pass on to the window, everything else is the terminal's. `paste` reads the
// system clipboard itself; `failed` shows a copy that the web view refused.
export function terminalKeyFilter(term, { paste, failed }) {
  return (e) => {
    const action = terminalKeyAction(e);
    if (!action) return true;
    if (e.type === 'keydown' && action !== 'page') {
      e.preventDefault();
      if (action === 'copy') {
        if (term.hasSelection()) navigator.clipboard?.writeText(term.getSelection()).catch(failed);
      } else {
        paste();
      }
    }
    return false;
  };
}
