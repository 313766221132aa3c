#include "shell/state.h"

namespace shell {

// Injected into the top frame of the window "main" before any of the page's scripts. The internals
// object follows the shape that the page's shell bridge expects: invoke, addCallback,
// removeCallback and the label of its window. Answers and callbacks come back from the shell
// through a non-writable deliverer, so the page cannot swap it for its own.
const char* const BRIDGE_SCRIPT = R"JS(
(() => {
  if (window.__QX_SHELL__ || window.top !== window) return;
  const post = window.webkit.messageHandlers.tarvessinIpc;
  const callbacks = new Map();
  let nextCallback = 1 + Math.floor(Math.random() * 1e6);

  const addCallback = (callback, once = false) => {
    const id = nextCallback++;
    callbacks.set(id, { callback, once });
    return id;
  };
  const removeCallback = (id) => { callbacks.delete(id); };

  Object.defineProperty(window, "__TARVESSIN_DELIVER__", {
    value: (id, data) => {
      const entry = callbacks.get(id);
      if (!entry) return;
      if (entry.once) callbacks.delete(id);
      if (entry.callback) entry.callback(data);
    },
    writable: false, configurable: false, enumerable: false,
  });

  const invoke = (cmd, args = {}, _options) => {
    let message;
    try {
      message = JSON.stringify({ cmd, args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post.postMessage(message).then((text) => {
      const answer = JSON.parse(text);
      if ("error" in answer) throw answer.error;
      return answer.ok;
    });
  };

  // Messages of a channel are handled in the order sent, whatever order they arrive in; after the
  // close signal and the last message the channel lets its callback go.
  class Channel {
    #onmessage = () => {};
    #next = 0;
    #pending = new Map();
    #end = -1;
    constructor(onmessage) {
      if (onmessage) this.#onmessage = onmessage;
      this.id = addCallback((raw) => {
        if ("end" in raw) {
          this.#end = raw.index;
        } else {
          this.#pending.set(raw.index, raw.message);
          while (this.#pending.has(this.#next)) {
            const m = this.#pending.get(this.#next);
            this.#pending.delete(this.#next);
            this.#next += 1;
            this.#onmessage(m);
          }
        }
        if (this.#end >= 0 && this.#next >= this.#end) removeCallback(this.id);
      });
    }
    set onmessage(handler) { this.#onmessage = handler; }
    get onmessage() { return this.#onmessage; }
    toJSON() { return "__QX_CHANNEL__:" + this.id; }
  }

  Object.defineProperty(window, "__QX_SHELL__", {
    value: Object.freeze({
      invoke, addCallback, removeCallback, Channel,
      windowLabel: "main",
    }),
    writable: false, configurable: false, enumerable: false,
  });

  // Drag regions: a press on an element that carries the attribute moves the window, a double
  // click toggles maximise. The click count is kept here too: once the window manager has taken
  // the first press for a move, the page may not see the release, and its own count restarts.
  let lastPress = { time: -1e9, x: 0, y: 0 };
  document.addEventListener("mousedown", (e) => {
    const t = e.target;
    if (e.button !== 0 || !(t instanceof Element) || !t.hasAttribute("data-qx-drag-region")) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    const now = performance.now();
    const double = e.detail === 2 ||
      (now - lastPress.time < 500 && Math.abs(e.screenX - lastPress.x) < 5 && Math.abs(e.screenY - lastPress.y) < 5);
    lastPress = double ? { time: -1e9, x: 0, y: 0 } : { time: now, x: e.screenX, y: e.screenY };
    invoke(double ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging", { label: "main" })
      .catch(() => {});
  }, true);

  // Links meant for a new window open in the default browser (within the opener's scope).
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    const a = e.target instanceof Element ? e.target.closest("a[href]") : null;
    if (!a) return;
    if (a.target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
    let url;
    try { url = new URL(a.href, location.href); } catch { return; }
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    e.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href }).catch(() => {});
  });
})();
)JS";

}  // namespace shell
