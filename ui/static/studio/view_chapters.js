// The Chapters panel: a row per chapter, the chapter list, Prev and Next.  The current chapter is
// the last one starting no later than 0.5 s after the playhead.
import { $, $button, $select, el } from "./dom.js";
import { fmt } from "./format.js";
import { S } from "./state.js";
import { seek } from "./transport.js";

export function renderChapters() {
  const rows = $("chapterRows");
  rows.replaceChildren();
  const select = $select("chapterSelect");
  select.replaceChildren();
  const first = el("option", null, "Go to chapter…");
  first.value = "";
  select.append(first);
  S.chapters.forEach((chapter, i) => {
    const row = el("li");
    row.dataset.index = String(i);
    row.append(el("span", "n", chapter.name), el("span", "t", fmt(chapter.time_s)));
    row.addEventListener("click", () => seek(chapter.time_s));
    rows.append(row);
    const option = el("option", null, chapter.name + " (" + fmt(chapter.time_s) + ")");
    option.value = String(i);
    select.append(option);
  });
  refreshChapterNav();
}
function currentChapterIndex() {
  let index = -1;
  S.chapters.forEach((c, i) => { if (c.time_s <= S.playhead + 0.5) index = i; });
  return index;
}
/** The first chapter more than 0.5 s after the playhead. */
export function nextChapter() { return S.chapters.find((c) => c.time_s > S.playhead + 0.5) || null; }
/** The last chapter more than 1.5 s before the playhead. */
export function prevChapter() {
  const before = S.chapters.filter((c) => c.time_s < S.playhead - 1.5);
  return before.length ? before[before.length - 1] : null;
}
export function refreshChapterNav() {
  $button("nextChapter").disabled = !nextChapter();
  $button("prevChapter").disabled = !prevChapter();
  const current = currentChapterIndex();
  document.querySelectorAll("#chapterRows li").forEach((row) => row.classList.toggle("current", Number(/** @type {HTMLElement} */ (row).dataset.index) === current));
  if (!S.chapterSelectBusy) $select("chapterSelect").value = current >= 0 ? String(current) : "";
}

// Prev, Next and the chapter list; the list shows the current chapter unless the operator is
// using it.
export function wireChapterNav() {
  $("nextChapter").addEventListener("click", () => { const c = nextChapter(); if (c) seek(c.time_s); });
  $("prevChapter").addEventListener("click", () => { const c = prevChapter(); if (c) seek(c.time_s); });
  const chapterSelect = $select("chapterSelect");
  chapterSelect.addEventListener("focus", () => { S.chapterSelectBusy = true; });
  chapterSelect.addEventListener("blur", () => { S.chapterSelectBusy = false; refreshChapterNav(); });
  chapterSelect.addEventListener("change", () => {
    const chapter = S.chapters[Number(chapterSelect.value)];
    if (chapterSelect.value !== "" && chapter) seek(chapter.time_s);
    chapterSelect.blur();
  });
}
