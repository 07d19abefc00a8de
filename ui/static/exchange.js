// Moving clips and catalogues between Studios as export files.  Inside the desktop window the
// native dialogs read and write the files (window.olvantaNative); in a plain browser an export is
// a download and an import a file input.
//
//   await OlvExchange.exportToFile("/clips/<id>/export")   -> {saved, filename, path?} | {cancelled}
//   await OlvExchange.pickImportFile("clip" | "catalogue")  -> {filename, text} | null (cancelled)
//   await OlvExchange.importText("clip" | "catalogue", text) -> {ok, status, body}
//
// Failures are thrown as Error objects whose message is meant for the operator (show it with
// textContent: file names and details come from outside).
(function () {
  "use strict";
  if (window.OlvExchange) return;

  // The largest export file an import reads.
  const MAX_IMPORT_FILE_BYTES = 33554432;

  function nativeFunction(name) {
    const bridge = window.olvantaNative;
    return bridge && typeof bridge[name] === "function" ? bridge[name].bind(bridge) : null;
  }

  function tooLarge(size) {
    return new Error(`file is ${size} bytes - too large for a Olvanta metadata export`);
  }

  // The file name the Studio chose, from its header (percent-encoded UTF-8).
  function filenameOf(response, fallback) {
    const encoded = response.headers.get("X-Olvanta-Filename");
    if (encoded) {
      try {
        return decodeURIComponent(encoded);
      } catch (e) {
        /* a malformed header: the fallback name */
      }
    }
    return fallback;
  }

  async function detailOf(response) {
    try {
      const body = await response.json();
      if (typeof body.detail === "string") return body.detail;
      if (body.detail && typeof body.detail.message === "string") return body.detail.message;
    } catch (e) {
      /* not JSON */
    }
    return `HTTP ${response.status}`;
  }

  async function exportToFile(url) {
    const response = await fetch(url, { cache: "no-store" });
    if (!response.ok) throw new Error(await detailOf(response));
    const filename = filenameOf(response, "export.json");
    const text = await response.text();
    const save = nativeFunction("save_export_file");
    if (save) {
      const result = await save(filename, text);
      if (result === null) return { cancelled: true };
      if (result.error) throw new Error(result.error);
      return { saved: true, filename: result.filename, path: result.path };
    }
    const link = document.createElement("a");
    link.href = URL.createObjectURL(new Blob([text], { type: "application/json" }));
    link.download = filename;
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 60000);
    return { saved: true, filename };
  }

  function pickInBrowser(kind) {
    return new Promise((resolve, reject) => {
      const input = document.createElement("input");
      input.type = "file";
      // Extensions in any letter case.
      input.accept = kind === "catalogue" ? ".ocat,.json" : ".ovclip,.json";
      input.hidden = true;
      const done = () => input.remove();
      input.addEventListener("change", async () => {
        const file = input.files && input.files[0];
        done();
        if (!file) return resolve(null);
        if (file.size > MAX_IMPORT_FILE_BYTES) return reject(tooLarge(file.size));
        try {
          resolve({ filename: file.name, text: await file.text() });
        } catch (e) {
          reject(e);
        }
      });
      input.addEventListener("cancel", () => {
        done();
        resolve(null);
      });
      document.body.append(input);
      input.click();
    });
  }

  async function pickImportFile(kind) {
    const pick = nativeFunction("pick_import_file");
    if (!pick) return pickInBrowser(kind);
    const result = await pick(kind === "catalogue" ? "catalogue" : "clip");
    if (result === null) return null;
    if (result.error) throw new Error(result.error);
    return { filename: result.filename, text: result.content };
  }

  async function importText(kind, text) {
    let documentObject;
    try {
      documentObject = JSON.parse(text);
    } catch (e) {
      throw new Error(`the file is not a JSON document: ${e.message}`);
    }
    const url = kind === "catalogue" ? "/catalogues/import" : "/clips/import";
    const response = await fetch(url, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ document: documentObject }),
    });
    let body = null;
    try {
      body = await response.json();
    } catch (e) {
      /* no JSON answer */
    }
    return { ok: response.ok, status: response.status, body };
  }

  window.OlvExchange = {
    exportToFile,
    pickImportFile,
    importText,
    inDesktopWindow: () => !!nativeFunction("save_export_file"),
  };
})();
