// Opens the ground station's page in headless Chromium (driven by playwright-core), waits
// until it shows a locked tracker, reads what it shows, sends a command from the command box,
// checks that the page itself refuses a command request without the token, and saves a
// screenshot. Prints one JSON object with what it read.
//
//   node browser_check.cjs PLAYWRIGHT_DIR URL SCREENSHOT COMMAND [--hold SECONDS --metrics FILE]
//                          [--small FILE] [--ready FILE] [--image PLANES] [--ident STARS]
//
// --ready writes FILE once the page receives the station's updates. --image waits, after the
// command, until the page has drawn pictures of a compressed image holding at least two
// different plane counts and at least PLANES planes, and reports the plane counts drawn.
// --ident waits until the field shows at least STARS identified stars with catalogue numbers
// and reports them with the attitude error the page shows.
// With --hold the page stays open that long and the page's JavaScript heap and DOM size are
// written to FILE every 10 s (scripts/bench-web.sh). --small also writes the screenshot at 60 %.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');

const [pwDir, url, shot, command, ...rest] = process.argv.slice(2);
const opt = {};
for (let i = 0; i < rest.length; i += 2) opt[rest[i].replace(/^--/, '')] = rest[i + 1];
const { chromium } = require(path.resolve(pwDir, 'node_modules', 'playwright-core'));

function fail(msg) {
  process.stderr.write('browser_check: ' + msg + '\n');
  process.exit(1);
}

(async () => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zq4m-chromium-'));
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.ZQ4M_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1400, height: 1250 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  const out = {};
  try {
    const page = ctx.pages()[0] || await ctx.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    // Nothing may be fetched from anywhere but the station.
    const origin = new URL(url).origin;
    const foreign = [];
    page.on('request', (r) => { if (!r.url().startsWith(origin)) foreign.push(r.url()); });
    await page.goto(url);
    if (opt.ready) {
      await page.waitForFunction(() => Number(document.getElementById('conn').dataset.updates || 0) > 0,
                                 null, { timeout: 60000, polling: 100 });
      fs.writeFileSync(opt.ready, 'ready\n');
    }
    await page.waitForFunction(() => document.getElementById('lock').dataset.locked === '1' &&
                               document.getElementById('acs-info').dataset.tlm !== undefined &&
                               Number(document.getElementById('conn').dataset.updates || 0) > 3,
                               null, { timeout: 180000, polling: 200 });
    // One consistent reading: what the page showed from one update.
    Object.assign(out, await page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return {
        ra: Number($('ra').textContent), dec: Number($('dec').textContent), roll: Number($('roll').textContent),
        acs_tlm: Number($('acs-info').dataset.tlm), q: JSON.parse($('acs-info').dataset.q),
        locked: $('lock').dataset.locked === '1', lock_text: $('lock').textContent,
        tlm: Number($('tlm-count').dataset.tlm), seq: $('seq').textContent,
        lines: Array.from($('lines').tBodies[0].rows).map((r) => Array.from(r.cells).map((c) => c.textContent)),
      };
    }));

    // A request from the page without the token is refused.
    out.no_token = await page.evaluate(async () => {
      const r = await fetch('command', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                         body: JSON.stringify({ line: 3, framing: 'plain', text: 'not sent' }) });
      return r.status;
    });

    // The command box: GSE line, plain framing; the station's note comes back in the replies.
    await page.selectOption('#cmd-line', '3');
    await page.selectOption('#cmd-framing', 'plain');
    await page.fill('#cmd-text', command);
    await page.click('#cmd-send');
    await page.waitForFunction((c) => document.getElementById('replies').textContent.includes('sent on ser3 (plain): ' + c),
                               command, { timeout: 60000, polling: 200 });
    out.history = await page.evaluate(() => document.getElementById('cmd-history').textContent);
    out.cmd_status = await page.textContent('#cmd-status');

    if (opt.image) {
      // The picture refines: the page draws it again as planes arrive.
      await page.waitForFunction((n) => {
        const p = JSON.parse(document.getElementById('image').dataset.planes || '[]');
        return p.length >= 2 && Math.max(...p) >= n;
      }, Number(opt.image), { timeout: 180000, polling: 200 });
      Object.assign(out, await page.evaluate(() => {
        const c = document.getElementById('image');
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        const grey = new Set();
        for (let i = 0; i < d.length; i += 4) grey.add(d[i]);
        return { image_planes: JSON.parse(c.dataset.planes), image_info: document.getElementById('image-info').textContent,
                 image_greys: grey.size };
      }));
    }

    if (opt.ident) {
      await page.waitForFunction((n) => {
        const id = JSON.parse(document.getElementById('field').dataset.identified || '[]');
        return id.filter((s) => s.star !== null).length >= n &&
               document.getElementById('truth-err').textContent.includes('inertial');
      }, Number(opt.ident), { timeout: 240000, polling: 200 });
      Object.assign(out, await page.evaluate(() => ({
        identified: JSON.parse(document.getElementById('field').dataset.identified),
        identified_from: document.getElementById('ident-from').textContent,
        truth_err: document.getElementById('truth-err').textContent,
        ident_text: document.getElementById('ident').textContent,
      })));
    }

    if (opt.hold) {
      const cdp = await ctx.newCDPSession(page);
      await cdp.send('Performance.enable');
      const end = Date.now() + Number(opt.hold) * 1000;
      const rows = [];
      while (Date.now() < end) {
        await page.waitForTimeout(Math.min(10000, Math.max(0, end - Date.now())));
        const m = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((x) => [x.name, x.value]));
        const updates = await page.evaluate(() => Number(document.getElementById('conn').dataset.updates));
        rows.push({ t: Date.now(), heap: m.JSHeapUsedSize, nodes: m.Nodes, updates });
        fs.writeFileSync(opt.metrics, JSON.stringify(rows) + '\n');
      }
    }

    const png = await page.screenshot({ path: shot, fullPage: true });
    // Not blank: the picture has many colours.
    out.colours = await page.evaluate(async (b64) => {
      const img = new Image();
      img.src = 'data:image/png;base64,' + b64;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.width; c.height = img.height;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      const d = g.getImageData(0, 0, c.width, c.height).data;
      const seen = new Set();
      for (let i = 0; i < d.length; i += 4 * 7) seen.add((d[i] << 16) | (d[i + 1] << 8) | d[i + 2]);
      return seen.size;
    }, png.toString('base64'));
    // A smaller copy (60 %) for the README.
    if (opt.small) {
      const url = await page.evaluate(async (b64) => {
        const img = new Image();
        img.src = 'data:image/png;base64,' + b64;
        await img.decode();
        const c = document.createElement('canvas');
        c.width = Math.round(img.width * 0.6); c.height = Math.round(img.height * 0.6);
        const g = c.getContext('2d');
        g.imageSmoothingQuality = 'high';
        g.drawImage(img, 0, 0, c.width, c.height);
        return c.toDataURL('image/png');
      }, png.toString('base64'));
      fs.writeFileSync(opt.small, Buffer.from(url.split(',')[1], 'base64'));
    }
    out.errors = errors;
    out.foreign = foreign;
  } catch (e) {
    await ctx.close();
    fail(String(e && e.stack || e));
  }
  await ctx.close();
  fs.rmSync(profile, { recursive: true, force: true });
  process.stdout.write(JSON.stringify(out) + '\n');
})();
