// The language picker: a floating box anchored to a row's language button, with a search field
// over the language catalogue.  It closes on a click outside, on Escape, and when another clip or
// a new clip is opened.
import { node } from "../frame.js";
import { L } from "./state.js";

/** @type {HTMLDivElement | null} */
let picker = null;

export function closePicker() { if (picker) { picker.remove(); picker = null; } }

/**
 * @param {HTMLElement} anchor
 * @param {(code: string) => void} choose called with the chosen code, after the picker closed
 */
export function openPicker(anchor, choose) {
  closePicker();
  const box = node("div");
  picker = box;
  box.id = "langPicker";
  const search = node("input");
  search.type = "search";
  search.placeholder = "Search language or code…";
  const list = node("ul");
  const fill = () => {
    const q = search.value.trim().toLowerCase();
    const hits = L.languages.filter((l) => !q || l.name.toLowerCase().includes(q) || l.code.toLowerCase().includes(q));
    list.replaceChildren(...hits.map((l) => {
      const li = node("li");
      li.dataset.code = l.code;
      li.append(node("span", null, l.name), node("span", "code", l.code));
      li.addEventListener("click", () => { closePicker(); choose(l.code); });
      return li;
    }));
    if (hits.length === 0) list.append(node("div", "nomatch", "No matching language"));
  };
  search.addEventListener("input", fill);
  box.append(search, list);
  box.addEventListener("click", (e) => e.stopPropagation());
  fill();
  document.body.append(box);
  // Below the button, above it when it would leave the window, within the window's sides.
  const rect = anchor.getBoundingClientRect();
  const w = box.offsetWidth || 220, h = box.offsetHeight || 240;
  let top = rect.bottom + 4;
  if (top + h > window.innerHeight) top = Math.max(4, rect.top - 4 - h);
  const left = Math.max(4, Math.min(window.innerWidth - w - 4, rect.left));
  box.style.top = top + "px";
  box.style.left = left + "px";
  search.focus();
}

export function initPicker() {
  document.addEventListener("click", () => closePicker());
  document.addEventListener("keydown", (e) => { if (e.key === "Escape") closePicker(); });
}
