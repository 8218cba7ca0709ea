// Sizes at and past every limit, in the real shell: the largest calls the commands allow pass whole
// (a PDF of the largest base64 text print_document takes, a full-width raster logo through
// print_raw, the pixels of the largest image through image|rgba), the calls just past a limit get
// its text, page data of megabytes is walked in linear time, and calls of hundreds of megabytes
// are refused before they cost the shell their size. No admitted command can answer past its
// answer limit: the longest answer of all, image|rgba of the largest image with every value 255,
// is the limit itself. The widest menu bar a page can give its window (every top-level item at the
// longest text) stays small. After each row the checks of every sweep row hold (lib/sweep.mjs); each
// sized call also reports how long the page waited and how much the shell's main thread worked.
//
// Tenant sites answer on port 443 and the private folders need a mount namespace: root only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { waitFor } from './lib/harness.mjs';
import { png } from './lib/images.mjs';
import { LIMITS, UNSETTLED, limitOf, refusedWith, textOf } from './lib/page_budget.mjs';
import { TENANT, skip, startSink, startSweep } from './lib/sweep.mjs';

let s;
let sink;
const notes = [];

before(async () => {
  if (skip) return;
  s = await startSweep();
  sink = await startSink();
});

after(async () => {
  if (s) console.log(`figures per row:\n${s.table()}${notes.length ? `\nnotes:\n${notes.join('\n')}` : ''}`);
  await sink?.stop();
  await s?.stop();
});

// Runs in the page: builds the arguments with `make` (the source of a function of no arguments,
// run in the page, so that hundreds of megabytes never cross the driver), calls `command` with
// them, and meanwhile asks get_system_info every 50 ms. Answers {ok} or {err}, `ms` the call's
// time and `stall` the longest wait of get_system_info while the call ran.
const SIZED = `const [command, make, pick] = arguments;
  const done = arguments[arguments.length - 1];
  const api = window.__KURLO_DESKTOP__.core;
  const args = (0, eval)('(' + make + ')')();
  let stall = 0;
  let running = true;
  const probe = async () => {
    while (running) {
      const t0 = performance.now();
      await api.invoke('get_system_info');
      stall = Math.max(stall, performance.now() - t0);
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  const probing = probe();
  const t0 = performance.now();
  api.invoke(command, args).then((v) => ({ ok: pick ? (0, eval)('(' + pick + ')')(v) : v }), (e) => ({ err: String(e) }))
    .then(async (r) => {
      const ms = Math.round(performance.now() - t0);
      running = false;
      await probing;
      done({ ...r, ms, stall: Math.round(stall) });
    });`;

