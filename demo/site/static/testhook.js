// Test mode only: lets the end-to-end harness run script in this page.
// The page long-polls its own server for jobs, runs each as the body of an async
// function and posts back the JSON result or the error text.
(function () {
  "use strict";
  if (window.__testHook) return;
  const newId = () => Math.random().toString(36).slice(2) + "-" + Date.now().toString(36);
  let pageId = newId();
  const early = window.__early || null;
  const AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;
  // Captured now, so a test that replaces fetch in the page does not cut the hook off.
  const fetchFn = window.fetch.bind(window);
  const isTop = (() => {
    try {
      return window.top === window;
    } catch (e) {
      return false;
    }
  })();
  window.__testHook = { pageId: pageId, top: isTop };

  const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  function describe(error) {
    if (error instanceof Error) return error.name + ": " + error.message;
    if (typeof error === "string") return error;
    try {
      return JSON.stringify(error);
    } catch (e) {
      return String(error);
    }
  }

  async function run(job) {
    let message;
    try {
      const value = await new AsyncFunction(job.code)();
      message = JSON.stringify({ page: pageId, job: job.job, ok: true, value: value === undefined ? null : value });
    } catch (error) {
      message = JSON.stringify({ page: pageId, job: job.job, ok: false, error: describe(error) });
    }
    for (let attempt = 0; attempt < 3; attempt++) {
      try {
        await fetchFn("/test/result", { method: "POST", headers: { "Content-Type": "text/plain" }, body: message });
        return;
      } catch (e) {
        await delay(200);
      }
    }
  }

  async function loop() {
    for (;;) {
      const query = new URLSearchParams({
        page: pageId,
        href: location.href,
        top: isTop ? "1" : "0",
        title: document.title,
        origin: String(self.origin),
        early: JSON.stringify(early),
      });
      try {
        const response = await fetchFn("/test/poll?" + query.toString(), { cache: "no-store" });
        if (response.status === 200) {
          run(await response.json());
        } else if (response.status !== 204) {
          await delay(500);
        }
      } catch (e) {
        await delay(500);
      }
    }
  }

  addEventListener("pagehide", () => {
    navigator.sendBeacon("/test/bye?page=" + encodeURIComponent(pageId), "");
  });
  // A page brought back from the back/forward cache said goodbye when it was hidden: it comes
  // back under a new id, as a page of its own.
  addEventListener("pageshow", (e) => {
    if (!e.persisted) return;
    pageId = newId();
    window.__testHook.pageId = pageId;
  });
  loop();
})();
