// The Cartridge page's grid of channels, the status line and the toast.
import { testScent } from "./api.js";
import { C, CHANNELS } from "./state.js";

/** @param {string} id */
export function byId(id) {
  const found = document.getElementById(id);
  if (!found) throw new Error("the page has no element #" + id);
  return found;
}

/**
 * @template {keyof HTMLElementTagNameMap} K
 * @param {K} tag
 * @param {string} [className]
 * @param {string} [text]
 * @returns {HTMLElementTagNameMap[K]}
 */
export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

/** @type {ReturnType<typeof setTimeout> | undefined} */
let toastTimer;
/**
 * @param {string} text
 * @param {boolean} [error]
 */
export function toast(text, error) {
  const box = byId("toast");
  box.textContent = text;
  box.className = error ? "error" : "";
  box.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { box.hidden = true; }, 2800);
}

/**
 * @param {string} text
 * @param {boolean} [good]
 */
export function setStatus(text, good) {
  byId("status").textContent = text;
  byId("status").className = good ? "good" : "";
}

/** @param {HTMLElement} cell */
const selectOf = (cell) => /** @type {HTMLSelectElement} */ (cell.querySelector("select"));

export function render() {
  const grid = byId("grid");
  grid.replaceChildren();
  for (const ch of CHANNELS) {
    const cell = el("div", "cell");
    cell.dataset.channel = ch;
    const head = el("div", "head");
    head.append(el("span", "dot"), el("span", "", "Channel " + ch));
    const select = el("select");
    select.setAttribute("aria-label", "Scent of channel " + ch);
    const empty = el("option", "", "— empty —");
    empty.value = "";
    select.append(empty);
    for (const name of C.scents) {
      const option = el("option", "", name);
      option.value = name;
      select.append(option);
    }
    // A stored scent that is not in the catalogue shows as empty.
    select.value = C.scents.includes(C.layout[ch]) ? C.layout[ch] : "";
    const row = el("div", "row");
    const duration = el("input");
    duration.type = "number";
    duration.min = "1";
    duration.max = "60";
    duration.value = "5";
    duration.setAttribute("aria-label", "Test duration of channel " + ch + " in seconds");
    const test = el("button", "", "Test");
    test.type = "button";
    row.append(duration, el("span", "", "sec"), el("span", "spacer"), test);
    const refresh = () => {
      cell.classList.toggle("filled", !!select.value);
      test.disabled = !select.value || cell.classList.contains("firing");
    };
    select.addEventListener("change", () => {
      if (select.value) C.layout[ch] = select.value; else delete C.layout[ch];
      refresh();
      setStatus("Unsaved changes");
    });
    test.addEventListener("click", () => fire(ch, cell, test, duration, refresh));
    cell.append(head, select, row);
    grid.append(cell);
    refresh();
  }
}

/**
 * Releases the channel's scent for the cell's duration (5 s when the field holds no number) and
 * marks the cell as firing until then.
 * @param {string} ch
 * @param {HTMLElement} cell
 * @param {HTMLButtonElement} button
 * @param {HTMLInputElement} durationField
 * @param {() => void} refresh
 */
async function fire(ch, cell, button, durationField, refresh) {
  const scent = selectOf(cell).value;
  if (!scent) return;
  const parsed = parseInt(durationField.value, 10);
  const duration = Number.isFinite(parsed) ? parsed : 5;
  cell.classList.add("firing");
  button.disabled = true;
  clearTimeout(C.timers[ch]);
  C.timers[ch] = setTimeout(() => { cell.classList.remove("firing"); refresh(); }, duration * 1000);
  try {
    const response = await testScent(scent, duration);
    if (!response.ok) throw new Error(String(response.status));
    toast("Testing: " + scent + " for " + duration + "s");
  } catch (e) {
    toast("Test failed", true);
  }
}

/**
 * The layout the selectors hold, empty channels left out.
 * @returns {import("./api.js").Layout}
 */
export function collect() {
  /** @type {import("./api.js").Layout} */
  const map = {};
  document.querySelectorAll("#grid .cell").forEach((node) => {
    const cell = /** @type {HTMLElement} */ (node);
    const value = selectOf(cell).value;
    if (value && cell.dataset.channel) map[cell.dataset.channel] = value;
  });
  return map;
}
