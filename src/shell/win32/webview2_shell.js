(function () {
  if (window.__velmoraShell || !window.chrome || !window.chrome.webview) return;
  var webview = window.chrome.webview;
  // Taken before any page script runs, so a page cannot slip its own functions in between.
  var post = webview.postMessage.bind(webview);
  var listen = webview.addEventListener.bind(webview);
  var MESSAGE_CAP = 1048576;
  var pending = new Map();
  var callbacks = new Map();
  var nextCall = 1;
  function randomId() {
    return window.crypto.getRandomValues(new Uint32Array(1))[0];
  }
  // Replies and program events come as web messages to this document only; the program tells
  // them apart by the one member each carries.
  listen("message", function (e) {
    var data = e.data;
    if (!data || typeof data !== "object") return;
    if (data.__velmoraReply) {
      var reply = data.__velmoraReply;
      var call = pending.get(reply.id);
      if (!call) return;
      pending.delete(reply.id);
      if (reply.ok) call.resolve(reply.value);
      else call.reject(reply.error);
    } else if (data.__velmoraEvent) {
      var event = data.__velmoraEvent;
      var callback = callbacks.get(event.handler);
      if (callback) callback({ event: event.event, id: event.handler, payload: JSON.parse(event.payload) });
    }
  });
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
        var id = nextCall++;
        pending.set(id, { resolve: resolve, reject: reject });
        try {
          var text = JSON.stringify(args === undefined ? {} : args);
          // Text over the program's cap is not sent: the program refuses such a call unread.
          var overCap = name.length + text.length > MESSAGE_CAP;
          post(JSON.stringify({ id: id, cmd: name.length > MESSAGE_CAP ? "" : name, args: overCap ? "" : text, overCap: overCap }));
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
  Object.defineProperty(window, "__velmoraShell", { value: Object.freeze(shell), writable: false, configurable: false });
})();