// Processor time of the shell's main thread so far, in ms (the kernel counts it in ticks of 10 ms).
function mainThreadMs() {
  try {
    const stat = readFileSync(`/proc/${s.shellPid}/task/${s.shellPid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) * 10;
  } catch {
    return NaN;
  }
}

async function sized(command, make, pick) {
  const busy = mainThreadMs();
  const r = await s.whileAlive(s.run(SIZED, [command, make.toString(), pick?.toString()]));
  // The page's wait also holds the page's own work on the call (building it, reading the answer);
  // the main thread's processor time is the shell's part alone.
  notes.push(`${command}: answered in ${r.ms} ms; get_system_info waited at most ${r.stall} ms meanwhile;`
    + ` the shell's main thread worked ${mainThreadMs() - busy} ms`);
  return r;
}

function refused(r, text, where) {
  const note = refusedWith(r, text, where);
  if (note) notes.push(note);
}

// What the barrier answers to a call of `command` whose arguments are `bytes` long as JSON and hold
// `values` values: null when it lets the call through (or its limits are not settled yet).
function barrier(command, bytes, values) {
  const size = limitOf('argumentBytes', command);
  if (size !== UNSETTLED && bytes > size) return textOf('argumentBytes', command);
  const most = LIMITS.argumentValues.value;
  if (most !== UNSETTLED && values > most) return textOf('argumentValues', command);
  return null;
}

// path|resolve and path|join of n one-letter segments: {"paths":["a",…]} is 11 + 4n − 1 bytes of
// JSON and holds n + 2 values (the object, the list, the texts).
const segmentsBytes = (n) => 11 + 4 * n - 1;

test('page data of megabytes is walked in linear time', { skip }, async (t) => {
  const cwd = (await s.invoke('builtin:path|resolve', { paths: ['.'] })).ok;
  const under = (p) => (cwd === '/' ? p : cwd + p);
  // 400,000 and 1,200,000 segments (1.6 and 4.8 MB) took 5.3 s and 59.5 s of main thread when each
  // segment copied the path before it; the most the barrier lets through is about a quarter million.
  const largest = Math.floor((LIMITS.argumentBytes.value - 10) / 4);
  for (const n of [largest, 400000, 1200000]) {
    await t.test(`path|resolve of ${n} segments`, () => s.row(t, `path|resolve × ${n}`, async () => {
      const r = await sized('builtin:path|resolve', `() => ({ paths: Array(${n}).fill('a') })`,
        '(v) => ({ length: v.length, head: v.slice(0, 40), tail: v.slice(-4) })');
      const refusal = barrier('builtin:path|resolve', segmentsBytes(n), n + 2);
      if (refusal) return refused(r, refusal, `path|resolve × ${n}`);
      const expected = under('/a'.repeat(n));
      assert.deepEqual(r.ok, { length: expected.length, head: expected.slice(0, 40), tail: '/a/a' }, JSON.stringify(r).slice(0, 300));
    }));
  }
  await t.test(`path|join of ${largest} segments`, () => s.row(t, `path|join × ${largest}`, async () => {
    const r = await sized('builtin:path|join', `() => ({ paths: Array(${largest}).fill("b") })`, '(v) => v.length');
    assert.deepEqual(r.ok, largest * 2 - 1, JSON.stringify(r).slice(0, 300));
  }));
  // {"path":"/x…/..…/fin"}: 15 bytes besides the segments, 2 for each one down and 3 for each one up.
  const climbs = Math.floor((LIMITS.argumentBytes.value - 15) / 5);
  await t.test(`path|normalize of ${2 * climbs} segments that climb back`, () => s.row(t, `path|normalize × ${2 * climbs}`, async () => {
    const r = await sized('builtin:path|normalize', `() => ({ path: "/x".repeat(${climbs}) + "/..".repeat(${climbs}) + "/fin" })`);
    assert.deepEqual(r.ok, '/fin', JSON.stringify(r).slice(0, 300));
  }));
});

test('calls of hundreds of megabytes are refused before they cost their size', { skip }, async (t) => {
  const rows = [
    ['path|normalize of a 400 MB text', 'builtin:path|normalize', '() => ({ path: "/" + "x".repeat(400e6) })'],
    ['open_external of a 300 MB address', 'open_external', '() => ({ url: "https://ejemplo.localhost/" + "x".repeat(300e6) })'],
    ['print_raw of 32 million bytes', 'print_raw',
      `() => ({ target: { kind: 'network', host: '127.0.0.1', port: 9 }, data: new Array(32e6).fill(7) })`],
    ['builtin:event|emit of a 300 MB payload', 'builtin:event|emit', '() => ({ event: "carga", payload: "x".repeat(300e6) })'],
  ];
  for (const [name, command, make] of rows) {
    await t.test(name, () => s.row(t, name, async () => {
      refused(await sized(command, make), textOf('argumentBytes', command), name);
    }, { cleanup: () => s.go(TENANT) }));
  }
});

test('arguments and answers at and just past the size limits', { skip }, async (t) => {
  const limit = LIMITS.argumentBytes.value;
  await t.test('arguments at the limit pass, one byte more is refused', { skip: limit === UNSETTLED && 'the argument limit is not settled' },
    () => s.row(t, 'arguments at the limit', async () => {
      // {"path":"/xxx…"}: 11 bytes around the text.
      const at = await sized('builtin:path|normalize', `() => ({ path: '/' + 'x'.repeat(${limit} - 12) })`, '(v) => v.length');
      assert.deepEqual(at.ok, limit - 11, JSON.stringify(at).slice(0, 300));
      const past = await sized('builtin:path|normalize', `() => ({ path: '/' + 'x'.repeat(${limit} - 11) })`, '(v) => v.length');
      refused(past, textOf('argumentBytes', 'builtin:path|normalize'), 'arguments one byte past the limit');
    }));

  const values = LIMITS.argumentValues.value;
  await t.test('argument values at the limit pass, one more is refused', { skip: values === UNSETTLED && 'the value limit is not settled' },
    () => s.row(t, 'argument values at the limit', async () => {
      // {"target":{…3 values},"data":[…]}: the object, the target and its three fields, the list.
      const around = 6;
      const first = sink.received().length;
      const call = (n) => `() => ({ target: { kind: 'network', host: '127.0.0.1', port: ${sink.port} }, data: new Array(${n}).fill(0) })`;
      const at = await sized('print_raw', call(values - around));
      assert.deepEqual(at.ok, `Datos enviados a 127.0.0.1:${sink.port}`, JSON.stringify(at).slice(0, 300));
      await s.whileAlive(waitFor(() => sink.received().length > first, { what: 'the bytes at the printer' }));
      assert.equal(sink.received()[first].length, values - around);
      refused(await sized('print_raw', call(values - around + 1)), textOf('argumentValues', 'print_raw'), 'one value past the limit');
    }));

  await t.test('print_document of the largest base64 text', () => s.row(t, 'print_document at 27,962,030 characters', async () => {
    const max = LIMITS.pdfBase64.value;
    const text = ` ${largestPdf(max - 2).toString('base64')} `;
    assert.equal(text.length, max);
    const request = (pdfBase64) => ({ request: { target: { kind: 'system', queue: 'Oficina' }, pdfBase64, copies: 1 } });
    // It passes every check and reaches the printer, which this machine does not have.
    const at = await s.invoke('print_document', request(text));
    assert.deepEqual(at, { err: 'No se encontró la impresora Oficina' });
    const past = await s.invoke('print_document', request(`${text} `));
    assert.deepEqual(past, { err: LIMITS.pdfBase64.text });
  }));

  await t.test('print_raw of a full-width raster logo', () => s.row(t, 'print_raw of a 576 × 1600 raster logo', async () => {
    const logo = rasterLogo(576, 1600);
    const first = sink.received().length;
    const r = await s.invoke('print_raw', { target: { kind: 'network', host: '127.0.0.1', port: sink.port }, data: [...logo] });
    assert.deepEqual(r, { ok: `Datos enviados a 127.0.0.1:${sink.port}`, json: JSON.stringify(`Datos enviados a 127.0.0.1:${sink.port}`) });
    await s.whileAlive(waitFor(() => sink.received().length > first, { what: 'the logo at the printer' }));
    assert.ok(sink.received()[first].equals(logo), 'the printer got other bytes than the logo');
  }));

  // Every value 255: the longest answer the largest image can have ([255,255,…], 4 bytes a value
  // less the last comma, and the brackets), which is the answer limit of image|rgba.
  await t.test('image|rgba of the largest image, answered at the answer limit', () => s.row(t, 'image|rgba of 4096 × 4096 white', async () => {
    const image = await s.run(`const done = arguments[arguments.length - 1];
      const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
      window.__KURLO_DESKTOP__.core.invoke('builtin:image|from_bytes', bytes).then((v) => done({ ok: v }), (e) => done({ err: String(e) }));`,
    [png(4096, 4096, { rgba: [255, 255, 255, 255] }).toString('base64')]);
    assert.ok(image.ok, JSON.stringify(image));
    const answerLimit = limitOf('answerBytes', 'builtin:image|rgba');
    if (answerLimit !== UNSETTLED) assert.equal(answerLimit, 4096 * 4096 * 4 * 4 + 1);
    const r = await sized('builtin:image|rgba', `() => ({ rid: ${image.ok.rid} })`,
      '(v) => ({ length: v.length, all255: v.every((b) => b === 255) })');
    assert.deepEqual(r.ok, { length: 4096 * 4096 * 4, all255: true }, JSON.stringify(r).slice(0, 300));
  }, { cleanup: () => s.go(TENANT) }));
});

// A valid one-page PDF whose base64 text is `base64Length` characters: its size comes from a
// comment after the header.
function largestPdf(base64Length) {
  assert.equal(base64Length % 4, 0);
  const size = (base64Length / 4) * 3;
  const head = '%PDF-1.4\n%';
  const objects = ['<</Type/Catalog/Pages 2 0 R>>', '<</Type/Pages/Kids[3 0 R]/Count 1>>',
    '<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>'];
  const build = (padding) => {
    let body = `${head}${'x'.repeat(padding)}\n`;
    const offsets = objects.map((o, i) => {
      const at = body.length;
      body += `${i + 1} 0 obj${o}endobj\n`;
      return at;
    });
    const xref = body.length;
    body += `xref\n0 4\n0000000000 65535 f \n${offsets.map((o) => `${String(o).padStart(10, '0')} 00000 n \n`).join('')}`;
    body += `trailer<</Size 4/Root 1 0 R>>\nstartxref\n${xref}\n%%EOF\n`;
    return body;
  };
  const bare = build(0).length;
  const pdf = build(size - bare);
  // The offsets grew by as many digits as the padding took: settle once more.
  const fitted = build(size - bare - (pdf.length - size));
  assert.equal(fitted.length, size);
  return Buffer.from(fitted, 'latin1');
}

// ESC/POS raster bit image (GS v 0) of a logo: a ring and bars across the full print width.
function rasterLogo(width, height) {
  const bytesPerRow = width / 8;
  const out = Buffer.alloc(8 + bytesPerRow * height);
  out.set([0x1d, 0x76, 0x30, 0x00, bytesPerRow & 0xff, bytesPerRow >> 8, height & 0xff, height >> 8]);
  const cx = width / 2;
  const cy = height / 2;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const r = Math.hypot(x - cx, y - cy);
      const black = (r > 200 && r < 260) || (y % 97 < 6 && x > 40 && x < width - 40);
      if (black) out[8 + y * bytesPerRow + (x >> 3)] |= 0x80 >> (x & 7);
    }
  }
  return out;
}

