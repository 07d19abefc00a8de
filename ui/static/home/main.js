// The home page: the cartridge editor, a local cue editor and the library's clip numbers.
import "../shutdown.js";
import { loadCatalog, loadConfig, wireCartridge } from "./cartridge.js";
import { loadClipNumbers } from "./clip_numbers.js";
import { byId, el } from "./dom.js";
import { renderCues, wireEditor } from "./editor.js";
import { loadProfiles, wireProfiles } from "./profiles.js";
import { startHealthPolling, wireStatus } from "./status.js";

function wireTabs() {
  const buttons = document.querySelectorAll("nav.tabs button");
  buttons.forEach((button) => {
    button.addEventListener("click", () => {
      buttons.forEach((b) => b.setAttribute("aria-selected", String(b === button)));
      document.querySelectorAll(".tab").forEach((tab) => {
        /** @type {HTMLElement} */ (tab).hidden = tab.id !== "tab-" + /** @type {HTMLElement} */ (button).dataset.tab;
      });
    });
  });
  const logo = byId("logo");
  logo.addEventListener("error", () => logo.replaceWith(el("span", "", "Olvanta Studio")));
}

wireTabs();
wireStatus();
wireCartridge();
wireProfiles();
wireEditor();

loadConfig();
loadCatalog();
loadProfiles();
loadClipNumbers();
renderCues();
startHealthPolling();
