// Folvane's page: the tool catalogue, the file list, the dialogs and the
// requests to the local server that served it. Everything the user sees is
// built here; names and texts from files or from the server are only ever
// set as text, never parsed as markup.

import * as pdfjs from './vendor/pdf.min.mjs';

pdfjs.GlobalWorkerOptions.workerSrc = './vendor/pdf.worker.min.mjs';

const token = new URLSearchParams(location.search).get('t') || '';

const $ = (id) => document.getElementById(id);

/* ------------------------------------------------------------------ */
/* The catalogue                                                       */
/* ------------------------------------------------------------------ */

const TOOLS = [
  {
    id: 'pdf2img', group: 'Convert from PDF', name: 'PDF to Images', icon: 'img',
    accept: '.pdf', kind: 'pdf', min: 1, ordered: false,
    desc: 'Turn every page into a crisp PNG or JPG image.',
    go: 'Convert to images',
    opts: [
      { key: 'format', label: 'Image format', type: 'seg', choices: [['png', 'PNG'], ['jpeg', 'JPG']], def: 'png' },
      { key: 'dpi', label: 'Quality', type: 'seg', choices: [['72', 'Screen'], ['150', 'Standard'], ['300', 'Print']], def: '150' },
      { key: 'pages', label: 'Pages', type: 'text', ph: 'All pages — or e.g. 1-3, 5' },
      { key: 'zip', label: 'Pack images into a single .zip', type: 'check', def: false },
    ],
  },
  {
    id: 'pdf2txt', group: 'Convert from PDF', name: 'PDF to Text', icon: 'txt',
    accept: '.pdf', kind: 'pdf', min: 1, ordered: false,
    desc: 'Pull all readable text out of a PDF into a .txt file.',
    go: 'Extract text',
    note: 'Scanned PDFs (photos of paper) contain no text layer and will come out empty.',
    opts: [
      { key: 'breaks', label: 'Mark page breaks in the text', type: 'check', def: true },
    ],
  },
  {
    id: 'img2pdf', group: 'Convert to PDF', name: 'Images to PDF', icon: 'topdf',
    accept: '.jpg,.jpeg,.png,.gif,.bmp,.tif,.tiff,.webp', kind: 'img', min: 1, ordered: true,
    desc: 'Combine JPG, PNG and other images into one PDF, in the order you choose.',
    go: 'Create PDF',
    opts: [
      { key: 'pageSize', label: 'Page size', type: 'seg', choices: [['fit', 'Fit image'], ['A4', 'A4'], ['Letter', 'Letter']], def: 'fit' },
    ],
  },
  {
    id: 'txt2pdf', group: 'Convert to PDF', name: 'Text to PDF', icon: 'write',
    accept: '.txt,.md,.csv,.log', kind: 'txt', min: 1, ordered: false,
    desc: 'Turn plain-text files into clean, printable A4 PDFs in any language, including Hebrew, Arabic, Chinese and Japanese.',
    go: 'Create PDF',
    note: 'Works offline using the fonts on your PC. Save files as UTF-8 for best results.',
    opts: [
      { key: 'font', label: 'Font', type: 'seg', choices: [['Sans', 'Sans'], ['Serif', 'Serif'], ['Mono', 'Mono']], def: 'Sans' },
      { key: 'fontSize', label: 'Font size', type: 'number', def: 11, min: 6, max: 36 },
    ],
  },
  {
    id: 'merge', group: 'Organize', name: 'Merge PDFs', icon: 'merge',
    accept: '.pdf', kind: 'pdf', min: 2, ordered: true,
    desc: 'Join several PDFs into one document. Use the arrows to set the order.',
    go: 'Merge PDFs',
    opts: [],
  },
  {
    id: 'split', group: 'Organize', name: 'Split PDF', icon: 'split',
    accept: '.pdf', kind: 'pdf', min: 1, ordered: false,
    desc: 'Break a PDF into smaller files, or pull out just the pages you need.',
    go: 'Split PDF',
    opts: [
      { key: 'mode', label: 'Mode', type: 'seg', choices: [['every', 'Every N pages'], ['range', 'Extract pages']], def: 'every' },
      { key: 'span', label: 'Pages per file', type: 'number', def: 1, min: 1, max: 999, show: (o) => o.mode === 'every' },
      { key: 'pages', label: 'Pages to keep', type: 'text', ph: 'e.g. 1-3, 7, 10-12', show: (o) => o.mode === 'range' },
    ],
  },
  {
    id: 'compress', group: 'Optimize', name: 'Compress PDF', icon: 'compress',
    accept: '.pdf', kind: 'pdf', min: 1, ordered: false,
    desc: 'Shrink PDFs by removing duplicate fonts, images and unused data — without touching quality.',
    go: 'Compress',
    opts: [],
  },
  {
    id: 'rotate', group: 'Optimize', name: 'Rotate PDF', icon: 'rotate',
    accept: '.pdf', kind: 'pdf', min: 1, ordered: false,
    desc: 'Fix sideways or upside-down pages and save them that way.',
    go: 'Rotate',
    opts: [
      { key: 'degrees', label: 'Rotate', type: 'seg', choices: [['90', '90° right'], ['180', '180°'], ['270', '90° left']], def: '90' },
      { key: 'pages', label: 'Pages', type: 'text', ph: 'All pages — or e.g. 2, 4-6' },
    ],
  },
];

