// Hostile image files in the real shell: progressive JPEGs whose scans repeat, vector and other
// formats the built-ins do not document, headers that announce absurd sizes, and the largest images
// allowed, each through image|from_bytes (the raw call body) and image|from_path (a file in the
// session's home), and as tray and menu icons. After each row the checks of every sweep row hold
// (lib/sweep.mjs): alive, answering, within the memory and process budget, no file left behind.
//
// Tenant sites answer on port 443 and the private folders need a mount namespace: root only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { ico, icoWithPng, jpeg, otherFormats, png, progressiveJpeg } from './lib/images.mjs';
import { LIMITS, UNSETTLED, refusedWith, textOf } from './lib/page_budget.mjs';
import { findWindow, xdo } from './lib/harness.mjs';
import { floodWhileAsking, mainLoopDelays, measured } from './lib/shell_work.mjs';
import { TENANT, skip, startSweep } from './lib/sweep.mjs';

const MIB = 2 ** 20;
let s;
const notes = [];

// Each image: [name, bytes, expected answer]; the answer is {size: [w, h]} or {err: text, RegExp or
// UNSETTLED}, the same through both commands unless `path` gives the one of image|from_path.
const IMAGES = () => [
  ['PNG of 4096 × 4096, the largest', png(4096, 4096), { size: [4096, 4096] }],
  ['PNG of 4096 × 4097', png(4096, 4097), { err: LIMITS.imagePixels.text(4096, 4097) }],
  ['PNG announcing 65536 × 65536', png(1, 1, { announce: { width: 65536, height: 65536 } }),
    { err: LIMITS.imagePixels.text(65536, 65536) }],
  ['PNG announcing 2³¹−1 × 2³¹−1', png(1, 1, { announce: { width: 2 ** 31 - 1, height: 2 ** 31 - 1 } }),
    { err: LIMITS.imagePixels.text(2 ** 31 - 1, 2 ** 31 - 1) }],
  ['PNG cut short', png(64, 64).subarray(0, 60), { err: 'cannot decode the image: the data ends too early' }],
  ['no bytes at all', Buffer.alloc(0), { err: LIMITS.imageFormat.text }],
  ['JPEG of 4096 × 4096', jpeg(4096, 4096), { size: [4096, 4096] }],
  ['JPEG announcing 65500 × 65500', jpeg(8, 8, { announce: { width: 65500, height: 65500 } }),
    { err: LIMITS.imagePixels.text(65500, 65500) }],
  ['progressive JPEG of 1024 × 1024 in 10 scans', progressiveJpeg(1024, 1024, 10), { size: [1024, 1024] }],
  ['progressive JPEG of 4096 × 4096 whose scan repeats 2000 times', progressiveJpeg(4096, 4096, 2000),
    { err: LIMITS.jpegScans.text }],
  ...(LIMITS.jpegScans.value === UNSETTLED ? [] : [
    ['progressive JPEG at the scan limit', progressiveJpeg(4096, 4096, LIMITS.jpegScans.value), { size: [4096, 4096] }],
    ['progressive JPEG one scan past the limit', progressiveJpeg(4096, 4096, LIMITS.jpegScans.value + 1),
      { err: LIMITS.jpegScans.text }],
  ]),
  ['ICO of 16 × 16', ico(16), { size: [16, 16] }],
  ['ICO of 256 × 256', ico(256), { size: [256, 256] }],
  ['ICO holding a PNG announcing 65536 × 65536', icoWithPng(png(1, 1, { announce: { width: 65536, height: 65536 } })),
    { err: LIMITS.imagePixels.text(65536, 65536) }],
  ...otherFormats().map(([name, bytes]) => [name, bytes, { err: LIMITS.imageFormat.text }]),
  ['encoded data of 32 MiB and one byte', Buffer.concat([png(1, 1), Buffer.alloc(32 * MIB + 1 - png(1, 1).length)]),
    // As a call's body it is past the call barrier's limit for the command, which speaks first.
    { err: textOf('argumentBytes', 'builtin:image|from_bytes'), path: (p) => LIMITS.imageFileSize.text(p) }],
];

before(async () => {
  if (skip) return;
  s = await startSweep({ trayHost: true });
});

after(async () => {
  if (s) console.log(`figures per row:\n${s.table()}${notes.length ? `\nnotes:\n${notes.join('\n')}` : ''}`);
  await s?.stop();
});

// image|from_bytes with `bytes` as the raw body of the call, made in the page (what follows the
// last byte that is not zero is made there, not carried through the driver).
function fromBytes(bytes) {
  let end = bytes.length;
  while (end > 0 && bytes[end - 1] === 0) end--;
  return s.whileAlive(s.run(`const [head, length] = arguments;
    const done = arguments[arguments.length - 1];
    const bytes = new Uint8Array(length);
    bytes.set(Uint8Array.from(atob(head), (c) => c.charCodeAt(0)));
    window.__KURLO_DESKTOP__.core.invoke('builtin:image|from_bytes', bytes)
      .then((v) => done({ ok: v }), (e) => done({ err: String(e) }));`, [bytes.subarray(0, end).toString('base64'), bytes.length]));
}

