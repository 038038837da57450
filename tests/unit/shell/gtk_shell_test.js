// The page side of GTK page calls (the shell's script built from src/shell/page_call.js,
// page_shell.js and gtk/shell.js, and the relay built from page_call.js and gtk/isolated.js),
// run in node against a stand-in for the page's window: the shared page-side cases on the web
// process's direct channel and on the relay, then what is GTK's own: the lengths and the
// document each call names, which answers the relay takes, which document events reach, how the
// program's script world hears of the document, and what the relay sends on and answers.
"use strict";

const assert = require("assert");
const fs = require("fs");
const vm = require("vm");
const { fakeDocument, run, tick } = require("./page_shell_cases.js");

const source = fs.readFileSync(process.argv[2], "utf8");
const relaySource = fs.readFileSync(process.argv[3], "utf8");
const CAP = 1048576;

// The pages of one run draw from one stream, as documents of one engine do.
let random = 1000;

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


// The program's own script world with the relay run at its start, beside a stand-in for the
// program's message handler: each message it sends is kept with the functions that answer it.
function relay() {
  const sent = [];
  const typed = {};
  const window = {
    webkit: {
      messageHandlers: {
        velmoraIpc: {
          postMessage(message) {
            return new Promise((resolve, reject) => sent.push({ message: JSON.parse(JSON.stringify(message)), resolve, reject }));
          },
        },
      },
    },
    document: { readyState: "loading", addEventListener() {} },
    MutationObserver: class {
      observe() {}
    },
    Event: class {
      constructor(type) {
        this.type = type;
      }
    },
    addEventListener(type, listener) {
      (typed[type] = typed[type] || []).push(listener);
    },
    dispatchEvent() {
      return true;
    },
    postMessage(data, target) {
      ownPosts.push({ data: JSON.parse(JSON.stringify(data)), target });
    },
  };
  const ownPosts = [];
  window.window = window;
  const context = vm.createContext(window);
  vm.runInContext(relaySource, context);
  const inner = vm.runInContext("window", context);
  const fire = (type, event) => {
    for (const listener of typed[type] || []) listener({ stopImmediatePropagation() {}, ...event });
  };
  const token = "ab".repeat(16);
  fire("velmora-document", { message: token });
  // A frame's window, which keeps what the relay posts to it.
  const frame = (origin) => ({ origin, posts: [], postMessage(data, target) {
    this.posts.push({ data: JSON.parse(JSON.stringify(data)), target });
  } });
  return {
    window,
    sent: () => sent.filter((entry) => !entry.message.state),
    told: () => sent.filter((entry) => entry.message.state).map((entry) => entry.message.state),
    ownPosts,
    token,
    frame,
    fire,
    // A call posted by `source` (the window itself unless a frame is given) from `origin`.
    call(call, source = inner, origin = "https://learn.example") {
      fire("message", { data: { __velmoraIpc: call }, source, origin });
    },
  };
}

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
    const id = p.posted[0].__velmoraIpc.id;
    assert.deepStrictEqual(p.posted[0], { __velmoraIpc: { id, cmd: "window_minimize", args: '{"a":1}' } });
    let settled = false;
    call.then(() => (settled = true));
    p.message({ __velmoraReply: { id, ok: true, value: "forged" } }, { frame: true });
    await tick();
    assert.strictEqual(settled, false);
    p.message({ __velmoraReply: { id, ok: true, value: null } });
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
    p.shell.invoke("window_minimize").catch(() => {});
    assert.deepStrictEqual(p.sent, []);
  },
};