const PRIMARY = ['pdf2img', 'img2pdf', 'merge', 'compress'];

const DROP_WORDS = { pdf: 'PDF files', img: 'images', txt: 'text files' };

// Line icons on a 24 by 24 grid, stroked in the current text colour.
const IC = {
  img: '<rect x="3" y="4" width="18" height="16" rx="2"/><circle cx="8.5" cy="9.5" r="1.5"/><path d="M21 15l-5-5L5 20"/>',
  txt: '<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/><path d="M9 13h6M9 17h6"/>',
  topdf: '<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/><path d="M12 18v-6M9 15l3-3 3 3"/>',
  write: '<path d="M5 5h14M12 5v14M9 19h6"/>',
  merge: '<path d="M9 6h11M9 12h11M9 18h11"/><path d="M4 6h.01M4 12h.01M4 18h.01"/>',
  split: '<path d="M12 21v-8M12 13L5 6M12 13l7-7M5 11V6h5M19 11V6h-5"/>',
  compress: '<path d="M12 3v6M9 6l3 3 3-3M12 21v-6M9 18l3-3 3 3M5 12h14"/>',
  rotate: '<path d="M20 12a8 8 0 1 1-2.34-5.66"/><path d="M20 4v5h-5"/>',
  up: '<path d="M6 15l6-6 6 6"/>',
  down: '<path d="M6 9l6 6 6-6"/>',
  x: '<path d="M6 6l12 12M18 6L6 18"/>',
  ok: '<path d="M5 12.5l4.5 4.5L19 7.5"/>',
  err: '<path d="M12 6v8M12 18h.01"/>',
};

function svg(key, size = 18) {
  return `<svg viewBox="0 0 24 24" width="${size}" height="${size}" fill="none" stroke="currentColor" ` +
    `stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">${IC[key]}</svg>`;
}

/* ------------------------------------------------------------------ */
/* Page state                                                          */
/* ------------------------------------------------------------------ */

