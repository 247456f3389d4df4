// The scripts the window injects into the page's top frame at document start.
//
// The bridge script gives the page `window.__tarnwick`: `post(request)` sends
// {"id","cmd","args"} to the backend; the backend's messages (answers and
// events, one ordered stream) arrive in batches, as the JSON text of an array,
// through `deliver(text)`, and are handed one by one to `receive(message)`
// once the page has set it, in order, with those that came earlier held until
// then.
//
// The link script hands a click on a link to the desktop when the link's
// target is "_blank" (or Control or Shift is held) and its scheme is http:,
// https:, mailto: or tel:; every other click stays in the page.
//
// The cookie script gives the page a `document.cookie` of its own: the web
// engine keeps cookies only for http and https, so on our scheme the page's
// writes would be dropped. It starts from the jar the window read at launch
// (the JSON text of {"name": {"value", "expires"}}, spliced in as a string
// literal and parsed, never as code), honours max-age and expires (a past one
// deletes), and posts the cookies that outlive the session to the window,
// which stores them for the next launch.
#pragma once

#include <string_view>

namespace tarnwick::window {

inline constexpr std::string_view kBridgeScript = R"JS(
(() => {
  if (window.__tarnwick) return;
  const held = [];
  let receive = null;
  const bridge = {
    post(request) { window.webkit.messageHandlers.tarnwick.postMessage(JSON.stringify(request)); },
    deliver(text) {
      for (const message of JSON.parse(text)) {
        if (receive) receive(message); else held.push(message);
      }
    },
    get receive() { return receive; },
    set receive(callback) {
      receive = callback;
      while (receive && held.length) receive(held.shift());
    },
  };
  Object.defineProperty(window, '__tarnwick', { value: Object.freeze(bridge) });
})();
)JS";

inline constexpr std::string_view kLinkScript = R"JS(
(() => {
  let next = -1;
  document.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.target instanceof Element ? event.target.closest('a') : null;
    if (!link || !link.href) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try { url = new URL(link.href); } catch { return; }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    event.preventDefault();
    window.__tarnwick.post({ id: `opener${next--}`, cmd: 'plugin:opener|open_url', args: { url: url.href } });
  });
})();
)JS";

// The window's own bridge command for the cookie script; the backend never
// sees it.
inline constexpr std::string_view kCookieCommand = "window:cookies";

inline constexpr std::string_view kCookieScriptHead = "(() => {\n  const stored = JSON.parse(";
inline constexpr std::string_view kCookieScriptBody = R"JS();
  const jar = new Map();
  for (const [name, cookie] of Object.entries(stored)) jar.set(name, cookie);
  const expired = (cookie) => cookie.expires !== null && cookie.expires <= Date.now();
  let next = -1;
  const persist = () => {
    const kept = {};
    for (const [name, cookie] of jar) if (cookie.expires !== null && !expired(cookie)) kept[name] = cookie;
    window.__tarnwick.post({ id: `cookies${next--}`, cmd: 'window:cookies', args: { cookies: kept } });
  };
  const set = (text) => {
    const [pair, ...attributes] = String(text).split(';');
    const equals = pair.indexOf('=');
    const name = equals < 0 ? '' : pair.slice(0, equals).trim();
    const value = (equals < 0 ? pair : pair.slice(equals + 1)).trim();
    let expires = null;
    let maxAge = null;
    for (const attribute of attributes) {
      const at = attribute.indexOf('=');
      const key = (at < 0 ? attribute : attribute.slice(0, at)).trim().toLowerCase();
      const given = at < 0 ? '' : attribute.slice(at + 1).trim();
      if (key === 'max-age' && /^-?\d+$/.test(given)) maxAge = Number(given);
      else if (key === 'expires' && !Number.isNaN(Date.parse(given))) expires = Date.parse(given);
    }
    if (maxAge !== null) expires = maxAge <= 0 ? 0 : Date.now() + maxAge * 1000;
    const before = jar.get(name);
    if (expires !== null && expires <= Date.now()) {
      if (!jar.delete(name)) return;
    } else {
      jar.set(name, { value, expires });
    }
    if (expires !== null || (before && before.expires !== null)) persist();
  };
  const get = () => {
    const pairs = [];
    for (const [name, cookie] of jar) {
      if (expired(cookie)) jar.delete(name);
      else pairs.push(name === '' ? cookie.value : `${name}=${cookie.value}`);
    }
    return pairs.join('; ');
  };
  Object.defineProperty(document, 'cookie', { get, set, configurable: false });
})();
)JS";

}  // namespace tarnwick::window
