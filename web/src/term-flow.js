// Output into a terminal with xterm's flow control. write() takes the bytes at once; while the
// terminal holds less than HIGH unwritten it returns nothing, past it a promise that settles once
// the terminal is back under LOW. The window sends its next batch of output only when the page's
// promises have settled, so a tool that prints without pause is slowed to what the terminal draws.
//
// The terminal is handed one piece at a time, the next from the last one's callback, for at most
// SLICE_MS in one task, so a click or a key never waits long for its turn. A click, a key or the
// wheel holds the pieces of a terminal with a backlog until the page has drawn the frame after it:
// what the input changed is drawn before more output.
//
// A terminal with a backlog draws at most once per FLOOD_FRAME_MS: drawing its rows to the window
// takes longer than writing a slice, and each click or key waited behind one such frame after
// another. What changed meanwhile is drawn when the rest ends, and once an input's frame is drawn.
const HIGH = 256 * 1024;
const LOW = 64 * 1024;
// A terminal disposed under its writes never calls back: its promise settles after this.
const STALL_MS = 1000;

// xterm yields to the page between the pieces it writes, not within one.
const PIECE = 4 * 1024;
// Without a frame (a hidden page draws none) the pieces go on after this.
const HOLD_MAX_MS = 100;

// xterm itself writes for 12 ms before it lets the page go on. Each input event of a click waits
// for the task in hand, and the window hands the page a click's events one after the other.
const SLICE_MS = 3;

// Unwritten output past this is a backlog, drawn at a slower pace; a key's echo never is.
const BACKLOG = 4 * PIECE;
const FLOOD_FRAME_MS = 80;

const flows = new WeakMap(); // terminal -> flow
const held = new Set(); // flows waiting for the hold to end
let holding = false;

function newFlow(term) {
  const flow = { term, pending: 0, pieces: [], queued: 0, inTerminal: false, waiters: [] };
  paceDrawing(flow);
  return flow;
}

// xterm's renderer, whose row refreshes a pacer holds back. xterm has no public way to draw less
// often; without it (another xterm, or a stand-in terminal) the terminal draws every frame.
function renderService(term) {
  const service = term._core?._renderService;
  return service && typeof service.refreshRows === 'function' && typeof term.onRender === 'function' ? service : null;
}

const resting = new Set(); // pacers whose terminal draws nothing until their rest ends

function paceDrawing(flow) {
  const service = renderService(flow.term);
  if (!service) return;
  const refresh = service.refreshRows.bind(service);
  const pacer = { rest: false, timer: null, start: Infinity, end: -1, redrawOnly: true };
  // While resting, the rows asked for are gathered into one refresh for when the rest ends.
  service.refreshRows = (start, end, redrawOnly = false) => {
    if (!pacer.rest) return refresh(start, end, redrawOnly);
    pacer.start = Math.min(pacer.start, start);
    pacer.end = Math.max(pacer.end, end);
    pacer.redrawOnly &&= redrawOnly;
    return undefined;
  };
  pacer.wake = () => {
    clearTimeout(pacer.timer);
    pacer.timer = null;
    pacer.rest = false;
    resting.delete(pacer);
    if (pacer.end < 0) return;
    const { start, end, redrawOnly } = pacer;
    pacer.start = Infinity;
    pacer.end = -1;
    pacer.redrawOnly = true;
    refresh(start, end, redrawOnly);
  };
  flow.term.onRender(() => {
    if (pacer.rest || flow.pending < BACKLOG) return;
    pacer.rest = true;
    resting.add(pacer);
    // A rest that ends during an input's hold goes on until the hold's end.
    pacer.timer = setTimeout(() => {
      pacer.timer = null;
      if (!holding) pacer.wake();
    }, FLOOD_FRAME_MS);
  });
}

function wakeResting() {
  for (const pacer of [...resting]) pacer.wake();
}

function handNext(flow) {
  if (flow.inTerminal || !flow.pieces.length) return;
  // A backlog waits out an input; output that comes a little at a time (a typed key's echo) does not.
  if (holding && flow.queued >= PIECE) {
    held.add(flow);
    return;
  }
  const piece = flow.pieces.shift();
  flow.queued -= piece.length;
  flow.inTerminal = true;
  flow.term.write(piece, () => {
    flow.inTerminal = false;
    flow.pending -= piece.length;
    if (flow.pending <= LOW) {
      const waiters = flow.waiters;
      flow.waiters = [];
      for (const resolve of waiters) resolve();
    }
    if (sliceSpent()) later(flow);
    else handNext(flow);
  });
}

// The time this task has written for, from its first piece.
let sliceStart = null;
function sliceSpent() {
  const now = performance.now();
  if (sliceStart === null) {
    sliceStart = now;
    queueMicrotask(() => { sliceStart = null; });
  }
  return now - sliceStart >= SLICE_MS;
}

// The next piece in a task of its own: a message, which, unlike a nested timer, is never delayed.
const deferred = new Set();
let channel = null;
function runDeferred() {
  const waiting = [...deferred];
  deferred.clear();
  for (const flow of waiting) handNext(flow);
}
function later(flow) {
  deferred.add(flow);
  if (deferred.size > 1) return;
  if (typeof MessageChannel !== 'function') {
    setTimeout(runDeferred, 0);
    return;
  }
  if (!channel) {
    channel = new MessageChannel();
    channel.port1.onmessage = runDeferred;
    channel.port1.unref?.(); // node's, in tests: nothing to keep running for
  }
  channel.port2.postMessage(null);
}

export function writeOutput(term, data) {
  let flow = flows.get(term);
  if (!flow) flows.set(term, (flow = newFlow(term)));
  flow.pending += data.length;
  for (let at = 0; at < data.length; at += PIECE) {
    const piece = data.subarray(at, at + PIECE);
    flow.pieces.push(piece);
    flow.queued += piece.length;
  }
  handNext(flow);
  if (flow.pending < HIGH) return undefined;
  return new Promise((resolve) => {
    flow.waiters.push(resolve);
    setTimeout(resolve, STALL_MS);
  });
}

function endHold() {
  if (!holding) return;
  holding = false;
  wakeResting();
  const waiting = [...held];
  held.clear();
  for (const flow of waiting) handNext(flow);
}

// Holds the pieces of terminals with a backlog until the frame after this has been drawn.
export function yieldToInput() {
  if (holding) return;
  holding = true;
  const timer = setTimeout(endHold, HOLD_MAX_MS);
  if (typeof requestAnimationFrame === 'function') {
    requestAnimationFrame(() => setTimeout(() => { clearTimeout(timer); endHold(); }, 0));
  }
}

// The inputs a person waits to see answered.
export function yieldOnInput(target) {
  for (const type of ['pointerdown', 'pointerup', 'keydown', 'wheel']) {
    target.addEventListener(type, yieldToInput, { capture: true, passive: true });
  }
}
