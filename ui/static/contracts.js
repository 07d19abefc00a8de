// The service's answers and events as the pages read them: one description, imported for its
// types by every page module (`@typedef {import("../contracts.js").Name} Name`).  A field a page
// reads that is not here fails the type check in scripts/test.
//
// Each section describes one part of the service.  Fields are named exactly as the service sends
// them; a field the service may leave out is optional (`?`), one it sends as null says `|null`.

// ---- frame: errors, shutdown, version

// ---- headsets: status entries, overview rows, configuration

// ---- sync: readiness, run status, preview

// ---- program: status, seek phases, pre-show check

// ---- dashboard events (WebSocket /ws/dashboard)

// ---- library: clips, references, catalogues

// ---- shows: records

// ---- update: status

// ---- network, cartridge

export {};
