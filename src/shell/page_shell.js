
  // Defines the page's frozen `__velmoraShell` on top of a backend's transport, which carries
  // calls to the program and brings its answers and events back:
  //   send(call, id)      carries a measured call (see measureCall); throwing rejects the call.
  //   close()             optional: the bridge has closed for good.
  //   members(bridge)     optional: further members of the shell object, made before it freezes.
  // Gives the bridge the transport hands back to: answer(reply) settles the call a reply names
  // and says whether one was waiting; deliver(handler, event, payload) hands a program event to
  // a callback.
  function openShell(transport) {
    var pending = new Map();
    var callbacks = new Map();
    var closed = false;
    function randomId() {
      return window.crypto.getRandomValues(new Uint32Array(1))[0];
    }
    // Calls are numbered from a random start in each document, so that an answer meant for a
    // call of the page before (in flight while the window moved on) names no call of this one.
    var nextCall = randomId() + 1;
    var bridge = {
      answer: function (reply) {
        if (!reply || typeof reply !== "object") return false;
        var call = pending.get(reply.id);
        if (!call) return false;
        pending.delete(reply.id);
        if (reply.ok) call.resolve(reply.value);
        else call.reject(reply.error);
        return true;
      },
      deliver: function (handler, event, payload) {
        if (closed) return;
        var callback = callbacks.get(handler);
        if (callback) callback({ event: event, id: handler, payload: JSON.parse(payload) });
      },
    };

    // Once this document sets document.domain, script of another origin on the same host that
    // sets it too can run this document's functions, and with them every wire to the program, as
    // if it were this document: the engine does not tell a native function or a message which
    // realm the calling script came from. So the bridge closes for good before the domain
    // changes.
    function close() {
      if (closed) return;
      closed = true;
      callbacks.clear();
      pending.forEach(function (call) {
        call.reject(CLOSED);
      });
      pending.clear();
      if (transport.close) transport.close();
    }
    (function () {
      var page = window.document;
      if (!page) return;
      var owner = Object.getPrototypeOf(page);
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
          if (this === page) close();
          setDomain(this, value);
        },
      });
    })();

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
        var call = new Promise(function (resolve, reject) {
          if (closed) {
            reject(CLOSED);
            return;
          }
          var id = nextCall++;
          pending.set(id, { resolve: resolve, reject: reject });
          try {
            var text = JSON.stringify(args === undefined ? {} : args);
            // A value JSON has no text for (a function) is sent as no arguments.
            if (typeof text !== "string") text = "{}";
            transport.send(measureCall(name, text), id);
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
    };
    if (transport.members) {
      var members = transport.members(bridge);
      Object.keys(members).forEach(function (key) {
        shell[key] = members[key];
      });
    }
    Object.defineProperty(window, "__velmoraShell", { value: Object.freeze(shell), writable: false, configurable: false });
    return bridge;
  }
