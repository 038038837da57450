// The sign-in page of the demo web app. Everything window-related goes through the
// desktop bridge; in a plain browser the page still works, minus those parts.
(function () {
  "use strict";
  const desktop = window.velmoraDesktop;
  const $ = (id) => document.getElementById(id);

  $("signin").addEventListener("submit", (event) => {
    event.preventDefault();
    $("launch-status").textContent = "This demo has no accounts: pick an experience below.";
  });

  const launchButtons = document.querySelectorAll("[data-experience-id]");
  if (!desktop) {
    $("no-desktop").hidden = false;
    for (const button of document.querySelectorAll(".winbtn")) button.disabled = true;
    for (const button of launchButtons) {
      button.addEventListener("click", () => {
        location.href = "/play/" + encodeURIComponent(button.dataset.experienceId);
      });
    }
    return;
  }

  const report = (error) => {
    $("launch-status").textContent = String(error);
  };

  $("btn-minimize").addEventListener("click", () => desktop.minimize().catch(report));
  $("btn-maximize").addEventListener("click", () => desktop.toggleMaximize().catch(report));
  $("btn-close").addEventListener("click", () => desktop.close().catch(report));

  const maximizeButton = $("btn-maximize");
  desktop.onMaximizedChange((maximized) => {
    maximizeButton.dataset.state = maximized ? "restore" : "maximize";
    maximizeButton.title = maximized ? "Restore" : "Maximize";
    maximizeButton.setAttribute("aria-label", maximizeButton.title);
    document.body.classList.toggle("maximized", maximized);
  });

  for (const button of launchButtons) {
    button.addEventListener("click", () => {
      $("launch-status").textContent = "";
      desktop.launchExperience(button.dataset.experienceId).catch(report);
    });
  }

  const panel = $("update-panel");
  const progress = $("update-progress");
  const errorText = $("update-error");
  desktop.onUpdateAvailable((update) => {
    panel.hidden = false;
    errorText.hidden = true;
    const version = update && typeof update.version === "string" ? update.version : "";
    $("update-text").textContent = version ? "Version " + version + " is available." : "A new version is available.";
  });
  desktop.onUpdateProgress((percent) => {
    panel.hidden = false;
    progress.hidden = false;
    progress.value = Math.max(0, Math.min(100, Number(percent) || 0));
  });
  desktop.onUpdateError((message) => {
    panel.hidden = false;
    progress.hidden = true;
    errorText.hidden = false;
    errorText.textContent = "The update failed: " + message;
  });
  $("btn-install").addEventListener("click", () => {
    errorText.hidden = true;
    desktop.installUpdate().catch(report);
  });
})();
