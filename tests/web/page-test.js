// The web page in Debian's Chromium (/usr/bin/chromium, driven by
// playwright-core, no browser download): every real demo, and several demos
// at once, converted to the archive `quorlan split` writes, with the same
// rows or the same failure line; the list of demos reordered, cut and added
// to, each time the archive the tool writes for that order of arguments; a
// damaged demo's failure in plain words and its way out; warnings as a
// list; a demo with no level; the next step; the every-engine box (the
// tool's --plain archive, converted again when ticked or unticked); the download in view; each
// level alone; drops and their highlight; progress, its announcements and
// cancel; a phone's screen; contrast and the dark scheme; the icon, the
// manifest and the service worker where the page is a secure context and
// nowhere else; the keyboard; no request leaving the page.
//   node tests/web/page-test.js
const fs = require('fs');
const http = require('http');
const path = require('path');
const { spawnSync } = require('child_process');
const { chromium } = require('playwright-core');
const support = require('./support');
const { check } = support;
const { quorlanSizeText } = require(path.join(support.repo, 'web', 'quorlan-page.js'));
const { quorlanPakEntry } = require(path.join(support.repo, 'web', 'convert.js'));

const site = path.join(support.webBuild, 'site');
const kHeapLimit = 64 << 20;
// A host name that resolves to this machine but is not "localhost": plain
// http to it is no secure context.
const kOtherHost = 'quorlan.test';

// Serves the site's files on a local port, as any static host would, noting
// every request that found no file.
function serveSite() {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css',
                  '.png': 'image/png', '.webmanifest': 'application/manifest+json' };
  const missing = [];
  const server = http.createServer((request, response) => {
    const name = path.basename(new URL(request.url, 'http://x').pathname) || 'index.html';
    const file = path.join(site, name);
    if (!fs.existsSync(file)) {
      missing.push(request.url);
      response.writeHead(404);
      response.end();
      return;
    }
    response.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
    response.end(fs.readFileSync(file));
  });
  server.missing = missing;
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Opens the page at address, noting every request it makes, every script
// error and every console error.
async function openPage(browser, address, options = {}) {
  const context = await browser.newContext({ acceptDownloads: true, ...options });
  const page = await context.newPage();
  page.requests = [];
  context.on('request', (request) => page.requests.push(request));
  page.problems = [];
  page.on('pageerror', (error) => page.problems.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error') page.problems.push('console: ' + message.text());
  });
  await page.goto(address);
  return page;
}

// Empties the page's list of demos, when it holds any.
async function clearList(page) {
  if (await page.isVisible('#clear')) await page.click('#clear');
  await page.waitForSelector('body[data-state="idle"]');
}

// Adds files to the list through the drop area's file chooser.
async function chooseFiles(page, files) {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#drop')]);
  await chooser.setFiles(files);
}

// Converts files alone on the page (the list emptied first) and returns what
// it shows, with the archive it offers.
async function convertOnPage(page, files, salvage = false) {
  await clearList(page);
  await page.setChecked('#salvage', salvage);
  await chooseFiles(page, files);
  return pageResult(page);
}

// Waits for the conversion to end and reads what the page shows; downloads
// the archive when it offers one.
async function pageResult(page) {
  await page.waitForSelector('body[data-state="done"], body[data-state="failed"]', { timeout: 120000 });
  const shown = await page.evaluate(() => {
    const visible = (id) => !document.getElementById(id).hidden;
    return {
      state: document.body.dataset.state,
      heapBytes: Number(document.body.dataset.heapBytes),
      failure: visible('failure') ? document.getElementById('failure-line').textContent : '',
      words: visible('failure') ? document.getElementById('failure-words').textContent : '',
      retry: visible('failure') && visible('retry'),
      hint: visible('failure') && visible('failure-hint') ? document.getElementById('failure-hint').textContent : '',
      warning: Array.from(document.querySelectorAll('#warnings li')).map((li) => li.textContent).join('\n'),
      warningItems: document.querySelectorAll('#warnings li').length,
      rows: Array.from(document.querySelectorAll('#levels tbody tr:not(.total)')).map((row) => {
        const cell = (key) => {
          const found = row.querySelector(`td[data-column="${key}"]`);
          return found ? found.textContent : undefined;
        };
        return { map: cell('map'), demo: cell('demo'), time: cell('time'), length: cell('length'),
                 finish: cell('finish'), kills: cell('kills'), secrets: cell('secrets'),
                 file: cell('file'), lengthJson: row.dataset.lengthJson,
                 finishJson: row.dataset.finishJson };
      }),
      // The total row's cells in the tool's column order, '' where empty.
      total: Array.from(document.querySelectorAll('#levels tbody tr.total')).map((row) =>
        ['map', 'demo', 'time', 'length', 'finish', 'kills', 'secrets', 'file'].map((key) => {
          const found = row.querySelector(`td[data-column="${key}"]`);
          return found ? found.textContent : '';
        }))[0] || null,
      headers: Array.from(document.querySelectorAll('#levels thead th')).map((cell) => cell.textContent),
      ready: visible('result') ? document.getElementById('ready').textContent : '',
      storage: document.body.dataset.storage,
      storageNote: visible('result') && visible('storage-note'),
      downloadShown: visible('result') && visible('download'),
      files: Array.from(document.querySelectorAll('#file-list li')).map((li) => ({
        name: li.querySelector('.file-name').textContent, size: li.querySelector('.file-size').textContent })),
    };
  });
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
          shown.failure || shown.words || `${shown.archive ? shown.archive.length : 'no'} bytes, named ${shown.fileName}`);
    check(`${name}: the table shows the tool's rows`,
          support.rowDifference(shown.rows, tool.rows) === '', support.rowDifference(shown.rows, tool.rows));
    check(`${name}: the total row is the rows' sum and the tool's Total line`,
          support.totalDifference(shown.total, tool) === '', support.totalDifference(shown.total, tool));
    const headers = ['Map', 'Demo name', 'Time', 'Length', 'Finish', 'Kills', 'Secrets',
                     ...(shown.files.length > 1 ? ['File'] : []), 'Level alone'];
    check(`${name}: the table's columns`, JSON.stringify(shown.headers) === JSON.stringify(headers),
          JSON.stringify(shown.headers));
    check(`${name}: the warning equals the tool's`, shown.warning === tool.stderr,
          `page ${JSON.stringify(shown.warning)}, tool ${JSON.stringify(tool.stderr)}`);
    check(`${name}: the size is shown as ${shown.archive && quorlanSizeText(shown.archive.length)}`,
          shown.archive && shown.ready.endsWith(', ' + quorlanSizeText(shown.archive.length)), shown.ready);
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

