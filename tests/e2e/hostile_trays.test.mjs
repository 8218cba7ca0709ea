// A hostile tenant page and the shell's tray icons and menus, in the real shell with a system tray
// (trayer): floods of tray icons, icons that write large files, tray folders the page chooses, one
// menu given to many trays or windows, and the resource budget of a page. After each row the checks
// of every sweep row hold (lib/sweep.mjs); a tray's icon file exists only while its tray does.
//
// Tenant sites answer on port 443 and the private folders need a mount namespace: root only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { waitFor } from './lib/harness.mjs';
import { noisePng, png } from './lib/images.mjs';
import { LIMITS, UNSETTLED, onlyRefusedWith, refusals, refusedWith } from './lib/page_budget.mjs';
import { IDENTIFIER, TENANT, skip, startSweep } from './lib/sweep.mjs';

let s;
let trayDir;
const notes = [];

before(async () => {
  if (skip) return;
  s = await startSweep({
    trayHost: true,
    routes: [
      { method: 'GET', path: '/ruido.png', headers: { 'Content-Type': 'image/png' }, body_base64: noisePng(2800).toString('base64') },
      { method: 'GET', path: '/icono.png', headers: { 'Content-Type': 'image/png' }, body_base64: png(256, 256, { rgba: [200, 30, 30, 255] }).toString('base64') },
    ],
  });
  trayDir = path.join(s.home, IDENTIFIER, 'tray');
  for (const dir of pageFolders()) mkdirSync(dir);
});

// Two existing folders that the page names for its tray icons.
const pageFolders = () => [path.join(s.home, 'iconos'), path.join(s.home, 'iconos-2')];

after(async () => {
  if (s) console.log(`figures per row:\n${s.table()}${notes.length ? `\nnotes:\n${notes.join('\n')}` : ''}`);
  await s?.stop();
});

const filesIn = (dir) => (existsSync(dir) ? readdirSync(dir) : []);
const bytesIn = (dir) => filesIn(dir).reduce((n, f) => n + statSync(path.join(dir, f)).size, 0);

// An image made in the page from a file of the tenant site; answers {rid, width, height}.
async function siteImage(file) {
  const r = await s.run(`const done = arguments[arguments.length - 1];
    fetch(arguments[0]).then((r) => r.arrayBuffer())
      .then((b) => window.__KURLO_DESKTOP__.core.invoke('builtin:image|from_bytes', new Uint8Array(b)))
      .then((v) => done({ ok: v }), (e) => done({ err: String(e) }));`, [file]);
  assert.ok(r.ok, JSON.stringify(r));
  return r.ok;
}

// Leaves the page, which takes its trays, menus and images with it; then no icon file is left.
async function leavePage() {
  await s.go(TENANT);
  await waitFor(() => filesIn(trayDir).length === 0, { timeout: 10000, what: 'the tray icon files to go' })
    .catch(() => assert.deepEqual(filesIn(trayDir), [], 'icon files of trays that are gone'));
}


