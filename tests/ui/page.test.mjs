// The page itself: catalogue, file list, drops, layout and dialogs, against
// the real folvane serving it.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  dropFiles, eventually, fileNames, launchChromium, startFolvane, statusOf, tabTo,
  withPage as withPageOf,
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

const withPage = (options, body) => withPageOf(browser, server, options, body);

const pick = (page, files) => page.setInputFiles('#picker', files.map(({ name, size = 100 }) => (
  { name, mimeType: 'application/octet-stream', buffer: Buffer.alloc(size) })));

describe('page', () => {
  it('asks for at least the tool\'s minimum of files', async () => withPage({}, async (page) => {
    const disabled = async () => page.evaluate(() => ['goBtn', 'goTop'].map((id) => document.getElementById(id).disabled));
    await page.click('#toolnav [data-tool="merge"]');
    assert.deepEqual(await disabled(), [true, true]);
    assert.deepEqual(await statusOf(page), { text: '', err: false });
    await pick(page, [{ name: 'one.pdf' }]);
    assert.deepEqual(await disabled(), [true, true]);
    assert.deepEqual(await statusOf(page), { text: 'Add at least 2 files.', err: false });
    await pick(page, [{ name: 'two.pdf' }]);
    assert.deepEqual(await disabled(), [false, false]);
    assert.deepEqual(await statusOf(page), { text: '', err: false });
    // Removing one brings the message back.
    await page.click('#files button[data-act="remove"][data-i="1"]');
    assert.deepEqual(await statusOf(page), { text: 'Add at least 2 files.', err: false });
  }));

  it('adds only the files the tool accepts and names the skipped ones', async () => withPage({}, async (page) => {
    await dropFiles(page, '#drop', ['a.PDF', 'b.docx', 'c.txt', 'd.png', 'e'].map((name) => ({ name })));
    assert.deepEqual(await fileNames(page), ['a.PDF']);
    assert.deepEqual(await statusOf(page),
      { text: "Skipped 4 file(s) this tool can't use: b.docx, c.txt, d.png", err: true });
    // Adding good files alone leaves the error in place; a list button clears it.
    await pick(page, [{ name: 'f.pdf' }]);
    assert.equal((await statusOf(page)).err, true);
    await page.click('#files button[data-act="remove"][data-i="1"]');
    assert.deepEqual(await statusOf(page), { text: '', err: false });
  }));

  it('takes files dropped on the zone once and dropped elsewhere on the page', async () => withPage({}, async (page) => {
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.items.add(new File(['x'], 'hover.pdf'));
      document.getElementById('drop').dispatchEvent(new DragEvent('dragenter', { bubbles: true, cancelable: true, dataTransfer: data }));
    });
    assert.equal(await page.locator('#drop').evaluate((d) => d.classList.contains('over')), true);
    await dropFiles(page, '#dropTitle', [{ name: 'zone.pdf' }]);
    assert.equal(await page.locator('#drop').evaluate((d) => d.classList.contains('over')), false);
    await dropFiles(page, '#toolTitle', [{ name: 'header.pdf' }]);
    await dropFiles(page, '.opts-card h2', [{ name: 'options.pdf' }]);
    assert.deepEqual(await fileNames(page), ['zone.pdf', 'header.pdf', 'options.pdf']);
    // The browser must not open a dropped file in place of the page.
    const cancelled = await page.evaluate(() => {
      const data = new DataTransfer();
      data.items.add(new File(['x'], 'x.pdf'));
      const e = new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: data });
      document.getElementById('toolDesc').dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(cancelled, true);
  }));

  it('shows sizes and badges as a person reads them', async () => withPage({}, async (page) => {
    await pick(page, [
      { name: 'exact.pdf', size: 1048576 },
      { name: 'under.pdf', size: 1048575 },
      { name: 'empty.pdf', size: 0 },
    ]);
    assert.deepEqual(await page.locator('#files .file-size').allTextContents(), ['1.0 MB', '1024 KB', '1 KB']);
    assert.deepEqual(await page.locator('#files .badge').allTextContents(), ['PDF', 'PDF', 'PDF']);
    assert.equal(await page.locator('#filesCount').textContent(), '3 files · 2.0 MB');
    // Tools that don't keep an order offer only "Remove".
    assert.equal(await page.locator('#files button[data-act="up"]').count(), 0);
    assert.equal(await page.locator('#files button[data-act="remove"]').count(), 3);
    await page.click('#moreBtn');
    await page.click('#toolGrid [data-tool="img2pdf"]');
    await pick(page, [{ name: 'photo.jpeg' }, { name: 'scan.TIFF' }]);
    assert.deepEqual(await page.locator('#files .badge').allTextContents(), ['JPEG', 'TIFF']);
    assert.equal(await page.locator('#dropHint').textContent(), 'JPG · JPEG · PNG · GIF · BMP · TIF · TIFF · WEBP');
    assert.equal(await page.locator('#dropTitle').textContent(), 'Drop images here');
    assert.equal(await page.locator('#picker').getAttribute('accept'), '.jpg,.jpeg,.png,.gif,.bmp,.tif,.tiff,.webp');
  }));

  it('keeps the list between tools of one kind, empties it across kinds, and names the current tool', async () => withPage({}, async (page) => {
    const nav = () => page.locator('#toolnav').evaluate((n) => [...n.children].map((c) => c.textContent.trim()));
    const primary = ['PDF to Images', 'Images to PDF', 'Merge PDFs', 'Compress PDF'];
    assert.deepEqual(await nav(), primary);
    await pick(page, [{ name: 'a.pdf' }, { name: 'b.pdf' }]);
    await page.click('#toolnav [data-tool="merge"]');
    assert.deepEqual(await fileNames(page), ['a.pdf', 'b.pdf']);
    await page.click('#moreBtn');
    await page.click('#toolGrid [data-tool="split"]');
    assert.deepEqual(await fileNames(page), ['a.pdf', 'b.pdf']);
    assert.deepEqual(await nav(), [...primary, 'Current tool', 'Split PDF']);
    assert.equal(await page.locator('#toolnav button.on').textContent(), 'Split PDF');
    await page.click('#toolnav [data-tool="img2pdf"]');
    assert.deepEqual(await fileNames(page), []);
    assert.equal(await page.locator('#filesBar').isHidden(), true);
    assert.deepEqual(await nav(), primary);
    assert.deepEqual(
      await page.locator('#toolGroup, #toolTitle, #toolDesc, #goLabel, #goTopLabel').allTextContents(),
      ['Convert to PDF', 'Images to PDF', 'Combine JPG, PNG and other images into one PDF, in the order you choose.',
        'Create PDF', 'Create PDF']);
  }));

  it('shows Split\'s options by the chosen mode and keeps hidden values', async () => withPage({}, async (page) => {
    await page.click('#moreBtn');
    await page.click('#toolGrid [data-tool="split"]');
    const labels = () => page.locator('#options .lbl').allTextContents();
    assert.deepEqual(await labels(), ['Mode', 'Pages per file']);
    assert.equal(await page.inputValue('#opt-span'), '1');
    assert.deepEqual(await page.locator('#opt-span').evaluate((i) => [i.type, i.min, i.max]), ['number', '1', '999']);
    await page.fill('#opt-span', '4');
    await page.click('#options button[data-value="range"]');
    assert.deepEqual(await labels(), ['Mode', 'Pages to keep']);
    assert.equal(await page.locator('#opt-pages').getAttribute('placeholder'), 'e.g. 1-3, 7, 10-12');
    assert.equal(await page.locator('#options button[data-value="range"]').getAttribute('aria-pressed'), 'true');
    await page.fill('#opt-pages', '2-3');
    await page.click('#options button[data-value="every"]');
    assert.equal(await page.inputValue('#opt-span'), '4');
    await page.click('#options button[data-value="range"]');
    assert.equal(await page.inputValue('#opt-pages'), '2-3');
    // Selecting the tool again starts from the defaults.
    await page.click('#toolnav [data-tool="split"]');
    assert.deepEqual(await labels(), ['Mode', 'Pages per file']);
    assert.equal(await page.inputValue('#opt-span'), '1');
  }));

  it('switches to one column with an icon-only menu at 900px and an icon-only action at 620px', async () => {
    await withPage({ viewport: { width: 1180, height: 780 } }, async (page) => {
      const drop = await page.locator('#drop').boundingBox();
      const card = await page.locator('.opts-card').boundingBox();
      assert.ok(card.x > drop.x + drop.width, 'two columns side by side');
      assert.equal(Math.round(card.width), 330);
      assert.equal(Math.round((await page.locator('aside').boundingBox()).width), 248);
    });
    await withPage({ viewport: { width: 900, height: 780 } }, async (page) => {
      const drop = await page.locator('#drop').boundingBox();
      const card = await page.locator('.opts-card').boundingBox();
      assert.equal(Math.round(card.x), Math.round(drop.x));
      assert.ok(card.y >= drop.y + drop.height, 'options below the files');
      assert.equal(Math.round((await page.locator('aside').boundingBox()).width), 72);
      assert.equal(await page.locator('.side-foot').isVisible(), false);
      // The menu shows icons, but each button keeps a name for screen readers.
      const merge = page.locator('#toolnav [data-tool="merge"]');
      assert.ok((await merge.boundingBox()).width <= 56);
      assert.equal(await page.getByRole('button', { name: 'Merge PDFs', exact: true }).first().isVisible(), true);
      assert.equal(await page.locator('#goTopLabel').isVisible(), true);
      await page.click('#moreBtn');
      const cards = await page.locator('#toolGrid .tool-card').evaluateAll((cs) => cs.slice(0, 2).map((c) => c.getBoundingClientRect().x));
      assert.equal(cards[0], cards[1], 'All tools in one column');
    });
    await withPage({ viewport: { width: 600, height: 780 } }, async (page) => {
      const go = await page.locator('#goTop').boundingBox();
      assert.deepEqual([Math.round(go.width), Math.round(go.height)], [56, 56]);
      assert.equal(await page.getByRole('button', { name: 'Convert to images' }).count(), 2);
    });
  });

  it('shows the output folder shortened with the separator the path uses', async () => {
    await withPage({}, async (page) => {
      const parts = server.out.split('/').filter(Boolean);
      await eventually(async () => assert.equal(await page.locator('#outDir').textContent(), `…/${parts.slice(-2).join('/')}`));
      assert.equal(await page.locator('#outDir').getAttribute('title'), server.out);
    });
    const cases = [
      ['C:\\Users\\someone\\Documents\\Folvane', '…\\Documents\\Folvane'],
      ['D:\\', 'D:\\'],
      ['/home/ann', '/home/ann'],
      ['/home/ann/Documents/Folvane', '…/Documents/Folvane'],
    ];
    for (const [dir, shown] of cases) {
      const context = await browser.newContext();
      const tab = await context.newPage();
      await tab.route('**/api/info', (route) => route.fulfill({ json: { outDir: dir, version: '1.0.1' } }));
      await tab.goto(server.url);
      await eventually(async () => assert.equal(await tab.locator('#outDir').textContent(), shown));
      await context.close();
    }
  });

  it('traps the keyboard in dialogs, closes them with Escape or the backdrop and gives the focus back', async () => withPage({}, async (page) => {
    const more = page.locator('#moreBtn');
    await tabTo(page, more);
    await page.keyboard.press('Enter');
    await page.locator('#allTools').waitFor({ state: 'visible' });
    const focusInDialog = () => page.evaluate(() => document.activeElement.closest('#allTools') !== null);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Close');
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press('Tab');
      assert.equal(await focusInDialog(), true, `Tab ${i + 1} left the dialog`);
    }
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press('Shift+Tab');
      assert.equal(await focusInDialog(), true, 'Shift+Tab left the dialog');
    }
    await page.keyboard.press('Escape');
    await page.locator('#allTools').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'moreBtn');

    await page.keyboard.press('Enter');
    await page.mouse.click(5, 5); // the dimmed backdrop
    await page.locator('#allTools').waitFor({ state: 'hidden' });

    // A card chosen with the keyboard selects its tool.
    await page.keyboard.press('Enter');
    await page.locator('#toolGrid [data-tool="txt2pdf"]').focus();
    await page.keyboard.press('Enter');
    await page.locator('#allTools').waitFor({ state: 'hidden' });
    assert.equal(await page.locator('#toolTitle').textContent(), 'Text to PDF');
    assert.deepEqual(await page.locator('#options .lbl').allTextContents(), ['Font', 'Font size']);
    assert.equal(await page.locator('#options .hint').textContent(),
      'Works offline using the fonts on your PC. Save files as UTF-8 for best results.');

    // Every icon-only control has a name.
    await pick(page, [{ name: 'notes.txt' }, { name: 'more.md' }]);
    const unnamed = await page.evaluate(() => [...document.querySelectorAll('button')]
      .filter((b) => !b.textContent.trim() && !b.getAttribute('aria-label')).map((b) => b.outerHTML));
    assert.deepEqual(unnamed, []);
  }));
});
