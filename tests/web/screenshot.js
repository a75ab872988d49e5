// Takes docs/web.png: the page in Chromium after converting a real demo.
//   node tests/web/screenshot.js [OUT.png]   (after tools/build-web.sh)
const path = require('path');
const { chromium } = require('playwright-core');
const support = require('./support');

(async () => {
  const out = process.argv[2] || path.join(support.repo, 'docs', 'web.png');
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  try {
    const page = await browser.newPage({ viewport: { width: 900, height: 720 } });
    await page.goto('file://' + path.join(support.webBuild, 'site', 'index.html'));
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#drop')]);
    await chooser.setFiles(path.join(support.data, 'rec15_play.dem'));
    await page.waitForSelector('body[data-state="done"]');
    await page.mouse.move(0, 0);
    await page.focus('#salvage');
    await page.keyboard.press('Tab');
    await page.screenshot({ path: out, fullPage: true });
    console.log('wrote ' + out);
  } finally {
    await browser.close();
  }
})();
