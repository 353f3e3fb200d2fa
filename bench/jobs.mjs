// The in-page conversions against poppler, and the memory of output jobs.
//   node bench/jobs.mjs      (after a release build; needs ghostscript)
// Prints, in one run: PDF to Images through the page (PNG at 150 dpi) beside
// `pdftoppm -r 150 -png`, PDF to Text beside `pdftotext`, both interleaved
// A B A B with the median ratio; the renderer's memory after page 5 and
// after page 50; and the server's peak memory over a 2 GB zip job.

import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { randomBytes } from 'node:crypto';
import path from 'node:path';
import { launchChromium, openPage, startFolvane } from '../tests/ui/harness.mjs';

const RUNS = Number(process.env.BENCH_RUNS || 3);
const WORDS = ('the invoice total payment account balance quarter report figure table section review ' +
  'customer order delivery schedule contract service period annual summary detail note item').split(' ');

function prosePdf(file, pages) {
  let ps = '';
  let seed = 7;
  const next = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed; };
  for (let p = 1; p <= pages; p++) {
    ps += '/Times-Roman findfont 11 scalefont setfont\n';
    for (let line = 0; line < 46; line++) {
      const words = Array.from({ length: 12 }, () => WORDS[next() % WORDS.length]).join(' ');
      ps += `72 ${740 - line * 14.5} moveto (${words}) show\n`;
    }
    ps += `/Helvetica-Bold findfont 9 scalefont setfont 290 40 moveto (${p}) show showpage\n`;
  }
  writeFileSync(`${file}.ps`, ps);
  execFileSync('gs', ['-q', '-dSAFER', '-dBATCH', '-dNOPAUSE', '-sDEVICE=pdfwrite', '-sPAPERSIZE=letter',
    `-sOutputFile=${file}`, `${file}.ps`]);
  return file;
}

function scannedPdf(file, pages) {
  const source = prosePdf(`${file}.src.pdf`, pages);
  execFileSync('gs', ['-q', '-dSAFER', '-dBATCH', '-dNOPAUSE', '-sDEVICE=pdfimage24', '-r200',
    `-sOutputFile=${file}`, source]);
  return file;
}

function seconds(run) {
  const start = process.hrtime.bigint();
  run();
  return Number(process.hrtime.bigint() - start) / 1e9;
}

async function secondsAsync(run) {
  const start = process.hrtime.bigint();
  await run();
  return Number(process.hrtime.bigint() - start) / 1e9;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function rendererRssKiB() {
  // The renderers are Chromium processes under this one with --type=renderer.
  let largest = 0;
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      if (!cmd.includes('--type=renderer') || cmd.includes('--extension-process')) continue;
      const status = readFileSync(`/proc/${pid}/status`, 'utf8');
      const ppids = [];
      for (let at = pid; at && at !== '1' && ppids.length < 10;) {
        at = /PPid:\s+(\d+)/.exec(readFileSync(`/proc/${at}/status`, 'utf8'))[1];
        ppids.push(Number(at));
      }
      if (!ppids.includes(process.pid)) continue;
      largest = Math.max(largest, Number(/VmRSS:\s+(\d+)/.exec(status)[1]));
    } catch {
      // The process ended while we looked.
    }
  }
  return largest;
}

async function runTool(browser, server, tool, file, options, onAdd) {
  const out = mkdtempSync(path.join(server.root, 'out-'));
  const page = await openPage(browser, server);
  try {
    await page.route('**/api/choose-folder', (route) => route.fulfill({ json: { dir: out } }));
    let adds = 0;
    await page.route('**/api/job/add?**', async (route) => {
      adds += 1;
      if (onAdd) onAdd(adds);
      await route.continue();
    });
    const nav = page.locator(`#toolnav [data-tool="${tool}"]`);
    if (await nav.count()) await nav.click();
    else {
      await page.click('#moreBtn');
      await page.click(`#toolGrid [data-tool="${tool}"]`);
    }
    await page.click('#changeDir');
    await page.setInputFiles('#picker', [file]);
    for (const [key, value] of options) await page.click(`#options button[data-key="${key}"][data-value="${value}"]`);
    const time = await secondsAsync(async () => {
      await page.click('#goBtn');
      await page.locator('#pop').waitFor({ state: 'visible', timeout: 600000 });
    });
    const title = await page.locator('#popTitle').textContent();
    if (title !== 'Conversion complete') throw new Error(await page.locator('#popNote').textContent());
    return time;
  } finally {
    await page.context().close();
    rmSync(out, { recursive: true, force: true });
  }
}

