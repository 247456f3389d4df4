// A minimal page until the real one is built: it shows that the bridge
// answers a synchronous command, an asynchronous one and an event.
//
// Transport: inside the program the shell injects window.__tarnwick (post a
// request object, receive answers and events in one ordered stream); under
// the bridge harness the page connects to the WebSocket named by its URL.
function openBridge() {
  const listeners = new Map();
  const pending = new Map();
  let next = 1;
  let send;
  const receive = (message) => {
    if ('event' in message) {
      for (const callback of listeners.get(message.event) ?? []) callback(message.payload);
    } else if (pending.has(message.id)) {
      const { resolve, reject } = pending.get(message.id);
      pending.delete(message.id);
      'err' in message ? reject(message.err) : resolve(message.ok);
    }
  };
  if (window.__tarnwick) {
    window.__tarnwick.receive = receive;
    send = (message) => window.__tarnwick.post(message);
  } else {
    const token = new URLSearchParams(location.search).get('token');
    const socket = new WebSocket(`ws://${location.host}/bridge?token=${encodeURIComponent(token ?? '')}`);
    const opened = new Promise((resolve) => socket.addEventListener('open', resolve));
    socket.addEventListener('message', (e) => receive(JSON.parse(e.data)));
    send = (message) => opened.then(() => socket.send(JSON.stringify(message)));
  }
  return {
    invoke(cmd, args = {}) {
      const id = next++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        send({ id, cmd, args });
      });
    },
    listen(event, callback) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(callback);
    },
  };
}

const bridge = openBridge();
const show = (id, text) => { document.getElementById(id).textContent = text; };
const describe = (value) => (typeof value === 'string' ? value : JSON.stringify(value));

bridge.listen('embedded:ready', () => show('embedded', 'ready'));
bridge.invoke('get_config_path').then((path) => show('config', path), (e) => show('config', `error: ${describe(e)}`));
bridge.invoke('list_connections').then(
  (list) => {
    show('connections', describe(list));
    // Started before the page listened: the list already shows it.
    if (Array.isArray(list) && list.some((c) => c.id === 'embedded')) show('embedded', 'ready');
  },
  (e) => show('connections', `error: ${describe(e)}`),
);
