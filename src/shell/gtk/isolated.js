// Runs in the program's own script world, which page scripts and frames cannot reach. It
// relays page calls with the origin the browser gives each message, and carries drag regions.
(function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.velmoraIpc) return;

  // The token the shell's script drew for this document, and the frames that made calls, by a
  // number of their own.
  var token = null;
  var closed = false;
  var frameNumbers = new Map();
  var frames = new Map();
  var nextFrame = 1;
  function tell(state) {
    if (token) handlers.velmoraIpc.postMessage({ document: token, state: state }).catch(function () {});
  }
  function frameOf(source, origin) {
    if (source === window) return 0;
    var number = frameNumbers.get(source);
    if (number === undefined) {
      number = nextFrame++;
      frameNumbers.set(source, number);
      frames.set(number, { window: source, origin: origin });
    }
    return number;
  }
  // Called by the program with an event for a listener a frame made. Only that frame, and only
  // while it still shows a document of the origin that subscribed, receives it.
  Object.defineProperty(window, "__velmoraFrames", {
    value: function (document, frame, handler, event, payload) {
      var entry = frames.get(frame);
      if (document !== token || !entry) return;
      try {
        var message = {};
        message[EVENT_MEMBER] = { event: event, handler: handler, payload: payload };
        entry.window.postMessage(message, entry.origin);
      } catch (error) {}
    },
  });
  // Back from the back/forward cache, the document and its listeners are on screen again.
  window.addEventListener("pageshow", function (e) {
    if (e.persisted) tell("shown");
  });
  window.addEventListener("pagehide", function (e) {
    if (!e.persisted) tell("gone");
  });

  // The shell's script dispatches its word on this window; registered before any other script
  // runs, these listeners hear it first and keep it from the page. The first token is the
  // document's: the shell draws it before the page's own scripts run.
  window.addEventListener("velmora-document", function (e) {
    e.stopImmediatePropagation();
    if (token === null && /^[0-9a-f]{32}$/.test(String(e.message))) {
      token = String(e.message);
      tell("shown");
    }
  }, true);
  // The document set document.domain: script of another origin may now run as this window, so
  // nothing it posts to itself is relayed again. Frames' own calls still carry their origin.
  window.addEventListener("velmora-closed", function (e) {
    e.stopImmediatePropagation();
    if (token !== null && e.message === token && !closed) {
      closed = true;
      tell("gone");
    }
  }, true);

  // When the shell's script ran before this one, it says the token again on asking.
  window.dispatchEvent(new Event("velmora-ask"));

  window.addEventListener("message", function (e) {
    var data = e.data;
    if (!data || typeof data !== "object") return;
    var source = e.source;
    if (!data.__velmoraIpc) return;
    var call = data.__velmoraIpc;
    if (!source) return;
    if (closed && source === window) {
      source.postMessage(replyMessage(call.id, { ok: false, error: CLOSED }), "*");
      return;
    }
    // Frames post their calls here themselves, so each is measured again as it is relayed.
    var measured = measureCall(call.cmd, typeof call.args === "string" ? call.args : "{}");
    var message = {
      cmd: measured.name,
      cmdUnits: measured.nameUnits,
      args: measured.overCap ? "" : measured.text,
      argsUnits: measured.overCap ? 0 : measured.textUnits,
      overCap: measured.overCap,
      origin: e.origin,
      document: token || "",
      frame: frameOf(source, e.origin),
    };
    handlers.velmoraIpc.postMessage(message).then(function (reply) {
      source.postMessage(replyMessage(call.id, reply), "*");
    }, function (error) {
      source.postMessage(replyMessage(call.id, { ok: false, error: String(error) }), "*");
    });
  });

  // WebKitGTK drops app-region declarations while parsing, so the raw style text is read and
  // each declaration is carried by the custom property --app-region, which inherits. The page is
  // read in one pass when it is idle, never per added element while it loads: a title bar is
  // dragged after it has been drawn, and a heavy page builds thousands of elements first.
  var DECLARATION = /(?:^|[;{\s])(?:-webkit-)?app-region\s*:\s*(no-drag|drag)\b/i;
  var RULE = /([^{}]+)\{([^{}]*)\}/g;
  var CANDIDATES = 'style, link[rel~="stylesheet" i][href], [style*="app-region" i]';
  // Element -> {text, rules}: a sheet is translated again only when its text has changed.
  var sheets = new Map();
  // Linked sheet address -> its rules, or a promise of them while the text is read. The page has
  // already loaded each of its sheets, so the text comes from the cache, not the site.
  var linked = new Map();
  var output = null;
  var scheduled = false;

  function translate(text) {
    var rules = "";
    var match;
    if (!/app-region/i.test(text)) return rules;
    text = text.replace(/\/\*[\s\S]*?\*\//g, "");
    RULE.lastIndex = 0;
    while ((match = RULE.exec(text))) {
      var found = DECLARATION.exec(match[2]);
      var selector = match[1].trim();
      if (found && selector && selector.charAt(0) !== "@") rules += selector + "{--app-region:" + found[1].toLowerCase() + "}\n";
    }
    return rules;
  }

  function carryInline(element) {
    var inline = element.getAttribute("style");
    var found = inline && DECLARATION.exec(";" + inline);
    // Set only when it differs: setting it changes the attribute, which is observed.
    if (found && element.style.getPropertyValue("--app-region") !== found[1].toLowerCase())
      element.style.setProperty("--app-region", found[1].toLowerCase());
  }

  function readLinked(href) {
    if (linked.has(href)) return linked.get(href);
    var pending = fetch(href, { credentials: "same-origin", cache: "force-cache" }).then(function (response) {
      return response.ok ? response.text() : "";
    }).then(function (text) {
      linked.set(href, translate(text));
      schedule();
    }, function () {
      linked.set(href, "");
    });
    linked.set(href, pending);
    return pending;
  }

  function scan() {
    scheduled = false;
    if (!document.documentElement) return;
    var seen = new Map();
    var all = document.querySelectorAll(CANDIDATES);
    for (var i = 0; i < all.length; i++) {
      var element = all[i];
      if (element === output) continue;
      if (element.tagName === "STYLE") {
        var text = element.textContent || "";
        var known = sheets.get(element);
        seen.set(element, known && known.text === text ? known : { text: text, rules: translate(text) });
      } else if (element.tagName === "LINK") {
        var href = element.href;
        if (new URL(href, location.href).origin !== location.origin) continue;
        var rules = readLinked(href);
        if (typeof rules === "string") seen.set(element, { text: href, rules: rules });
      }
      carryInline(element);
    }
    sheets = seen;
    var combined = "";
    sheets.forEach(function (sheet) {
      combined += sheet.rules;
    });
    if (!output) {
      if (!combined) return;
      output = document.createElement("style");
      output.setAttribute("data-velmora-app-region", "");
    }
    if (output.textContent !== combined) output.textContent = combined;
    if (output.parentNode !== document.documentElement) document.documentElement.appendChild(output);
  }

  function schedule() {
    if (scheduled) return;
    scheduled = true;
    if (window.requestIdleCallback) window.requestIdleCallback(scan, { timeout: 250 });
    else setTimeout(scan, 50);
  }

  var observer = new MutationObserver(function (records) {
    for (var i = 0; i < records.length; i++) {
      var record = records[i];
      // An inline style changing, as script animations do every frame, touches that element only.
      if (record.type === "attributes" && record.attributeName === "style") {
        if (record.target.nodeType === 1) carryInline(record.target);
        continue;
      }
      // The program's own rules changing is no reason to read the page again.
      var target = record.target;
      if (target === output || target.parentNode === output) continue;
      if (record.type === "childList" && record.addedNodes.length === 1 && record.addedNodes[0] === output && !record.removedNodes.length) continue;
      schedule();
    }
  });
  function watch() {
    schedule();
    observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true, attributeFilter: ["style", "href", "rel"] });
  }
  // Nothing is observed while the document is parsed: the first pass comes when it is complete.
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", watch, { once: true });
  else watch();

  // Every real press is answered, with its screen position, so that the program can pair each
  // answer with the press it saw itself; "press" says the press was not on a drag region.
  window.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || !e.isTrusted || !handlers.velmoraControl) return;
    var target = e.target;
    var drag = !!target && target.nodeType === 1 && getComputedStyle(target).getPropertyValue("--app-region").trim() === "drag";
    var kind = drag ? (e.detail === 2 ? "toggle-maximize" : "drag") : "press";
    handlers.velmoraControl.postMessage({ kind: kind, origin: self.origin, x: e.screenX, y: e.screenY });
  }, true);
})();