const state = {
  tool: TOOLS[0],
  files: [],
  opts: {},
  outDir: '',
  lastDir: '',
  busy: false,
};

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function prefersLessMotion() {
  return window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

function scrollToTop() {
  $('main').scrollTo({ top: 0, behavior: prefersLessMotion() ? 'auto' : 'smooth' });
}

function selectTool(id) {
  const tool = TOOLS.find((t) => t.id === id);
  if (!tool) return;
  if (tool.kind !== state.tool.kind) state.files = [];
  state.tool = tool;
  state.opts = {};
  for (const o of tool.opts) state.opts[o.key] = o.def === undefined ? '' : o.def;

  $('toolGroup').textContent = tool.group;
  $('toolTitle').textContent = tool.name;
  $('toolDesc').textContent = tool.desc;
  $('goLabel').textContent = tool.go;
  $('goTopLabel').textContent = tool.go;
  $('picker').accept = tool.accept;
  $('dropTitle').textContent = `Drop ${DROP_WORDS[tool.kind]} here`;
  $('dropHint').textContent = tool.accept.split(',').map((e) => e.slice(1).toUpperCase()).join(' · ');

  $('result').hidden = true;
  setStatus('');
  renderNav();
  renderOptions();
  renderFiles();
}

function navButton(tool) {
  const b = el('button', 'navbtn');
  b.type = 'button';
  b.dataset.tool = tool.id;
  b.title = tool.name;
  const tile = el('span', 'tile');
  tile.innerHTML = svg(tool.icon, 16);
  b.append(tile, el('span', 'name', tool.name));
  if (tool === state.tool) {
    b.classList.add('on');
    b.setAttribute('aria-current', 'true');
  }
  return b;
}

function renderNav() {
  const nav = $('toolnav');
  // Redrawing replaces the buttons; keep the keyboard focus on the same tool.
  const focused = nav.contains(document.activeElement) ? document.activeElement.dataset.tool : null;
  nav.replaceChildren(...PRIMARY.map((id) => navButton(TOOLS.find((t) => t.id === id))));
  if (!PRIMARY.includes(state.tool.id)) {
    nav.append(el('div', 'nav-sep', 'Current tool'), navButton(state.tool));
  }
  if (focused) nav.querySelector(`[data-tool="${focused}"]`)?.focus();

  const grid = $('toolGrid');
  grid.replaceChildren(...TOOLS.map((tool) => {
    const card = el('button', 'tool-card');
    card.type = 'button';
    card.dataset.tool = tool.id;
    const tile = el('span', 'tile');
    tile.innerHTML = svg(tool.icon, 18);
    const text = el('span');
    text.append(el('strong', '', tool.name), el('span', 'card-desc', tool.desc));
    card.append(tile, text);
    if (tool === state.tool) {
      card.classList.add('on');
      card.setAttribute('aria-current', 'true');
    }
    return card;
  }));
}

function renderOptions() {
  const box = $('options');
  const tool = state.tool;
  box.replaceChildren();
  for (const o of tool.opts) {
    if (o.show && !o.show(state.opts)) continue;
    const id = `opt-${o.key}`;
    const field = el('div', 'field');
    if (o.type === 'check') {
      const label = el('label', 'check');
      const input = el('input');
      input.type = 'checkbox';
      input.id = id;
      input.checked = Boolean(state.opts[o.key]);
      input.addEventListener('change', () => { state.opts[o.key] = input.checked; });
      label.append(input, document.createTextNode(o.label));
      field.append(label);
    } else if (o.type === 'seg') {
      const label = el('span', 'lbl', o.label);
      label.id = `${id}-label`;
      const seg = el('div', 'seg');
      seg.setAttribute('role', 'group');
      seg.setAttribute('aria-labelledby', label.id);
      for (const [value, text] of o.choices) {
        const b = el('button', '', text);
        b.type = 'button';
        b.dataset.key = o.key;
        b.dataset.value = value;
        b.setAttribute('aria-pressed', String(state.opts[o.key] === value));
        b.addEventListener('click', () => {
          state.opts[o.key] = value;
          renderOptions();
          // The buttons were redrawn; keep the focus where the user left it.
          box.querySelector(`button[data-key="${o.key}"][data-value="${value}"]`)?.focus();
        });
        seg.append(b);
      }
      field.append(label, seg);
    } else {
      const label = el('label', 'lbl', o.label);
      label.htmlFor = id;
      const input = el('input', 'input');
      input.id = id;
      input.type = o.type;
      input.autocomplete = 'off';
      if (o.type === 'number') {
        input.min = String(o.min);
        input.max = String(o.max);
        input.inputMode = 'numeric';
      }
      input.placeholder = o.ph || '';
      input.value = String(state.opts[o.key]);
      input.addEventListener('input', () => { state.opts[o.key] = input.value; });
      field.append(label, input);
    }
    box.append(field);
  }
  if (tool.note) box.append(el('p', 'hint', tool.note));
}

/* ------------------------------------------------------------------ */
/* The file list                                                       */
/* ------------------------------------------------------------------ */

function fmtSize(n) {
  if (n >= 1048576) return `${(n / 1048576).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(n / 1024))} KB`;
}

function badgeText(name) {
  const dot = name.lastIndexOf('.');
  return (dot >= 0 ? name.slice(dot + 1, dot + 5) : name.slice(0, 4)).toUpperCase();
}

function extensionOf(name) {
  const dot = name.lastIndexOf('.');
  return `.${(dot >= 0 ? name.slice(dot + 1) : name).toLowerCase()}`;
}

function fileButton(action, icon, label, index, disabled) {
  const b = el('button', 'icon');
  b.type = 'button';
  b.dataset.act = action;
  b.dataset.i = String(index);
  b.title = label;
  b.setAttribute('aria-label', `${label}: ${state.files[index].name}`);
  b.disabled = disabled;
  b.innerHTML = svg(icon, 16);
  return b;
}

function renderFiles() {
  const tool = state.tool;
  const list = $('files');
  const last = state.files.length - 1;
  list.replaceChildren(...state.files.map((file, i) => {
    const row = el('li', 'file');
    const badge = el('span', `badge k-${tool.kind}`, badgeText(file.name));
    badge.setAttribute('aria-hidden', 'true');
    const text = el('div', 'file-text');
    const name = el('span', 'file-name', file.name);
    name.title = file.name;
    text.append(name, el('span', 'file-size', fmtSize(file.size)));
    const buttons = el('div', 'file-btns');
    if (tool.ordered) {
      buttons.append(fileButton('up', 'up', 'Move up', i, i === 0),
        fileButton('down', 'down', 'Move down', i, i === last));
    }
    buttons.append(fileButton('remove', 'x', 'Remove', i, false));
    row.append(badge, text, buttons);
    return row;
  }));

  const count = state.files.length;
  $('filesBar').hidden = count === 0;
  const total = state.files.reduce((sum, f) => sum + f.size, 0);
  $('filesCount').textContent = `${count} ${count === 1 ? 'file' : 'files'} · ${fmtSize(total)}`;

  const blocked = state.busy || count < tool.min;
  $('goBtn').disabled = blocked;
  $('goTop').disabled = blocked;

  const status = $('status');
  if (count > 0 && count < tool.min) setStatus(`Add at least ${tool.min} files.`);
  else if (!state.busy && !status.classList.contains('err')) setStatus('');
}

function addFiles(list) {
  const accepted = state.tool.accept.split(',');
  const skipped = [];
  for (const file of list) {
    if (accepted.includes(extensionOf(file.name))) state.files.push(file);
    else skipped.push(file.name);
  }
  $('result').hidden = true;
  renderFiles();
  if (skipped.length) {
    setStatus(`Skipped ${skipped.length} file(s) this tool can't use: ${skipped.slice(0, 3).join(', ')}`, true);
  }
}

// After a row button redraws the list, put the focus on the nearest sensible
// control so a keyboard user can keep going.
function refocusRow(action, index) {
  const list = $('files');
  const at = (i, act) => list.querySelector(`button[data-i="${i}"][data-act="${act}"]:not(:disabled)`);
  let target = null;
  if (action === 'up') target = at(index - 1, 'up') || at(index - 1, 'down');
  else if (action === 'down') target = at(index + 1, 'down') || at(index + 1, 'up');
  else {
    const i = Math.min(index, state.files.length - 1);
    if (i >= 0) target = at(i, 'remove');
  }
  (target || $('drop')).focus();
}

function onFileButton(event) {
  const b = event.target.closest('button[data-act]');
  if (!b || state.busy) return;
  const i = Number(b.dataset.i);
  const files = state.files;
  if (!(i >= 0 && i < files.length)) return;
  const act = b.dataset.act;
  if (act === 'remove') files.splice(i, 1);
  else if (act === 'up' && i > 0) [files[i - 1], files[i]] = [files[i], files[i - 1]];
  else if (act === 'down' && i < files.length - 1) [files[i + 1], files[i]] = [files[i], files[i + 1]];
  else return;
  setStatus('');
  renderFiles();
  refocusRow(act, i);
}

function convertMore() {
  state.files = [];
  $('result').hidden = true;
  setStatus('');
  renderFiles();
  scrollToTop();
  $('drop').focus({ preventScroll: true });
}

/* ------------------------------------------------------------------ */
/* Status line and progress                                            */
/* ------------------------------------------------------------------ */

function setStatus(msg, err = false) {
  const status = $('status');
  status.textContent = msg;
  status.classList.toggle('err', Boolean(err));
}

function setProgress(frac) {
  const given = typeof frac === 'number';
  const percent = given ? Math.round(Math.min(Math.max(frac, 0), 1) * 100) : 0;
  $('goTopLabel').textContent = state.busy && given ? `Converting… ${percent}%` : state.tool.go;
  $('progress').hidden = !given;
  $('progress').setAttribute('aria-valuenow', String(percent));
  $('bar').style.width = `${percent}%`;
}

/* ------------------------------------------------------------------ */
/* The dialogs                                                         */
/* ------------------------------------------------------------------ */

const openedFrom = new Map();
// The last control focused outside the dialogs. A dialog that opens when the
// focused button has just been disabled (a conversion ending) gives the focus
// back here rather than to the page body.
let lastFocus = null;

function openOverlays() {
  return [...document.querySelectorAll('.overlay')].filter((o) => !o.hidden);
}

function focusables(root) {
  return [...root.querySelectorAll('button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])')]
    .filter((n) => !n.disabled && n.getClientRects().length > 0);
}

function openOverlay(id) {
  const overlay = $(id);
  if (overlay.hidden) {
    const active = document.activeElement;
    openedFrom.set(id, active && active !== document.body ? active : lastFocus);
  }
  overlay.hidden = false;
  focusables(overlay)[0]?.focus();
}

function closeOverlay(id) {
  const overlay = $(id);
  if (overlay.hidden) return;
  overlay.hidden = true;
  const back = openedFrom.get(id);
  openedFrom.delete(id);
  if (back && back.isConnected && typeof back.focus === 'function') back.focus();
}

function popup({ ok, title, note, actions }) {
  $('pop').querySelector('.dialog').classList.toggle('err', !ok);
  $('popIc').innerHTML = svg(ok ? 'ok' : 'err', 28);
  $('popTitle').textContent = title;
  $('popNote').textContent = note || '';
  $('popActions').replaceChildren(...actions.map((action) => {
    const b = el('button', action.primary ? 'primary' : 'btn', action.label);
    b.type = 'button';
    b.addEventListener('click', () => {
      closeOverlay('pop');
      if (action.run) action.run();
    });
    return b;
  }));
  openOverlay('pop');
}

// Keeps Tab and Shift+Tab inside the topmost open dialog.
function trapFocus(event) {
  const open = openOverlays();
  if (event.key !== 'Tab' || !open.length) return;
  const items = focusables(open[open.length - 1]);
  if (!items.length) { event.preventDefault(); return; }
  const first = items[0];
  const lastItem = items[items.length - 1];
  const inside = open[open.length - 1].contains(document.activeElement);
  if (event.shiftKey && (document.activeElement === first || !inside)) {
    event.preventDefault();
    lastItem.focus();
  } else if (!event.shiftKey && (document.activeElement === lastItem || !inside)) {
    event.preventDefault();
    first.focus();
  }
}

/* ------------------------------------------------------------------ */
/* Server requests                                                     */
/* ------------------------------------------------------------------ */

const ENDPOINT = {
  img2pdf: 'images-to-pdf',
  txt2pdf: 'text-to-pdf',
  merge: 'merge',
  split: 'split',
  compress: 'compress',
  rotate: 'rotate',
};

const NOT_RESPONDING = 'The converter stopped responding.';

async function api(path, init = {}) {
  const headers = new Headers(init.headers || {});
  headers.set('X-Token', token);
  const reply = await fetch(path, { ...init, headers });
  let body;
  try {
    body = await reply.json();
  } catch {
    body = null;
  }
  if (!body || typeof body !== 'object') throw new Error(NOT_RESPONDING);
  if (!reply.ok || body.error) {
    throw new Error(body.error || reply.statusText || `HTTP ${reply.status}`);
  }
  return body;
}

function optionText(value) {
  return typeof value === 'boolean' ? (value ? 'true' : 'false') : String(value);
}

async function runServer() {
  const tool = state.tool;
  const form = new FormData();
  for (const file of state.files) form.append('files', file, file.name);
  for (const o of tool.opts) form.append(o.key, optionText(state.opts[o.key]));
  if (state.outDir) form.append('outDir', state.outDir);
  setStatus('Working…');
  setProgress(0.35);
  return api(`/api/${ENDPOINT[tool.id]}`, { method: 'POST', body: form });
}

function dirPieces(d) {
  return String(d || '').split(/[\\/]/).filter(Boolean);
}

// Folder names are joined with the separator the path itself uses, so a
// Linux folder reads "Documents/Folvane" and a Windows one "Documents\Folvane".
function separatorOf(d) {
  return String(d).includes('\\') ? '\\' : '/';
}

function shortDir(d) {
  const pieces = dirPieces(d);
  if (pieces.length > 2) return pieces.slice(-2).join(separatorOf(d));
  return d || '';
}

function showDir(d) {
  const pieces = dirPieces(d);
  const chip = $('outDir');
  const sep = separatorOf(d);
  chip.textContent = pieces.length > 2 ? `…${sep}${pieces.slice(-2).join(sep)}` : d;
  chip.title = d;
}

function baseOf(path) {
  const pieces = String(path).split(/[\\/]/);
  return pieces[pieces.length - 1];
}

function showResult(r) {
  state.lastDir = r.dir || '';
  $('resultNote').textContent = r.note || '';
  const files = Array.isArray(r.files) ? r.files : [];
  const rows = files.slice(0, 50).map((path) => {
    const row = el('li');
    const name = el('span', 'rname', baseOf(path));
    name.title = path;
    const show = el('button', 'link', 'Show');
    show.type = 'button';
    show.dataset.path = path;
    show.setAttribute('aria-label', `Show ${baseOf(path)}`);
    row.append(name, show);
    return row;
  });
  if (files.length > 50) rows.push(el('li', 'rest', `…and ${files.length - 50} more`));
  $('resultFiles').replaceChildren(...rows);
  $('result').hidden = false;
}

function scrollResultIntoView() {
  $('result').scrollIntoView({ block: 'start', behavior: prefersLessMotion() ? 'auto' : 'smooth' });
}

async function openLastFolder() {
  try {
    await api(`/api/open?path=${encodeURIComponent(state.lastDir)}`);
  } catch (e) {
    setStatus(e.message || String(e), true);
  }
}

async function go() {
  if (state.busy || state.files.length === 0) return;
  state.busy = true;
  $('goBtn').disabled = true;
  $('goTop').disabled = true;
  $('result').hidden = true;
  setStatus('Starting…');
  setProgress(0.05);
  try {
    const id = state.tool.id;
    const r = id === 'pdf2img' ? await runPdfToImages()
      : id === 'pdf2txt' ? await runPdfToText()
        : await runServer();
    setProgress(1);
    showResult(r);
    setStatus('');
    const count = Array.isArray(r.files) ? r.files.length : 0;
    const summary = r.note || `${count} file(s) created`;
    popup({
      ok: true,
      title: 'Conversion complete',
      note: `${summary}. Saved in ${shortDir(r.dir)}`,
      actions: [
        { label: 'Open folder', primary: true, run: openLastFolder },
        {
          label: 'Show files',
          run: () => {
            // Keyboard users land on the list they asked to see.
            $('result').focus({ preventScroll: true });
            scrollResultIntoView();
          },
        },
        { label: 'Convert more', run: convertMore },
      ],
    });
    scrollResultIntoView();
  } catch (e) {
    const message = (e && e.message) || String(e);
    setStatus(message, true);
    popup({ ok: false, title: "That didn't work", note: message, actions: [{ label: 'OK', primary: true }] });
  } finally {
    state.busy = false;
    setProgress();
    renderFiles();
  }
}

async function loadOutDir() {
  try {
    const info = await api('/api/info');
    if (typeof info.outDir === 'string' && info.outDir) showDir(info.outDir);
  } catch {
    // The starting text stays; the folder can still be chosen with "Change".
  }
}

async function changeDir() {
  try {
    const reply = await api('/api/choose-folder');
    if (typeof reply.dir === 'string' && reply.dir) {
      state.outDir = reply.dir;
      showDir(reply.dir);
    }
  } catch (e) {
    setStatus(e.message || String(e), true);
  }
}

/* ------------------------------------------------------------------ */
/* In-page conversions (PDF.js)                                        */
/* ------------------------------------------------------------------ */

const MAX_SIDE = 14000;
const MAX_PIXELS = 100e6;

function parsePages(text, count) {
  if (!String(text).trim()) return Array.from({ length: count }, (_, i) => i + 1);
  const pages = new Set();
  for (const raw of String(text).split(',')) {
    const piece = raw.trim();
    if (!piece) continue;
    const range = /^(\d*)\s*-\s*(\d*)$/.exec(piece);
    if (range) {
      const from = Math.max(range[1] === '' ? 1 : Number(range[1]), 1);
      const to = Math.min(range[2] === '' ? count : Number(range[2]), count);
      for (let p = from; p <= to; p++) pages.add(p);
    } else if (/^\d+$/.test(piece)) {
      const p = Number(piece);
      if (p >= 1 && p <= count) pages.add(p);
    } else {
      throw new Error(`Couldn't read the page list "${text}". Try something like 1-3, 5`);
    }
  }
  if (!pages.size) throw new Error('None of those pages exist in this PDF.');
  return [...pages].sort((a, b) => a - b);
}

function stem(name) {
  const dot = name.lastIndexOf('.');
  if (dot < 0 || dot === name.length - 1) return name;
  return name.slice(0, dot);
}

async function openPdf(file) {
  try {
    // A file that can no longer be read counts as not a PDF, too.
    const data = new Uint8Array(await file.arrayBuffer());
    // Fonts are drawn without compiling code, which the page's policy forbids.
    return await pdfjs.getDocument({ data, isEvalSupported: false }).promise;
  } catch (e) {
    if (e && e.name === 'PasswordException') throw new Error(`"${file.name}" is password-protected.`);
    throw new Error(`"${file.name}" doesn't look like a valid PDF.`);
  }
}

async function startJob(folder, zip) {
  const reply = await api('/api/job/start', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ folder, zip: Boolean(zip), outDir: state.outDir }),
  });
  return reply.job;
}