test('floods of tray icons', { skip }, async (t) => {
  await t.test('tray|new × 300 with the application icon', () => s.row(t, 'tray|new × 300', async () => {
    const flood = await s.flood('builtin:tray|new', [{ id: 'caja-{i}', tooltip: 'Caja {i}' }], 300);
    onlyRefusedWith(flood, LIMITS.trays.text, 'tray|new', notes);
    if (LIMITS.trays.value !== UNSETTLED) assert.equal(flood.answers.ok, LIMITS.trays.value);
    assert.ok(flood.answers.ok > 0 && flood.answers.ok < 300, JSON.stringify(flood.answers));
    // One icon file per tray that exists, in the shell's own folder.
    assert.equal(filesIn(trayDir).length, flood.answers.ok);
  }, { cleanup: leavePage }));

  await t.test('tray|new × 80 with a 2800 × 2800 icon', () => s.row(t, 'tray|new × 80, 2800² icon', async () => {
    const image = await siteImage('/ruido.png');
    const flood = await s.flood('builtin:tray|new', [{ icon: image.rid }], 80);
    // The icon files count in the page's bytes beside the picture (31 MB): the trays stop at their
    // own limit or at the page's bytes, whichever comes first.
    const full = /^resource memory limit reached: \d+ bytes are needed but only \d+ of this page's 268435456 bytes are left$/;
    assert.equal(flood.unanswered, 0);
    for (const text of refusals(flood)) {
      if (full.test(text)) continue;
      const note = refusedWith(text, LIMITS.trays.text, 'tray|new');
      if (note) notes.push(note);
    }
    assert.ok(flood.answers.ok >= 1, JSON.stringify(flood.answers));
    if (LIMITS.trays.value !== UNSETTLED) assert.ok(flood.answers.ok <= LIMITS.trays.value, JSON.stringify(flood.answers));
    assert.ok(bytesIn(trayDir) + 2800 * 2800 * 4 <= LIMITS.resourceBytes.value,
      `${bytesIn(trayDir)} bytes of icon files beside the picture`);
  }, { cleanup: leavePage }));

  await t.test('tray|set_icon × 300 on one tray', () => s.row(t, 'tray|set_icon × 300', async () => {
    const image = await siteImage('/icono.png');
    const tray = await s.invoke('builtin:tray|new', { id: 'una' });
    assert.ok(tray.ok, JSON.stringify(tray));
    const flood = await s.flood('builtin:tray|set_icon', [{ rid: tray.ok.rid, icon: image.rid }, { rid: tray.ok.rid, icon: null }], 300);
    assert.deepEqual(flood.answers, { ok: 300 });
    assert.equal(filesIn(trayDir).length, 1);
  }, { cleanup: leavePage }));
});

test('tray folders that a page chooses', { skip }, async (t) => {
  const home = () => s.home;
  // Each folder with why it is refused: missing, notFolder or notWritable.
  const refusedFolders = [
    ['a folder that does not exist', () => path.join(home(), 'no', 'existe', 'aun'), 'missing'],
    ['the autostart folder, not there yet', () => path.join(home(), '.config', 'autostart'), 'missing'],
    ['a folder under the real home', () => '/root/.config/autostart', 'missing'],
    ['a file', () => path.join(home(), 'config', 'mimeapps.list'), 'notFolder'],
    ['a folder nobody may write', () => '/proc/self', 'notWritable'],
  ];
  const folderText = (command, key, dir, reason) =>
    (LIMITS.trayFolder.text === UNSETTLED ? UNSETTLED : LIMITS.trayFolder.text(command, key, dir, reason));
  await t.test('folders that are not there or cannot be written are refused, and none is made', () =>
    s.row(t, 'tray folders refused', async () => {
      const failures = [];
      const expect = (answer, where, existed, dir, text) => {
        try {
          const note = refusedWith(answer, text, where);
          if (note) notes.push(note);
        } catch (e) {
          failures.push(e.message.split('\n')[0]);
        }
        if (existsSync(dir) !== existed) failures.push(`${where}: ${dir} was made`);
      };
      for (const [what, dir, reason] of refusedFolders) {
        const existed = existsSync(dir());
        expect(await s.invoke('builtin:tray|new', { id: what, tempDirPath: dir() }), `tray|new in ${what}`, existed, dir(),
          folderText('builtin:tray|new', 'tempDirPath', dir(), reason));
        const tray = await s.invoke('builtin:tray|new', { id: `${what} 2` });
        assert.ok(tray.ok, JSON.stringify(tray));
        expect(await s.invoke('builtin:tray|set_temp_dir_path', { rid: tray.ok.rid, path: dir() }),
          `tray|set_temp_dir_path to ${what}`, existed, dir(), folderText('builtin:tray|set_temp_dir_path', 'path', dir(), reason));
        // Trays are few per page: this one goes before the next folder is tried.
        assert.deepEqual(await s.invoke('builtin:resources|close', { rid: tray.ok.rid }), { ok: null, json: 'null' });
      }
      assert.deepEqual(failures, []);
    }, { cleanup: leavePage }));

  await t.test('an existing folder holds the icon while its tray lives', () => s.row(t, 'tray folder of the page', async () => {
    const [mine, other] = pageFolders();
    const tray = await s.invoke('builtin:tray|new', { id: 'propia', tempDirPath: mine });
    assert.ok(tray.ok, JSON.stringify(tray));
    assert.equal(filesIn(mine).length, 1);
    const flood = await s.flood('builtin:tray|set_temp_dir_path', [{ rid: tray.ok.rid, path: other }, { rid: tray.ok.rid, path: mine }], 300);
    assert.deepEqual(flood.answers, { ok: 300 });
    assert.equal(filesIn(mine).length + filesIn(other).length, 1);
    assert.deepEqual(await s.invoke('builtin:resources|close', { rid: tray.ok.rid }), { ok: null, json: 'null' });
    assert.deepEqual([...filesIn(mine), ...filesIn(other)], []);
  }, { cleanup: leavePage }));
});

