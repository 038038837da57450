
  // The GTK transport: the web process's direct channel when this document has one, otherwise
  // window messages relayed by the program's own script world.
  (function () {
    if (window.__velmoraShell) return;
    // The program's direct channel from this document, when the web process has one: taken out
    // of the page's sight, it answers each call with one message each way. Without it calls
    // travel as window messages through the program's own script world.
    var native = typeof window.__velmoraNative === "function" ? window.__velmoraNative : null;
    if (native) delete window.__velmoraNative;
    // This document's name for the program, drawn once: its listeners are kept under it, so that
    // they come back with the document from the back/forward cache and are never delivered to
    // another document.
    var token = Array.prototype.map.call(window.crypto.getRandomValues(new Uint32Array(4)), function (n) {
      return ("0000000" + n.toString(16)).slice(-8);
    }).join("");
    // Word to the program's own script world travels as an event dispatched on the window: it
    // is handled there before this call returns, by the listener that world registered first, so
    // no page script can hold it up, read it or come in between. (A window message would wait
    // for a task of its own, and the page's listeners could take it first.)
    var dispatch = Function.prototype.call.bind(window.EventTarget.prototype.dispatchEvent);
    var WordEvent = window.ErrorEvent;
    var closed = false;
    function tell(kind) {
      dispatch(window, new WordEvent(kind, { message: token }));
    }
    tell("velmora-document");
    // Said again when that world starts after this script, as it asks then.
    window.addEventListener("velmora-ask", function (e) {
      e.stopImmediatePropagation();
      if (!closed) tell("velmora-document");
    }, true);

    var bridge = openShell({
      send: function (call, id) {
        if (native) {
          native(call.name, call.nameUnits, call.text, call.textUnits, token, function (value) {
            bridge.answer({ id: id, ok: true, value: value });
          }, function (error) {
            bridge.answer({ id: id, ok: false, error: error });
          });
          return;
        }
        window.postMessage({ __velmoraIpc: { id: id, cmd: call.name, args: call.text } }, "*");
      },
      // The program's own script world stops relaying calls this window makes.
      close: function () {
        closed = true;
        native = null;
        tell("velmora-closed");
      },
      members: function (bridge) {
        return {
          // The program hands events to this document's callbacks here, naming the document.
          __deliver: function (document, handler, event, payload) {
            if (document === token) bridge.deliver(handler, event, payload);
          },
        };
      },
    });
    // Replies come back from the program's own script world as messages this window posts to
    // itself; a frame cannot forge one, since its messages carry its own window as the source.
    window.addEventListener("message", function (e) {
      var data = e.data;
      if (e.source !== window || !data || typeof data !== "object") return;
      if (bridge.answer(data[REPLY_MEMBER])) e.stopImmediatePropagation();
    }, true);
  })();
