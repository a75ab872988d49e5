// The web page in Debian's Chromium (/usr/bin/chromium, driven by
// playwright-core, no browser download): every real demo, and two demos at
// once, converted to the archive `quorlan split` writes, with the same rows
// or the same failure line; a damaged demo's reason; the keyboard; a drop;
// the page opened from a file; no request leaving the page.
//   node tests/web/page-test.js
const fs = require('fs');
const http = require('http');
const path = require('path');
const { chromium } = require('playwright-core');
const support = require('./support');
const { check } = support;

const site = path.join(support.webBuild, 'site');
const kHeapLimit = 64 << 20;

// Serves the site's files on a local port, as any static host would.
function serveSite() {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
  const server = http.createServer((request, response) => {
    const name = path.basename(new URL(request.url, 'http://x').pathname) || 'index.html';
    const file = path.join(site, name);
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

// Opens the page at address, noting every request it makes.
async function openPage(browser, address) {
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  page.requests = [];
  context.on('request', (request) => page.requests.push(request));
  page.problems = [];
  page.on('pageerror', (error) => page.problems.push(String(error)));
  await page.goto(address);
  return page;
}

// Chooses files through the drop area's file chooser and waits for the end
// of the conversion: what the page shows, and the archive it offers.
async function convertOnPage(page, files, salvage = false) {
  await page.setChecked('#salvage', salvage);
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#drop')]);
  await chooser.setFiles(files);
  return pageResult(page);
}

// Waits for the conversion to end and reads what the page shows; downloads
// the archive when it offers one.
async function pageResult(page) {
  await page.waitForSelector('body[data-state="done"], body[data-state="failed"]', { timeout: 120000 });
  const shown = await page.evaluate(() => ({
    state: document.body.dataset.state,
    heapBytes: Number(document.body.dataset.heapBytes),
    failure: document.getElementById('failure').hidden ? '' : document.getElementById('failure').textContent,
    warning: document.getElementById('warning').hidden ? '' : document.getElementById('warning').textContent,
    rows: Array.from(document.querySelectorAll('#levels tbody tr:not(.total)')).map((row) => {
      const cells = Array.from(row.cells).map((cell) => cell.textContent);
      return { map: cells[0], demo: cells[1], time: cells[2], length: cells[3], finish: cells[4],
               kills: cells[5], secrets: cells[6], file: cells[7],
               lengthJson: row.dataset.lengthJson, finishJson: row.dataset.finishJson };
    }),
    total: Array.from(document.querySelectorAll('#levels tbody tr.total')).map(
      (row) => Array.from(row.cells).map((cell) => cell.textContent))[0] || null,
    headers: Array.from(document.querySelectorAll('#levels thead th')).map((cell) => cell.textContent),
    downloadShown: !document.getElementById('download').hidden,
  }));
  shown.archive = null;
  if (shown.state === 'done' && shown.downloadShown) {
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
    shown.fileName = download.suggestedFilename();
    shown.archive = fs.readFileSync(await download.path());
  }
  return shown;
}

// Checks what the page showed against the tool's result: on a failure its
// last line is the failure line, any before it the warning.
function compareWithTool(name, shown, tool) {
  if (tool.status === 0) {
    check(`${name}: pak0.pak equals the tool's archive`,
          shown.archive && shown.fileName === 'pak0.pak' && tool.archive && shown.archive.equals(tool.archive),
          shown.failure || `${shown.archive ? shown.archive.length : 'no'} bytes, named ${shown.fileName}`);
    check(`${name}: the table shows the tool's rows`,
          support.rowDifference(shown.rows, tool.rows) === '', support.rowDifference(shown.rows, tool.rows));
    check(`${name}: the total row is the rows' sum and the tool's Total line`,
          support.totalDifference(shown.total, tool) === '', support.totalDifference(shown.total, tool));
    const headers = ['Map', 'Demo name', 'Time', 'Length', 'Finish', 'Kills', 'Secrets', 'File'];
    check(`${name}: the table's columns`, JSON.stringify(shown.headers) === JSON.stringify(headers),
          JSON.stringify(shown.headers));
    check(`${name}: the warning equals the tool's`, shown.warning === tool.stderr,
          `page ${JSON.stringify(shown.warning)}, tool ${JSON.stringify(tool.stderr)}`);
  } else {
    const lines = tool.stderr.split('\n');
    const line = lines.pop();
    check(`${name}: the failure line equals the tool's`,
          shown.state === 'failed' && shown.failure === line && !shown.downloadShown,
          `page ${JSON.stringify(shown.failure)}, tool ${JSON.stringify(tool.stderr)}`);
    check(`${name}: the warning equals the tool's`, shown.warning === lines.join('\n'),
          `page ${JSON.stringify(shown.warning)}, tool ${JSON.stringify(lines.join('\n'))}`);
  }
  check(`${name}: the heap stayed under 64 MiB`, shown.heapBytes > 0 && shown.heapBytes <= kHeapLimit,
        `${shown.heapBytes} bytes`);
}

// True for a request that stays within the page: its own files, blobs and
// data, and nothing sent.
function staysHome(request, home) {
  const url = request.url();
  const local = url.startsWith(home) || url.startsWith('blob:') || url.startsWith('data:');
  return local && request.method() === 'GET' && !request.postData();
}

async function main() {
  const server = await serveSite();
  const home = `http://127.0.0.1:${server.address().port}/`;
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  const folder = support.scratchFolder('page');
  try {
    const page = await openPage(browser, home + 'index.html');

    // Every real demo, one at a time, then two at once in natural order.
    for (const name of support.realDemos()) {
      compareWithTool(name, await convertOnPage(page, [path.join(support.data, name)]),
                      support.toolResult(support.data, [name]));
    }
    fs.copyFileSync(path.join(support.data, 'sample999_3levels.dem'), path.join(folder, 'run2.dem'));
    fs.copyFileSync(path.join(support.data, 'rec15_play.dem'), path.join(folder, 'run10.dem'));
    compareWithTool('run10.dem + run2.dem',
                    await convertOnPage(page, [path.join(folder, 'run10.dem'), path.join(folder, 'run2.dem')]),
                    support.toolResult(folder, ['run2.dem', 'run10.dem']));

    // A damaged demo shows its reason; salvaged, its levels before the damage.
    const bytes = fs.readFileSync(path.join(support.data, 'rec15_play.dem'));
    fs.writeFileSync(path.join(folder, 'cut.dem'), bytes.subarray(0, 90000));
    compareWithTool('cut.dem', await convertOnPage(page, [path.join(folder, 'cut.dem')]),
                    support.toolResult(folder, ['cut.dem']));
    compareWithTool('cut.dem salvaged', await convertOnPage(page, [path.join(folder, 'cut.dem')], true),
                    support.toolResult(folder, ['cut.dem'], ['--salvage']));

    // The keyboard: Tab reaches the drop area, the checkbox and the
    // download; Enter and Space work them; focus is visible.
    const keyboard = await openPage(browser, home + 'index.html');
    await keyboard.keyboard.press('Tab');
    const focusRing = () => keyboard.evaluate(() => {
      const style = getComputedStyle(document.activeElement);
      return { id: document.activeElement.id, outline: style.outlineStyle !== 'none' && style.outlineWidth !== '0px' };
    });
    let focused = await focusRing();
    check('Tab reaches the drop area first, with a visible focus', focused.id === 'drop' && focused.outline,
          JSON.stringify(focused));
    // Counted by a listener set up before the keys are pressed: the browser
    // is told to report file choosers once the first listener is there.
    let choosers = 0;
    keyboard.on('filechooser', () => choosers++);
    await keyboard.evaluate(() => 0);
    for (const key of ['Enter', 'Space']) {
      const before = choosers;
      await keyboard.keyboard.press(key);
      for (let wait = 0; wait < 50 && choosers === before; wait++) await keyboard.waitForTimeout(100);
      check(`${key} on the drop area opens the file chooser`, choosers === before + 1);
    }
    await keyboard.keyboard.press('Tab');
    focused = await focusRing();
    check('Tab reaches the salvage checkbox next, with a visible focus', focused.id === 'salvage' && focused.outline,
          JSON.stringify(focused));
    for (const [key, expected] of [['Space', true], ['Enter', false]]) {
      await keyboard.keyboard.press(key);
      check(`${key} on the checkbox toggles it`, (await keyboard.isChecked('#salvage')) === expected);
    }
    const [chooser] = await Promise.all([keyboard.waitForEvent('filechooser'), keyboard.click('#drop')]);
    await chooser.setFiles(path.join(support.data, 'sample15_3levels.dem'));
    await keyboard.waitForSelector('body[data-state="done"]');
    await keyboard.focus('#salvage');
    await keyboard.keyboard.press('Tab');
    focused = await focusRing();
    check('Tab reaches the download after a conversion', focused.id === 'download' && focused.outline,
          JSON.stringify(focused));
    for (const key of ['Enter', 'Space']) {
      let saved = null;
      const seen = keyboard.waitForEvent('download', { timeout: 5000 }).then((d) => { saved = d.suggestedFilename(); }, () => {});
      await keyboard.keyboard.press(key);
      await seen;
      check(`${key} on the download saves pak0.pak`, saved === 'pak0.pak', String(saved));
    }

    // A demo dropped on the drop area converts as a chosen one does.
    const sample = fs.readFileSync(path.join(support.data, 'sample666_3levels.dem')).toString('base64');
    await keyboard.evaluate((base64) => {
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      const transfer = new DataTransfer();
      transfer.items.add(new File([bytes], 'sample666_3levels.dem'));
      document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }, sample);
    compareWithTool('dropped sample666_3levels.dem', await pageResult(keyboard),
                    support.toolResult(support.data, ['sample666_3levels.dem']));

    // Opened straight from a file, as a double-click on index.html opens it.
    const local = await openPage(browser, 'file://' + path.join(site, 'index.html'));
    compareWithTool('from a file: sample999_3levels.dem',
                    await convertOnPage(local, [path.join(support.data, 'sample999_3levels.dem')]),
                    support.toolResult(support.data, ['sample999_3levels.dem']));

    // Nothing leaves the browser: every request is for the page's own files.
    for (const [name, opened, origin] of [['served', page, home], ['keyboard', keyboard, home],
                                          ['from a file', local, 'file://']]) {
      const strays = opened.requests.filter((request) => !staysHome(request, origin));
      check(`${name}: no request leaves the page`, strays.length === 0,
            strays.map((r) => r.method() + ' ' + r.url().slice(0, 80)).join(', '));
      check(`${name}: no script error`, opened.problems.length === 0, opened.problems.join('; '));
    }
  } finally {
    await browser.close();
    server.close();
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

main().catch((error) => check('page test ran to its end', false, error.stack)).finally(support.summary);
