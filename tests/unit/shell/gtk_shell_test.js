// The page side of GTK page calls (src/shell/gtk/shell.js), run in node against a stand-in for
// the page's window: what it sends for a call on the web process's direct channel and on the
// relay, how answers and program events find their way back, which document events reach, and
// how the bridge closes when the page sets document.domain.
"use strict";

const assert = require("assert");
const fs = require("fs");
const vm = require("vm");

const source = fs.readFileSync(process.argv[2], "utf8");

// A fresh page with the script run at its start; `direct` gives it the web process's channel.
function page({ direct = true } = {}) {
  const posted = [];
  const listeners = [];
  const sent = [];
  let domainValue = "learn.example";
  // Document.prototype holds `domain` as an accessor, as in the engine.
  class Document {}
  Object.defineProperty(Document.prototype, "domain", {
    configurable: true,
    enumerable: true,
    get() {
      return domainValue;
    },
    set(value) {
      domainValue = String(value);
    },
  });
  const document = new Document();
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

const tick = () => new Promise((resolve) => setImmediate(resolve));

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

  async "the channel's answers settle the call"() {
    const p = page();
    const ok = p.shell.invoke("window_minimize");
    const refused = p.shell.invoke("window_close");
    p.sent[0][5](null);
    p.sent[1][6]("window_close not allowed by the access policy");
    assert.strictEqual(await ok, null);
    await assert.rejects(refused, (error) => error === "window_close not allowed by the access policy");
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

  async "an unsubscription lets go of the page's callback"() {
    const p = page();
    const seen = [];
    const handler = p.shell.transformCallback((event) => seen.push(event.payload));
    const listening = p.shell.invoke("event_listen", { event: "window:maximized", target: { kind: "Any" }, handler });
    p.sent[0][5](7);
    await listening;
    const unlistening = p.shell.invoke("event_unlisten", { event: "window:maximized", eventId: 7 });
    p.sent[1][5](null);
    await unlistening;
    await tick();
    p.shell.__deliver(p.token, handler, "window:maximized", "true");
    assert.deepStrictEqual(seen, []);
  },

  async "setting document.domain closes the bridge for good"() {
    const p = page();
    const seen = [];
    const handler = p.shell.transformCallback((event) => seen.push(event.payload));
    p.document.domain = "example";
    // The domain still changes: the page's own code goes on working, without the bridge.
    assert.strictEqual(p.document.domain, "example");
    const closed = "the desktop bridge is closed to this document, since it set document.domain";
    await assert.rejects(p.shell.invoke("window_minimize"), (error) => error === closed);
    assert.strictEqual(p.sent.length, 0);
    assert.deepStrictEqual(p.dispatched[p.dispatched.length - 1], { type: "velmora-closed", message: p.token });
    p.shell.__deliver(p.token, handler, "window:maximized", "true");
    assert.deepStrictEqual(seen, []);
  },

  "the page cannot replace the shell"() {
    const p = page();
    const shell = p.shell;
    assert.throws(() => {
      "use strict";
      p.window.__velmoraShell = {};
    }, TypeError);
    assert.strictEqual(p.window.__velmoraShell, shell);
    assert.ok(Object.isFrozen(shell));
  },

  async "relayed calls still waiting when the bridge closes are rejected"() {
    const p = page({ direct: false });
    const waiting = p.shell.invoke("window_minimize");
    p.document.domain = "example";
    await assert.rejects(waiting, (error) => /closed to this document/.test(error));
  },
};

let finished = false;
// A test that waits for something that never comes leaves node with nothing to do: that fails.
process.on("exit", (code) => {
  if (!finished && code === 0) {
    console.log("FAIL a test never finished");
    process.exitCode = 1;
  }
});

(async () => {
  let failed = 0;
  for (const [name, test] of Object.entries(tests)) {
    try {
      await test();
      console.log("ok   " + name);
    } catch (error) {
      failed++;
      console.log("FAIL " + name + "\n" + (error && error.stack ? error.stack : error));
    }
  }
  finished = true;
  process.exit(failed ? 1 : 0);
})();
