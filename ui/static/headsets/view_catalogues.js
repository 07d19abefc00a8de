// The catalogue dialog (assign and remove catalogues on the selected headsets, three-state
// boxes) and its cleanup question about files no longer required.
import * as OlvFrame from "../frame.js";
import * as api from "./api.js";
import { button, setText, toast } from "./dom.js";
import { plural } from "./format.js";
import { loadOverview } from "./load.js";
import { S, labelOf } from "./state.js";

const { node, detailOf } = OlvFrame;

/** @typedef {import("../contracts.js").AssignmentSummaryRow} AssignmentSummaryRow */
/** @typedef {import("../contracts.js").RemovableMedia} RemovableMedia */
/** @typedef {import("../contracts.js").KeptMedia} KeptMedia */
/** @typedef {"cancel"|"keep"|"remove"} CleanupAnswer */
/** @typedef {{label: string, removable: RemovableMedia[], kept: KeptMedia[]}} MergedImpact */

export async function openCatalogues() {
  const ids = [...S.selection];
  if (ids.length === 0) { toast("Select one or more headsets first", "error"); return; }
  let r;
  try { r = await api.assignmentSummary(ids); } catch (e) { r = null; }
  if (!r || !r.ok) { toast("Failed to load catalogues: " + (r ? detailOf(r) : "Cannot reach server"), "error"); return; }
  const rows = (r.body && r.body.catalogues) || [];
  const m = OlvFrame.modal({ title: "Add Catalogue", sub: plural(ids.length, "headset") + " selected — assigned count shown per catalogue", id: "catalogueDialog" });
  const list = node("div", "cat-list");
  /** @type {{c: AssignmentSummaryRow, box: HTMLInputElement, state: string}[]} */
  const boxes = [];
  if (rows.length === 0) list.append(node("p", "muted", "No catalogues yet. Create catalogues in the Media Library."));
  for (const c of rows) {
    const label = node("label");
    label.dataset.catalogue = c.catalogue_id;
    const box = node("input");
    box.type = "checkbox";
    const state = c.state || (c.assigned_count >= c.total && c.total > 0 ? "all" : c.assigned_count > 0 ? "some" : "none");
    box.checked = state === "all";
    box.indeterminate = state === "some";
    const total = c.total !== undefined ? c.total : ids.length;
    const assigned = c.assigned_count !== undefined ? c.assigned_count : 0;
    const count = node("span", "ct", assigned + " / " + total);
    box.addEventListener("change", () => {
      box.indeterminate = false;
      setText(count, (box.checked ? total : 0) + " / " + total);
    });
    boxes.push({ c, box, state });
    // The summary row carries no attention flag: the name is shown as it is.
    label.append(box, node("span", "nm", c.name), count);
    list.append(label);
  }
  m.body.append(list);
  const cancel = button(null, "Cancel");
  cancel.addEventListener("click", () => m.close());
  const apply = button("primary", "Apply");
  apply.id = "catalogueApply";
  apply.addEventListener("click", async () => {
    /** @type {string[]} */
    const add = [], remove = [];
    for (const { c, box, state } of boxes) {
      if (box.indeterminate) continue;  // untouched "some": no change
      if (box.checked && state !== "all") add.push(c.catalogue_id);
      if (!box.checked && state !== "none") remove.push(c.catalogue_id);
    }
    if (add.length === 0 && remove.length === 0) { m.close(); return; }
    apply.disabled = true;
    /** @type {CleanupAnswer} */
    let cleanup = "keep";
    if (remove.length) {
      /** @type {Map<string, MergedImpact>} */
      const merged = new Map();
      try {
        for (const cid of remove) {
          const ri = await api.unassignImpact(cid, ids);
          if (!ri.ok) throw new Error(detailOf(ri));
          for (const [hid, h] of Object.entries((ri.body && ri.body.headsets) || {})) {
            const into = merged.get(hid) || { label: h.label || labelOf(hid), removable: [], kept: [] };
            into.removable.push(...(h.removable || []));
            into.kept.push(...(h.kept || []));
            merged.set(hid, into);
          }
        }
      } catch (e) {
        apply.disabled = false;
        toast("Assignment failed: " + (e instanceof Error ? e.message : String(e)), "error");
        return;
      }
      cleanup = await cleanupQuestion(merged, "Remove catalogue from headsets?");
      if (cleanup === "cancel") { apply.disabled = false; return; }
    }
    try {
      const a = await api.updateAssignments(ids, add, remove, cleanup);
      if (!a.ok) { apply.disabled = false; toast("Assignment failed: " + detailOf(a), "error"); return; }
    } catch (e) { apply.disabled = false; toast("Assignment failed: Cannot reach server", "error"); return; }
    m.close();
    loadOverview();
    toast("Catalogues updated on " + plural(ids.length, "headset"), "success");
  });
  m.actions.append(cancel, apply);
}

/**
 * The cleanup question: "remove", "keep" or "cancel".  Nothing is asked (keep) when no headset
 * has anything to remove or keep.
 * @param {Map<string, MergedImpact>} merged per headset id
 * @param {string} title
 * @returns {Promise<CleanupAnswer>}
 */
async function cleanupQuestion(merged, title) {
  const content = node("div", "cleanup");
  let removableTotal = 0, shown = 0;
  for (const [hid, h] of merged) {
    const removable = h.removable.filter((x) => x.installed !== false);
    if (removable.length === 0 && h.kept.length === 0) continue;
    shown++;
    const sec = node("section");
    sec.dataset.headset = hid;
    sec.append(node("h4", null, h.label || labelOf(hid)));
    if (removable.length) {
      removableTotal += removable.length;
      const maybe = removable.some((x) => x.installed === null || x.installed === undefined);
      sec.append(node("div", null, plural(removable.length, "file") + " " + (maybe ? "may no longer be" : "no longer") + " required on this headset:"
        + (maybe ? " (inventory not reported — may or may not be installed)" : "")));
      const ul = node("ul", "removable");
      for (const x of removable) ul.append(node("li", null, (x.label || x.clip_id) + " – " + x.language));
      sec.append(ul);
    }
    if (h.kept.length) {
      sec.append(node("div", "muted", "Some media will be kept"));
      const ul = node("ul", "kept");
      for (const x of h.kept) ul.append(node("li", null, (x.label || x.clip_id) + " – " + x.language + " is still required by: " + (x.required_by || []).join(", ")));
      sec.append(ul);
    }
    content.append(sec);
  }
  if (shown === 0) return "keep";
  content.append(node("p", "note", "Nothing is deleted now. Files marked for removal are checked again against each headset's catalogues when a Sync actually runs; anything required again is kept automatically."));
  /** @type {import("../frame.js").AskButton<CleanupAnswer>[]} */
  const buttons = [{ text: "Cancel", value: "cancel", cancel: true }, { text: "Keep all files", value: "keep", id: "keepFiles" }];
  if (removableTotal > 0) buttons.push({ text: "Remove unused files", value: "remove", className: "danger", id: "removeFiles" });
  return (await OlvFrame.ask({ title, content, buttons, id: "cleanupDialog" })) || "cancel";
}