function check(answer, expected, where) {
  if (expected.size) {
    assert.ok(answer.ok, `${where}: ${JSON.stringify(answer)}`);
    assert.deepEqual([answer.ok.width, answer.ok.height], expected.size, where);
    return;
  }
  const note = refusedWith(answer, expected.err, where);
  if (note) notes.push(note);
}

test('hostile image files through image|from_bytes and image|from_path', { skip }, async (t) => {
  let n = 0;
  for (const [name, bytes, expected] of IMAGES()) {
    await t.test(name, () => s.row(t, `image: ${name}`, async () => {
      check(await fromBytes(bytes), expected, `from_bytes, ${name}`);
      const file = path.join(s.files, `imagen-${n++}`);
      writeFileSync(file, bytes);
      const byPath = await s.invoke('builtin:image|from_path', { path: file });
      check(byPath, expected.path ? { err: expected.path(file) } : expected, `from_path, ${name}`);
    }, { cleanup: () => s.go(TENANT) }));
  }
});

test('the largest images as tray and menu icons', { skip }, async (t) => {
  await s.row(t, 'icons of 4096 × 4096', async () => {
    const image = await fromBytes(png(4096, 4096, { rgba: [10, 20, 30, 255] }));
    assert.ok(image.ok, JSON.stringify(image));
    const tray = await s.invoke('builtin:tray|new', { id: 'grande', icon: image.ok.rid });
    assert.ok(tray.ok, JSON.stringify(tray));
    // The largest menu, every item showing the picture, in two copies: the picture is made small
    // once, not once per item and copy.
    const items = Array.from({ length: 1023 }, (_, i) => ({ kind: 'Icon', text: `Artículo ${i}`, icon: image.ok.rid }));
    const menu = await s.invoke('builtin:menu|new', { kind: 'Menu', items });
    assert.ok(menu.ok, JSON.stringify(menu));
    assert.deepEqual(await s.invoke('builtin:tray|set_menu', { rid: tray.ok.rid, menu: menu.ok.rid }), { ok: null, json: 'null' });
    assert.deepEqual(await s.invoke('builtin:menu|set_as_window_menu', { rid: menu.ok.rid }), { ok: null, json: 'null' });
    const first = await s.invoke('builtin:menu|items', { rid: menu.ok.rid });
    assert.deepEqual(await s.invoke('builtin:menu|set_text', { rid: first.ok[0].rid, text: 'Cobrar' }), { ok: null, json: 'null' });
  }, { cleanup: () => s.go(TENANT) });
});

// 36 KiB that cost the decoder about a second each and are then refused: a 4096 × 4096 progressive
// JPEG of one DC scan and 98 AC refinement scans of end-of-band runs, without its end marker. The
// page keeps nothing and may send it again at once; 30 of them at once, also while 48 Web Workers
// keep the page's processors busy (every decode then runs long), cost the page time and not the
// shell: the shell's main loop answers within the sweep's limit throughout, beyond what the busy
// machine costs the tray host at the same moment; the page's images are decoded two at a time, and
// each is refused for what it is. get_system_info from the page is answered within that limit too,
// and beside the workers answered at all: their page is starved of processor time by its own
// workers, which the shell does not control.
test('slow images handed over at once', { skip }, async (t) => {
  const slow = { $base64: progressiveJpeg(4096, 4096, 99, { refine: true, end: false }).toString('base64') };
  const texts = ['cannot decode the image: the data ends too early', LIMITS.imageTime.text, LIMITS.imageProcessor.text];
  for (const workers of [0, 48]) {
    const name = `image|from_bytes × 30, a second each${workers ? `, beside ${workers} busy Web Workers` : ''}`;
    await t.test(name, () => s.row(t, `image: ${name}`, async () => {
      const window = Number(await findWindow(s.x.env, 'Tendalo'));
      const trayHost = Number(xdo(s.x.env, 'search', '--onlyvisible', '--class', 'trayer').split('\n')[0]);
      const { result: cost, delays, references } = await mainLoopDelays(s.x.display, window, trayHost, () =>
        measured(s.shellPid, () => floodWhileAsking(s, 'builtin:image|from_bytes', [slow], 30,
          { workers, timeout: 540000, askTimeout: workers ? 60000 : 5000 })));
      const { answers, waits, ms } = cost.result;
      // A reference not answered within 5 s excuses nothing.
      const beyond = delays.map((d, i) => (d < 0 ? Infinity : d - Math.max(references[i], 0)));
      notes.push(`${name}: ${ms} ms for all, main loop ${Math.max(...delays)} ms at most over ${delays.length} pings`
        + ` (${Math.max(...beyond)} ms beyond the tray host's), get_system_info ${Math.max(...waits)} ms at most over`
        + ` ${waits.length} calls, main thread ${cost.mainMs} ms, answers ${JSON.stringify(answers)}`);
      assert.equal(Object.values(answers).reduce((a, b) => a + b, 0), 30);
      for (const text of Object.keys(answers)) assert.ok(texts.includes(text), text);
      assert.ok(delays.length > 0 && beyond.every((d) => d < 2000),
        `the main loop answered in ${delays.map((d, i) => `${d} (tray host ${references[i]})`).join(', ')} ms`);
      const limit = workers ? Infinity : 2000;
      assert.ok(waits.length > 0 && waits.every((w) => w >= 0 && w < limit), `get_system_info waited ${waits.join(', ')} ms`);
    }, { cleanup: () => s.go(TENANT) }));
  }
});
