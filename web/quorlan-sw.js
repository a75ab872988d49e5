// The page's service worker, registered only where the page is a secure
// context on the web: it keeps the site's files so that the page opens and
// converts offline. Each request for one of them is answered from the
// store at once when it holds the file, and the store is brought up to date
// from the network behind it; anything else goes to the network untouched.
const kStore = 'quorlan-site-1';
const kSiteFiles = ['./', 'index.html', 'quorlan.css', 'quorlan-page.js', 'quorlan-worker.js',
                    'manifest.webmanifest', 'icon-32.png', 'icon-192.png', 'icon-512.png'];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(kStore).then((store) => store.addAll(kSiteFiles)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(caches.keys()
    .then((names) => Promise.all(names.filter((name) => name !== kStore).map((name) => caches.delete(name))))
    .then(() => self.clients.claim()));
});

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET' || new URL(request.url).origin !== self.location.origin) return;
  event.respondWith(caches.open(kStore).then((store) => store.match(request, { ignoreSearch: true }).then((kept) => {
    const fresh = fetch(request).then((response) => {
      if (response.ok) store.put(request, response.clone());
      return response;
    });
    if (!kept) return fresh;
    event.waitUntil(fresh.catch(() => {}));
    return kept;
  })));
});