function addToJob(job, name, blob) {
  return api(`/api/job/add?job=${encodeURIComponent(job)}&name=${encodeURIComponent(name)}`, {
    method: 'POST',
    headers: { 'Content-Type': blob.type || 'application/octet-stream' },
    body: blob,
  });
}

function finishJob(job) {
  return api(`/api/job/finish?job=${encodeURIComponent(job)}`, { method: 'POST' });
}

function abortJob(job) {
  if (!job) return;
  api(`/api/job/abort?job=${encodeURIComponent(job)}`, { method: 'POST' }).catch(() => {});
}

function canvasBlob(canvas, type) {
  return new Promise((resolve) => canvas.toBlob(resolve, type, 0.92));
}

async function runPdfToImages() {
  const dpi = Number(state.opts.dpi) || 150;
  const wanted = dpi / 72;
  const jpeg = state.opts.format === 'jpeg';
  const type = jpeg ? 'image/jpeg' : 'image/png';
  const ext = jpeg ? 'jpg' : 'png';
  const run = { files: [], dir: '' };
  let images = 0;
  let reduced = 0;
  for (let index = 0; index < state.files.length; index++) {
    const file = state.files[index];
    const doc = await openPdf(file);
    let job = null;
    let finished = false;
    try {
      const pages = parsePages(state.opts.pages, doc.numPages);
      job = await startJob(`${stem(file.name)} - images`, state.opts.zip);
      const digits = String(doc.numPages).length;
      for (let k = 0; k < pages.length; k++) {
        const n = pages[k];
        setStatus(`${file.name}: page ${n} of ${doc.numPages}…`);
        setProgress((index + k / pages.length) / state.files.length);
        const page = await doc.getPage(n);
        const base = page.getViewport({ scale: 1 });
        const scale = Math.min(wanted, MAX_SIDE / base.width, MAX_SIDE / base.height,
          Math.sqrt(MAX_PIXELS / (base.width * base.height)));
        if (scale < wanted - 0.000001) reduced++;
        const viewport = page.getViewport({ scale });
        const canvas = document.createElement('canvas');
        let blob = null;
        try {
          canvas.width = Math.max(1, Math.floor(viewport.width));
          canvas.height = Math.max(1, Math.floor(viewport.height));
          const ctx = canvas.getContext('2d');
          if (!ctx) throw new Error(`Page ${n} is too large to render.`);
          ctx.fillStyle = '#fff';
          ctx.fillRect(0, 0, canvas.width, canvas.height);
          await page.render({ canvasContext: ctx, viewport }).promise;
          blob = await canvasBlob(canvas, type);
        } finally {
          // Give the surface's memory back at once, also when drawing failed.
          canvas.width = 0;
          canvas.height = 0;
          page.cleanup();
        }
        if (!blob || blob.size === 0) throw new Error(`Couldn't create an image for page ${n}.`);
        const label = String(n).padStart(digits, '0');
        await addToJob(job, `${stem(file.name)} - page ${label}.${ext}`, blob);
      }
      setStatus(`${file.name}: saving…`);
      const r = await finishJob(job);
      finished = true;
      run.files.push(...(r.files || []));
      run.dir = r.dir;
      images += pages.length;
    } catch (e) {
      if (!finished) abortJob(job);
      throw e;
    } finally {
      await doc.destroy();
    }
  }
  let note = `${images} image(s) created`;
  if (reduced) note += ` · ${reduced} very large page(s) were rendered at a lower resolution`;
  return { ...run, note };
}