// The folders the page keeps in its origin's private file system, by name:
// the name of each, the files in it, and the size of its pak0.pak (-1 while
// a worker holds it open, or when there is none).
async function storedFiles(page) {
  return page.evaluate(async () => {
    const root = await navigator.storage.getDirectory();
    const found = [];
    for await (const [name, handle] of root.entries()) {
      if (!name.startsWith('quorlan-')) continue;
      const files = [];
      let size = -1;
      if (handle.kind === 'directory') {
        for await (const [inside, file] of handle.entries()) {
          files.push(inside);
          if (inside === 'pak0.pak') size = await file.getFile().then((got) => got.size, () => -1);
        }
      }
      found.push({ name, files: files.sort().join(' '), size });
    }
    return found.sort((a, b) => (a.name < b.name ? -1 : 1));
  });
}

// The page's stored files once wanted(files) holds, or as they are after 5 s.
async function storedFilesOnce(page, wanted) {
  for (let i = 0; i < 50; i++) {
    const files = await storedFiles(page);
    if (wanted(files)) return files;
    await page.waitForTimeout(100);
  }
  return storedFiles(page);
}

// True for a request that stays within the page: its own files, blobs and
// data, and nothing sent.
function staysHome(request, home) {
  const url = request.url();
  const local = url.startsWith(home) || url.startsWith('blob:') || url.startsWith('data:');
  return local && request.method() === 'GET' && !request.postData();
}

// Entry index of a pack archive held in a Buffer: {name, bytes}, or null.
function pakEntry(archive, index) {
  const place = quorlanPakEntry((at, length) => archive.subarray(at, at + length), archive.length, index);
  return place && { name: place.name, bytes: archive.subarray(place.offset, place.offset + place.size) };
}

// Writes level index of a real demo cut out alone (its CD-track line and the
// level's blocks) into folder as name; the tool's archive of it holds the
// level as a chain of one level ends.
function cutLevel(folder, name, demo, index) {
  const bytes = fs.readFileSync(path.join(support.data, demo));
  const starts = support.levelStarts(bytes);
  const line = bytes.subarray(0, bytes.indexOf(0x0a) + 1);
  fs.writeFileSync(path.join(folder, name),
                   Buffer.concat([line, bytes.subarray(starts[index], starts[index + 1] || bytes.length)]));
  return name;
}

