// Times the web page's conversion of one demo: the WebAssembly build in node
// (through web/convert.js, as the page's worker runs it) and the page in
// Debian's Chromium (from choosing the file to the download offered), each
// with the wasm memory's size at the end (its peak: wasm memory never
// shrinks) and the top of what the module used of it. In Chromium it also
// samples the resident memory of the browser's processes (/proc, every
// 20 ms) and gives how far each kind grew over what it held just before the
// file was chosen: the browser process, the renderers (the page and its
// worker, a thread of the page's renderer) and all of Chromium's processes
// together; and where the page kept the archive (its body's data-storage:
// "disk" in the origin's private file system, "memory" where that is
// missing).
// The page is opened from a local http server (where the private file
// system exists), or from its file with "file", in a browser with a profile
// on disk, as a user's is.
// Prints one line: node_s=… node_heap=… node_used=… chromium_s=… chromium_heap=… chromium_used=…
// storage=… browser_grew=… renderer_grew=… total_grew=… (the last three in bytes)
//   node bench/web-bench.js DEMO SITE_DIR CORE_JS [http|file]
const fs = require('fs');
const http = require('http');
const path = require('path');
const repo = path.resolve(__dirname, '..');
const { quorlanConvert } = require(path.join(repo, 'web', 'convert.js'));
const { chromium } = require(path.join(repo, 'tests', 'web', 'node_modules', 'playwright-core'));

const [demo, site, coreJs, where = 'http'] = process.argv.slice(2);

// Converts the demo in node, read slice by slice; seconds and heap bytes.
async function inNode() {
  const createQuorlanCore = require(path.resolve(coreJs));
  const core = await createQuorlanCore();
  const fd = fs.openSync(demo, 'r');
  const source = {
    name: path.basename(demo),
    size: fs.fstatSync(fd).size,
    read(position, length) {
      const bytes = Buffer.alloc(length);
      return bytes.subarray(0, fs.readSync(fd, bytes, 0, length, position));
    },
  };
  let written = 0;
  const start = process.hrtime.bigint();
  const result = quorlanConvert(core, [source], { salvage: false }, {
    write: (offset, bytes) => { written += bytes.length; return true; },
    progress: () => {},
  });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  fs.closeSync(fd);
  if (result.code !== 0) throw new Error(result.message);
  return { seconds, heap: core.HEAPU8.length, used: core._QuorlanMemoryTop() };
}

// Serves the site's files on a local port.
function serveSite() {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };
  const server = http.createServer((request, response) => {
    const file = path.join(site, path.basename(new URL(request.url, 'http://x').pathname) || 'index.html');
    if (!fs.existsSync(file)) {
      response.writeHead(404);
      response.end();
      return;
    }
    response.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
    response.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The resident bytes of every process descended from this one (Chromium's),
// by kind: browser (the one with no --type), renderer, and all of them.
function chromiumMemory() {
  const parents = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch (error) { /* the process ended meanwhile */ }
  }
  const ours = (pid) => {
    for (let at = parents.get(pid); at !== undefined && at > 1; at = parents.get(at))
      if (at === process.pid) return true;
    return false;
  };
  const memory = { browser: 0, renderer: 0, total: 0 };
  for (const pid of parents.keys()) {
    if (!ours(pid)) continue;
    try {
      const rss = Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;
      const command = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      if (!command.includes('chromium')) continue;
      const type = /--type=([a-z-]+)/.exec(command);
      if (!type) memory.browser += rss;
      else if (type[1] === 'renderer') memory.renderer += rss;
      memory.total += rss;
    } catch (error) { /* the process ended meanwhile */ }
  }
  return memory;
}

// Converts the demo on the page; seconds from the file chosen to the
// download offered, the worker's heap bytes, where the archive was kept, and
// how far the processes' memory grew meanwhile.
async function inChromium() {
  const server = where === 'file' ? null : await serveSite();
  // A profile on disk, as a user's browser has: a browser context without
  // one keeps the private file system in the browser process's memory.
  const profile = fs.mkdtempSync(path.join(require('os').tmpdir(), 'quorlan-web-bench-profile-'));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  let sampler = null;
  try {
    const page = await browser.newPage();
    await page.goto(server ? `http://127.0.0.1:${server.address().port}/index.html`
                           : 'file://' + path.resolve(site, 'index.html'));
    // The page notes when the file is chosen (its chooser's change event) and
    // when the result is shown (the body's state set).
    await page.evaluate(() => {
      window.benchTimes = {};
      document.addEventListener('change', () => { window.benchTimes.chosen = performance.now(); }, true);
      new MutationObserver(() => {
        if (['done', 'failed'].includes(document.body.dataset.state) && !window.benchTimes.shown)
          window.benchTimes.shown = performance.now();
      }).observe(document.body, { attributes: true });
    });
    await page.waitForTimeout(500);
    // What earlier runs wrote goes to the disk first, outside the timing, as
    // before each run of the tool.
    require('child_process').execFileSync('sync');
    const before = chromiumMemory();
    const peak = { ...before };
    sampler = setInterval(() => {
      const now = chromiumMemory();
      for (const key of Object.keys(peak)) peak[key] = Math.max(peak[key], now[key]);
    }, 20);
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#drop')]);
    await chooser.setFiles(demo);
    await page.waitForSelector('body[data-state="done"], body[data-state="failed"]', { timeout: 600000 });
    clearInterval(sampler);
    sampler = null;
    const times = await page.evaluate(() => window.benchTimes);
    const seconds = (times.shown - times.chosen) / 1000;
    const state = await page.evaluate(() => ({ ...document.body.dataset,
      failure: document.getElementById('failure').textContent }));
    if (state.state !== 'done') throw new Error(state.failure);
    const grew = {};
    for (const key of Object.keys(peak)) grew[key] = peak[key] - before[key];
    return { seconds, heap: Number(state.heapBytes), used: Number(state.heapUsed),
             storage: state.storage || 'memory', grew };
  } finally {
    if (sampler) clearInterval(sampler);
    await browser.close();
    if (server) server.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

(async () => {
  const node = await inNode();
  const page = await inChromium();
  console.log(`node_s=${node.seconds.toFixed(3)} node_heap=${node.heap} node_used=${node.used} ` +
              `chromium_s=${page.seconds.toFixed(3)} chromium_heap=${page.heap} chromium_used=${page.used} ` +
              `storage=${page.storage} browser_grew=${page.grew.browser} renderer_grew=${page.grew.renderer} ` +
              `total_grew=${page.grew.total}`);
})().catch((error) => {
  console.error('web-bench: ' + error.message);
  process.exit(1);
});