function post(server, pathAndQuery, body, size) {
  return new Promise((resolve, reject) => {
    const request = http.request({
      host: '127.0.0.1', port: new URL(server.origin).port, method: 'POST', path: pathAndQuery,
      headers: { 'X-Token': server.token, 'Content-Length': size },
    }, (reply) => {
      let text = '';
      reply.on('data', (d) => { text += d; });
      reply.on('end', () => (reply.statusCode === 200 ? resolve(JSON.parse(text)) : reject(new Error(text))));
    });
    request.on('error', reject);
    (async () => {
      for (const piece of body()) {
        if (!request.write(piece)) await new Promise((r) => request.once('drain', r));
      }
      request.end();
    })();
  });
}

function memoryKiB(pid, field) {
  return Number(new RegExp(`${field}:\\s+(\\d+)`).exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

async function zipJobPeak(server) {
  const idle = memoryKiB(server.pid, 'VmRSS');
  const block = randomBytes(1 << 20);
  const out = mkdtempSync(path.join(server.root, 'zipout-'));
  const start = JSON.stringify({ folder: 'big', zip: true, outDir: out });
  const { job } = await post(server, '/api/job/start', function* () { yield start; }, Buffer.byteLength(start));
  for (let n = 0; n < 8; n++) {
    await post(server, `/api/job/add?job=${job}&name=part${n}.bin`, function* () {
      for (let i = 0; i < 256; i++) yield block;
    }, 256 << 20);
  }
  const time = await secondsAsync(() => post(server, `/api/job/finish?job=${job}`, function* () {}, 0));
  const peak = memoryKiB(server.pid, 'VmHWM');
  rmSync(out, { recursive: true, force: true });
  return { idle, peak, time };
}

async function main() {
  if (process.env.BENCH_ONLY === 'zip') return zipJob();
  const server = await startFolvane();
  const browser = await launchChromium();
  const work = mkdtempSync(path.join(server.root, 'bench-'));
  try {
    const text50 = prosePdf(path.join(work, 'text50.pdf'), 50);
    const scan20 = scannedPdf(path.join(work, 'scan20.pdf'), 20);
    console.log('inputs: text50.pdf (50 pages set by ghostscript), scan20.pdf (20 pages, 200 dpi images)');

    // The renderer's memory is sampled as pages 5 and 50 of the first run go out.
    const samples = {};
    const sample = (n) => {
      if (n === 5 || n === 50) samples[n] = rendererRssKiB();
    };
    for (const [name, file] of [['50-page text PDF', text50], ['20-page scanned PDF', scan20]]) {
      const ours = [];
      const theirs = [];
      for (let i = 0; i < RUNS; i++) {
        const watch = file === text50 && i === 0 ? sample : null;
        ours.push(await runTool(browser, server, 'pdf2img', file, [['format', 'png'], ['dpi', '150']], watch));
        const dir = mkdtempSync(path.join(work, 'ppm-'));
        theirs.push(seconds(() => execFileSync('pdftoppm', ['-r', '150', '-png', file, path.join(dir, 'p')])));
        rmSync(dir, { recursive: true, force: true });
      }
      const ratios = ours.map((t, i) => t / theirs[i]);
      console.log(`PDF to Images, PNG 150 dpi, ${name}: page ${median(ours).toFixed(2)} s, ` +
        `pdftoppm ${median(theirs).toFixed(2)} s, median ratio ${median(ratios).toFixed(2)} (goal <= 3)`);
    }

    const ours = [];
    const theirs = [];
    for (let i = 0; i < RUNS; i++) {
      ours.push(await runTool(browser, server, 'pdf2txt', text50, []));
      theirs.push(seconds(() => execFileSync('pdftotext', [text50, path.join(work, 'out.txt')])));
    }
    console.log(`PDF to Text, 50-page text PDF: page ${median(ours).toFixed(2)} s, ` +
      `pdftotext ${median(theirs).toFixed(2)} s, median ratio ${median(ours.map((t, i) => t / theirs[i])).toFixed(2)}`);

    const growth = (samples[50] / samples[5] - 1) * 100;
    console.log(`renderer memory: after page 5 ${(samples[5] / 1024).toFixed(1)} MB, after page 50 ` +
      `${(samples[50] / 1024).toFixed(1)} MB (${growth >= 0 ? '+' : ''}${growth.toFixed(1)}%, goal within 10%)`);
  } finally {
    await browser.close();
    await server.stop();
  }
  await zipJob();
}

// On a fresh server, so its peak is the zip job's own.
async function zipJob() {
  const zipServer = await startFolvane();
  try {
    const { idle, peak, time } = await zipJobPeak(zipServer);
    console.log(`2 GB zip job (8 x 256 MiB incompressible): finish ${time.toFixed(1)} s, server peak memory ` +
      `${(peak / 1024).toFixed(1)} MB (goal < 50 MB), idle server before the job ${(idle / 1024).toFixed(1)} MB`);
  } finally {
    await zipServer.stop();
  }
}

await main();