// Runs in the page: a menu of `count` top-level submenus as the window's menu bar, then each item
// given a text of `huge` characters and one of `widest`, while get_system_info is asked every 50 ms.
// Answers the texts of the answers other than null, with how many times each came, and the longest
// wait of get_system_info.
const WIDE_MENU_BAR = `const [count, huge, widest] = arguments;
  const done = arguments[arguments.length - 1];
  const api = window.__KURLO_DESKTOP__.core;
  const answer = (p) => p.then((v) => (v === null ? 'null' : JSON.stringify(v)), (e) => String(e));
  let stall = 0;
  let running = true;
  const probing = (async () => {
    while (running) {
      const t0 = performance.now();
      await api.invoke('get_system_info');
      stall = Math.max(stall, performance.now() - t0);
      await new Promise((r) => setTimeout(r, 50));
    }
  })();
  (async () => {
    const items = Array.from({ length: count }, (_, i) => ({ kind: 'Submenu', text: 'Menú ' + i, items: [{ text: 'Cobrar' }] }));
    const menu = await api.invoke('builtin:menu|new', { kind: 'Menu', items });
    await api.invoke('builtin:menu|set_as_window_menu', { rid: menu.rid });
    const tops = await api.invoke('builtin:menu|items', { rid: menu.rid });
    const answers = {};
    const count1 = (a) => { answers[a] = (answers[a] ?? 0) + 1; };
    const hugeText = 'x'.repeat(huge);
    const widestText = 'ñ'.repeat(widest);
    for (const { rid } of tops) count1(await answer(api.invoke('builtin:menu|set_text', { rid, text: hugeText })));
    for (const { rid } of tops) count1(await answer(api.invoke('builtin:menu|set_text', { rid, text: widestText })));
    // A frame of the window after the new bar was laid out.
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 500)));
    return answers;
  })().then(async (answers) => {
    running = false;
    await probing;
    done({ answers, stall: Math.round(stall) });
  }, (e) => done({ pageError: String(e) }));`;

