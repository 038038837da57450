// What the page sees of the desktop bridge whichever transport carries it: one table of cases,
// run by each backend's test of its page script against a stand-in for its native side.
//
// A transport's test hands run() a set of `open` functions, one per wire, each giving a fresh page
// with the script run at its start:
//   open({ domainConfigurable }) -> {
//     window, document, shell,
//     sent(): the calls that reached the native side so far, as { name, text },
//     answer(index, ok, value): the native side answers the index-th call it received,
//     event(handler, event, payload): the native side hands this document a program event,
//   }
"use strict";

const assert = require("assert");

const CLOSED = "the desktop bridge is closed to this document, since it set document.domain";
const tick = () => new Promise((resolve) => setImmediate(resolve));

// A document whose prototype holds `domain` as an accessor, as in the engine.
function fakeDocument({ domainConfigurable = true } = {}) {
  let domainValue = "learn.example";
  class Document {}
  Object.defineProperty(Document.prototype, "domain", {
    configurable: domainConfigurable,
    enumerable: true,
    get() {
      return domainValue;
    },
    set(value) {
      domainValue = String(value);
    },
  });
  return new Document();
}

// Settles to "resolved:<value>", "rejected:<error>" or "waiting" once the queue has run. Taken
// as soon as the call is made, so that a rejection always has a handler.
async function state(promise) {
  let result = "waiting";
  promise.then((value) => (result = "resolved:" + JSON.stringify(value)), (error) => (result = "rejected:" + error));
  await tick();
  return result;
}

