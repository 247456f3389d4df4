// Drives the window's bridge the way the page does, step by step; the test
// reads what crossed the bridge from the program's trace.
const pending = new Map();
const listeners = new Map();
let next = 1;
window.__tarnwick.receive = (message) => {
  if ('event' in message) (listeners.get(message.event) ?? []).forEach((f) => f(message.payload));
  else if (pending.has(message.id)) pending.get(message.id)(message);
};
const invoke = (cmd, args = {}) =>
  new Promise((resolve) => {
    const id = next++;
    pending.set(id, resolve);
    window.__tarnwick.post({ id, cmd, args });
  });
const nextEvent = (name) => new Promise((resolve) => listeners.set(name, [resolve]));

// First life: leave a mark on disk and cookies in the jar, install the update
// the test serves, and restart; the restarted program walks on and shows which
// cookies it kept.
async function firstLife() {
  document.cookie = 'sidebar_state=false; path=/; max-age=604800';
  document.cookie = 'session_only=1; path=/';
  document.cookie = 'gone=1; max-age=60';
  document.cookie = 'gone=; max-age=0';
  document.cookie = 'stale=1; expires=Thu, 01 Jan 1970 00:00:00 GMT';
  // Posted without an id of the walk's own, so the first life's ids stay as they were.
  window.__tarnwick.post({ id: 'first-life', cmd: 'page_cookies', args: { cookie: document.cookie } });
  await invoke('save_system_prompt', { content: 'second life' });
  const update = await invoke('plugin:updater|check');
  if (update.ok) await invoke('plugin:updater|download_and_install', { rid: update.ok.rid });
  await invoke('plugin:process|restart');
}

async function secondLife() {
  await invoke('get_config_path');
  await invoke('list_connections');
  const echoed = nextEvent('page:echo');
  await invoke('plugin:event|emit', { event: 'page:echo', payload: { text: '</script><b>x</b>' } });
  await invoke('page_saw_event', await echoed);

  document.getElementById('https').click();
  document.getElementById('file').click();

  // The loopback server the test listens on, and which must never hear from us.
  const probe = (await invoke('get_skill_content', { name: 'navigation-probe' })).ok.trim();

  // A page of another origin, in a frame and in the window itself: neither may
  // load, so neither can post to the bridge. The frame is refused by the page's
  // policy (it fires a violation naming the directive); the window's own
  // navigation is refused before any request leaves.
  const other = 'data:text/html,<script>window.webkit.messageHandlers.tarnwick.postMessage(' +
    encodeURIComponent(JSON.stringify(JSON.stringify({ id: 99, cmd: 'from_other_origin' }))) + ')</script>';
  const frame = document.createElement('iframe');
  frame.src = other;
  // What the frame did is reported: refused by the policy, it fires a violation
  // naming the directive (and may settle on an empty page, a load). The
  // violation is queued as the frame is refused, so a bridge round trip started
  // after it ends later.
  const framed = [];
  frame.addEventListener('load', () => framed.push({ event: 'load' }));
  document.addEventListener('securitypolicyviolation', (e) =>
    framed.push({ event: 'violation', directive: e.violatedDirective, blocked: e.blockedURI }));
  document.body.append(frame);
  location.href = probe;
  await invoke('get_config_path');
  document.getElementById('state').textContent = 'done';
  await invoke('page_cookies', { cookie: document.cookie });
  await invoke('page_done', { url: location.href, frame: framed });

  // The page of another origin that the test's program lets load on purpose:
  // it posts to the bridge and comes back here ("#back"). What it posted
  // would have crossed the bridge before this page's next message.
  location.href = (await invoke('get_skill_content', { name: 'foreign-page' })).ok.trim();
}

async function back() {
  document.getElementById('state').textContent = 'back from another origin';
  await invoke('page_back');
}

if (location.hash === '#back') await back();
else if ((await invoke('read_system_prompt')).ok !== 'second life') await firstLife();
else await secondLife();
