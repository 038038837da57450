
  // The WebView2 transport: calls go out as web messages of JSON text, and replies and program
  // events come back as web messages to this document only.
  (function () {
    if (window.__velmoraShell || !window.chrome || !window.chrome.webview) return;
    var webview = window.chrome.webview;
    // Taken before any page script runs, so a page cannot slip its own functions in between.
    var post = webview.postMessage.bind(webview);
    var listen = webview.addEventListener.bind(webview);
    var bridge = openShell({
      send: function (call, id) {
        post(JSON.stringify({ id: id, cmd: call.name, args: call.overCap ? "" : call.text, overCap: call.overCap }));
      },
    });
    // The program tells replies and events apart by the one member each carries.
    listen("message", function (e) {
      var data = e.data;
      if (!data || typeof data !== "object") return;
      if (data[REPLY_MEMBER]) {
        bridge.answer(data[REPLY_MEMBER]);
      } else if (data[EVENT_MEMBER]) {
        var event = data[EVENT_MEMBER];
        bridge.deliver(event.handler, event.event, event.payload);
      }
    });
  })();
