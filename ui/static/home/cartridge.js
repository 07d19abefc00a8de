// The Cartridge tab: the twelve channels, the scent catalogue, saving the active cartridge and
// the test fire.  Nothing that was not read from the Studio is ever saved over what it holds.
import { fireScent, readCatalog, readConfig, saveCartridge } from "./api.js";
import { detailOf } from "../frame.js";
import { scentNames } from "../scent_catalog.js";
import { byId, el, inputById, option, selectById, toast } from "./dom.js";
import { renderCues, renderScentOptions } from "./editor.js";
import { BUILT_IN_SCENTS, CHANNELS, DEFAULT_CARTRIDGE, H } from "./state.js";

export function renderGrid() {
  const grid = byId("channelGrid");
  grid.replaceChildren();
  for (const ch of CHANNELS) {
    const box = el("div", "channel");
    const scent = H.cartridge[ch];
    const name = el("div", "scent" + (scent ? "" : " empty"), scent || "Empty");
    if (scent && H.cartridgeIsDefault) name.append(el("span", "default", "default"));
    name.title = scent || "";
    const actions = el("div", "actions");
    const assign = el("button", "", "Assign");
    assign.type = "button";
    assign.addEventListener("click", () => {
      if (!H.selectedScent) { toast("Select a scent from the catalog first"); return; }
      H.cartridge[ch] = H.selectedScent;
      toast("CH " + ch + " → " + H.selectedScent);
      renderGrid();
    });
    const clear = el("button", "", "Clear");
    clear.type = "button";
    clear.addEventListener("click", () => { delete H.cartridge[ch]; renderGrid(); });
    actions.append(assign, clear);
    box.append(el("div", "ch", "CH " + ch), name, actions);
    grid.append(box);
  }
  renderFireChannels();
  renderCues();
}

function renderFireChannels() {
  const select = selectById("fireChannel");
  const keep = select.value;
  select.replaceChildren();
  for (const ch of CHANNELS) select.append(option("CH " + ch + " — " + (H.cartridge[ch] || "Empty"), ch));
  if (keep) select.value = keep;
}

export async function loadConfig() {
  const note = byId("cartridgeNote");
  try {
    const r = await readConfig();
    if (!r.ok || !r.body) throw r;
    H.cartridge = Object.assign({}, r.body.scent_cartridge || {});
    H.cartridgeLoaded = true;
    H.cartridgeIsDefault = false;
    note.textContent = "The active cartridge of the Studio.";
  } catch (e) {
    // Defaults are shown, marked, and can never be saved over the Studio's own configuration.
    H.cartridge = Object.assign({}, DEFAULT_CARTRIDGE);
    H.cartridgeLoaded = false;
    H.cartridgeIsDefault = true;
    note.textContent = "Could not read the Studio's cartridge: showing defaults. Saving is off until the configuration can be read.";
    note.className = "note warn";
  }
  /** @type {HTMLButtonElement} */ (byId("saveCartridge")).disabled = !H.cartridgeLoaded;
  renderGrid();
}

export async function loadCatalog() {
  /** @type {string[]} */
  let names = [];
  try {
    const r = await readCatalog();
    if (r.ok) names = scentNames(r.body);
  } catch (e) { names = []; }
  if (names.length === 0) {
    names = BUILT_IN_SCENTS.slice();
    byId("catalogNote").textContent = "The Studio's scent catalogue is unavailable: built-in list.";
  } else {
    byId("catalogNote").textContent = names.length === 1 ? "1 scent" : names.length + " scents";
  }
  H.scents = names;
  renderCatalog();
  renderScentOptions();
}

function renderCatalog() {
  const q = inputById("catalogSearch").value.trim().toLowerCase();
  const list = byId("catalogList");
  list.replaceChildren();
  for (const name of H.scents) {
    if (q && !name.toLowerCase().includes(q)) continue;
    const item = el("li", name === H.selectedScent ? "selected" : "", name);
    item.addEventListener("click", () => { H.selectedScent = name; renderCatalog(); });
    list.append(item);
  }
}

async function fireTest() {
  const ch = selectById("fireChannel").value;
  const scent = H.cartridge[ch];
  if (!scent) { toast("No scent assigned to this channel"); return; }
  const duration = Math.min(30, Math.max(1, Math.round(Number(inputById("fireDuration").value) || 5)));
  try {
    const r = await fireScent(scent, duration);
    toast(r.ok ? "Firing " + scent + " for " + duration + "s ✓" : detailOf(r, "Fire failed"));
  } catch (e) { toast("Fire failed"); }
}

export function wireCartridge() {
  byId("clearAll").addEventListener("click", () => {
    if (!confirm("Clear all channel assignments?")) return;
    H.cartridge = {};
    renderGrid();
  });
  byId("saveCartridge").addEventListener("click", async () => {
    if (!H.cartridgeLoaded) return;
    try {
      const r = await saveCartridge(H.cartridge);
      toast(r.ok ? "Cartridge config saved ✓" : "Save failed");
    } catch (e) { toast("Save failed"); }
  });
  inputById("catalogSearch").addEventListener("input", renderCatalog);
  byId("fireTest").addEventListener("click", fireTest);
}
