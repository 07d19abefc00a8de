// The clip's thumbnail: captured from the video's current frame or uploaded as an image, staged
// until the next save, and shown in the swatch.
import { node } from "../frame.js";
import * as api from "./api.js";
import * as el from "./elements.js";
import { L, markDirty } from "./state.js";
import { toast } from "./toast.js";

export function renderThumb() {
  const sw = el.thumbSwatch;
  if (L.thumbnail && L.thumbnail.kind === "embedded" && L.thumbnail.data_url) {
    const img = node("img");
    img.alt = "Thumbnail";
    img.src = L.thumbnail.data_url;
    sw.replaceChildren(img);
  } else if (L.thumbnail && L.thumbnail.kind === "file" && L.activeId) {
    const img = node("img");
    img.alt = "Thumbnail";
    img.src = api.thumbUrl(L.activeId);
    sw.replaceChildren(img);
  } else sw.replaceChildren(document.createTextNode("None"));
  markDirty();
}

function captureFrame() {
  try {
    const canvas = document.createElement("canvas");
    canvas.width = el.video.videoWidth || 640;
    canvas.height = el.video.videoHeight || 360;
    const context = canvas.getContext("2d");
    if (!context) throw new Error("no 2D drawing context");
    context.drawImage(el.video, 0, 0, canvas.width, canvas.height);
    L.thumbnail = { kind: "embedded", data_url: canvas.toDataURL("image/png") };
    renderThumb();
    toast("Thumbnail captured (Save to keep it)", "success");
  } catch (e) {
    toast("Could not capture frame: " + String((e && /** @type {{message?: unknown}} */ (e).message) || e), "error");
  }
}

function readChosenImage() {
  const file = el.thumbInput.files && el.thumbInput.files[0];
  if (!file) return;
  if (!/^image\/(png|jpeg|webp)$/.test(file.type)) { toast("Choose a PNG, JPEG or WebP image", "error"); return; }
  const reader = new FileReader();
  reader.onload = () => { L.thumbnail = { kind: "embedded", data_url: String(reader.result) }; renderThumb(); toast("Thumbnail selected (Save to keep it)", "success"); };
  reader.onerror = () => toast("Could not read the image", "error");
  reader.readAsDataURL(file);
}

export function initThumbnail() {
  el.captureBtn.addEventListener("click", captureFrame);
  el.thumbUpload.addEventListener("click", () => { el.thumbInput.value = ""; el.thumbInput.click(); });
  el.thumbInput.addEventListener("change", readChosenImage);
  el.thumbClear.addEventListener("click", () => { L.thumbnail = null; renderThumb(); });
}
