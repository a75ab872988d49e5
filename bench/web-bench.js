// Times the web page's conversion of one demo: the WebAssembly build in node
// (through web/convert.js, as the page's worker runs it) and the page in
// Debian's Chromium (from choosing the file to the archive offered), each
// with the wasm memory's size at the end (its peak: wasm memory never
// shrinks) and the top of what the module used of it.
// Prints one line: node_s=… node_heap=… node_used=… chromium_s=… chromium_heap=… chromium_used=…
//   node bench/web-bench.js DEMO SITE_DIR CORE_JS
const fs = require('fs');
const path = require('path');
const repo = path.resolve(__dirname, '..');
const { quorlanConvert } = require(path.join(repo, 'web', 'convert.js'));
const { chromium } = require(path.join(repo, 'tests', 'web', 'node_modules', 'playwright-core'));

const [demo, site, coreJs] = process.argv.slice(2);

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

// Converts the demo on the page opened from the site's folder; seconds from
// the file chosen to the archive offered, and the worker's heap bytes.
async function inChromium() {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  try {
    const page = await browser.newPage();
    await page.goto('file://' + path.resolve(site, 'index.html'));
    // The page notes when the file is chosen (its chooser's change event) and
    // when the result is shown (the body's state set): the waiting below
    // looks only now and then, up to half a second apart.
    await page.evaluate(() => {
      window.benchTimes = {};
      document.addEventListener('change', () => { window.benchTimes.chosen = performance.now(); }, true);
      new MutationObserver(() => {
        if (['done', 'failed'].includes(document.body.dataset.state) && !window.benchTimes.shown)
          window.benchTimes.shown = performance.now();
      }).observe(document.body, { attributes: true });
    });
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#drop')]);
    await chooser.setFiles(demo);
    await page.waitForSelector('body[data-state="done"], body[data-state="failed"]', { timeout: 600000 });
    const times = await page.evaluate(() => window.benchTimes);
    const seconds = (times.shown - times.chosen) / 1000;
    const state = await page.evaluate(() => ({ ...document.body.dataset,
      failure: document.getElementById('failure').textContent }));
    if (state.state !== 'done') throw new Error(state.failure);
    return { seconds, heap: Number(state.heapBytes), used: Number(state.heapUsed) };
  } finally {
    await browser.close();
  }
}

(async () => {
  const node = await inNode();
  const page = await inChromium();
  console.log(`node_s=${node.seconds.toFixed(3)} node_heap=${node.heap} node_used=${node.used} ` +
              `chromium_s=${page.seconds.toFixed(3)} chromium_heap=${page.heap} chromium_used=${page.used}`);
})().catch((error) => {
  console.error('web-bench: ' + error.message);
  process.exit(1);
});
