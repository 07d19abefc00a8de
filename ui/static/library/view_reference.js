// The clip's reference video field: Browse (the desktop window's dialog, which references the
// file in place, or an upload from a plain browser) and Clear.
import * as api from "./api.js";
import * as el from "./elements.js";
import { baseName } from "./format.js";
import { markDirty } from "./state.js";
import { toast } from "./toast.js";
import { setVideo } from "./view_video.js";

export async function browseReference() {
  const pick = api.referencePicker();
  if (pick) {
    let result;
    try { result = await pick(); } catch (e) { toast("Could not open the file dialog: " + errorText(e), "error"); return; }
    if (!result) return;
    el.refField.value = result.path;
    const name = baseName(result.path);
    if (result.preview_token) {
      setVideo(api.previewLocalUrl(result.preview_token), "picked", name);
      toast("Selected: " + name);
    } else {
      setVideo(null);
      toast("Selected: " + name + " — no pre-Save preview for this file type");
    }
    markDirty();
    return;
  }
  el.videoInput.value = "";
  el.videoInput.click();
}

/** @param {unknown} e */
function errorText(e) {
  return String((e && /** @type {{message?: unknown}} */ (e).message) || e);
}

// A plain browser plays the chosen file at once and uploads it; the field then holds the name
// the Studio stored it under.
async function uploadChosenVideo() {
  const file = el.videoInput.files && el.videoInput.files[0];
  if (!file) return;
  setVideo(URL.createObjectURL(file), "local", file.name);
  toast("Uploading " + file.name + "…");
  try {
    const body = await api.uploadReferenceVideo(file);
    if (!body || !body.filename) throw new Error("upload");
    el.refField.value = body.filename;
    markDirty();
    toast("Uploaded: " + body.filename, "success");
  } catch (e) {
    toast("Upload failed — video not saved on the server", "error");
  }
}

export function initReference() {
  el.videoInput.addEventListener("change", uploadChosenVideo);
  el.refBrowse.addEventListener("click", browseReference);
  el.dropZone.addEventListener("click", browseReference);
  el.dropZone.addEventListener("keydown", (e) => { if (e.key === "Enter" || e.key === " ") browseReference(); });
  el.refClear.addEventListener("click", () => { el.refField.value = ""; setVideo(null); markDirty(); });
}
