// PDF to Images and PDF to Text in the page: PDF.js in real Chromium, the
// files sent to the real folvane as output jobs, results checked with
// poppler, ImageMagick and unzip.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { launchChromium, makePdf, openPage, startFolvane } from './harness.mjs';

let server;
let browser;

before(async () => {
  server = await startFolvane();
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

function input(name) {
  return path.join(server.input, name);
}

/** A one-page PDF of the given size in points with a line of text on it. */
function sizedPdf(name, width, height) {
  const stream = 'BT /F1 24 Tf 36 36 Td (Big page) Tj ET';
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${width} ${height}] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>`,
    `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  let body = '%PDF-1.4\n';
  const offsets = objects.map((object, i) => {
    const at = body.length;
    body += `${i + 1} 0 obj\n${object}\nendobj\n`;
    return at;
  });
  const xref = body.length;
  body += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const at of offsets) body += `${String(at).padStart(10, '0')} 00000 n \n`;
  body += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  writeFileSync(input(name), body, 'latin1');
  return input(name);
}

/** Two pages of running text set by ghostscript, in two fonts and sizes. */
function prosePdf(name) {
  const lines = [
    ['Times-Roman', 14, 'Invoices are due within thirty days of receipt.'],
    ['Helvetica', 11, 'Late payments carry a fee of two percent per month,'],
    ['Helvetica', 11, 'charged on the first business day after the due date.'],
    ['Courier', 10, 'Reference: ACME-2024-0042 / Batch 7'],
  ];
  let ps = '';
  for (let p = 1; p <= 2; p++) {
    lines.forEach(([font, size, text], i) => {
      ps += `/${font} findfont ${size} scalefont setfont 72 ${720 - i * 24} moveto (${text} Page ${p}.) show\n`;
    });
    ps += 'showpage\n';
  }
  const source = input(`${name}.ps`);
  writeFileSync(source, ps);
  execFileSync('gs', ['-q', '-dSAFER', '-dBATCH', '-dNOPAUSE', '-sDEVICE=pdfwrite', '-sPAPERSIZE=letter',
    `-sOutputFile=${input(name)}`, source]);
  return input(name);
}

/** The same pages as pictures only, with no text layer: a scan. */
function scannedPdf(name) {
  execFileSync('gs', ['-q', '-dSAFER', '-dBATCH', '-dNOPAUSE', '-sDEVICE=pdfimage24', '-r60',
    `-sOutputFile=${input(name)}`, prosePdf(`${name}-source.pdf`)]);
  return input(name);
}

function lockedPdf(name) {
  const plain = makePdf(input(`${name}-plain.pdf`), 1, 'Locked');
  execFileSync('qpdf', ['--encrypt', 'user', 'owner', '256', '--', plain, input(name)]);
  return input(name);
}

/** [width, height] of an image, and the colour of its top left pixel. */
function imageInfo(file) {
  const text = execFileSync('identify', ['-format', '%w %h %[pixel:p{0,0}]', file], { encoding: 'utf8' });
  const [w, h, colour] = text.trim().split(' ');
  return { size: [Number(w), Number(h)], colour };
}

function words(text) {
  return text.replace(/^\uFEFF/, '').replace(/----- Page \d+ -----/g, ' ').split(/\s+/).filter(Boolean);
}

function jobFolders() {
  return readdirSync(path.join(server.root, 'tmp')).filter((n) => n.startsWith('folvane-job-'));
}

