// Text that the web view's input methods put into xterm's hidden text area without key events
// xterm acts on (key code 229 outside a composition, inserts while a modifier is held) is fed back
// to the terminal as input, exactly once.
import { textDifference } from './logic.js';

const MODIFIER_CODES = new Set([
  'ShiftLeft', 'ShiftRight', 'ControlLeft', 'ControlRight', 'AltLeft', 'AltRight', 'MetaLeft', 'MetaRight',
]);

// `keyFilter` decides, after the repair has seen a key, whether the terminal handles it.
export function installInputRepair(term, keyFilter = () => true) {
  const area = term.textarea;
  if (!area) return;
  const st = {
    baseline: null, composing: false, justComposed: false, flushTimer: null,
    held: new Set(), pending: [], lastData: null,
  };
  const feed = (text) => term.input(text, true);

  const flush = () => {
    st.flushTimer = null;
    if (st.baseline === null || st.composing) return;
    const diff = textDifference(st.baseline, area.value);
    if (diff) {
      st.baseline = null;
      feed(diff);
    }
  };
  const scheduleFlush = () => {
    if (st.flushTimer === null) st.flushTimer = setTimeout(flush, 0);
  };
  const cancelFlush = () => {
    if (st.flushTimer !== null) clearTimeout(st.flushTimer);
    st.flushTimer = null;
  };

  term.attachCustomKeyEventHandler((e) => {
    if (e.type === 'keydown' && e.keyCode === 229) {
      if (st.composing || e.isComposing) st.baseline = null;
      else if (st.justComposed) {
        st.justComposed = false;
        st.baseline = null;
      } else {
        const awaiting = st.pending.find((p) => p.awaitingKeydown);
        if (awaiting) awaiting.awaitingKeydown = false;
        else if (st.baseline === null) {
          st.baseline = area.value;
          queueMicrotask(scheduleFlush);
        }
      }
    } else if (e.type === 'keyup') {
      scheduleFlush();
    }
    return keyFilter(e);
  });

  area.addEventListener('keydown', (e) => { if (MODIFIER_CODES.has(e.code)) st.held.add(e.code); }, true);
  area.addEventListener('keyup', (e) => { st.held.delete(e.code); }, true);
  area.addEventListener('blur', () => st.held.clear());
  area.addEventListener('compositionstart', () => {
    st.composing = true;
    st.baseline = null;
    st.justComposed = false;
    cancelFlush();
  });
  area.addEventListener('compositionend', () => {
    st.composing = false;
    st.baseline = null;
    st.justComposed = true;
    cancelFlush();
    setTimeout(() => { st.justComposed = false; }, 100);
  });
  area.addEventListener('input', (e) => {
    if (!st.composing && e.inputType === 'insertText' && e.data && !e.defaultPrevented
        && st.held.size > 0 && st.baseline === null) {
      const last = st.lastData;
      // The terminal already sent this text when its last data event carried it just now; engines
      // differ in whether the text area grew before that event or only after it.
      const grown = area.value.length - (last?.length ?? 0);
      const consumed = !!last && last.data === e.data && (grown === 0 || grown === e.data.length)
        && performance.now() - last.time <= 50;
      const entry = { data: e.data, consumed, awaitingKeydown: true };
      st.pending.push(entry);
      setTimeout(() => {
        if (!entry.consumed) {
          entry.consumed = true;
          feed(entry.data);
        }
      }, 16);
      setTimeout(() => {
        const i = st.pending.indexOf(entry);
        if (i >= 0) st.pending.splice(i, 1);
      }, 500);
    } else if (st.baseline !== null && !st.composing) {
      scheduleFlush();
    }
  });

  term.onData((data) => {
    st.lastData = { data, length: area.value.length, time: performance.now() };
    const p = st.pending.find((x) => !x.consumed && x.data === data);
    if (p) p.consumed = true;
    if (st.baseline !== null && !st.composing && data === textDifference(st.baseline, area.value)) {
      st.baseline = null;
    }
  });
}
