(function () {
  if (window.velmoraDesktop) return;
  var shell = window.__velmoraShell;
  if (!shell) return;
  function invoke(command, args) {
    return shell.invoke(command, args || {});
  }
  function subscribe(event, convert) {
    return function (cb) {
      var handler = shell.transformCallback(function (e) {
        cb(convert(e.payload));
      });
      var listening = invoke("event_listen", { event: event, target: { kind: "Any" }, handler: handler });
      listening.catch(function () {});
      return function () {
        listening.then(function (eventId) {
          invoke("event_unlisten", { event: event, eventId: eventId });
        }, function () {});
      };
    };
  }
  function same(value) {
    return value;
  }
  window.velmoraDesktop = {
    platform: navigator.userAgent.indexOf("Mac") !== -1 ? "darwin" : "win32",
    minimize: function () {
      return invoke("window_minimize");
    },
    toggleMaximize: function () {
      return invoke("window_toggle_maximize");
    },
    close: function () {
      return invoke("window_close");
    },
    launchExperience: function (id) {
      return invoke("launch_experience", { id: id });
    },
    installUpdate: function () {
      return invoke("install_update");
    },
    onMaximizedChange: subscribe("window:maximized", Boolean),
    onUpdateAvailable: subscribe("update:available", same),
    onUpdateProgress: subscribe("update:progress", same),
    onUpdateError: subscribe("update:error", String),
  };
})();