async function waitNoJobs() {
  const end = Date.now() + 10000;
  while (jobFolders().length && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual(jobFolders(), []);
}

async function pickTool(page, tool) {
  const nav = page.locator(`#toolnav [data-tool="${tool}"]`);
  if (await nav.count()) {
    await nav.click();
  } else {
    await page.click('#moreBtn');
    await page.click(`#toolGrid [data-tool="${tool}"]`);
  }
}

/**
 * Runs a tool on the files with the options set by `setup`, into a fresh
 * output folder (standing in for the folder dialog); returns the popup and
 * the result.
 */
async function convert(tool, files, setup = async () => {}) {
  const out = mkdtempSync(path.join(server.root, 'out-'));
  const page = await openPage(browser, server);
  try {
    await page.route('**/api/choose-folder', (route) => route.fulfill({ json: { dir: out } }));
    await pickTool(page, tool);
    const chosen = page.waitForResponse((r) => r.url().endsWith('/api/choose-folder'));
    await page.click('#changeDir');
    await chosen;
    await page.setInputFiles('#picker', files);
    await setup(page);
    // Every width the progress bar takes during the run, in order.
    await page.evaluate(() => {
      const bar = document.getElementById('bar');
      window.barWidths = [];
      new MutationObserver(() => window.barWidths.push(bar.style.width))
        .observe(bar, { attributes: true, attributeFilter: ['style'] });
    });
    await page.click('#goBtn');
    await page.locator('#pop').waitFor({ state: 'visible', timeout: 120000 });
    const progress = await page.evaluate(() => window.barWidths);
    const pop = {
      title: await page.locator('#popTitle').textContent(),
      note: await page.locator('#popNote').textContent(),
    };
    const paths = await page.locator('#resultFiles button[data-path]').evaluateAll((bs) => bs.map((b) => b.dataset.path));
    const shown = !(await page.locator('#result').isHidden());
    await page.checkClean();
    return { pop, paths, shown, out, page, progress };
  } finally {
    await page.context().close();
  }
}

function listing(folder) {
  const out = [];
  const walk = (dir, prefix) => {
    for (const entry of readdirSync(dir, { withFileTypes: true }).sort((a, b) => a.name.localeCompare(b.name))) {
      const name = prefix + entry.name;
      if (entry.isDirectory()) walk(path.join(dir, entry.name), `${name}/`);
      else out.push(name);
    }
  };
  walk(folder, '');
  return out;
}

describe('PDF to Images', () => {
  it('renders a US Letter page at each quality as PNG and JPG, on white', async () => {
    const letter = makePdf(input('letter.pdf'), 1, 'Letter');
    const cases = [
      // [format button, quality button, extension, size]
      ['png', '72', 'png', [612, 792]],
      ['png', '150', 'png', [1275, 1650]],
      ['png', '300', 'png', [2550, 3300]],
      ['jpeg', '72', 'jpg', [612, 792]],
      ['jpeg', '150', 'jpg', [1275, 1650]],
      ['jpeg', '300', 'jpg', [2550, 3300]],
    ];
    for (const [format, dpi, ext, size] of cases) {
      const run = await convert('pdf2img', [letter], async (page) => {
        await page.click(`#options button[data-key="format"][data-value="${format}"]`);
        await page.click(`#options button[data-key="dpi"][data-value="${dpi}"]`);
      });
      assert.equal(run.pop.title, 'Conversion complete');
      assert.ok(run.pop.note.startsWith('1 image(s) created. Saved in'), run.pop.note);
      assert.deepEqual(listing(run.out), [`letter - page 1.${ext}`]);
      assert.deepEqual(run.paths, [path.join(run.out, `letter - page 1.${ext}`)]);
      const image = imageInfo(run.paths[0]);
      assert.deepEqual(image.size, size, `${format} at ${dpi}`);
      assert.match(image.colour, /^s?rgba?\(255,255,255(,1)?\)$|^white$/, `${format} at ${dpi}`);
    }
    await waitNoJobs();
  });

  it('takes a page list, names pages with leading zeros and gathers them in a subfolder', async () => {
    const ten = makePdf(input('ten.pdf'), 10, 'Ten');
    const run = await convert('pdf2img', [ten], async (page) => {
      await page.click('#options button[data-key="dpi"][data-value="72"]');
      await page.fill('#opt-pages', ' 9-, 3 ,3, 12');
    });
    assert.ok(run.pop.note.startsWith('3 image(s) created.'), run.pop.note);
    assert.deepEqual(listing(run.out), ['ten - images/ten - page 03.png', 'ten - images/ten - page 09.png',
      'ten - images/ten - page 10.png']);
    for (const [pages, message] of [
      ['5-3', 'None of those pages exist in this PDF.'],
      ['0, 11', 'None of those pages exist in this PDF.'],
      ['1-3, x', 'Couldn\'t read the page list "1-3, x". Try something like 1-3, 5'],
    ]) {
      const failed = await convert('pdf2img', [ten], (page) => page.fill('#opt-pages', pages));
      assert.deepEqual(failed.pop, { title: "That didn't work", note: message });
      assert.deepEqual(listing(failed.out), []);
    }
    await waitNoJobs();
  });

  it('packs the images into one zip when asked', async () => {
    const three = makePdf(input('report.final.pdf'), 3, 'Zip');
    const run = await convert('pdf2img', [three], async (page) => {
      await page.click('#options button[data-key="dpi"][data-value="72"]');
      await page.check('#opt-zip');
    });
    assert.ok(run.pop.note.startsWith('3 image(s) created.'), run.pop.note);
    assert.deepEqual(listing(run.out), ['report.zip']);
    const entries = execFileSync('unzip', ['-Z1', path.join(run.out, 'report.zip')], { encoding: 'utf8' });
    assert.deepEqual(entries.trim().split('\n'),
      ['report.final - page 1.png', 'report.final - page 2.png', 'report.final - page 3.png']);
    execFileSync('unzip', ['-tq', path.join(run.out, 'report.zip')]);
    // "Starting…" at 5%, then a step as each of the three pages begins.
    const steps = run.progress.filter((width, i) => width !== run.progress[i - 1]);
    assert.deepEqual(steps.slice(0, 4), ['5%', '0%', '33%', '67%'], run.progress.join(' '));
    await waitNoJobs();
  });

  it('draws a very large page at a lower scale and says so', async () => {
    const tall = sizedPdf('tall.pdf', 612, 14400);
    const run = await convert('pdf2img', [tall], (page) => page.click('#options button[data-key="dpi"][data-value="72"]'));
    assert.ok(run.pop.note.startsWith(
      '1 image(s) created · 1 very large page(s) were rendered at a lower resolution. Saved in'), run.pop.note);
    assert.deepEqual(imageInfo(run.paths[0]).size, [595, 14000]);
    await waitNoJobs();
  });
});

describe('PDF to Text', () => {
  it('finds the words pdftotext finds, in the same order, with and without page markers', async () => {
    const prose = prosePdf('prose.pdf');
    const expected = words(execFileSync('pdftotext', [prose, '-'], { encoding: 'utf8' }));
    for (const breaks of [true, false]) {
      const run = await convert('pdf2txt', [prose], async (page) => {
        if (!breaks) await page.uncheck('#opt-breaks');
      });
      assert.ok(run.pop.note.startsWith('1 text file(s) created. Saved in'), run.pop.note);
      assert.deepEqual(listing(run.out), ['prose.txt']);
      const text = readFileSync(run.paths[0], 'utf8');
      assert.ok(text.startsWith('\uFEFF'));
      assert.deepEqual(words(text), expected);
      assert.ok(!/[^\r]\n/.test(text), 'lines end with CR LF');
      const lines = text.slice(1).split('\r\n');
      if (breaks) {
        assert.equal(lines[0], '----- Page 1 -----');
        assert.equal(lines[1], 'Invoices are due within thirty days of receipt. Page 1.');
        assert.ok(text.includes('\r\n\r\n----- Page 2 -----\r\nInvoices'), JSON.stringify(text));
      } else {
        assert.equal(lines[0], 'Invoices are due within thirty days of receipt. Page 1.');
        assert.ok(!text.includes('-----'));
      }
    }
    await waitNoJobs();
  });

  it('writes only page markers for a scan and counts it as having no text layer', async () => {
    const scan = scannedPdf('scan.pdf');
    const run = await convert('pdf2txt', [scan]);
    assert.ok(run.pop.note.startsWith('1 file(s) had no text layer — they may be scanned images. Saved in'), run.pop.note);
    assert.equal(readFileSync(run.paths[0], 'utf8'),
      '\uFEFF----- Page 1 -----\r\n\r\n\r\n----- Page 2 -----\r\n');
    await waitNoJobs();
  });
});

describe('failures', () => {
  it('stops at a password-protected or broken second input, keeping the first', async () => {
    const first = makePdf(input('first.pdf'), 2, 'First');
    const locked = lockedPdf('locked.pdf');
    writeFileSync(input('broken.pdf'), '%PDF-1.4\nthis is not a PDF\n');
    const cases = [
      ['pdf2img', locked, '"locked.pdf" is password-protected.', ['first - images/first - page 1.png', 'first - images/first - page 2.png']],
      ['pdf2txt', locked, '"locked.pdf" is password-protected.', ['first.txt']],
      ['pdf2txt', input('broken.pdf'), '"broken.pdf" doesn\'t look like a valid PDF.', ['first.txt']],
      // Chosen, then gone from the disk before it is read.
      ['pdf2txt', input('gone.pdf'), '"gone.pdf" doesn\'t look like a valid PDF.', ['first.txt'],
        () => rmSync(input('gone.pdf'))],
    ];
    for (const [tool, second, message, kept, setup] of cases) {
      if (second === input('gone.pdf')) makePdf(second, 1, 'Gone');
      const run = await convert(tool, [first, second], setup);
      assert.deepEqual(run.pop, { title: "That didn't work", note: message });
      assert.equal(run.shown, false);
      assert.deepEqual(listing(run.out), kept);
    }
    await waitNoJobs();
  });

  it('aborts the job of a file whose pages fail to send', async () => {
    const five = makePdf(input('five.pdf'), 5, 'Five');
    const out = mkdtempSync(path.join(server.root, 'out-'));
    const page = await openPage(browser, server);
    try {
      await page.route('**/api/choose-folder', (route) => route.fulfill({ json: { dir: out } }));
      let adds = 0;
      // The third page is refused the way the server refuses a full job.
      await page.route('**/api/job/add?**', (route) => (++adds === 3
        ? route.fulfill({ status: 400, json: { error: 'too many files in one conversion (limit 5000). Choose a page range' } })
        : route.continue()));
      const aborted = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/job/abort');
      await page.click('#changeDir');
      await page.setInputFiles('#picker', [five]);
      await page.click('#options button[data-key="dpi"][data-value="72"]');
      await page.click('#goBtn');
      await page.locator('#pop').waitFor({ state: 'visible' });
      assert.equal(await page.locator('#popNote').textContent(),
        'too many files in one conversion (limit 5000). Choose a page range');
      await aborted;
      await page.checkClean();
    } finally {
      await page.context().close();
    }
    await waitNoJobs();
    assert.deepEqual(listing(out), []);
    assert.ok(existsSync(out));
  });
});
