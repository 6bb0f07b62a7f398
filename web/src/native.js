// The page's only road to the native side. Two transports: the desktop window's script message
// handler (replies as promises) and the test host's WebSocket. No other module knows which one runs.

const listeners = new Map(); // event name -> Set of callbacks
let transport = null;

// A callback may return a promise: it settles once the callback can take more (a terminal that
// has much unwritten holds it). deliver returns those promises.
function deliver(event, payload) {
  const set = listeners.get(event);
  const waits = [];
  if (!set) return waits;
  for (const cb of set) {
    try {
      const r = cb({ event, payload });
      if (r && typeof r.then === 'function') waits.push(r.catch((err) => console.error('event handler failed', event, err)));
    } catch (err) {
      console.error('event handler failed', event, err);
    }
  }
  return waits;
}

// A batch of [event, payload] from the window, in order; the window sends the next batch once the
// returned promise has settled.
function deliverBatch(events) {
  const waits = [];
  for (const [event, payload] of events) waits.push(...deliver(event, payload));
  return Promise.all(waits).then(() => null);
}

function replyToPromise(reply) {
  const r = typeof reply === 'string' ? JSON.parse(reply) : reply;
  if (r && r.ok) return r.value ?? null;
  throw String(r?.error ?? 'native call failed');
}

// Window host: window.webkit.messageHandlers.nimbolux with reply; events come back through
// window.__nimboluxNative.dispatchBatch([[event, payload], ...]) (or dispatch(event, payload)),
// which the host evaluates.
function windowTransport(handler) {
  globalThis.__nimboluxNative = Object.freeze({ dispatch: (event, payload) => { deliver(event, payload); }, dispatchBatch: deliverBatch });
  return {
    call: async (cmd, args) => replyToPromise(await handler.postMessage({ cmd, args: args ?? {} })),
  };
}

// Test host: ws://<own host>/native with the token from the page's fragment (#token=…).
function socketTransport() {
  const token = new URLSearchParams(location.hash.slice(1)).get('token') ?? '';
  const url = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/native?token=${encodeURIComponent(token)}`;
  const pending = new Map();
  let nextId = 1;
  let socket;
  const opened = new Promise((resolve, reject) => {
    socket = new WebSocket(url);
    socket.onopen = () => resolve();
    socket.onerror = () => reject(new Error('native socket failed'));
  });
  socket.onmessage = (msg) => {
    const m = JSON.parse(msg.data);
    if (m.event) {
      deliver(m.event, m.payload);
    } else if (pending.has(m.id)) {
      const { resolve, reject } = pending.get(m.id);
      pending.delete(m.id);
      try {
        resolve(replyToPromise(m));
      } catch (e) {
        reject(e);
      }
    }
  };
  socket.onclose = () => {
    for (const { reject } of pending.values()) reject('native socket closed');
    pending.clear();
  };
  return {
    call: async (cmd, args) => {
      await opened;
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        socket.send(JSON.stringify({ id, cmd, args: args ?? {} }));
      });
    },
  };
}

function current() {
  if (!transport) {
    const handler = globalThis.webkit?.messageHandlers?.nimbolux;
    transport = handler ? windowTransport(handler) : socketTransport();
  }
  return transport;
}

// Invokes an application command (or a shell operation named "plugin:…"); rejects with the error text.
export function invoke(cmd, args = {}) {
  return current().call(cmd, args);
}

// Subscribes once; the callback receives {event, payload}. Subscriptions are never removed.
export async function listen(event, cb) {
  if (!listeners.has(event)) {
    listeners.set(event, new Set());
    await invoke('plugin:event|listen', { event });
  }
  listeners.get(event).add(cb);
}

export const appWindow = {
  // cb({preventDefault}) may prevent the close; the page then hides or destroys the window itself.
  onCloseRequested(cb) {
    return listen('window://close-requested', (e) => {
      let prevented = false;
      Promise.resolve(cb({ payload: e.payload, preventDefault: () => { prevented = true; } }))
        .then(() => (prevented ? null : invoke('plugin:window|destroy', { label: 'main' })))
        .catch((err) => console.error('close request failed', err));
    });
  },
  hide: () => invoke('plugin:window|hide', { label: 'main' }),
  destroy: () => invoke('plugin:window|destroy', { label: 'main' }),
};

export const app = {
  version: () => invoke('plugin:app|version'),
};
