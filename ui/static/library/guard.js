// The unsaved-changes guard: opening another clip, a new clip, an import, the header's links and
// closing the window first ask "Clip not saved" when the clip has unsaved changes.
import { ask } from "../frame.js";
import { setLeaveGuard } from "../shutdown.js";
import * as el from "./elements.js";
import { L, isDirty } from "./state.js";
import { discardEdits, saveClip } from "./clip_editor.js";

let guardOpen = false;

/**
 * Runs proceed at once when the clip is clean; otherwise after Discard or a successful Save.
 * Cancel stays.
 * @param {() => unknown} proceed
 */
export async function guard(proceed) {
  if (!isDirty()) { proceed(); return; }
  if (guardOpen) return;
  guardOpen = true;
  const answer = await ask({ title: "Clip not saved", message: "Save your changes before leaving this clip?", id: "unsavedDialog",
    buttons: [{ text: "Cancel", value: "cancel", cancel: true, id: "unsavedCancel" }, { text: "Discard", value: "discard", className: "danger", id: "unsavedDiscard" },
      { text: "Save", value: "save", className: "primary", id: "unsavedSave" }] });
  guardOpen = false;
  // Discard puts the stored clip back, so an operator who stays (a Cancel on the shutdown
  // question) sees and exports what is stored.
  if (answer === "discard") { discardEdits(); proceed(); }
  else if (answer === "save") { if (await saveClip()) proceed(); }
}

/** Guards the window's close button (through the shutdown confirmation), the browser's own
 * leave-page question and the header's links.  Call once the header is mounted. */
export function installLeaveGuards() {
  setLeaveGuard((proceed) => {
    if (!isDirty()) return false;
    // After Discard or Save the clip is clean, so the shutdown confirmation that follows (and a
    // Cancel there) leaves the page guarded as before.
    guard(proceed);
    return true;
  });
  window.addEventListener("beforeunload", (e) => {
    if (L.leaving || !isDirty()) return;
    e.preventDefault();
    e.returnValue = "";
  });
  el.header.querySelectorAll("a[href]").forEach((link) => {
    const a = /** @type {HTMLAnchorElement} */ (link);
    a.addEventListener("click", (e) => {
      if (!isDirty() || e.ctrlKey || e.metaKey || e.shiftKey) return;
      e.preventDefault();
      guard(() => { L.leaving = true; location.href = a.href; });
    });
  });
}