function pageText(items) {
  const lines = [];
  let line = '';
  let previous = null;
  for (const item of items) {
    if (typeof item.str !== 'string') continue;
    const y = item.transform ? Math.floor(item.transform[5] + 0.5) : null;
    if (y !== null && previous !== null && Math.abs(y - previous) > 2 && line) {
      lines.push(line);
      line = '';
    }
    line += item.str;
    if (item.hasEOL) {
      lines.push(line);
      line = '';
    }
    previous = y;
  }
  if (line) lines.push(line);
  return lines.map((l) => l.replace(/\s+$/, '')).join('\r\n').replace(/(\r\n){3,}/g, '\r\n\r\n');
}

async function runPdfToText() {
  const run = { files: [], dir: '' };
  let empty = 0;
  for (let index = 0; index < state.files.length; index++) {
    const file = state.files[index];
    const doc = await openPdf(file);
    let job = null;
    let finished = false;
    try {
      const pieces = [];
      let characters = 0;
      for (let p = 1; p <= doc.numPages; p++) {
        setStatus(`${file.name}: reading page ${p} of ${doc.numPages}…`);
        setProgress((index + p / doc.numPages) / state.files.length);
        const page = await doc.getPage(p);
        const text = pageText((await page.getTextContent()).items);
        characters += text.trim().length;
        pieces.push(state.opts.breaks ? `----- Page ${p} -----\r\n${text}` : text);
        page.cleanup();
      }
      if (characters === 0) empty++;
      const blob = new Blob([`\uFEFF${pieces.join('\r\n\r\n')}`], { type: 'text/plain' });
      job = await startJob('', false);
      await addToJob(job, `${stem(file.name)}.txt`, blob);
      const r = await finishJob(job);
      finished = true;
      run.files.push(...(r.files || []));
      run.dir = r.dir;
    } catch (e) {
      if (!finished) abortJob(job);
      throw e;
    } finally {
      await doc.destroy();
    }
  }
  const note = empty ? `${empty} file(s) had no text layer — they may be scanned images`
    : `${state.files.length} text file(s) created`;
  return { ...run, note };
}