const cases = {
  "a call carries its command name and its arguments as JSON text"(open) {
    const p = open();
    p.shell.invoke("launch_experience", { id: "abc" });
    p.shell.invoke("window_minimize");
    state(p.shell.invoke("window_close", function () {}));
    assert.deepStrictEqual(p.sent(), [
      { name: "launch_experience", text: '{"id":"abc"}' },
      { name: "window_minimize", text: "{}" },
      { name: "window_close", text: "{}" },
    ]);
  },

  "a name longer than any known goes only one unit past the cap"(open) {
    const p = open();
    p.shell.invoke("window_minimize" + "x".repeat(500));
    p.shell.invoke("x".repeat(128));
    assert.deepStrictEqual(p.sent().map((call) => call.name.length), [129, 128]);
  },

  async "arguments JSON cannot write are refused before anything is sent"(open) {
    const p = open();
    const cycle = {};
    cycle.self = cycle;
    assert.match(await state(p.shell.invoke("window_minimize", cycle)), /^rejected:TypeError/);
    assert.match(await state(p.shell.invoke("window_minimize", { n: 1n })), /^rejected:TypeError/);
    assert.deepStrictEqual(p.sent(), []);
  },

  async "each answer settles the call it belongs to, and only once"(open) {
    const p = open();
    const first = state(p.shell.invoke("window_minimize"));
    const second = state(p.shell.invoke("window_close"));
    p.answer(1, false, "window_close not allowed by the access policy");
    p.answer(0, true, { shown: true });
    p.answer(0, false, "a second answer");
    assert.strictEqual(await first, 'resolved:{"shown":true}');
    assert.strictEqual(await second, "rejected:window_close not allowed by the access policy");
  },

  "program events reach the callback they name with their payload parsed"(open) {
    const p = open();
    const seen = [];
    const handler = p.shell.transformCallback((event) => seen.push(event));
    p.event(handler, "window:maximized", "true");
    p.event(handler + 1, "window:maximized", "false");
    // Objects of the page's realm compare by their JSON.
    assert.deepStrictEqual(JSON.parse(JSON.stringify(seen)), [{ event: "window:maximized", id: handler, payload: true }]);

    const once = p.shell.transformCallback((event) => seen.push(event.payload), true);
    p.event(once, "update:progress", "42.0");
    p.event(once, "update:progress", "43.0");
    assert.deepStrictEqual(seen.slice(1), [42]);

    const dropped = p.shell.transformCallback((event) => seen.push(event.payload));
    p.shell.unregisterCallback(dropped);
    p.event(dropped, "update:progress", "44.0");
    assert.deepStrictEqual(seen.slice(1), [42]);
  },

  async "an unsubscription lets go of the callback unless another listener shares it"(open) {
    const p = open();
    const seen = [];
    const handler = p.shell.transformCallback((event) => seen.push(event.payload));
    const listen = (event, index, id) => {
      const call = p.shell.invoke("event_listen", { event, target: { kind: "Any" }, handler });
      p.answer(index, true, id);
      return call;
    };
    await listen("window:maximized", 0, 7);
    await listen("window:focused", 1, 8);
    const unlisten = (id, index) => {
      const call = p.shell.invoke("event_unlisten", { event: "window:maximized", eventId: id });
      p.answer(index, true, null);
      return call;
    };
    await unlisten(7, 2);
    await tick();
    p.event(handler, "window:focused", "1");
    await unlisten(8, 3);
    await tick();
    p.event(handler, "window:focused", "2");
    assert.deepStrictEqual(seen, [1]);
  },

  async "a refused unsubscription keeps the callback"(open) {
    const p = open();
    const seen = [];
    const handler = p.shell.transformCallback((event) => seen.push(event.payload));
    p.shell.invoke("event_listen", { event: "window:maximized", target: { kind: "Any" }, handler });
    p.answer(0, true, 7);
    await tick();
    const unlistening = state(p.shell.invoke("event_unlisten", { event: "window:maximized", eventId: 7 }));
    p.answer(1, false, "refused");
    assert.strictEqual(await unlistening, "rejected:refused");
    p.event(handler, "window:maximized", "true");
    assert.deepStrictEqual(seen, [true]);
  },

  "the page cannot replace the shell or change it"(open) {
    const p = open();
    const shell = p.shell;
    assert.ok(shell && typeof shell.invoke === "function");
    assert.throws(() => {
      "use strict";
      p.window.__velmoraShell = {};
    }, TypeError);
    assert.strictEqual(p.window.__velmoraShell, shell);
    assert.ok(Object.isFrozen(shell));
  },

  async "setting document.domain closes the bridge for good"(open) {
    const p = open();
    const seen = [];
    const handler = p.shell.transformCallback((event) => seen.push(event.payload));
    const waiting = state(p.shell.invoke("window_minimize"));
    p.document.domain = "example";
    // The domain still changes: the page's own code goes on working, without the bridge.
    assert.strictEqual(p.document.domain, "example");
    assert.strictEqual(await waiting, "rejected:" + CLOSED);
    // An answer that comes after all changes nothing.
    p.answer(0, true, null);
    assert.strictEqual(await state(p.shell.invoke("window_close")), "rejected:" + CLOSED);
    assert.strictEqual(p.sent().length, 1);
    p.event(handler, "window:maximized", "true");
    assert.deepStrictEqual(seen, []);
  },

  async "a document.domain that cannot be watched leaves the bridge closed from the start"(open) {
    const p = open({ domainConfigurable: false });
    assert.strictEqual(await state(p.shell.invoke("window_minimize")), "rejected:" + CLOSED);
    assert.deepStrictEqual(p.sent(), []);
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

// Runs the shared cases against each wire in `wires` (name -> open), then the transport's own
// `tests` (name -> function), and ends node with the outcome.
async function run(wires, tests) {
  const all = [];
  for (const [wire, open] of Object.entries(wires))
    for (const [name, test] of Object.entries(cases)) all.push([wire + ": " + name, () => test(open)]);
  for (const [name, test] of Object.entries(tests)) all.push([name, test]);
  let failed = 0;
  for (const [name, test] of all) {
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
}

module.exports = { fakeDocument, run, state, tick, CLOSED };
