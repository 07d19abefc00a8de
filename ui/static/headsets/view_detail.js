// The detail dialog of one headset: its assigned catalogues (desired content), what the Player
// reports it holds, its storage, and "Cancel pending removals".
import * as OlvFrame from "../frame.js";
import * as api from "./api.js";
import { button, toast } from "./dom.js";
import { fmtAge, fmtBytes } from "./format.js";
import { loadOverview } from "./load.js";
import { S, TERMINAL } from "./state.js";

const { node, detailOf } = OlvFrame;

/** @type {Record<string, string>} */
const STATUS_TEXT = { up_to_date: "Up to date", needs_sync: "Needs sync", inventory_unknown: "Inventory unknown" };

/** @param {string} id */
export async function openDetail(id) {
  let r;
  try { r = await api.headsetDetail(id); } catch (e) { r = null; }
  if (!r || !r.ok || !r.body) { toast("Failed: " + (r ? detailOf(r) : "Cannot reach server"), "error"); return; }
  const d = r.body;
  const rec = d.reconciliation;
  const h = S.headsets.get(id);
  const parts = [d.connected ? "Connected" : "Offline", rec.needs_attention ? "Needs attention" : (STATUS_TEXT[rec.status] || rec.status || "")];
  const battery = typeof d.battery === "number" ? d.battery : h && h.battery;
  if (typeof battery === "number") parts.push("battery " + Math.max(0, Math.min(100, Math.round(battery))) + "%");
  if (d.sync && !TERMINAL.has(d.sync.state)) parts.push("sync " + d.sync.state + " " + Math.round(d.sync.percent || 0) + "%");
  parts.push(rec.inventory_known ? "inventory reported " + fmtAge(rec.inventory_reported_at) : "inventory not reported");
  const m = OlvFrame.modal({ title: d.label || id, sub: parts.join(" · "), id: "detailDialog", className: "wide" });
  const body = node("div", "detail");

  const head1 = node("h4", null, "Assigned catalogues ");
  head1.append(node("small", null, "(desired content)"));
  body.append(head1);
  const cats = d.assigned_catalogues || [];
  if (cats.length === 0) body.append(node("div", "muted", "No catalogues assigned"));
  for (const c of cats) {
    const item = node("div", "item");
    item.append(node("span", "grow", c.name), node("span", "muted", c.current_count + " / " + c.asset_count + " current"),
      node("span", "badge" + (c.status === "up_to_date" ? " ok" : c.status === "needs_attention" ? " bad" : " warn"),
        c.status === "needs_attention" ? "Needs attention" : (STATUS_TEXT[c.status] || c.status)));
    body.append(item);
    const issues = (c.issues || []).length;
    if (issues) body.append(node("div", "warnline", issues + " references no longer exist in the Media Library — edit the catalogue"));
  }
  const counts = rec.counts;
  if (rec.inventory_known && ((counts.to_add || 0) + (counts.to_update || 0) > 0))
    body.append(node("div", "muted", (counts.to_add || 0) + " to add · " + (counts.to_update || 0) + " to update · " + fmtBytes(rec.bytes_to_transfer) + " to transfer"));
  // The built-in assets are listed under the reconciliation (and counted in its counts).
  const builtin = (rec.builtin || []).length || counts.builtin || 0;
  if (builtin) body.append(node("div", "muted", builtin + " demo files built into the Player · not transferred"));

  const head2 = node("h4", null, "Installed content ");
  head2.append(node("small", null, "(Player-reported)"));
  body.append(head2);
  if (!Array.isArray(d.installed)) {
    body.append(node("div", "muted", "Inventory unknown / not reported" + (d.connected ? " — this Player has not sent an inventory report" : " — headset is offline")));
  } else if (d.installed.length === 0) {
    body.append(node("div", "muted", "No media installed (empty inventory reported)"));
  } else {
    for (const x of d.installed) {
      const item = node("div", "item");
      const what = node("span", "grow", (x.label || x.clip_id) + " – " + x.language);
      item.append(what, node("span", "muted", x.filename || ""), node("span", "muted", fmtBytes(x.size_bytes)));
      if (x.pending_removal) item.append(node("span", "badge bad", "to remove"));
      else if (!x.required) item.append(node("span", "badge", "not required"));
      body.append(item);
    }
  }

  body.append(node("h4", null, "Storage"));
  const st = rec.storage;
  if (!st.known) body.append(node("div", "muted", "Unknown — not reported by the Player"));
  else {
    const used = st.used_bytes;
    body.append(node("div", null, fmtBytes(used) + " used · " + fmtBytes(st.free_bytes) + " free of " + fmtBytes(st.total_bytes)));
    if (st.total_bytes) {
      const bar = node("div", "bar");
      const fill = node("i");
      fill.style.width = Math.max(0, Math.min(100, 100 * (used || 0) / st.total_bytes)) + "%";
      bar.append(fill);
      body.append(bar);
    }
    if (st.insufficient) body.append(node("div", "warnline", "insufficient for sync"));
    if (st.required_free_bytes) body.append(node("div", "muted", "Next sync needs about " + fmtBytes(st.required_free_bytes) + " free"));
  }
  m.body.append(body);

  if ((d.cleanup_intents || []).length) {
    const cancelRemovals = button(null, "Cancel pending removals");
    cancelRemovals.id = "cancelRemovals";
    cancelRemovals.style.marginRight = "auto";
    cancelRemovals.addEventListener("click", async () => {
      try {
        const c = await api.clearCleanupIntents(id);
        if (!c.ok) { toast("Failed: " + detailOf(c), "error"); return; }
      } catch (e) { toast("Failed: Cannot reach server", "error"); return; }
      toast("Pending removals cancelled — all files will be kept", "success");
      m.close();
      loadOverview();
      openDetail(id);
    });
    m.actions.append(cancelRemovals);
  }
  const close = button(null, "Close");
  close.addEventListener("click", () => m.close());
  m.actions.append(close);
}