Object.assign(tests, {
  "the relay sends a call on with its lengths, its origin, the document and the frame"() {
    const r = relay();
    const frame = r.frame("https://video.example");
    r.call({ id: 1, cmd: "window_minimize", args: '{"a":1}' });
    r.call({ id: 2, cmd: "launch_experience\udc00", args: 5 }, frame, frame.origin);
    r.call({ id: 3, cmd: "x".repeat(500), args: "{}" }, frame, frame.origin);
    assert.deepStrictEqual(r.told(), ["shown"]);
    assert.deepStrictEqual(r.sent().map((entry) => entry.message), [
      { cmd: "window_minimize", cmdUnits: 15, args: '{"a":1}', argsUnits: 7, overCap: false,
        origin: "https://learn.example", document: r.token, frame: 0 },
      { cmd: "launch_experience\udc00", cmdUnits: 18, args: "{}", argsUnits: 2, overCap: false,
        origin: "https://video.example", document: r.token, frame: 1 },
      { cmd: "x".repeat(129), cmdUnits: 129, args: "{}", argsUnits: 2, overCap: false,
        origin: "https://video.example", document: r.token, frame: 1 },
    ]);
  },

  "the relay sends no text over the cap, but text at the cap whole"() {
    const r = relay();
    r.call({ id: 1, cmd: "window_minimize", args: "a".repeat(CAP - 15) });
    r.call({ id: 2, cmd: "window_minimize", args: "a".repeat(CAP - 14) });
    assert.deepStrictEqual(r.sent().map((entry) => [entry.message.argsUnits, entry.message.overCap]), [
      [CAP - 15, false],
      [0, true],
    ]);
    assert.strictEqual(r.sent()[1].message.args, "");
  },

  async "the relay answers each call to the window that made it"() {
    const r = relay();
    const frame = r.frame("https://video.example");
    r.call({ id: 4, cmd: "window_minimize", args: "{}" }, frame, frame.origin);
    r.call({ id: 5, cmd: "window_close", args: "{}" });
    r.call({ id: 6, cmd: "window_close", args: "{}" });
    r.sent()[0].resolve({ ok: true, value: { shown: true } });
    r.sent()[1].resolve({ ok: false, error: "window_close not allowed by the access policy" });
    r.sent()[2].reject(new Error("gone"));
    await tick();
    assert.deepStrictEqual(frame.posts, [{ data: { __velmoraReply: { id: 4, ok: true, value: { shown: true } } }, target: "*" }]);
    assert.deepStrictEqual(r.ownPosts.map((post) => post.data), [
      { __velmoraReply: { id: 5, ok: false, error: "window_close not allowed by the access policy" } },
      { __velmoraReply: { id: 6, ok: false, error: "Error: gone" } },
    ]);
  },

  "once the document has closed the bridge, the relay refuses the window's calls but not its frames'"() {
    const r = relay();
    const frame = r.frame("https://video.example");
    r.fire("velmora-closed", { message: "cd".repeat(16) });
    r.call({ id: 1, cmd: "window_minimize", args: "{}" });
    assert.strictEqual(r.sent().length, 1);
    r.fire("velmora-closed", { message: r.token });
    assert.deepStrictEqual(r.told(), ["shown", "gone"]);
    r.call({ id: 2, cmd: "window_minimize", args: "{}" });
    r.call({ id: 3, cmd: "window_minimize", args: "{}" }, frame, frame.origin);
    assert.deepStrictEqual(r.ownPosts.map((post) => post.data), [
      { __velmoraReply: { id: 2, ok: false, error: "the desktop bridge is closed to this document, since it set document.domain" } },
    ]);
    assert.deepStrictEqual(r.sent().map((entry) => entry.message.frame), [0, 1]);
  },

  "the relay hands a frame's events only to that frame, with its origin, in this document"() {
    const r = relay();
    const frame = r.frame("https://video.example");
    r.call({ id: 1, cmd: "event_listen", args: "{}" }, frame, frame.origin);
    r.window.__velmoraFrames(r.token, 1, 9, "window:maximized", "true");
    r.window.__velmoraFrames(r.token, 2, 9, "window:maximized", "true");
    r.window.__velmoraFrames("cd".repeat(16), 1, 9, "window:maximized", "true");
    assert.deepStrictEqual(frame.posts, [
      { data: { __velmoraEvent: { event: "window:maximized", handler: 9, payload: "true" } }, target: "https://video.example" },
    ]);
  },
});

run(wires, tests);