// The contrast ratio of two CSS colours, and of the page's colours that
// must stand out: the drop area's border, every control's edge and the
// text, each against what is behind it.
async function contrasts(page) {
  return page.evaluate(() => {
    const rgb = (text) => text.match(/[\d.]+/g).slice(0, 3).map(Number);
    const luminance = (colour) => {
      const [r, g, b] = rgb(colour).map((v) => {
        v /= 255;
        return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const ratio = (a, b) => {
      const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
      return (x + 0.05) / (y + 0.05);
    };
    const style = (selector) => getComputedStyle(document.querySelector(selector));
    const page = getComputedStyle(document.documentElement).backgroundColor;
    const found = {};
    const drop = style('#drop');
    found['drop border / drop area'] = ratio(drop.borderTopColor, drop.backgroundColor);
    found['drop border / page'] = ratio(drop.borderTopColor, page);
    for (const selector of ['#clear', '#file-list button:not([disabled])', '#cancel', 'button.copy', 'button.level']) {
      const control = document.querySelector(selector);
      if (!control) continue;
      const s = getComputedStyle(control);
      found[selector + ' border / page'] = ratio(s.borderTopColor, page);
      found[selector + ' text'] = ratio(s.color, s.backgroundColor);
    }
    const download = style('#download');
    found['download / page'] = ratio(download.backgroundColor, page);
    found['download text'] = ratio(download.color, download.backgroundColor);
    found['checkbox accent / page'] = ratio(style('#salvage').accentColor, page);
    found['focus ring / page'] = ratio(style('#drop').outlineColor === 'rgba(0, 0, 0, 0)' ?
      getComputedStyle(document.documentElement).getPropertyValue('--accent') : style('#drop').outlineColor, page);
    found['text / page'] = ratio(getComputedStyle(document.documentElement).color, page);
    found['muted text / page'] = ratio(style('.intro').color, page);
    return { page, ink: getComputedStyle(document.documentElement).color, found };
  });
}

async function main() {
  const server = await serveSite();
  const port = server.address().port;
  const home = `http://127.0.0.1:${port}/`;
  const otherHome = `http://${kOtherHost}:${port}/`;
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', `--host-resolver-rules=MAP ${kOtherHost} 127.0.0.1`],
  });
  const folder = support.scratchFolder('page');
  const opened = [];
  const open = async (name, address, options) => {
    const page = await openPage(browser, address, options);
    opened.push([name, page, address.startsWith('file:') ? 'file://' : new URL(address).origin + '/']);
    return page;
  };
  try {
    const page = await open('served', home + 'index.html');

    // Every real demo, one at a time; served from a local host, the page
    // keeps each archive in its origin's private file system, and the
    // download reads it from there.
    const storages = [];
    for (const name of support.realDemos()) {
      const converted = await convertOnPage(page, [path.join(support.data, name)]);
      compareWithTool(name, converted, support.toolResult(support.data, [name]));
      if (converted.state === 'done') storages.push(converted.storage + (converted.storageNote ? ' with the note' : ''));
    }
    check('served: every archive came from the private file system, with no note about memory',
          storages.length >= 5 && storages.every((storage) => storage === 'disk'), storages.join(', '));

    // Several demos: listed with their sizes in natural name order at first;
    // moved, removed and added to, each time converted in the order shown,
    // which gives the archive the tool gives for that order of arguments.
    fs.copyFileSync(path.join(support.data, 'sample999_3levels.dem'), path.join(folder, 'run2.dem'));
    fs.copyFileSync(path.join(support.data, 'rec15_play.dem'), path.join(folder, 'run10.dem'));
    fs.copyFileSync(path.join(support.data, 'vkq_pair666_nopext.dem'), path.join(folder, 'extra.dem'));
    let shown = await convertOnPage(page, [path.join(folder, 'run10.dem'), path.join(folder, 'run2.dem')]);
    compareWithTool('run10.dem + run2.dem', shown, support.toolResult(folder, ['run2.dem', 'run10.dem']));
    check('several demos: listed in natural name order with their sizes',
          JSON.stringify(shown.files) === JSON.stringify(['run2.dem', 'run10.dem'].map((name) =>
            ({ name, size: quorlanSizeText(fs.statSync(path.join(folder, name)).size) }))),
          JSON.stringify(shown.files));
    await page.click('button[aria-label="Move run10.dem up"]');
    compareWithTool('run10.dem moved up', await pageResult(page), support.toolResult(folder, ['run10.dem', 'run2.dem']));
    await page.focus('button[aria-label="Move run10.dem down"]');
    await page.keyboard.press('Enter');
    const focusedAfter = await page.evaluate(() => document.activeElement.getAttribute('aria-label'));
    check('the focus stays on the moved demo\'s buttons', focusedAfter === 'Move run10.dem up', focusedAfter);
    shown = await pageResult(page);
    compareWithTool('run10.dem moved down by keyboard', shown, support.toolResult(folder, ['run2.dem', 'run10.dem']));
    await page.click('button[aria-label="Remove run2.dem"]');
    compareWithTool('run2.dem removed', await pageResult(page), support.toolResult(folder, ['run10.dem']));
    await chooseFiles(page, [path.join(folder, 'run2.dem'), path.join(folder, 'extra.dem')]);
    shown = await pageResult(page);
    compareWithTool('two more added after run10.dem', shown,
                    support.toolResult(folder, ['run10.dem', 'extra.dem', 'run2.dem']));
    check('added demos go after the ones listed', shown.files.map((f) => f.name).join(' ') === 'run10.dem extra.dem run2.dem',
          shown.files.map((f) => f.name).join(' '));

    // The next step: the folder, each engine's command line with the first
    // demo's name and the console commands; for FTE levels vkQuake's only.
    const nextStep = () => page.evaluate(() => ({
      engines: Array.from(document.querySelectorAll('#engine-commands code')).map((c) => c.textContent),
      consoles: Array.from(document.querySelectorAll('#console-commands li.console')).map((li) =>
        li.querySelector('.engines').textContent + ' ' +
        Array.from(li.querySelectorAll('code')).map((c) => c.textContent).join(' / ')),
      fteNote: !document.getElementById('fte-note').hidden,
      folder: document.querySelector('.steps li').textContent.replace(/\s+/g, ' '),
      copies: document.querySelectorAll('#result button.copy').length,
    }));
    await convertOnPage(page, [path.join(support.data, 'rec15_play.dem')]);
    let next = await nextStep();
    check('next step: a folder quorlan beside id1, never id1',
          next.folder.includes('make a folder quorlan beside id1') && next.folder.includes('never use id1 itself'), next.folder);
    check('next step: each engine\'s command line with the first demo',
          JSON.stringify(next.engines) === JSON.stringify(['quakespasm', 'ironwail', 'vkquake', 'joequake']
            .map((program) => `${program} -game quorlan +playdemo e1m1`)), JSON.stringify(next.engines));
    check('next step: console commands, JoeQuake\'s gamedir',
          JSON.stringify(next.consoles) === JSON.stringify([
            'Quakespasm, Ironwail, vkQuake: game quorlan / playdemo e1m1', 'JoeQuake: gamedir quorlan / playdemo e1m1']),
          JSON.stringify(next.consoles));
    check('next step: a copy button for every command', next.copies === 8 && !next.fteNote, JSON.stringify(next));
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: home.slice(0, -1) });
    await page.click('button[aria-label="Copy the JoeQuake command line"]');
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    check('Copy puts the command line on the clipboard', copied === 'joequake -game quorlan +playdemo e1m1', copied);
    await convertOnPage(page, [path.join(support.data, 'vkq_pair666_fte.dem')]);
    next = await nextStep();
    check('next step for FTE levels: vkQuake only, with a note',
          JSON.stringify(next.engines) === JSON.stringify(['vkquake -game quorlan +playdemo e1m2']) &&
          JSON.stringify(next.consoles) === JSON.stringify(['vkQuake: game quorlan / playdemo e1m2']) && next.fteNote,
          JSON.stringify(next));

    // The every-engine box: ticking it after a conversion converts again,
    // and the archive is then `split --plain`'s, every engine's lines shown;
    // unticking it converts again to plain `split`'s archive, vkQuake's
    // line only, with the way to the others.
    const fteNames = ['vkq_fte999_4levels.dem', 'vkq_mixed_5levels.dem'];
    const fteFiles = fteNames.map((name) => path.join(support.data, name));
    const pointer = 'Tick “Make the level demos play in every engine” to play them in the others too.';
    const allEngines = ['quakespasm', 'ironwail', 'vkquake', 'joequake']
      .map((program) => `${program} -game quorlan +playdemo e1m1`);
    const vkQuakeOnly = (shownNext) =>
      JSON.stringify(shownNext.engines) === JSON.stringify(['vkquake -game quorlan +playdemo e1m1']) &&
      JSON.stringify(shownNext.consoles) === JSON.stringify(['vkQuake: game quorlan / playdemo e1m1']) &&
      shownNext.fteNote && shownNext.noteText.replace(/\s+/g, ' ').endsWith(pointer);
    const nextWithNote = async () => ({
      ...(await nextStep()),
      noteText: await page.evaluate(() => document.getElementById('fte-note').textContent),
    });
    check('the every-engine box is off at the start', !(await page.isChecked('#plain')));
    shown = await convertOnPage(page, fteFiles);
    compareWithTool('FTE demos, box off', shown, support.toolResult(support.data, fteNames));
    next = await nextWithNote();
    check('FTE demos, box off: vkQuake\'s line only, pointing to the every-engine box', vkQuakeOnly(next),
          JSON.stringify(next));
    // The states the page passes through, noted as they are set.
    await page.evaluate(() => {
      window.statesSeen = [];
      new MutationObserver(() => window.statesSeen.push(document.body.dataset.state))
        .observe(document.body, { attributes: true, attributeFilter: ['data-state'] });
    });
    await page.check('#plain');
    const plainShown = await pageResult(page);
    const statesSeen = await page.evaluate(() => window.statesSeen.join(' '));
    check('ticking the every-engine box after a conversion converts again',
          statesSeen === 'working done', statesSeen);
    compareWithTool('FTE demos, box ticked afterwards', plainShown,
                    support.toolResult(support.data, fteNames, ['--plain']));
    check('the every-engine archive differs from the plain split\'s',
          plainShown.archive && shown.archive && !plainShown.archive.equals(shown.archive));
    next = await nextWithNote();
    check('FTE demos, box on: every engine\'s line, no FTE note',
          JSON.stringify(next.engines) === JSON.stringify(allEngines) && next.consoles.length === 2 &&
            !next.fteNote && next.copies === 8, JSON.stringify(next));
    // A level saved alone with the box on is that level of the every-engine
    // archive ending in a disconnect: the last level's entry as it is.
    const lastLevel = plainShown.rows.length - 1;
    const [savedLast] = await Promise.all([page.waitForEvent('download', { timeout: 60000 }),
                                           page.click(`button.level[data-level="${lastLevel}"]`)]);
    const lastBytes = fs.readFileSync(await savedLast.path());
    const lastEntry = quorlanPakEntry((at, length) => plainShown.archive.subarray(at, at + length),
                                      plainShown.archive.length, lastLevel);
    check('box on: the last level alone is the every-engine archive\'s entry',
          lastEntry && lastBytes.equals(plainShown.archive.subarray(lastEntry.offset, lastEntry.offset + lastEntry.size)),
          `${lastBytes.length} bytes`);
    await page.uncheck('#plain');
    compareWithTool('FTE demos, box unticked again', await pageResult(page),
                    support.toolResult(support.data, fteNames));
    next = await nextWithNote();
    check('box unticked: vkQuake\'s line only again, with the pointer', vkQuakeOnly(next), JSON.stringify(next));
    // What the rewrite drops shows as warnings, one item per demo.
    const dropNames = ['fte.dem', 'rich.dem'];
    for (const [name, how] of [['fte.dem', ['fte', '0.1']], ['rich.dem', ['protocols', 'FTE2/0x28:999/0x12+x']]]) {
      const made = spawnSync(support.demogen, [how[0], path.join(folder, name), how[1]]);
      check(`demogen made ${name}`, made.status === 0, String(made.stderr));
    }
    await page.check('#plain');
    shown = await convertOnPage(page, dropNames.map((name) => path.join(folder, name)));
    compareWithTool('generated FTE demos, box on', shown, support.toolResult(folder, dropNames, ['--plain']));
    check('box on: the drop lines are two warnings, one per demo',
          shown.warningItems === 2 && shown.warning.split('\n').every((line, i) =>
            line.startsWith(`quorlan: ${dropNames[i]}: --plain dropped `)),
          JSON.stringify(shown.warning));
    await page.uncheck('#plain');
    await pageResult(page);

    // A damaged demo: its failure in plain words, the tool's line, and the
    // way out: "Salvage and retry" runs it again with the box ticked.
    const bytes = fs.readFileSync(path.join(support.data, 'rec15_play.dem'));
    fs.writeFileSync(path.join(folder, 'cut.dem'), bytes.subarray(0, 90000));
    shown = await convertOnPage(page, [path.join(folder, 'cut.dem')]);
    compareWithTool('cut.dem', shown, support.toolResult(folder, ['cut.dem']));
    check('cut.dem: plain words and the checkbox named as the way out',
          shown.words.startsWith('cut.dem is damaged') &&
          shown.hint === 'Tick “Salvage a damaged demo” to keep the levels before the damage.' && shown.retry,
          JSON.stringify([shown.words, shown.hint, shown.retry]));
    await page.focus('#plain');
    await page.keyboard.press('Tab');
    check('Tab reaches Salvage and retry after the checkboxes',
          await page.evaluate(() => document.activeElement.id) === 'retry');
    await page.keyboard.press('Enter');
    compareWithTool('cut.dem, Salvage and retry', await pageResult(page),
                    support.toolResult(folder, ['cut.dem'], ['--salvage']));
    check('Salvage and retry ticks the box', await page.isChecked('#salvage'));
    // Ticking the box after a failure converts again.
    await convertOnPage(page, [path.join(folder, 'cut.dem')]);
    await page.check('#salvage');
    compareWithTool('cut.dem, box ticked after the failure', await pageResult(page),
                    support.toolResult(folder, ['cut.dem'], ['--salvage']));
    // A failure with no way out offers none.
    fs.writeFileSync(path.join(folder, 'early.dem'), bytes.subarray(0, 40));
    shown = await convertOnPage(page, [path.join(folder, 'early.dem')]);
    compareWithTool('early.dem', shown, support.toolResult(folder, ['early.dem']));
    check('early.dem: plain words, no salvage offered', shown.words === 'early.dem could not be converted.' &&
          !shown.retry && !shown.hint, JSON.stringify([shown.words, shown.hint]));
    // Two damaged demos salvaged: one warning each, as a list.
    fs.writeFileSync(path.join(folder, 'cut2.dem'), fs.readFileSync(path.join(support.data, 'sample15_3levels.dem')).subarray(0, 30000));
    shown = await convertOnPage(page, [path.join(folder, 'cut.dem'), path.join(folder, 'cut2.dem')], true);
    compareWithTool('cut.dem + cut2.dem salvaged', shown,
                    support.toolResult(folder, ['cut.dem', 'cut2.dem'], ['--salvage']));
    check('two salvage warnings are two items of a list', shown.warningItems === 2, String(shown.warningItems));

    // No level, no archive: a demo holding only its CD-track line, and a
    // vkQuake recording stopped before its level loaded (its first block).
    fs.writeFileSync(path.join(folder, 'nolevel.dem'), Buffer.from('-1\n'));
    const vkq = fs.readFileSync(path.join(support.data, 'vkq_pair666_fte.dem'));
    const firstBlock = vkq.indexOf(0x0a) + 1;
    fs.writeFileSync(path.join(folder, 'pext-only.dem'), vkq.subarray(0, firstBlock + 16 + vkq.readUInt32LE(firstBlock)));
    for (const files of [['nolevel.dem'], ['pext-only.dem'], ['run2.dem', 'nolevel.dem']]) {
      shown = await convertOnPage(page, files.map((name) => path.join(folder, name)));
      // Said by the page itself while the core converts such a demo to an
      // empty archive, or by the core's failure line once it fails it.
      const said = /^No level found in (pext-only|nolevel)\.dem/.test(shown.words) ||
                   /^quorlan: (pext-only|nolevel)\.dem: no level found/.test(shown.failure);
      check(`${files.join(' + ')}: no level found, nothing to download`,
            shown.state === 'failed' && !shown.downloadShown && shown.rows.length === 0 && said,
            JSON.stringify([shown.state, shown.words, shown.failure]));
    }

    // The download stays in view: at 1280 x 800 above the table, and in a
    // bar that stays on screen while a long table scrolls past.
    await page.setViewportSize({ width: 1280, height: 800 });
    const copies = [];
    for (let i = 1; i <= 40; i++) {
      const name = path.join(folder, `long${i}.dem`);
      fs.copyFileSync(path.join(support.data, 'sample15_3levels.dem'), name);
      copies.push(name);
    }
    shown = await convertOnPage(page, copies);
    const inView = () => page.evaluate(() => {
      const box = document.getElementById('download').getBoundingClientRect();
      return box.top >= 0 && box.bottom <= innerHeight;
    });
    check('160 levels: the download is in view at the start', shown.rows.length === 160 && await inView());
    await page.evaluate(() => document.querySelector('#levels tbody tr:last-child').scrollIntoView());
    check('160 levels: the download is in view with the table scrolled to its end', await inView());

    // One level at a time: each row offers its level alone, the tool's
    // archive of that level cut out of the demo (a chain of one level).
    await convertOnPage(page, [path.join(support.data, 'rec15_play.dem')]);
    for (const index of [1, 4]) {
      const [download] = await Promise.all([page.waitForEvent('download'),
                                            page.click(`button.level[data-level="${index}"]`)]);
      const level = fs.readFileSync(await download.path());
      const tool = support.toolResult(folder, [cutLevel(folder, `level${index}.dem`, 'rec15_play.dem', index)]);
      const entry = tool.archive && pakEntry(tool.archive, 0);
      check(`rec15_play.dem level ${index + 1} alone equals the tool's archive of it cut out`,
            entry && level.equals(entry.bytes) && download.suggestedFilename() === entry.name,
            `${download.suggestedFilename()}, ${level.length} bytes, the tool's ${entry && entry.name} ${entry && entry.bytes.length}`);
    }
    check('the archive is still offered after a level alone', (await pageResult(page)).state === 'done');

    // Drops: only files are taken; dragged text leaves the result alone. The
    // highlight holds while the pointer moves over the drop area's children.
    const before = await pageResult(page);
    await page.evaluate(() => {
      const transfer = new DataTransfer();
      transfer.setData('text/plain', 'not a demo');
      for (const type of ['dragenter', 'dragover', 'drop'])
        document.getElementById('drop').dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
    });
    const after = await pageResult(page);
    check('dropped text is ignored, the result kept', after.state === 'done' &&
          support.rowDifference(after.rows, support.toolResult(support.data, ['rec15_play.dem']).rows) === '' &&
          after.archive.equals(before.archive));
    const highlight = await page.evaluate(() => {
      const drop = document.getElementById('drop');
      const child = drop.querySelector('.drop-hint');
      const transfer = new DataTransfer();
      transfer.items.add(new File(['x'], 'x.dem'));
      const fire = (target, type) => target.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
      const seen = [];
      fire(drop, 'dragenter'); seen.push(drop.classList.contains('over'));
      fire(child, 'dragenter'); fire(drop, 'dragleave'); seen.push(drop.classList.contains('over'));
      fire(child, 'dragleave'); seen.push(drop.classList.contains('over'));
      return seen;
    });
    check('the highlight holds over the drop area\'s children and goes when the drag leaves',
          JSON.stringify(highlight) === '[true,true,false]', JSON.stringify(highlight));
    const sample = fs.readFileSync(path.join(support.data, 'sample666_3levels.dem')).toString('base64');
    await clearList(page);
    await page.evaluate((base64) => {
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      const transfer = new DataTransfer();
      transfer.items.add(new File([bytes], 'sample666_3levels.dem'));
      document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }, sample);
    compareWithTool('dropped sample666_3levels.dem', await pageResult(page),
                    support.toolResult(support.data, ['sample666_3levels.dem']));

    // Progress: a named bar, a percentage that reaches 100 % before the
    // result, and announcements only at the start and the end.
    const big = path.join(folder, 'big.dem');
    const made = spawnSync(support.demogen, ['stitch', big, '160', path.join(support.data, 'qfm_demo1.dem'),
                                             path.join(support.data, 'qfm_demo3.dem')]);
    check('demogen stitched a 160 MiB demo', made.status === 0, String(made.stderr));
    await clearList(page);
    await page.evaluate(() => {
      window.seen = { announced: [], percents: [], named: false };
      new MutationObserver(() => window.seen.announced.push(document.getElementById('announce').textContent))
        .observe(document.getElementById('announce'), { childList: true, characterData: true, subtree: true });
      new MutationObserver(() => {
        window.seen.percents.push(document.getElementById('percent').textContent);
        const bar = document.getElementById('progress');
        window.seen.named = window.seen.named || (bar.labels[0] && bar.labels[0].textContent === 'Converting');
      }).observe(document.getElementById('percent'), { childList: true, characterData: true, subtree: true });
    });
    await chooseFiles(page, [big]);
    shown = await pageResult(page);
    const seen = await page.evaluate(() => window.seen);
    check('the progress bar is named "Converting"', seen.named);
    const values = seen.percents.map((text) => parseInt(text, 10));
    check('progress: a percentage that never goes back and reaches 100 % before the result',
          shown.state === 'done' && values.length >= 3 && values.every((v, i) => i === 0 || v >= values[i - 1]) &&
          values[values.length - 1] === 100 && seen.percents.every((t) => /^\d+ %$/.test(t)),
          JSON.stringify(seen.percents));
    check('progress is announced at the start and the end only',
          JSON.stringify(seen.announced) === JSON.stringify(['Converting big.dem…', shown.ready]),
          JSON.stringify(seen.announced));

    // Cancel stops the worker and leaves nothing: no result, no worker, the
    // demo listed; the next conversion works.
    await clearList(page);
    const started = page.waitForEvent('worker');
    await chooseFiles(page, [big]);
    const closed = new Promise((resolve) => started.then((worker) => worker.on('close', resolve)));
    await page.waitForSelector('#cancel:visible');
    // Cancelled once the conversion's folder is there (it appears at once).
    const duringConversion = await storedFilesOnce(page, (files) => files.length > 0);
    await page.focus('#cancel');
    await page.keyboard.press('Enter');
    await Promise.race([closed, page.waitForTimeout(5000)]);
    // The conversion's own workers (its readers) end with it, a moment later.
    for (let wait = 0; wait < 50 && page.workers().length > 0; wait++) await page.waitForTimeout(100);
    const cancelled = await page.evaluate(() => ({
      state: document.body.dataset.state, result: !document.getElementById('result').hidden,
      failure: !document.getElementById('failure').hidden, listed: document.querySelectorAll('#file-list li').length,
      convert: !document.getElementById('cancelled').hidden, working: !document.getElementById('working').hidden,
    }));
    check('Cancel leaves no result and no worker',
          JSON.stringify(cancelled) === JSON.stringify({ state: 'idle', result: false, failure: false, listed: 1,
                                                         convert: true, working: false }) &&
          page.workers().length === 0 && await page.evaluate(() => document.body.dataset.state) === 'idle',
          JSON.stringify(cancelled) + ` ${page.workers().length} workers`);
    const leftByCancel = await storedFilesOnce(page, (files) => files.length === 0);
    check('Cancel leaves nothing in the private file system', duringConversion.length === 1 && leftByCancel.length === 0,
          JSON.stringify([duringConversion, leftByCancel]));
    check('after a cancel the focus is on Convert', await page.evaluate(() => document.activeElement.id) === 'convert');
    await page.keyboard.press('Enter');
    compareWithTool('big.dem converted after a cancel', await pageResult(page), support.toolResult(folder, ['big.dem']));

    // The private file system holds one folder per page: the archive
    // offered, as large as it, and no copy of the demos once converted;
    // converting again replaces it; a level saved alone adds its own until
    // the next conversion.
    shown = await convertOnPage(page, [path.join(support.data, 'rec15_play.dem')]);
    let stored = await storedFilesOnce(page, (files) => files.length === 1 && files[0].size >= 0);
    check('one folder in the private file system, holding only pak0.pak, as large as the archive offered',
          stored.length === 1 && stored[0].files === 'pak0.pak' &&
          shown.storage === 'disk' && shown.archive && stored[0].size === shown.archive.length,
          JSON.stringify([shown.storage, stored, shown.archive && shown.archive.length]));
    const firstStored = stored.length === 1 ? stored[0].name : '';
    const [levelSaved] = await Promise.all([page.waitForEvent('download'), page.click('button.level[data-level="2"]')]);
    await levelSaved.path();
    stored = await storedFilesOnce(page, (files) => files.length === 2 && files.every((file) => file.size >= 0));
    check('a level saved alone keeps its own archive beside the first', stored.length === 2 &&
          stored.some((file) => file.name === firstStored), JSON.stringify(stored));
    await clearList(page);
    await chooseFiles(page, [path.join(support.data, 'rec15_play.dem'), path.join(support.data, 'sample15_3levels.dem')]);
    shown = await pageResult(page);
    stored = await storedFilesOnce(page, (files) => files.length === 1 && files[0].size >= 0);
    check('converting again leaves only the new archive\'s file', shown.state === 'done' && stored.length === 1 &&
          stored[0].name !== firstStored && stored[0].size === shown.archive.length, JSON.stringify(stored));

    // At its start the page removes the files no open page holds (one a
    // page left in the middle of a conversion, say), and keeps those of the
    // site's other pages, whose downloads still work; a page closed leaves
    // none behind.
    const other = await page.context().newPage();
    await other.goto(home + 'index.html');
    const thisPagesFiles = (await storedFiles(page)).map((file) => file.name);
    await convertOnPage(other, [path.join(support.data, 'sample666_3levels.dem')]);
    const othersFiles = (await storedFilesOnce(other, (files) => files.length === 2 && files.every((file) => file.size >= 0)))
      .filter((file) => !thisPagesFiles.includes(file.name));
    await page.evaluate(async () => {
      const root = await navigator.storage.getDirectory();
      const folder = await root.getDirectoryHandle('quorlan-0-stale', { create: true });
      const file = await (await folder.getFileHandle('demo-0.dem', { create: true })).createWritable();
      await file.write('left behind');
      await file.close();
    });
    await page.reload();
    await page.waitForSelector('body[data-stale-removed="1"]');
    stored = await storedFiles(page);
    check('at the next start a stale file is removed and the other open page\'s file kept',
          othersFiles.length === 1 && stored.length === 1 && othersFiles[0].name === stored[0].name &&
          !stored.some((file) => file.name === 'quorlan-0-stale'), JSON.stringify([othersFiles, stored]));
    compareWithTool('the other page after the start of this one', await pageResult(other),
                    support.toolResult(support.data, ['sample666_3levels.dem']));
    await other.close({ runBeforeUnload: true });
    await page.reload();
    await page.waitForSelector('body[data-stale-removed="1"]');
    stored = await storedFilesOnce(page, (files) => files.length === 0);
    check('a page closed leaves nothing once the site is opened again', stored.length === 0, JSON.stringify(stored));

    // The keyboard: Tab reaches the drop area, the checkbox and the
    // download; Enter and Space work them; focus is visible.
    const keyboard = await open('keyboard', home + 'index.html');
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
    await keyboard.keyboard.press('Tab');
    focused = await focusRing();
    check('Tab reaches the every-engine checkbox after it, with a visible focus', focused.id === 'plain' && focused.outline,
          JSON.stringify(focused));
    for (const [key, expected] of [['Space', true], ['Enter', false]]) {
      await keyboard.keyboard.press(key);
      check(`${key} on the every-engine checkbox toggles it`, (await keyboard.isChecked('#plain')) === expected);
    }
    await chooseFiles(keyboard, [path.join(support.data, 'sample15_3levels.dem'), path.join(support.data, 'rec15_play.dem')]);
    await keyboard.waitForSelector('body[data-state="done"]');
    await keyboard.focus('#plain');
    await keyboard.keyboard.press('Tab');
    focused = await focusRing();
    check('Tab reaches the download after a conversion', focused.id === 'download' && focused.outline,
          JSON.stringify(focused));
    for (const key of ['Enter', 'Space']) {
      let saved = null;
      const seenDownload = keyboard.waitForEvent('download', { timeout: 5000 }).then((d) => { saved = d.suggestedFilename(); }, () => {});
      await keyboard.keyboard.press(key);
      await seenDownload;
      check(`${key} on the download saves pak0.pak`, saved === 'pak0.pak', String(saved));
    }
    // Every new control is in the Tab order, with a visible focus.
    await keyboard.focus('#drop');
    const reached = new Set();
    let ringless = [];
    for (let i = 0; i < 80; i++) {
      await keyboard.keyboard.press('Tab');
      const at = await keyboard.evaluate(() => {
        const e = document.activeElement;
        const style = getComputedStyle(e);
        return { kind: e.id || e.dataset.action || (e.dataset.copy !== undefined ? 'copy' : '') ||
                       (e.dataset.level !== undefined ? 'level' : e.tagName),
                 outline: style.outlineStyle !== 'none' && style.outlineWidth !== '0px' };
      });
      reached.add(at.kind);
      if (!at.outline && at.kind !== 'BODY') ringless.push(at.kind);
    }
    const wanted = ['drop', 'clear', 'up', 'down', 'remove', 'salvage', 'plain', 'download', 'copy', 'level'];
    check('Tab reaches every control: ' + wanted.join(', '), wanted.every((kind) => reached.has(kind)) && ringless.length === 0,
          `reached ${Array.from(reached).join(' ')}; no focus ring on ${ringless.join(' ')}`);
    await keyboard.focus('button.level[data-level="0"]');
    let levelName = null;
    const levelDownload = keyboard.waitForEvent('download', { timeout: 10000 }).then((d) => { levelName = d.suggestedFilename(); }, () => {});
    await keyboard.keyboard.press('Enter');
    await levelDownload;
    check('Enter on a row\'s level button saves that level', levelName === 'e1m1.dem', String(levelName));

    // A phone: 390 px wide, a demo with a 120-character name; nothing wider
    // than the screen, the name shown whole, a row's level reachable by
    // keyboard and by touch, the checkbox by touch.
    const longName = 'a-very-long-recording-name-'.repeat(5).slice(0, 116) + '.dem';
    fs.copyFileSync(path.join(support.data, 'sample15_3levels.dem'), path.join(folder, longName));
    const phone = await open('phone', home + 'index.html',
                             { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
    await chooseFiles(phone, [path.join(folder, longName)]);
    await phone.waitForSelector('body[data-state="done"]');
    const widths = await phone.evaluate(() => ({
      page: document.documentElement.scrollWidth, screen: document.documentElement.clientWidth,
      name: document.querySelector('.file-name').textContent.length,
      nameFits: document.querySelector('.file-name').getBoundingClientRect().right <= document.documentElement.clientWidth,
      tableScrolls: getComputedStyle(document.querySelector('.table-scroll')).overflowX,
    }));
    check('390 px, a 120-character name: no sideways scroll, the name whole within the screen',
          longName.length === 120 && widths.page <= widths.screen && widths.screen === 390 && widths.name === 120 &&
          widths.nameFits && widths.tableScrolls === 'auto', JSON.stringify(widths));
    await phone.focus('#download');
    let phoneReach = -1;
    for (let i = 0; i < 40; i++) {
      await phone.keyboard.press('Tab');
      if (await phone.evaluate(() => document.activeElement.dataset.level === '2')) { phoneReach = i; break; }
    }
    check('390 px: the keyboard reaches a row\'s level', phoneReach >= 0);
    const [tapped] = await Promise.all([phone.waitForEvent('download'), phone.tap('button.level[data-level="3"]')]);
    check('390 px: a tap on a row saves its level', tapped.suggestedFilename() === 'e1m3.dem', tapped.suggestedFilename());
    await phone.tap('#salvage');
    check('390 px: a tap ticks the checkbox', await phone.isChecked('#salvage'));
    // The every-engine box, tapped, converts again; the page still fits.
    await phone.tap('#plain');
    check('390 px: a tap ticks the every-engine checkbox', await phone.isChecked('#plain'));
    await phone.waitForSelector('body[data-state="done"]');
    check('390 px, every-engine box ticked: no sideways scroll',
          await phone.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth &&
                                     window.scrollX === 0));
    await phone.tap('#plain');
    await phone.waitForSelector('body[data-state="done"]');
    // With a second demo the table gains its File column: the long name is
    // cut short there, whole on hover, and the table scrolls inside itself
    // if it must, never the page.
    await chooseFiles(phone, [path.join(folder, 'run2.dem')]);
    await phone.waitForSelector('body[data-state="done"]');
    const wide = await phone.evaluate(() => {
      const cell = document.querySelector('td[data-column="file"] span');
      return { page: document.documentElement.scrollWidth, screen: document.documentElement.clientWidth,
               title: cell.title.length, cut: cell.scrollWidth > cell.clientWidth };
    });
    check('390 px, two demos: no sideways scroll, the long name cut short in the table with its whole name on hover',
          wide.page <= wide.screen && wide.title === 120 && wide.cut, JSON.stringify(wide));
    const [lastTapped] = await Promise.all([phone.waitForEvent('download'), phone.tap('button.level[data-level="6"]')]);
    const seventh = await phone.evaluate(() => document.querySelectorAll('td[data-column="demo"]')[6].textContent);
    check('390 px, two demos: a tap on the last column saves that level', lastTapped.suggestedFilename() === seventh + '.dem',
          `${lastTapped.suggestedFilename()}, the row's ${seventh}`);
    check('390 px, two demos: still no sideways scroll of the page',
          await phone.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth &&
                                     window.scrollX === 0));

    // Contrast of 3:1 or more for the drop area's border and every control,
    // 4.5:1 for text, in the light scheme and the dark one, which follows
    // the system's.
    for (const scheme of ['light', 'dark']) {
      await keyboard.emulateMedia({ colorScheme: scheme });
      const measured = await contrasts(keyboard);
      const low = Object.entries(measured.found).filter(([name, value]) => value < (/text/.test(name) ? 4.5 : 3));
      check(`${scheme}: every border, control and text stands out (${Object.keys(measured.found).length} measured)`,
            low.length === 0 && Object.keys(measured.found).length >= 14,
            low.map(([name, value]) => `${name} ${value.toFixed(2)}`).join(', '));
      const dark = await keyboard.evaluate(() => matchMedia('(prefers-color-scheme: dark)').matches);
      const lightness = (text) => text.match(/[\d.]+/g).slice(0, 3).map(Number).reduce((a, b) => a + b, 0) / 3;
      check(`${scheme}: the page is ${scheme}`, dark === (scheme === 'dark') &&
            (scheme === 'dark' ? lightness(measured.page) < 60 && lightness(measured.ink) > 180
                               : lightness(measured.page) > 200 && lightness(measured.ink) < 60),
            `${measured.page} behind ${measured.ink}`);
    }

    // The icon: a PNG at 32, 192 and 512 px, the one the page names; the
    // server saw no request for a file it does not have.
    for (const size of [32, 192, 512]) {
      const png = fs.readFileSync(path.join(site, `icon-${size}.png`));
      check(`icon-${size}.png is a ${size} x ${size} PNG`,
            png.subarray(1, 4).toString() === 'PNG' && png.readUInt32BE(16) === size && png.readUInt32BE(20) === size);
    }
    check('the page names its icon', await page.evaluate(() => document.querySelector('link[rel="icon"]').href.endsWith('icon-32.png')));

    // Without JavaScript the page says it needs it.
    const noScript = await open('without JavaScript', home + 'index.html', { javaScriptEnabled: false });
    check('without JavaScript: a line says the page needs it', await noScript.isVisible('noscript p, .noscript'),
          await noScript.evaluate(() => document.body.innerText.slice(0, 200)));

    // A secure context (http on this machine): the manifest and the service
    // worker, and with them the page opens and converts offline.
    const secure = await open('secure', home + 'index.html');
    const registered = await secure.evaluate(async () => {
      const registration = await navigator.serviceWorker.ready;
      const link = document.querySelector('link[rel="manifest"]');
      return { active: !!registration.active, manifest: link && link.href };
    });
    const manifest = registered.manifest && await (await secure.context().request.get(registered.manifest)).json();
    registered.sizes = manifest && manifest.icons.map((icon) => icon.sizes);
    check('secure context: a service worker and a manifest with the three icons',
          registered.active && JSON.stringify(registered.sizes) === '["32x32","192x192","512x512"]',
          JSON.stringify(registered));
    await secure.reload();
    await secure.evaluate(() => navigator.serviceWorker.ready);
    await secure.context().setOffline(true);
    await secure.reload();
    compareWithTool('offline: sample15_3levels.dem',
                    await convertOnPage(secure, [path.join(support.data, 'sample15_3levels.dem')]),
                    support.toolResult(support.data, ['sample15_3levels.dem']));
    await secure.context().setOffline(false);

    // Opened straight from a file, as a double-click on index.html opens it,
    // and over plain http from another host: no manifest, no service worker,
    // no error, and the page works.
    const local = await open('from a file', 'file://' + path.join(site, 'index.html'));
    const plain = await open('plain http to another host', otherHome + 'index.html');
    for (const [name, where] of [['from a file', local], ['plain http to another host', plain]]) {
      const converted = await convertOnPage(where, [path.join(support.data, 'sample999_3levels.dem')]);
      compareWithTool(`${name}: sample999_3levels.dem`, converted, support.toolResult(support.data, ['sample999_3levels.dem']));
      // Neither is given a private file system: the archive stays in memory,
      // and the page says so.
      check(`${name}: pak0.pak kept in memory, with the note saying so`,
            converted.storage === 'memory' && converted.storageNote, JSON.stringify([converted.storage, converted.storageNote]));
      const offered = await where.evaluate(async () => ({
        manifest: !!document.querySelector('link[rel="manifest"]'),
        // A page from a file may not even ask (its origin is opaque).
        workers: await (navigator.serviceWorker ? navigator.serviceWorker.getRegistrations() : Promise.resolve([]))
          .then((list) => list.length, () => 0),
      }));
      check(`${name}: no manifest, no service worker`, !offered.manifest && offered.workers === 0, JSON.stringify(offered));
    }

    // Nothing leaves the browser: every request is for the page's own files.
    for (const [name, openedPage, origin] of opened) {
      const strays = openedPage.requests.filter((request) => !staysHome(request, origin));
      check(`${name}: no request leaves the page`, strays.length === 0,
            strays.map((r) => r.method() + ' ' + r.url().slice(0, 80)).join(', '));
      check(`${name}: no script or console error`, openedPage.problems.length === 0, openedPage.problems.join('; '));
    }
    check('the server was asked for no file it lacks (no /favicon.ico)', server.missing.length === 0,
          server.missing.join(' '));
  } finally {
    await browser.close();
    server.close();
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

main().catch((error) => check('page test ran to its end', false, error.stack)).finally(support.summary);
