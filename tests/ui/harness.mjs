// Shared set-up for the browser tests: the real folvane binary in serve-only
// mode, Debian's Chromium driven by playwright-core, and the page served under
// the Content-Security-Policy the program is meant to send.

import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, '..', '..');
const BIN = path.resolve(process.env.FOLVANE_BIN || path.join(repo, 'build', 'release', 'folvane'));
const CHROMIUM = process.env.FOLVANE_CHROMIUM || '/usr/bin/chromium';
export const SHOTS = process.env.FOLVANE_SCREENSHOTS || path.join(repo, 'build', 'ui-screenshots');

export const CSP = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; " +
  "font-src 'self'; connect-src 'self'; worker-src 'self' blob:; frame-ancestors 'none'; " +
  "base-uri 'none'; form-action 'none'";

/** Starts folvane with its own output, temporary and home folders. */
export async function startFolvane() {
  const root = mkdtempSync(path.join(tmpdir(), 'folvane-ui-'));
  const out = path.join(root, 'out');
  for (const dir of ['tmp', 'home', 'in']) mkdirSync(path.join(root, dir));
  const env = {
    ...process.env,
    FOLVANE_SERVE_ONLY: '1',
    FOLVANE_OUT_DIR: out,
    TMPDIR: path.join(root, 'tmp'),
    HOME: path.join(root, 'home'),
  };
  delete env.XDG_CONFIG_HOME;
  const proc = spawn(BIN, [], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: proc.stdout });
    const timer = setTimeout(() => reject(new Error('folvane printed no address within 20 s')), 20000);
    lines.once('line', (text) => { clearTimeout(timer); resolve(text); });
    proc.once('exit', (code) => { clearTimeout(timer); reject(new Error(`folvane exited with ${code}`)); });
  });
  const match = /^http:\/\/127\.0\.0\.1:(\d+)\/\?t=([0-9a-f]{32})$/.exec(line);
  assert.ok(match, `unexpected first line ${JSON.stringify(line)}`);
  return {
    url: line,
    pid: proc.pid,
    origin: `http://127.0.0.1:${match[1]}`,
    token: match[2],
    root,
    out,
    input: path.join(root, 'in'),
    async stop() {
      if (proc.exitCode === null) {
        const gone = new Promise((resolve) => proc.once('exit', resolve));
        proc.kill('SIGTERM');
        await gone;
      }
      rmSync(root, { recursive: true, force: true });
    },
  };
}

export function launchChromium() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
}

/**
 * Opens the page in a fresh context. The document is served with the CSP
 * added; violations, uncaught errors and /api/ requests to any other origin
 * are collected and checked by `page.checkClean()`.
 */
export async function openPage(browser, server, { url = server.url, viewport = { width: 1180, height: 780 }, reducedMotion = 'reduce' } = {}) {
  const context = await browser.newContext({ viewport, reducedMotion });
  const page = await context.newPage();
  const problems = [];
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      (window.cspViolations ||= []).push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  await page.route((u) => u.origin === server.origin && u.pathname === '/', async (route) => {
    const reply = await route.fetch();
    await route.fulfill({ response: reply, headers: { ...reply.headers(), 'content-security-policy': CSP } });
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error' && /Content Security Policy/i.test(msg.text())) problems.push(`console: ${msg.text()}`);
  });
  page.on('request', (request) => {
    const u = new URL(request.url());
    if (u.pathname.startsWith('/api/') && u.origin !== server.origin) problems.push(`foreign API request ${u}`);
    if (u.pathname.startsWith('/api/') && request.headers()['x-token'] === undefined) problems.push(`API request without a token ${u}`);
  });
  await page.goto(url);
  // The module has run once the first tool is drawn.
  await page.locator('#toolnav button.on').waitFor();
  page.checkClean = async () => {
    const violations = await page.evaluate(() => window.cspViolations || []);
    assert.deepEqual([...problems, ...violations], [], 'the page broke its policy or threw');
  };
  page.done = async () => {
    try { await page.checkClean(); } finally { await context.close(); }
  };
  return page;
}

/**
 * Opens the page, runs `body` on it, checks that the page kept its policy and
 * threw nothing, and closes it on every way out.
 */
export async function withPage(browser, server, options, body) {
  const page = await openPage(browser, server, options);
  try {
    await body(page);
    await page.checkClean();
  } finally {
    await page.context().close();
  }
}

/** Retries an assertion until it passes or the deadline comes. */
export async function eventually(check, timeout = 15000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() > deadline) throw error;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }
}

/** A PDF of `pages` pages whose page n reads "<label> n", made by the integration tests' generator. */
export function makePdf(file, pages, label = 'Page') {
  const script = 'import sys; sys.path.insert(0, sys.argv[1]); from pdfgen import make_pdf; ' +
    'make_pdf(sys.argv[2], pages=int(sys.argv[3]), label=sys.argv[4])';
  execFileSync('python3', ['-c', script, path.join(repo, 'tests', 'integration'), file, String(pages), label]);
  return file;
}

export function pdfText(file) {
  return execFileSync('pdftotext', ['-layout', file, '-'], { encoding: 'utf8' });
}

export function pageCount(file) {
  return Number(execFileSync('qpdf', ['--show-npages', file], { encoding: 'utf8' }).trim());
}

/** Page rotations as pdfinfo reports them, page by page. */
export function rotations(file) {
  const info = execFileSync('pdfinfo', ['-f', '1', '-l', '9999', file], { encoding: 'utf8' });
  return [...info.matchAll(/^Page\s+\d+ rot:\s+(\d+)/gm)].map((m) => Number(m[1]));
}

export async function statusOf(page) {
  return page.locator('#status').evaluate((s) => ({ text: s.textContent, err: s.classList.contains('err') }));
}

/** Dispatches a drop of synthetic files on the element matched by `selector`. */
export async function dropFiles(page, selector, files) {
  await page.evaluate(({ selector, files }) => {
    const target = document.querySelector(selector);
    const data = new DataTransfer();
    for (const f of files) data.items.add(new File([new Uint8Array(f.size || 0)], f.name));
    for (const type of ['dragenter', 'dragover', 'drop']) {
      target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
    }
  }, { selector, files });
}

export async function fileNames(page) {
  return page.locator('#files .file-name').allTextContents();
}

/** Presses Tab until `locator` has the focus; fails when it is not reachable. */
export async function tabTo(page, locator, limit = 60) {
  for (let i = 0; i < limit; i++) {
    if (await locator.evaluate((n) => n === document.activeElement)) return;
    await page.keyboard.press('Tab');
  }
  assert.fail(`could not reach ${locator} with Tab`);
}
