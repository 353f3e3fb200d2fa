// The server tools driven from the page: real folvane, real Chromium, results
// checked with qpdf and poppler.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  SHOTS, dropFiles, eventually, fileNames, launchChromium, makePdf, openPage, pageCount, pdfText,
  rotations, startFolvane, statusOf, tabTo, withPage,
} from './harness.mjs';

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

function pdf(name, pages, label) {
  return makePdf(path.join(server.input, name), pages, label);
}

async function popupShown(page) {
  await page.locator('#pop').waitFor({ state: 'visible' });
  return {
    title: await page.locator('#popTitle').textContent(),
    note: await page.locator('#popNote').textContent(),
    ok: await page.locator('#pop .dialog').evaluate((d) => !d.classList.contains('err')),
  };
}

async function resultPaths(page) {
  return page.locator('#resultFiles button[data-path]').evaluateAll((bs) => bs.map((b) => b.dataset.path));
}

// The popup says where the files went in the form "…. Saved in <last two folders>".
function savedIn(dir) {
  return `Saved in ${dir.split('/').filter(Boolean).slice(-2).join('/')}`;
}

describe('server tools', () => {
  it('merges two picked PDFs in the order set with the arrows', async () => withPage(browser, server, {}, async (page) => {
    await page.click('#toolnav [data-tool="merge"]');
    await page.setInputFiles('#picker', [pdf('first.pdf', 2, 'First'), pdf('second.pdf', 1, 'Second')]);
    assert.deepEqual(await fileNames(page), ['first.pdf', 'second.pdf']);
    // The ends of the list can't move further.
    assert.equal(await page.locator('#files button[data-act="up"][data-i="0"]').isDisabled(), true);
    assert.equal(await page.locator('#files button[data-act="down"][data-i="1"]').isDisabled(), true);
    assert.match(await page.locator('#filesCount').textContent(), /^2 files · \d+ KB$/);

    await page.click('#files button[data-act="up"][data-i="1"]');
    assert.deepEqual(await fileNames(page), ['second.pdf', 'first.pdf']);

    const sent = page.waitForRequest((r) => r.url().endsWith('/api/merge'));
    await page.click('#goBtn');
    const request = await sent;
    assert.equal(request.headers()['x-token'], server.token);
    const pop = await popupShown(page);
    assert.equal(pop.title, 'Conversion complete');
    assert.ok(pop.ok);
    assert.ok(pop.note.endsWith(`. ${savedIn(server.out)}`), pop.note);

    const [merged] = await resultPaths(page);
    assert.equal(path.basename(merged), 'second - merged.pdf');
    assert.equal(path.dirname(merged), server.out);
    const text = pdfText(merged);
    const order = ['Second 1', 'First 1', 'First 2'].map((t) => text.indexOf(t));
    assert.ok(order.every((at, i) => at >= 0 && (i === 0 || at > order[i - 1])), text);

    // The list stays for another run, and the buttons are usable again.
    assert.deepEqual(await fileNames(page), ['second.pdf', 'first.pdf']);
    assert.equal(await page.locator('#goBtn').isDisabled(), false);

    // "Open folder" in the popup asks the server to open the result folder.
    const open = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/open');
    await page.click('#popActions button:has-text("Open folder")');
    assert.equal(new URL((await open).url()).searchParams.get('path'), server.out);
    await page.locator('#pop').waitFor({ state: 'hidden' });

    mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: path.join(SHOTS, 'merged-1180.png') });
  }));

  it('splits every N pages and extracts pages, sending every option', async () => withPage(browser, server, {}, async (page) => {
    await page.click('#moreBtn');
    await page.click('#toolGrid [data-tool="split"]');
    await page.setInputFiles('#picker', [pdf('five.pdf', 5, 'Page')]);
    await page.fill('#opt-span', '2');

    const sent = page.waitForRequest((r) => r.url().endsWith('/api/split'));
    await page.click('#goTop');
    const body = (await sent).postDataBuffer().toString('latin1');
    const fields = [...body.matchAll(/form-data; name="([^"]+)"/g)].map((m) => m[1]);
    assert.deepEqual(fields, ['files', 'mode', 'span', 'pages']);
    await popupShown(page);
    const parts = await resultPaths(page);
    assert.deepEqual(parts.map((p) => path.basename(p)),
      ['five - page 1-2.pdf', 'five - page 3-4.pdf', 'five - page 5.pdf']);
    assert.deepEqual(parts.map(pageCount), [2, 2, 1]);
    await page.keyboard.press('Escape');

    await page.click('#options button[data-value="range"]');
    await page.fill('#opt-pages', '2-3');
    await page.click('#goBtn');
    await popupShown(page);
    const [extract] = await resultPaths(page);
    assert.equal(path.basename(extract), 'five - pages 2-3.pdf');
    const text = pdfText(extract);
    assert.ok(text.includes('Page 2') && text.includes('Page 3') && !text.includes('Page 1'), text);
  }));

  it('rotates the chosen pages by the chosen angle', async () => withPage(browser, server, {}, async (page) => {
    await page.click('#moreBtn');
    await page.click('#toolGrid [data-tool="rotate"]');
    await page.setInputFiles('#picker', [pdf('turn.pdf', 3, 'Turn')]);
    await page.click('#options button[data-value="180"]');
    await page.fill('#opt-pages', '2');
    await page.click('#goBtn');
    const pop = await popupShown(page);
    assert.ok(pop.note.startsWith('rotated 180°'), pop.note);
    const [rotated] = await resultPaths(page);
    assert.deepEqual(rotations(rotated), [0, 180, 0]);
  }));

  it('compresses a PDF and reports the sizes', async () => withPage(browser, server, {}, async (page) => {
    await page.click('#toolnav [data-tool="compress"]');
    await page.setInputFiles('#picker', [pdf('big.pdf', 4, 'Squeeze')]);
    await page.click('#goBtn');
    const pop = await popupShown(page);
    assert.match(pop.note, /→/);
    const [out] = await resultPaths(page);
    assert.equal(path.basename(out), 'big - compressed.pdf');
    assert.equal(pageCount(out), 4);
    assert.match(await page.locator('#resultNote').textContent(), /→/);
  }));

  it('shows the server\'s own error sentence as text in the status line and the popup', async () => withPage(browser, server, {}, async (page) => {
    await page.click('#toolnav [data-tool="merge"]');
    // A damaged PDF whose name looks like markup: the page must show it as text.
    const bad = path.join(server.input, '<img src=x>bad.pdf');
    writeFileSync(bad, '%PDF-1.4\nnot really\n');
    await page.setInputFiles('#picker', [pdf('good.pdf', 1, 'Good'), bad]);
    const before = readdirSync(server.out).length;
    const replied = page.waitForResponse((r) => r.url().endsWith('/api/merge'));
    await page.click('#goBtn');
    const reply = await replied;
    assert.equal(reply.status(), 400);
    const sentence = (await reply.json()).error;
    assert.ok(sentence.includes('<img src=x>bad.pdf'), sentence);

    const pop = await popupShown(page);
    assert.equal(pop.title, "That didn't work");
    assert.equal(pop.ok, false);
    assert.equal(pop.note, sentence);
    assert.deepEqual(await statusOf(page), { text: sentence, err: true });
    assert.equal(await page.locator('#status img, #popNote img').count(), 0);
    assert.deepEqual(await page.locator('#popActions button').allTextContents(), ['OK']);

    await page.click('#popActions button');
    await page.locator('#pop').waitFor({ state: 'hidden' });
    // Nothing published, the list kept, the buttons usable, the error still shown.
    assert.equal(readdirSync(server.out).length, before);
    assert.deepEqual(await fileNames(page), ['good.pdf', '<img src=x>bad.pdf']);
    assert.equal(await page.locator('#goBtn').isDisabled(), false);
    assert.equal(await page.locator('#result').isHidden(), true);
    assert.deepEqual(await statusOf(page), { text: sentence, err: true });
  }));

  it('lists the first 50 result files and counts the rest', async () => withPage(browser, server, {}, async (page) => {
    await page.click('#moreBtn');
    await page.click('#toolGrid [data-tool="split"]');
    await page.setInputFiles('#picker', [pdf('long.pdf', 53, 'Long')]);
    await page.click('#goBtn');
    const pop = await popupShown(page);
    assert.ok(pop.note.startsWith('53 file(s) created. Saved in '), pop.note);
    assert.equal(await page.locator('#resultFiles button[data-path]').count(), 50);
    assert.equal(await page.locator('#resultFiles li').last().textContent(), '…and 3 more');
    const paths = await resultPaths(page);
    assert.ok(paths.every((p) => existsSync(p)));
    // The list scrolls inside the card instead of growing the page.
    const box = await page.locator('#resultFiles').evaluate((l) => ({ h: l.clientHeight, s: l.scrollHeight }));
    assert.ok(box.h <= 160 && box.s > box.h, JSON.stringify(box));

    // "Show" asks the server to show that one file.
    await page.keyboard.press('Escape');
    const shown = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/open');
    await page.locator('#resultFiles button[data-path]').first().click();
    const query = new URL((await shown).url()).searchParams;
    assert.equal(query.get('select'), '1');
    assert.equal(query.get('path'), paths[0]);
  }));

  it('sends the folder chosen with "Change" and shows it shortened', async () => {
    const page = await openPage(browser, server);
    const chosen = path.join(server.root, 'home', 'Documents', 'Scans');
    mkdirSync(chosen, { recursive: true });
    try {
      // The folder dialog belongs to the window; stand in for its reply.
      let reply = { json: { dir: chosen } };
      await page.route('**/api/choose-folder', (route) => route.fulfill(reply));
      const change = async () => {
        const answered = page.waitForResponse((r) => r.url().endsWith('/api/choose-folder'));
        await page.click('#changeDir');
        await answered;
      };
      await change();
      await eventually(async () => assert.equal(await page.locator('#outDir').textContent(), '…/Documents/Scans'));
      assert.equal(await page.locator('#outDir').getAttribute('title'), chosen);

      await page.click('#toolnav [data-tool="compress"]');
      await page.setInputFiles('#picker', [pdf('elsewhere.pdf', 1, 'Else')]);
      await page.click('#goBtn');
      const pop = await popupShown(page);
      assert.ok(pop.note.endsWith('Saved in Documents/Scans'), pop.note);
      assert.ok(existsSync(path.join(chosen, 'elsewhere - compressed.pdf')));
      await page.keyboard.press('Escape');

      // A cancelled choice changes nothing; a failure goes to the status line.
      reply = { json: { dir: '' } };
      await change();
      reply = { status: 400, json: { error: 'no folder dialog available' } };
      await change();
      await eventually(async () => assert.deepEqual(await statusOf(page), { text: 'no folder dialog available', err: true }));
      assert.equal(await page.locator('#outDir').textContent(), '…/Documents/Scans');
      await page.done();
    } finally {
      await page.context().close();
    }
  });

  it('reports a refused token as "The converter stopped responding."', async () => withPage(browser, server, { url: `${server.origin}/?t=${'0'.repeat(32)}` }, async (page) => {
    // /api/info was refused too, so the starting text stays.
    assert.equal(await page.locator('#outDir').textContent(), 'Documents/Folvane');
    await page.click('#toolnav [data-tool="merge"]');
    await dropFiles(page, '#drop', [{ name: 'a.pdf', size: 10 }, { name: 'b.pdf', size: 10 }]);
    await page.click('#goBtn');
    const pop = await popupShown(page);
    assert.equal(pop.title, "That didn't work");
    assert.equal(pop.note, 'The converter stopped responding.');
    assert.deepEqual(await statusOf(page), { text: 'The converter stopped responding.', err: true });
  }));

  it('refuses a file that is not a PDF before any work starts', async () => withPage(browser, server, {}, async (page) => {
    const notPdf = { name: 'fake.pdf', mimeType: 'application/pdf', buffer: Buffer.from('hello') };
    await page.setInputFiles('#picker', [notPdf]);
    await page.click('#goBtn');
    const pop = await popupShown(page);
    assert.equal(pop.title, "That didn't work");
    assert.equal(pop.note, '"fake.pdf" doesn\'t look like a valid PDF.');
  }));

  it('makes PDFs from picked images and from picked text', async () => {
    const image = path.join(server.input, 'photo.png');
    execFileSync('convert', ['-size', '120x80', 'xc:#d02030', image]);
    const text = path.join(server.input, 'notes.txt');
    writeFileSync(text, 'Written in the page\nשלום עולם\n');
    const cases = [
      { tool: 'img2pdf', route: '/api/images-to-pdf', file: image, result: 'photo.pdf', check: (out) => assert.equal(pageCount(out), 1) },
      { tool: 'txt2pdf', route: '/api/text-to-pdf', file: text, result: 'notes.pdf', check: (out) => assert.match(pdfText(out), /Written in the page/) },
    ];
    for (const c of cases) {
      await withPage(browser, server, {}, async (page) => {
        await page.click('#moreBtn');
        await page.click(`#toolGrid [data-tool="${c.tool}"]`);
        await page.setInputFiles('#picker', [c.file]);
        const sent = page.waitForRequest((r) => new URL(r.url()).pathname === c.route);
        await page.click('#goBtn');
        await sent;
        const pop = await popupShown(page);
        assert.equal(pop.title, 'Conversion complete', `${c.tool}: ${pop.note}`);
        const [out] = await resultPaths(page);
        assert.equal(path.basename(out), c.result);
        c.check(out);
      });
    }
  });

  it('merges with the keyboard alone', async () => withPage(browser, server, {}, async (page) => {
    // Listen before any key is pressed, so the picker is caught however soon it opens.
    const chooser = page.waitForEvent('filechooser');
    await page.locator('body').focus();
    const merge = page.locator('#toolnav [data-tool="merge"]');
    await tabTo(page, merge);
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('#toolTitle').textContent(), 'Merge PDFs');
    // The redrawn menu keeps the focus on the chosen tool.
    assert.equal(await page.evaluate(() => document.activeElement.dataset.tool), 'merge');

    await tabTo(page, page.locator('#drop'));
    await page.keyboard.press('Enter');
    await (await chooser).setFiles([pdf('one.pdf', 1, 'One'), pdf('two.pdf', 1, 'Two'), pdf('three.pdf', 1, 'Three')]);
    assert.deepEqual(await fileNames(page), ['one.pdf', 'two.pdf', 'three.pdf']);

    // Move "three" to the top: the focus follows the moved file.
    await tabTo(page, page.locator('#files button[data-act="up"][data-i="2"]'));
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    assert.deepEqual(await fileNames(page), ['three.pdf', 'one.pdf', 'two.pdf']);
    // Remove "two" with the keyboard.
    await tabTo(page, page.locator('#files button[data-act="remove"][data-i="2"]'));
    await page.keyboard.press('Space');
    assert.deepEqual(await fileNames(page), ['three.pdf', 'one.pdf']);

    const visibleFocus = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    assert.notEqual(visibleFocus, 'none');

    await tabTo(page, page.locator('#goBtn'));
    await page.keyboard.press('Enter');
    await popupShown(page);
    // The dialog takes the focus; Escape closes it and gives the focus back.
    assert.equal(await page.evaluate(() => document.activeElement.closest('#pop') !== null), true);
    await page.keyboard.press('Escape');
    await page.locator('#pop').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'goBtn');

    const [merged] = await resultPaths(page);
    const text = pdfText(merged);
    assert.ok(text.indexOf('Three 1') < text.indexOf('One 1') && !text.includes('Two 1'), text);
  }));

  it('keeps the screenshots of the files list and a finished merge', async () => {
    mkdirSync(SHOTS, { recursive: true });
    for (const width of [1180, 900]) {
      const page = await openPage(browser, server, { viewport: { width, height: 780 } });
      try {
        await page.click('#toolnav [data-tool="merge"]');
        await page.setInputFiles('#picker', [pdf('Quarterly report 2026.pdf', 3, 'Q'), pdf('Appendix.pdf', 2, 'A'),
          pdf('A rather long file name that will not fit in its row at all.pdf', 1, 'L')]);
        await page.screenshot({ path: path.join(SHOTS, `files-${width}.png`) });
        await page.click('#goBtn');
        await popupShown(page);
        await page.screenshot({ path: path.join(SHOTS, `merge-popup-${width}.png`) });
        await page.keyboard.press('Escape');
        await page.screenshot({ path: path.join(SHOTS, `merge-result-${width}.png`) });
        await page.done();
      } finally {
        await page.context().close();
      }
    }
  });
});
