// Runs in the program's own script world, which page scripts and frames cannot reach. It
// relays page calls with the origin the browser gives each message, and carries drag regions.
(function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.velmoraIpc) return;
  var MESSAGE_CAP = 1048576;

  window.addEventListener("message", function (e) {
    var data = e.data;
    if (!data || typeof data !== "object" || !data.__velmoraIpc) return;
    var call = data.__velmoraIpc;
    var source = e.source;
    if (!source) return;
    var cmd = String(call.cmd);
    var args = typeof call.args === "string" ? call.args : "{}";
    // Text over the program's size cap (kMaxPageMessageBytes) is not sent at all: the program
    // refuses such a call without reading it. A length in UTF-16 units never exceeds the UTF-8
    // bytes the program counts, so no call under the cap is held back here.
    var overCap = cmd.length + args.length > MESSAGE_CAP;
    var message = { cmd: cmd.length > MESSAGE_CAP ? "" : cmd, args: overCap ? "" : args, overCap: overCap, origin: e.origin };
    handlers.velmoraIpc.postMessage(message).then(function (reply) {
      source.postMessage({ __velmoraReply: { id: call.id, ok: reply.ok, value: reply.value, error: reply.error } }, "*");
    }, function (error) {
      source.postMessage({ __velmoraReply: { id: call.id, ok: false, error: String(error) } }, "*");
    });
  });

  // WebKitGTK drops app-region declarations while parsing, so the raw style text is read and
  // each declaration is carried by the custom property --app-region, which inherits.
  var DECLARATION = /(?:^|[;{\s])(?:-webkit-)?app-region\s*:\s*(no-drag|drag)\b/i;
  var RULE = /([^{}]+)\{([^{}]*)\}/g;
  var sheets = new Map();
  var output = null;

  function translate(text) {
    var rules = "";
    var match;
    text = text.replace(/\/\*[\s\S]*?\*\//g, "");
    RULE.lastIndex = 0;
    while ((match = RULE.exec(text))) {
      var found = DECLARATION.exec(match[2]);
      var selector = match[1].trim();
      if (found && selector && selector.charAt(0) !== "@") rules += selector + "{--app-region:" + found[1].toLowerCase() + "}\n";
    }
    return rules;
  }

  function render() {
    if (!document.documentElement) return;
    if (!output) {
      output = document.createElement("style");
      output.setAttribute("data-velmora-app-region", "");
    }
    var text = "";
    sheets.forEach(function (rules) {
      text += rules;
    });
    if (output.textContent !== text) output.textContent = text;
    if (text && output.parentNode !== document.documentElement) document.documentElement.appendChild(output);
  }

  function scanElement(element) {
    if (element === output) return;
    if (element.tagName === "STYLE") {
      sheets.set(element, translate(element.textContent || ""));
    } else if (element.tagName === "LINK" && /\bstylesheet\b/i.test(element.rel || "") && element.href) {
      var href = element.href;
      if (new URL(href, location.href).origin !== location.origin) return;
      fetch(href, { credentials: "same-origin" }).then(function (response) {
        return response.ok ? response.text() : "";
      }).then(function (text) {
        if (element.href === href) {
          sheets.set(element, translate(text));
          render();
        }
      }, function () {});
    }
    var inline = element.getAttribute && element.getAttribute("style");
    if (inline) {
      var found = DECLARATION.exec(";" + inline);
      if (found) element.style.setProperty("--app-region", found[1].toLowerCase());
    }
  }

  function scanTree(root) {
    if (root.nodeType !== 1) return;
    scanElement(root);
    var all = root.querySelectorAll("style, link, [style]");
    for (var i = 0; i < all.length; i++) scanElement(all[i]);
  }

  new MutationObserver(function (records) {
    records.forEach(function (record) {
      if (record.type === "attributes") scanElement(record.target);
      else if (record.type === "characterData") {
        var parent = record.target.parentNode;
        if (parent && parent.tagName === "STYLE") scanElement(parent);
      } else {
        record.addedNodes.forEach(function (node) {
          if (node.nodeType === 3 && node.parentNode && node.parentNode.tagName === "STYLE") scanElement(node.parentNode);
          else scanTree(node);
        });
        record.removedNodes.forEach(function (node) {
          if (sheets.has(node)) sheets.delete(node);
        });
        if (record.target.tagName === "STYLE") scanElement(record.target);
      }
    });
    render();
  }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true, attributeFilter: ["style", "href", "rel"] });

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