/* ------------------------------------------------------------------ */
/* Events                                                              */
/* ------------------------------------------------------------------ */

function droppedFiles(event) {
  return event.dataTransfer ? [...event.dataTransfer.files] : [];
}

function wire() {
  $('toolnav').addEventListener('click', (event) => {
    const b = event.target.closest('button[data-tool]');
    if (!b || state.busy) return;
    selectTool(b.dataset.tool);
    scrollToTop();
  });

  $('moreBtn').addEventListener('click', () => {
    if (!state.busy) openOverlay('allTools');
  });

  $('toolGrid').addEventListener('click', (event) => {
    const card = event.target.closest('button[data-tool]');
    if (!card) return;
    closeOverlay('allTools');
    if (state.busy) return;
    selectTool(card.dataset.tool);
    scrollToTop();
  });

  for (const overlay of document.querySelectorAll('.overlay')) {
    overlay.addEventListener('click', (event) => {
      if (event.target === overlay || event.target.closest('[data-close]')) closeOverlay(overlay.id);
    });
  }

  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      const open = openOverlays();
      if (open.length) {
        event.preventDefault();
        for (const overlay of open.reverse()) closeOverlay(overlay.id);
      }
      return;
    }
    trapFocus(event);
  });

  // A click or a script may move the focus behind an open dialog; pull it back.
  document.addEventListener('focusin', (event) => {
    const open = openOverlays();
    if (!open.length) {
      lastFocus = event.target;
      return;
    }
    const top = open[open.length - 1];
    if (!top.contains(event.target)) focusables(top)[0]?.focus();
  });

  const main = $('main');
  main.addEventListener('scroll', () => {
    $('top').classList.toggle('stuck', main.scrollTop > 4);
  }, { passive: true });

  const picker = $('picker');
  picker.addEventListener('change', () => {
    addFiles([...picker.files]);
    picker.value = '';
  });

  const drop = $('drop');
  drop.addEventListener('keydown', (event) => {
    if (event.target !== drop) return;
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      picker.click();
    }
  });
  for (const type of ['dragenter', 'dragover']) {
    drop.addEventListener(type, (event) => {
      event.preventDefault();
      drop.classList.add('over');
    });
  }
  drop.addEventListener('dragleave', (event) => {
    if (!drop.contains(event.relatedTarget)) drop.classList.remove('over');
  });
  drop.addEventListener('drop', (event) => {
    event.preventDefault();
    drop.classList.remove('over');
    addFiles(droppedFiles(event));
  });

  window.addEventListener('dragover', (event) => event.preventDefault());
  window.addEventListener('drop', (event) => {
    event.preventDefault();
    if (drop.contains(event.target)) return;
    addFiles(droppedFiles(event));
  });

  $('files').addEventListener('click', onFileButton);

  $('clearBtn').addEventListener('click', () => {
    if (state.busy) return;
    state.files = [];
    setStatus('');
    renderFiles();
    drop.focus();
  });

  $('goBtn').addEventListener('click', go);
  $('goTop').addEventListener('click', go);

  $('openFolder').addEventListener('click', openLastFolder);
  $('again').addEventListener('click', convertMore);
  $('changeDir').addEventListener('click', changeDir);
  $('resultFiles').addEventListener('click', (event) => {
    const b = event.target.closest('button[data-path]');
    if (!b) return;
    api(`/api/open?select=1&path=${encodeURIComponent(b.dataset.path)}`).catch(() => {});
  });
}

wire();
loadOutDir();
selectTool(TOOLS[0].id);