function residentBytes() {
  const m = readFileSync(`/proc/${s.shellPid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB$/m);
  return Number(m[1]) * 1024;
}

test('the widest menu bar a page can give its window stays small', { skip }, async (t) => {
  const { value: widest, text } = LIMITS.menuText;
  for (const count of [64, 128]) {
    await t.test(`${count} top-level items`, () => s.row(t, `menu bar of ${count} items at the longest text`, async () => {
      const before = residentBytes();
      const r = await s.whileAlive(s.run(WIDE_MENU_BAR, [count, 1000000, widest]));
      assert.ok(!r.pageError, r.pageError);
      const grew = residentBytes() - before;
      notes.push(`menu bar of ${count} items: resident memory grew ${(grew / 2 ** 20).toFixed(1)} MiB;`
        + ` get_system_info waited at most ${r.stall} ms`);
      // A million characters each, as the page asked before the limit, took 2.2 GiB for 64 items.
      if (text !== UNSETTLED) assert.deepEqual(r.answers, { [text]: count, null: count });
      assert.ok(grew < 64 * 2 ** 20, `resident memory grew ${grew} bytes`);
      assert.ok(r.stall < 2000, `get_system_info waited ${r.stall} ms`);
    }, { cleanup: () => s.go(TENANT) }));
  }
});
