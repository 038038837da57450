(function () {
  if (window.__velmoraShell) return;
  var pending = new Map();
  var callbacks = new Map();
  var nextCall = 1;
  var NAME_CAP = 128;
  // The program's direct channel from this document, when the web process has one: taken out of
  // the page's sight, it answers each call with one message each way. Without it calls travel
  // as window messages through the program's own script world.
  var native = typeof window.__velmoraNative === "function" ? window.__velmoraNative : null;
  if (native) delete window.__velmoraNative;
  function randomId() {
    return window.crypto.getRandomValues(new Uint32Array(1))[0];
  }
  // This document's name for the program, drawn once: its listeners are kept under it, so that
  // they come back with the document from the back/forward cache and are never delivered to
  // another document.
  var token = Array.prototype.map.call(window.crypto.getRandomValues(new Uint32Array(4)), function (n) {
    return ("0000000" + n.toString(16)).slice(-8);
  }).join("");
  // Word to the program's own script world travels as an event dispatched on the window: it is
  // handled there before this call returns, by the listener that world registered first, so no
  // page script can hold it up, read it or come in between. (A window message would wait for a
  // task of its own, and the page's listeners could take it first.)
  var dispatch = Function.prototype.call.bind(window.EventTarget.prototype.dispatchEvent);
  var WordEvent = window.ErrorEvent;
  function tell(kind) {
    dispatch(window, new WordEvent(kind, { message: token }));
  }
  tell("velmora-document");
  // Said again when that world starts after this script, as it asks then.
  window.addEventListener("velmora-ask", function (e) {
    e.stopImmediatePropagation();
    if (!closed) tell("velmora-document");
  }, true);

  // Once this document sets document.domain, script of another origin on the same host that sets
  // it too can run this document's functions, and with them every wire to the program, as if it
  // were this document: the engine does not tell a native function or a message which realm the
  // calling script came from. So the bridge closes for good before the domain changes, and the
  // program's own script world stops relaying calls this window makes.
  var CLOSED = "the desktop bridge is closed to this document, since it set document.domain";
  var closed = false;
  function close() {
    if (closed) return;
    closed = true;
    native = null;
    callbacks.clear();
    pending.forEach(function (call) {
      call.reject(CLOSED);
    });
    pending.clear();
    tell("velmora-closed");
  }
  (function () {
    var owner = Object.getPrototypeOf(document);
    while (owner && !Object.getOwnPropertyDescriptor(owner, "domain")) owner = Object.getPrototypeOf(owner);
    var domain = owner && Object.getOwnPropertyDescriptor(owner, "domain");
    if (!domain || !domain.set) return;
    // A setter that cannot be watched leaves no way to know: the bridge does not open at all.
    if (!domain.configurable) {
      close();
      return;
    }
    var setDomain = Function.prototype.call.bind(domain.set);
    Object.defineProperty(owner, "domain", {
      configurable: true,
      enumerable: domain.enumerable,
      get: domain.get,
      set: function (value) {
        if (this === document) close();
        setDomain(this, value);
      },
    });
  })();
  // Replies come back from the program's own script world as messages this window posts to
  // itself; a frame cannot forge one, since its messages carry its own window as the source.
  window.addEventListener("message", function (e) {
    var data = e.data;
    if (e.source !== window || !data || typeof data !== "object" || !data.__velmoraReply) return;
    var reply = data.__velmoraReply;
    var call = pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    e.stopImmediatePropagation();
    if (reply.ok) call.resolve(reply.value);
    else call.reject(reply.error);
  }, true);
  // Listener id to callback id: an unsubscription lets go of the page's function as well.
  var listenerCallbacks = new Map();
  function track(command, args, call) {
    if (!args || typeof args !== "object") return;
    if (command === "event_listen") {
      var handler = args.handler;
      call.then(function (listenerId) {
        listenerCallbacks.set(listenerId, handler);
      }, function () {});
    } else if (command === "event_unlisten") {
      var listenerId = args.eventId;
      call.then(function () {
        if (!listenerCallbacks.has(listenerId)) return;
        var handler = listenerCallbacks.get(listenerId);
        listenerCallbacks.delete(listenerId);
        var shared = false;
        listenerCallbacks.forEach(function (other) {
          if (other === handler) shared = true;
        });
        if (!shared) callbacks.delete(handler);
      }, function () {});
    }
  }
  var shell = {
    invoke: function (command, args) {
      var name = String(command);
      // A name longer than any the program knows goes only far enough to be refused as too long.
      if (name.length > NAME_CAP) name = name.slice(0, NAME_CAP + 1);
      var call = new Promise(function (resolve, reject) {
        if (closed) {
          reject(CLOSED);
          return;
        }
        if (native) {
          try {
            var text = JSON.stringify(args === undefined ? {} : args);
            if (typeof text !== "string") text = "{}";
            // The lengths let the program tell text that reached it whole from text that the
            // engine cut at an unpaired surrogate on the way.
            native(name, name.length, text, text.length, token, resolve, reject);
          } catch (error) {
            reject(String(error));
          }
          return;
        }
        var id = nextCall++;
        pending.set(id, { resolve: resolve, reject: reject });
        try {
          window.postMessage({ __velmoraIpc: { id: id, cmd: name, args: JSON.stringify(args === undefined ? {} : args) } }, "*");
        } catch (error) {
          pending.delete(id);
          reject(String(error));
        }
      });
      track(name, args, call);
      return call;
    },
    transformCallback: function (callback, once) {
      var id = randomId();
      callbacks.set(id, function (event) {
        if (once) callbacks.delete(id);
        if (typeof callback === "function") callback(event);
      });
      return id;
    },
    unregisterCallback: function (id) {
      callbacks.delete(id);
    },
    __deliver: function (document, handler, event, payload) {
      if (closed || document !== token) return;
      var callback = callbacks.get(handler);
      if (callback) callback({ event: event, id: handler, payload: JSON.parse(payload) });
    },
  };
  Object.defineProperty(window, "__velmoraShell", { value: Object.freeze(shell), writable: false, configurable: false });
})();
