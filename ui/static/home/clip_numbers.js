// The Library tab: the library's clip numbers, read only.
import { readClips } from "./api.js";
import { byId, el } from "./dom.js";

export async function loadClipNumbers() {
  const body = byId("clipRows");
  const note = byId("clipRowsNote");
  try {
    const r = await readClips();
    if (!r.ok || !Array.isArray(r.body)) throw r;
    const clips = r.body.slice().sort((a, b) => {
      const an = a.clip_number ?? Infinity;
      const bn = b.clip_number ?? Infinity;
      return an !== bn ? an - bn : String(a.display_name).localeCompare(String(b.display_name));
    });
    body.replaceChildren();
    for (const clip of clips) {
      const row = el("tr");
      row.append(el("td", "", clip.clip_number ?? "—"), el("td", "", clip.display_name || clip.clip_id), el("td", "mono", clip.clip_id));
      body.append(row);
    }
    note.textContent = clips.length ? "" : "The library has no clips yet.";
    note.hidden = clips.length > 0;
  } catch (e) {
    note.textContent = "Could not read the clip library.";
  }
}
