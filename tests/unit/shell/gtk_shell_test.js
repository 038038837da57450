// The page side of GTK page calls (the shell's script built from src/shell/page_call.js,
// page_shell.js and gtk/shell.js), run in node against a stand-in for the page's window: the
// shared page-side cases on the web process's direct channel and on the relay, then what is GTK's
// own: the lengths and the document each call names, which answers the relay takes, which
// document events reach, and how the program's script world hears of the document.
"use strict";

const assert = require("assert");
const fs = require("fs");
const vm = require("vm");
const { fakeDocument, run, tick } = require("./page_shell_cases.js");

const source = fs.readFileSync(process.argv[2], "utf8");

// A fresh page with the script run at its start; `direct` gives it the web process's channel.
function page({ direct = true, domainConfigurable = true } = {}) {
  const posted = [];
  const listeners = [];
  const sent = [];
  const document = fakeDocument({ domainConfigurable });
  // Events dispatched on the window, as {type, message}, and the listeners of each type.
  const dispatched = [];
  const typed = {};
  class EventTarget {
    dispatchEvent(event) {
      dispatched.push({ type: event.type, message: event.message });
      for (const listener of typed[event.type] || []) listener(event);
      return true;
    }
  }
  class ErrorEvent {
    constructor(type, init) {
      this.type = type;
      this.message = init.message;
    }
    stopImmediatePropagation() {}
  }
  let random = 1000;
  const window = {
    document,
    crypto: {
      getRandomValues(array) {
        for (let i = 0; i < array.length; i++) array[i] = random++;
        return array;
      },
    },
    EventTarget,
    ErrorEvent,
    postMessage(data) {
      posted.push(JSON.parse(JSON.stringify(data)));
    },
    addEventListener(type, listener) {
      if (type === "message") listeners.push(listener);
      else (typed[type] = typed[type] || []).push(listener);
    },
  };
  if (direct)
    window.__velmoraNative = function (...args) {
      sent.push(args);
    };
  window.window = window;
  const context = vm.createContext(window);
  vm.runInContext(source, context);
  // The window as script inside the page sees it: node hands out the context's global there.
  const inner = vm.runInContext("window", context);
  return {
    window,
    document,
    posted,
    sent,
    dispatched,
    shell: window.__velmoraShell,
    token: dispatched[0] && dispatched[0].message,
    // What the program's own script world does when it starts after the shell's script.
    ask() {
      for (const listener of typed["velmora-ask"] || []) listener(new ErrorEvent("velmora-ask", {}));
    },
    // A message this window posted to itself (source: the window) or that a frame posted.
    message(data, source = inner) {
      const event = { data: JSON.parse(JSON.stringify(data)), source, stopImmediatePropagation() {} };
      for (const listener of listeners) listener(event);
    },
  };
}

// The shared cases' view of a page on each wire: what reached the native side, and its answers
// (on the relay, posted back by the program's own script world as this window).
const wires = {
  "direct channel"(options) {
    const p = page(options);
    return {
      window: p.window,
      document: p.document,
      shell: p.shell,
      sent: () => p.sent.map((args) => ({ name: args[0], text: args[2] })),
      answer: (index, ok, value) => p.sent[index][ok ? 5 : 6](value),
      event: (handler, event, payload) => p.shell.__deliver(p.token, handler, event, payload),
    };
  },
  relay(options) {
    const p = page({ ...options, direct: false });
    const calls = () => p.posted.filter((data) => data.__velmoraIpc).map((data) => data.__velmoraIpc);
    return {
      window: p.window,
      document: p.document,
      shell: p.shell,
      sent: () => calls().map((call) => ({ name: call.cmd, text: call.args })),
      answer: (index, ok, value) =>
        p.message({ __velmoraReply: ok ? { id: calls()[index].id, ok, value } : { id: calls()[index].id, ok, error: value } }),
      event: (handler, event, payload) => p.shell.__deliver(p.token, handler, event, payload),
    };
  },
};


const tests = {
  "the document draws its token once and tells it at once, and again when asked"() {
    const p = page();
    assert.match(p.token, /^[0-9a-f]{32}$/);
    assert.deepStrictEqual(p.dispatched, [{ type: "velmora-document", message: p.token }]);
    assert.deepStrictEqual(p.posted, []);
    p.ask();
    assert.deepStrictEqual(p.dispatched[1], { type: "velmora-document", message: p.token });
  },

  "the direct channel carries the name and text with their lengths and the document"() {
    const p = page();
    p.shell.invoke("launch_experience", { id: "abc" });
    p.shell.invoke("window_minimize\udc00x");
    p.shell.invoke("window_minimize" + "x".repeat(500));
    const calls = p.sent.map((args) => args.slice(0, 5));
    assert.deepStrictEqual(calls, [
      ["launch_experience", 17, '{"id":"abc"}', 12, p.token],
      ["window_minimize\udc00x", 17, "{}", 2, p.token],
      ["window_minimize" + "x".repeat(114), 129, "{}", 2, p.token],
    ]);
    assert.strictEqual(p.window.__velmoraNative, undefined);
  },

  async "without the channel a call goes to the relay and only the window's own answer counts"() {
    const p = page({ direct: false });
    const call = p.shell.invoke("window_minimize", { a: 1 });
    assert.deepStrictEqual(p.posted[0], { __velmoraIpc: { id: 1, cmd: "window_minimize", args: '{"a":1}' } });
    let settled = false;
    call.then(() => (settled = true));
    p.message({ __velmoraReply: { id: 1, ok: true, value: "forged" } }, { frame: true });
    await tick();
    assert.strictEqual(settled, false);
    p.message({ __velmoraReply: { id: 1, ok: true, value: null } });
    assert.strictEqual(await call, null);
  },

  "events reach a callback only when they name this document"() {
    const p = page();
    const seen = [];
    const handler = p.shell.transformCallback((event) => seen.push(event.payload));
    p.shell.__deliver("0".repeat(32), handler, "window:maximized", "true");
    p.shell.__deliver(p.token, handler + 1, "window:maximized", "true");
    p.shell.__deliver(p.token, handler, "window:maximized", "false");
    assert.deepStrictEqual(seen, [false]);
  },

  "closing the bridge tells the program's script world, which is no longer told the document"() {
    const p = page();
    p.document.domain = "example";
    assert.deepStrictEqual(p.dispatched[p.dispatched.length - 1], { type: "velmora-closed", message: p.token });
    const told = p.dispatched.length;
    p.ask();
    assert.strictEqual(p.dispatched.length, told);
    p.shell.invoke("window_minimize");
    assert.deepStrictEqual(p.sent, []);
  },
};

run(wires, tests);
