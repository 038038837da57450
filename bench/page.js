// Probe that the demo site (server.py --bench DIR) runs inline at the top of every page.
// It reports the page's load event, then asks the site for a task: the bridge round trip,
// timed here in the page from the call to its settled promise, or the frame rate while the
// page animates and while it scrolls, counted with requestAnimationFrame.
(function () {
  "use strict";
  if (window.top !== window) return;

  function report(body) {
    return fetch("/bench/report", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
  }

  // The channels under test present in this page: velmora's page-side shell, or the bare
  // window's raw message handler and (with --relay) its copy of velmora's relay.
  function channels() {
    var found = [];
    var shell = window.__velmoraShell;
    if (shell && typeof shell.invoke === "function") {
      found.push({
        name: "velmora invoke",
        call: function () {
          return shell.invoke("launch_experience", { id: "bad" });
        },
      });
    }
    var handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers.benchRaw) {
      found.push({
        name: "raw script message",
        call: function () {
          return handlers.benchRaw.postMessage({ cmd: "launch_experience", args: '{"id":"bad"}' });
        },
      });
    }
    var relay = window.__benchRelay;
    if (relay) {
      found.push({
        name: "relay through an isolated world",
        call: function () {
          return relay.invoke("launch_experience", { id: "bad" });
        },
      });
    }
    var relaySync = window.__benchRelaySync;
    if (relaySync) {
      found.push({
        name: "relay through an isolated world, synchronous events",
        call: function () {
          return relaySync.invoke("launch_experience", { id: "bad" });
        },
      });
    }
    return found;
  }

  async function settle(call) {
    try {
      return { resolved: await call() };
    } catch (error) {
      return { rejected: String(error && error.message !== undefined ? error.message : error) };
    }
  }

  // Smallest step performance.now() takes here: per-call times finer than it are not real.
  function clockStep() {
    var smallest = Infinity;
    var last = performance.now();
    for (var i = 0; i < 200000 && smallest > 0.0005; ++i) {
      var now = performance.now();
      if (now !== last) {
        smallest = Math.min(smallest, now - last);
        last = now;
      }
    }
    return smallest;
  }

  async function measure(probe, task) {
    var outcome = await settle(probe.call);
    for (var w = 0; w < task.warmup; ++w) await settle(probe.call);
    var samples = new Array(task.calls);
    var started = performance.now();
    for (var i = 0; i < task.calls; ++i) {
      var t0 = performance.now();
      await settle(probe.call);
      samples[i] = performance.now() - t0;
    }
    return {
      channel: probe.name,
      outcome: outcome,
      calls: task.calls,
      total_ms: performance.now() - started,
      samples_ms: samples,
    };
  }

  async function bridge(task) {
    var found = channels();
    if (!found.length) return { kind: "bridge", error: "no message channel in this page" };
    var results = [];
    for (var i = 0; i < found.length; ++i) results.push(await measure(found[i], task));
    return {
      kind: "bridge",
      cross_origin_isolated: self.crossOriginIsolated === true,
      clock_step_ms: clockStep(),
      channels: results,
    };
  }

  // Calls `step` before every frame for `ms` and sums up the frames' timestamps.
  function countFrames(ms, step) {
    return new Promise(function (resolve) {
      var stamps = [];
      function tick(now) {
        stamps.push(now);
        if (now - stamps[0] >= ms) {
          resolve(frameSummary(stamps));
          return;
        }
        if (step) step();
        requestAnimationFrame(tick);
      }
      requestAnimationFrame(tick);
    });
  }

  function frameSummary(stamps) {
    var gaps = [];
    for (var i = 1; i < stamps.length; ++i) gaps.push(stamps[i] - stamps[i - 1]);
    var sorted = gaps.slice().sort(function (a, b) { return a - b; });
    function at(q) { return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : null; }
    var elapsed = stamps[stamps.length - 1] - stamps[0];
    return {
      frames: gaps.length,
      elapsed_ms: elapsed,
      fps: elapsed > 0 ? (gaps.length * 1000) / elapsed : null,
      gap_p50_ms: at(0.5),
      gap_p95_ms: at(0.95),
      gap_max_ms: sorted.length ? sorted[sorted.length - 1] : null,
      // Frames that took longer than two at 60 Hz: visible stutter.
      long_gaps: gaps.filter(function (g) { return g > 33.4; }).length,
    };
  }

  async function frames(task) {
    window.scrollTo(0, 0);
    var animation = await countFrames(task.seconds * 1000, null);
    var start = window.scrollY;
    var scroll = await countFrames(task.seconds * 1000, function () {
      window.scrollBy(0, task.scroll_px);
    });
    scroll.scrolled_px = window.scrollY - start;
    return {
      kind: "frames",
      animation: animation,
      scroll: scroll,
      page_height_px: document.documentElement.scrollHeight,
      composited: matchMedia("(-webkit-transform-3d)").matches,
    };
  }

  var isExperience = location.pathname.indexOf("/play/") === 0;

  // A school day: the main window moves from page to page and uses the bridge on each (calls,
  // subscriptions, unsubscriptions), and opens an experience every so often (the benchmark
  // closes it as a learner would, through the window manager). State that must survive a
  // navigation lives in localStorage.
  function day(task) {
    if (isExperience) return;
    var desktop = window.velmoraDesktop;
    var shell = window.__velmoraShell;
    var unsubscribe = [];
    if (desktop) {
      for (var i = 0; i < task.listeners; ++i) {
        unsubscribe.push(desktop.onMaximizedChange(function () {}));
        unsubscribe.push(desktop.onUpdateAvailable(function () {}));
      }
    }
    var calls = [];
    if (shell) {
      for (var c = 0; c < task.calls; ++c) calls.push(settle(function () {
        return shell.invoke("launch_experience", { id: "bad" });
      }));
    }
    // Half the subscriptions end while the page is still open; the rest go with the document.
    Promise.all(calls).then(function () {
      for (var u = 0; u < unsubscribe.length; u += 2) unsubscribe[u]();
    });
    var slot = Math.floor(Date.now() / task.experience_every_ms);
    if (String(slot) !== localStorage.getItem("bench-day-slot")) {
      localStorage.setItem("bench-day-slot", String(slot));
      var id = task.experiences[slot % task.experiences.length];
      if (desktop) desktop.launchExperience(id).catch(function () {});
      else window.open("/play/" + id, "experience-" + id, "popup,width=1000,height=700");
    }
    var here = task.pages.indexOf(location.pathname);
    setTimeout(function () {
      location.href = task.pages[(here + 1) % task.pages.length];
    }, task.dwell_ms);
  }

  // Steps the benchmark sends one at a time (task.json's "steps", each with a number): the main
  // window opens experience windows.
  function followSteps() {
    if (isExperience) return;
    var done = 0;
    function poll() {
      fetch("/bench/task", { cache: "no-store" })
        .then(function (response) {
          return response.status === 200 ? response.json() : null;
        })
        .then(function (task) {
          var steps = (task && task.steps) || [];
          steps.forEach(function (step) {
            if (step.seq <= done) return;
            done = step.seq;
            var desktop = window.velmoraDesktop;
            // The bare window's counterpart of launchExperience: the program opens the window.
            var handlers = window.webkit && window.webkit.messageHandlers;
            var open = handlers && handlers.benchOpen;
            if (step.do === "launch" && !isExperience) {
              report({ kind: "launch", id: step.id, seq: step.seq, wall_ms: Date.now() });
              if (desktop) desktop.launchExperience(step.id).catch(function () {});
              else if (open) open.postMessage(location.origin + "/play/" + step.id);
              else window.open("/play/" + step.id, "experience-" + step.id, "popup,width=1000,height=700");
            }
          });
        })
        .catch(function () {})
        .then(function () {
          // Once a second: a page of the same web process that fetches every 100 ms holds
          // back the first response of a window that opens meanwhile by about 500 ms in
          // WebKitGTK (bench/README.md), which is the poll and not the window.
          setTimeout(poll, 1000);
        });
    }
    poll();
  }

  // Where the time to the load event went: the navigation's phases and each resource's span,
  // in ms after the navigation started.
  function navigationTiming() {
    var nav = performance.getEntriesByType ? performance.getEntriesByType("navigation")[0] : null;
    if (!nav) return null;
    var phases = {};
    ["fetchStart", "requestStart", "responseStart", "responseEnd", "domInteractive",
     "domContentLoadedEventStart", "domComplete"].forEach(function (name) {
      phases[name] = Math.round(nav[name]);
    });
    phases.resources = performance.getEntriesByType("resource").map(function (entry) {
      return [entry.name.replace(location.origin, ""), Math.round(entry.startTime), Math.round(entry.responseEnd)];
    });
    return phases;
  }

  window.addEventListener("load", function () {
    var wall = Date.now();
    var sinceOrigin = performance.now();
    report({
      kind: "load",
      wall_ms: wall,
      time_origin_ms: performance.timeOrigin,
      load_after_origin_ms: sinceOrigin,
      href: location.href,
      user_agent: navigator.userAgent,
      timing: navigationTiming(),
    })
      .then(function () {
        return fetch("/bench/task", { cache: "no-store" });
      })
      .then(function (response) {
        return response.status === 200 ? response.json() : null;
      })
      .then(function (task) {
        if (task && task.frames) {
          // Let the page settle (fonts, first paints) before counting.
          setTimeout(function () {
            frames(task.frames).then(report, function (error) {
              report({ kind: "frames", error: String(error) });
            });
          }, task.frames.delay_ms || 0);
        }
        if (task && task.day) day(task.day);
        if (task && task.steps) followSteps();
        if (task && task.bridge) {
          // Let start-up work (the page's own subscriptions) finish first.
          setTimeout(function () {
            bridge(task.bridge).then(report, function (error) {
              report({ kind: "bridge", error: String(error) });
            });
          }, task.bridge.delay_ms || 0);
        }
      })
      .catch(function () {});
  });
})();
