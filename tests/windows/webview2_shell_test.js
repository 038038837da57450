// The page side of WebView2 page calls (src/shell/win32/webview2_shell.js), run in node against a
// stand-in for window.chrome.webview: what it posts for a call, how answers and program events
// find their way back, and what a page cannot change afterwards.
"use strict";

const assert = require("assert");
const fs = require("fs");
const vm = require("vm");

const source = fs.readFileSync(process.argv[2], "utf8");
const CAP = 1048576;

// A fresh page with the script run at its start.
function page() {
  const posted = [];
  const listeners = [];
  const webview = {
    postMessage(text) {
      posted.push(text);
    },
    addEventListener(type, listener) {
      assert.strictEqual(type, "message");
      listeners.push(listener);
    },
  };
  let random = 1000;
  const window = {
    chrome: { webview },
    crypto: {
      getRandomValues(array) {
        array[0] = random++;
        return array;
      },
    },
  };
  window.window = window;
  const context = vm.createContext(window);
  vm.runInContext(source, context);
  return {
    window,
    webview,
    posted,
    // The engine delivers a message the program posted as JSON.
    deliver(data) {
      for (const listener of listeners) listener({ data: JSON.parse(JSON.stringify(data)) });
    },
    shell: window.__velmoraShell,
  };
}

const tests = {
  "a call is posted as one JSON text with its id, name and argument text"() {
    const p = page();
    p.shell.invoke("launch_experience", { id: "abc" });
    p.shell.invoke("window_minimize");
    assert.deepStrictEqual(p.posted.map((text) => JSON.parse(text)), [
      { id: 1, cmd: "launch_experience", args: '{"id":"abc"}', overCap: false },
      { id: 2, cmd: "window_minimize", args: "{}", overCap: false },
    ]);
    for (const text of p.posted) assert.strictEqual(typeof text, "string");
  },

  "a call over the program's cap is sent without its arguments"() {
    const p = page();
    p.shell.invoke("window_minimize", { big: "a".repeat(CAP) });
    assert.deepStrictEqual(JSON.parse(p.posted[0]), { id: 1, cmd: "window_minimize", args: "", overCap: true });
  },

  async "each answer settles the call it names, and only once"() {
    const p = page();
    const first = p.shell.invoke("window_minimize");
    const second = p.shell.invoke("window_close");
    p.deliver({ __velmoraReply: { id: 2, ok: false, error: "window_close not allowed by the access policy" } });
    p.deliver({ __velmoraReply: { id: 1, ok: true, value: null } });
    p.deliver({ __velmoraReply: { id: 1, ok: false, error: "a second answer" } });
    assert.strictEqual(await first, null);
    await assert.rejects(second, (error) => error === "window_close not allowed by the access policy");
  },

  async "program events reach the subscribed callback with their payload parsed"() {
    const p = page();
    const seen = [];
    const handler = p.shell.transformCallback((event) => seen.push(event));
    p.deliver({ __velmoraEvent: { handler, event: "window:maximized", payload: "true" } });
    p.deliver({ __velmoraEvent: { handler: handler + 1, event: "window:maximized", payload: "false" } });
    // Objects of the page's realm compare by their JSON.
    assert.deepStrictEqual(JSON.parse(JSON.stringify(seen)), [{ event: "window:maximized", id: handler, payload: true }]);

    const once = p.shell.transformCallback((event) => seen.push(event.payload), true);
    p.deliver({ __velmoraEvent: { handler: once, event: "update:progress", payload: "42.0" } });
    p.deliver({ __velmoraEvent: { handler: once, event: "update:progress", payload: "43.0" } });
    assert.deepStrictEqual(seen.slice(1), [42]);
  },

  async "an unsubscription lets go of the page's callback"() {
    const p = page();
    const seen = [];
    const handler = p.shell.transformCallback((event) => seen.push(event.payload));
    const listening = p.shell.invoke("event_listen", { event: "window:maximized", target: { kind: "Any" }, handler });
    p.deliver({ __velmoraReply: { id: 1, ok: true, value: 7 } });
    await listening;
    const unlistening = p.shell.invoke("event_unlisten", { event: "window:maximized", eventId: 7 });
    p.deliver({ __velmoraReply: { id: 2, ok: true, value: null } });
    await unlistening;
    await new Promise((resolve) => setImmediate(resolve));
    p.deliver({ __velmoraEvent: { handler, event: "window:maximized", payload: "true" } });
    assert.deepStrictEqual(seen, []);
  },

  "the page cannot replace the shell or redirect its messages"() {
    const p = page();
    const shell = p.shell;
    assert.throws(() => {
      p.window.__velmoraShell = { invoke() {} };
    }, TypeError);
    assert.strictEqual(p.window.__velmoraShell, shell);
    assert.ok(Object.isFrozen(shell));
    const stolen = [];
    p.webview.postMessage = (text) => stolen.push(text);
    shell.invoke("window_minimize");
    assert.strictEqual(stolen.length, 0);
    assert.strictEqual(p.posted.length, 1);
  },

  "messages that are not the program's change nothing"() {
    const p = page();
    let settled = false;
    p.shell.invoke("window_minimize").then(() => (settled = true), () => (settled = true));
    p.deliver("text");
    p.deliver(null);
    p.deliver({ __velmoraReply: { id: 99, ok: true } });
    p.deliver({ __velmoraEvent: { handler: 5, event: "x", payload: "1" } });
    return new Promise((resolve) => setImmediate(resolve)).then(() => assert.strictEqual(settled, false));
  },

  "without WebView2's messaging the script defines nothing"() {
    const window = {};
    window.window = window;
    vm.runInContext(source, vm.createContext(window));
    assert.strictEqual(window.__velmoraShell, undefined);
  },
};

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
  process.exit(failed ? 1 : 0);
})();
