// Service worker of the operator pages.  It caches nothing: on taking over it deletes every cache
// and then controls the open pages.  It has no fetch handler, so every request goes to the
// network untouched (media ranges and WebSockets included) and the operator always gets the
// current pages.
self.addEventListener("install", () => self.skipWaiting());

self.addEventListener("activate", (event) => {
  event.waitUntil(
    caches.keys()
      .then((names) => Promise.all(names.map((name) => caches.delete(name))))
      .then(() => self.clients.claim()));
});
