// Takes the README's screenshots of the page in Chromium into a folder
// (default docs/), after tools/build-web.sh:
//   web.png             two demos converted, 1280 x 800, light
//   web-dark.png        the same in the dark scheme
//   web-failure.png     a damaged demo's failure and its way out
//   web-progress.png    a conversion under way, with Cancel
//   web-phone.png       a 390 px phone, a demo with a 120-character name
//   web-phone-dark.png  the same in the dark scheme
//   node tests/web/screenshot.js [FOLDER]
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { chromium } = require('playwright-core');
const support = require('./support');

// Opens the page from the site's folder in a page of its own.
async function openPage(browser, options) {
  const page = await browser.newPage(options);
  await page.goto('file://' + path.join(support.webBuild, 'site', 'index.html'));
  return page;
}

// Chooses files and waits until the page shows what came of them.
async function choose(page, files, state = 'body[data-state="done"], body[data-state="failed"]') {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#drop')]);
  await chooser.setFiles(files);
  await page.waitForSelector(state);
  await page.mouse.move(0, 0);
}

(async () => {
  const out = process.argv[2] || path.join(support.repo, 'docs');
  const folder = support.scratchFolder('shots');
  const copy = (from, name) => {
    fs.copyFileSync(path.join(support.data, from), path.join(folder, name));
    return path.join(folder, name);
  };
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  try {
    const runs = [copy('rec15_play.dem', 'run-part1.dem'), copy('sample666_3levels.dem', 'run-part2.dem')];
    for (const [scheme, name] of [['light', 'web.png'], ['dark', 'web-dark.png']]) {
      const page = await openPage(browser, { viewport: { width: 1280, height: 800 }, colorScheme: scheme });
      await choose(page, runs);
      await page.focus('#download');
      await page.screenshot({ path: path.join(out, name), fullPage: true });
      console.log('wrote ' + path.join(out, name));
    }

    const cut = path.join(folder, 'marathon.dem');
    fs.writeFileSync(cut, fs.readFileSync(path.join(support.data, 'rec15_play.dem')).subarray(0, 90000));
    const failed = await openPage(browser, { viewport: { width: 1280, height: 800 } });
    await choose(failed, [cut]);
    await failed.screenshot({ path: path.join(out, 'web-failure.png'), fullPage: true });
    console.log('wrote ' + path.join(out, 'web-failure.png'));

    const big = path.join(folder, 'speedrun-e1.dem');
    spawnSync(support.demogen, ['stitch', big, '400', path.join(support.data, 'qfm_demo1.dem'),
                                path.join(support.data, 'qfm_demo3.dem')]);
    const working = await openPage(browser, { viewport: { width: 1280, height: 800 } });
    await choose(working, [big], 'body[data-state="working"]');
    await working.waitForFunction(() => document.getElementById('progress').value >= 20);
    await working.screenshot({ path: path.join(out, 'web-progress.png') });
    console.log('wrote ' + path.join(out, 'web-progress.png'));

    const longName = 'a-very-long-recording-name-'.repeat(5).slice(0, 116) + '.dem';
    const phoneDemo = copy('sample15_3levels.dem', longName);
    for (const [scheme, name] of [['light', 'web-phone.png'], ['dark', 'web-phone-dark.png']]) {
      const phone = await openPage(browser, { viewport: { width: 390, height: 844 }, colorScheme: scheme,
                                              isMobile: true, hasTouch: true, deviceScaleFactor: 1 });
      await choose(phone, [phoneDemo]);
      await phone.screenshot({ path: path.join(out, name), fullPage: true });
      console.log('wrote ' + path.join(out, name));
    }
  } finally {
    await browser.close();
    fs.rmSync(folder, { recursive: true, force: true });
  }
})();
