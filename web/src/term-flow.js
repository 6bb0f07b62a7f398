// Output into a terminal with xterm's flow control. write() hands the bytes to the terminal at
// once; while the terminal holds less than HIGH unwritten it returns nothing, past it a promise
// that settles once the terminal is back under LOW. The window sends its next batch of output
// only when the page's promises have settled, so a tool that prints without pause is slowed to
// what the terminal draws and the page keeps answering clicks and keys.
const HIGH = 256 * 1024;
const LOW = 64 * 1024;
// A terminal disposed under its writes never calls back: its promise settles after this.
const STALL_MS = 1000;

const flows = new WeakMap(); // terminal -> { pending, waiters }

// xterm yields to the page between the pieces it writes, not within one.
const PIECE = 16 * 1024;

export function writeOutput(term, data) {
  let flow = flows.get(term);
  if (!flow) flows.set(term, (flow = { pending: 0, waiters: [] }));
  flow.pending += data.length;
  for (let at = 0; at < data.length; at += PIECE) {
    const piece = data.subarray(at, at + PIECE);
    term.write(piece, () => {
      flow.pending -= piece.length;
      if (flow.pending > LOW) return;
      const waiters = flow.waiters;
      flow.waiters = [];
      for (const resolve of waiters) resolve();
    });
  }
  if (flow.pending < HIGH) return undefined;
  return new Promise((resolve) => {
    flow.waiters.push(resolve);
    setTimeout(resolve, STALL_MS);
  });
}