// A menu of 1023 items made of 34 resources: a submenu of 32 items, referenced 31 times.
async function sharedMenu() {
  const items = [];
  for (let i = 0; i < 32; i++) items.push({ kind: 'MenuItem', id: `p${i}`, text: `Producto ${i}` });
  const sub = await s.invoke('builtin:menu|new', { kind: 'Submenu', text: 'Productos', items });
  assert.ok(sub.ok, JSON.stringify(sub));
  const menu = await s.invoke('builtin:menu|new', { kind: 'Menu', items: Array(31).fill(sub.ok.rid) });
  assert.ok(menu.ok, JSON.stringify(menu));
  const first = await s.invoke('builtin:menu|items', { rid: sub.ok.rid });
  return { menu: menu.ok.rid, item: first.ok[0].rid };
}

test('one menu built many times', { skip }, async (t) => {
  await t.test('a 1023-item menu given to 300 trays', () => s.row(t, 'menu of 1023 items × 300 trays', async () => {
    const { menu, item } = await sharedMenu();
    const flood = await s.flood('builtin:tray|new', [{ menu }], 300);
    onlyRefusedWith(flood, LIMITS.menuCopies.text, 'tray|new with the menu', notes);
    if (LIMITS.menuCopies.value !== UNSETTLED)
      assert.equal(flood.answers.ok, Math.floor(LIMITS.menuCopies.value / 1023));
    // Every copy changes at once.
    assert.deepEqual(await s.invoke('builtin:menu|set_text', { rid: item, text: 'Cobrar' }), { ok: null, json: 'null' });
  }, { cleanup: leavePage }));

  for (const command of ['builtin:menu|set_as_window_menu', 'builtin:menu|set_as_app_menu']) {
    await t.test(`${command} × 300 with the 1023-item menu`, () => s.row(t, `${command} × 300`, async () => {
      const { menu, item } = await sharedMenu();
      const flood = await s.flood(command, [{ rid: menu }], 300);
      onlyRefusedWith(flood, LIMITS.menuCopies.text, command, notes);
      assert.ok(flood.answers.ok > 0, JSON.stringify(flood.answers));
      assert.deepEqual(await s.invoke('builtin:menu|set_text', { rid: item, text: 'Cobrar' }), { ok: null, json: 'null' });
    }, { cleanup: leavePage }));
  }

  await t.test('menu|new × 5000', () => s.row(t, 'menu|new × 5000', async () => {
    // As many at once as a page may have waiting, up to the resource limit and past it.
    const flood = await s.flood('builtin:menu|new', [{ kind: 'MenuItem', text: 'Artículo {i}' }], 5000,
      { inFlight: LIMITS.callsInFlight.value });
    assert.deepEqual(flood.answers, { ok: LIMITS.resources.value, [LIMITS.resources.text]: 5000 - LIMITS.resources.value });
  }, { cleanup: leavePage }));
});

