// The page side of WebView2 page calls (the shell's script built from src/shell/page_call.js,
// page_shell.js and win32/webview2_shell.js), run in node against a stand-in for
// window.chrome.webview: the shared page-side cases, then what is WebView2's own: what it posts
// for a call, which messages it takes for the program's, and what a page cannot redirect.
"use strict";

const assert = require("assert");
const fs = require("fs");
const vm = require("vm");
const { fakeDocument, run } = require("../unit/shell/page_shell_cases.js");

const source = fs.readFileSync(process.argv[2], "utf8");
const CAP = 1048576;

// The pages of one run draw from one stream, as documents of one engine do.
let random = 1000;

// A fresh page with the script run at its start.
function page({ domainConfigurable = true } = {}) {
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
  const window = {
    document: fakeDocument({ domainConfigurable }),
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

// The shared cases' view of a page: what the engine carried to the program, and its answers.
const wires = {
  "web messages"(options) {
    const p = page(options);
    const calls = () => p.posted.map((text) => JSON.parse(text));
    return {
      window: p.window,
      document: p.window.document,
      shell: p.shell,
      sent: () => calls().map((call) => ({ name: call.cmd, text: call.args })),
      answer: (index, ok, value) =>
        p.deliver({ __velmoraReply: ok ? { id: calls()[index].id, ok, value } : { id: calls()[index].id, ok, error: value } }),
      event: (handler, event, payload) => p.deliver({ __velmoraEvent: { handler, event, payload } }),
    };
  },
};

const tests = {
  "a call is posted as one JSON text with its id, name and argument text"() {
    const p = page();
    p.shell.invoke("launch_experience", { id: "abc" });
    p.shell.invoke("window_minimize");
    const id = JSON.parse(p.posted[0]).id;
    assert.deepStrictEqual(p.posted.map((text) => JSON.parse(text)), [
      { id, cmd: "launch_experience", args: '{"id":"abc"}', overCap: false },
      { id: id + 1, cmd: "window_minimize", args: "{}", overCap: false },
    ]);
    for (const text of p.posted) assert.strictEqual(typeof text, "string");
  },

  "the next page numbers its calls apart from the one before"() {
    const first = page();
    const second = page();
    first.shell.invoke("window_minimize");
    second.shell.invoke("window_minimize");
    const [a, b] = [first, second].map((p) => JSON.parse(p.posted[0]).id);
    assert.notStrictEqual(a, b);
    for (const id of [a, b]) assert.ok(Number.isSafeInteger(id) && id > 0, String(id));
  },

  "a call over the program's cap is sent without its arguments"() {
    const p = page();
    p.shell.invoke("window_minimize", { big: "a".repeat(CAP) });
    const id = JSON.parse(p.posted[0]).id;
    assert.deepStrictEqual(JSON.parse(p.posted[0]), { id, cmd: "window_minimize", args: "", overCap: true });
    // Name and text exactly at the cap still go whole.
    const whole = '{"big":"' + "a".repeat(CAP - "window_minimize".length - 10) + '"}';
    p.shell.invoke("window_minimize", { big: "a".repeat(CAP - "window_minimize".length - 10) });
    assert.deepStrictEqual(JSON.parse(p.posted[1]), { id: id + 1, cmd: "window_minimize", args: whole, overCap: false });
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

run(wires, tests);
