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

}  // namespace tarnwick::window
