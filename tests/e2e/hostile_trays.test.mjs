// A hostile tenant page and the shell's tray icons and menus, in the real shell with a system tray
// (trayer): floods of tray icons, icons that write large files, tray folders the page chooses and
// trays moved between them, one menu given to many trays or windows, the resource budget of a page,
// and the three windows' pages filling theirs with pictures on trays. After each row the checks of
// every sweep row hold (lib/sweep.mjs); a tray's icon file exists only while its tray does, and none
// outlives the shell, whether a signal ends it or it is killed and started again.
//
// Tenant sites answer on port 443, the private folders need a mount namespace and the three monitors
// Xorg's dummy driver: root only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { EVENT_LIMIT, waitFor } from './lib/harness.mjs';
import { REPORT, REPORT_ROUTE } from './lib/terminal.mjs';
import { noisePng, png } from './lib/images.mjs';
import { LIMITS, UNSETTLED, onlyRefusedWith, refusals, refusedWith } from './lib/page_budget.mjs';
import { floodWhileAsking, measured } from './lib/shell_work.mjs';
import { IDENTIFIER, TENANT, skip, startSweep } from './lib/sweep.mjs';

let s;
let trayDir;
const notes = [];

// Fills the page's resource budget with decoded pictures of the largest size allowed (4096 × 4096, two
// of them by turns), each shown by one of 16 trays as soon as it is made, until the page's bytes
// refuse the next one; meanwhile asks get_system_info every 200 ms. Answers {pictures, refusal,
// shown: {answer: count}, waits: [ms, -1 for none within 5 s]}.
const FILL = `async function fill(api) {
  const waits = [];
  let done = false;
  const asking = (async () => {
    while (!done) {
      const asked = performance.now();
      const answered = await Promise.race([api.invoke('get_system_info').then(() => true, () => false),
        new Promise((r) => setTimeout(() => r(false), 5000))]);
      waits.push(answered ? Math.round(performance.now() - asked) : -1);
      await new Promise((r) => setTimeout(r, 200));
    }
  })();
  const files = await Promise.all(['/grande.png', '/grande-2.png'].map(async (f) => new Uint8Array(await (await fetch(f)).arrayBuffer())));
  const trays = [];
  const shown = {};
  let pictures = 0;
  let refusal = null;
  // The pages that started first may have taken all that the pages share: then even a tray is refused.
  for (let i = 0; i < 16 && !refusal; i++) {
    const tray = await api.invoke('builtin:tray|new', { id: 'foto-' + i }).then((v) => v, (e) => { refusal = String(e); });
    if (tray) trays.push(tray.rid);
  }
  while (!refusal) {
    const made = await api.invoke('builtin:image|from_bytes', files[pictures % 2]).then((v) => v, (e) => { refusal = String(e); });
    if (!made) break;
    const answer = await api.invoke('builtin:tray|set_icon', { rid: trays[pictures % 16], icon: made.rid })
      .then(() => 'ok', (e) => String(e));
    shown[answer] = (shown[answer] ?? 0) + 1;
    pictures++;
    if (answer !== 'ok') refusal = answer;
  }
  done = true;
  await asking;
  return { pictures, refusal, shown, waits };
}`;

// The customer's and the menu's screens (one page, told apart by its query): each fills its budget
// as the page in window "main" does, and reports what it saw.
const ROLE_PAGE = `<!doctype html><meta charset=utf-8><title>Pantalla</title><script>${REPORT}
  ${FILL}
  const where = location.search.includes('menu') ? 'menu' : 'customer';
  fill(window.__KURLO_DESKTOP__.core).then((r) => report('lleno', JSON.stringify({ where, ...r })),
    (e) => report('lleno', JSON.stringify({ where, error: String(e) })));
</script>`;

before(async () => {
  if (skip) return;
  s = await startSweep({
    trayHost: true,
    // The cashier's monitor and the customer's and menu's screens.
    monitors: '1280x1024+0+0,1024x768+1280+0,1024x768+2304+0',
    routes: [
      { method: 'GET', path: '/ruido.png', headers: { 'Content-Type': 'image/png' }, body_base64: noisePng(2800).toString('base64') },
      { method: 'GET', path: '/ruido-256.png', headers: { 'Content-Type': 'image/png' }, body_base64: noisePng(256).toString('base64') },
      { method: 'GET', path: '/icono.png', headers: { 'Content-Type': 'image/png' }, body_base64: png(256, 256, { rgba: [200, 30, 30, 255] }).toString('base64') },
      { method: 'GET', path: '/grande.png', headers: { 'Content-Type': 'image/png' }, body_base64: png(4096, 4096, { rgba: [30, 30, 200, 255] }).toString('base64') },
      { method: 'GET', path: '/grande-2.png', headers: { 'Content-Type': 'image/png' }, body_base64: png(4096, 4096, { rgba: [200, 120, 30, 128] }).toString('base64') },
      { method: 'GET', path: '/pantalla-cliente', headers: { 'Content-Type': 'text/html; charset=utf-8' }, body: ROLE_PAGE },
      REPORT_ROUTE,
    ],
  });
  trayDir = path.join(s.home, IDENTIFIER, 'tray');
  for (const dir of [...pageFolders(), ...sharedFolders().map((f) => f.outside)]) mkdirSync(dir);
});

// Two existing folders that the page names for its tray icons.
const pageFolders = () => [path.join(s.home, 'iconos'), path.join(s.home, 'iconos-2')];
// A folder in /tmp and one in /var/tmp, as the page names them (`inside`) and where the test sees
// them (`outside`: the sweep's private /tmp and /var/tmp).
const sharedFolders = () => ['/tmp', '/var/tmp'].map((dir) =>
  ({ inside: path.join(dir, 'iconos-caja'), outside: path.join(s.private[dir], 'iconos-caja') }));

after(async () => {
  if (s) console.log(`figures per row:\n${s.table()}${notes.length ? `\nnotes:\n${notes.join('\n')}` : ''}`);
  await s?.stop();
});

const filesIn = (dir) => (existsSync(dir) ? readdirSync(dir) : []);
const bytesIn = (dir) => filesIn(dir).reduce((n, f) => n + statSync(path.join(dir, f)).size, 0);
// The numbers in the names of the icon files in `dir` (each file written or moved gets the next one).
const fileNumbers = (dir) => filesIn(dir).map((f) => Number(f.match(/-(\d+)\.png$/)[1]));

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
  await waitFor(() => filesIn(trayDir).length === 0, { timeout: EVENT_LIMIT, what: 'the tray icon files to go' })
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
    ['a path longer than the system takes', () => path.join(home(), 'iconos') + '/.'.repeat(2100), 'tooLong'],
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

  // Moved back and forth (before: 833 MiB written for 4000 moves between /tmp and /var/tmp), a tray's
  // file is renamed where the folders are on one mount: nothing is written again. Between mounts (the
  // sweep's /tmp and /var/tmp, as on most machines) each move is a copy, 4 in any second at most, the
  // rest refused with the limit's text while the file stays where it was.
  const moves = [
    ['two folders of the home (one mount)', () => pageFolders().map((f) => ({ inside: f, outside: f })), false],
    ['/tmp and /var/tmp (two mounts)', sharedFolders, true],
  ];
  for (const [where, folders, copies] of moves) {
    await t.test(`tray|set_temp_dir_path × 4000 between ${where} with a 256 × 256 picture of noise`, () =>
      s.row(t, `tray|set_temp_dir_path × 4000, ${where}`, async () => {
        const [one, other] = folders();
        const image = await siteImage('/ruido-256.png');
        const tray = await s.invoke('builtin:tray|new', { id: 'viajera', icon: image.rid, tempDirPath: one.inside });
        assert.ok(tray.ok, JSON.stringify(tray));
        const size = statSync(path.join(one.outside, filesIn(one.outside)[0])).size;
        assert.ok(size > 256 * 256 * 3, `an icon file of ${size} bytes`);
        const numbers = () => [...fileNumbers(one.outside), ...fileNumbers(other.outside)];
        const [first] = numbers();
        const cost = await measured(s.shellPid, () => floodWhileAsking(s, 'builtin:tray|set_temp_dir_path',
          [{ rid: tray.ok.rid, path: other.inside }, { rid: tray.ok.rid, path: one.inside }], 4000));
        note(`set_temp_dir_path × 4000, ${where}`, cost);
        const { ok, ...refused } = cost.result.answers;
        assert.ok(cost.result.waits.every((w) => w >= 0 && w < 2000), `get_system_info waited ${cost.result.waits.join(', ')} ms`);
        // Each move names the file anew; a copy writes it again.
        const [last] = numbers();
        const moved = last - first;
        if (copies) {
          const text = LIMITS.trayCopies.text;
          assert.deepEqual(Object.keys(refused), [text]);
          assert.ok(moved <= LIMITS.trayCopies.value * (Math.ceil(cost.result.ms / 1000) + 1), `${moved} copies in ${cost.result.ms} ms`);
          notes.push(`${where}: ${moved} copies, ${ok} answered, ${refused[text]} refused`);
        } else {
          assert.deepEqual(cost.result.answers, { ok: 4000 });
          assert.equal(moved, 4000);
        }
        assert.ok(cost.written < 64 * 2 ** 20, `${cost.written} bytes written`);
        // Whole pages of the file system for each copy; the list of icon folders and the folders'
        // entries take less than one more file.
        assert.ok(cost.written < (copies ? moved : 0) * (size + 4096) + size,
          `${cost.written} bytes written for ${moved} moves of a file of ${size} bytes`);
        assert.equal(numbers().length, 1);
        assert.deepEqual(await s.invoke('builtin:resources|close', { rid: tray.ok.rid }), { ok: null, json: 'null' });
        assert.deepEqual(numbers(), []);
      }, { cleanup: leavePage }));
  }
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


// What a flood measured with its cost (shell_work.mjs `measured`) wrote, took of the main thread and
// made get_system_info wait, as a note of the run.
const note = (name, cost) => notes.push(`${name}: main thread ${cost.mainMs} ms, wrote ${cost.written} bytes,`
  + ` ${cost.cancelled} taken back (net ${cost.net}); get_system_info ${Math.max(...cost.result.waits)} ms at most`);
// Every call of the flood answered, and get_system_info within 2 s throughout.
const answered = (cost, count) => {
  assert.deepEqual(cost.result.answers, { ok: count });
  assert.ok(cost.result.waits.every((w) => w >= 0 && w < 2000), `get_system_info waited ${cost.result.waits.join(', ')} ms`);
};

// Two small pictures made in the page: {red, blue} image rids.
async function smallPictures() {
  const picture = async (rgb) => {
    const image = await s.invoke('builtin:image|new', { rgba: Array(16 * 16).fill([...rgb, 255]).flat(), width: 16, height: 16 });
    assert.ok(image.ok, JSON.stringify(image));
    return image.ok.rid;
  };
  return { red: await picture([220, 20, 20]), blue: await picture([20, 20, 220]) };
}


// A 4 KiB page of the file system for each file that may still be there, and as much again for the
// list of icon folders: what a row may leave written once its files are gone or replaced. Beside
// that, the system may write out a few short-lived files before they are replaced when other
// programs fill its dirty pages (48 KiB of 2000 files, with two test suites on the machine): 64
// files more. A write that stayed for each call would be 2000.
const WRITTEN_OUT = 64;
const kept = (files) => (files + 1 + WRITTEN_OUT) * 4096;

// Icons set again and again: a picture is scaled and encoded once, the same picture in the same
// folder writes nothing, and a new picture writes one small file that the next one removes before
// the system writes it out; the list of icon folders is not written at all while no folder joins or
// leaves it. Each row answers get_system_info within the sweep's limit throughout, and notes the
// main thread's processor time and the bytes the shell wrote (`net`: not taken back).
test('icons set again and again', { skip }, async (t) => {

  await t.test('tray|set_icon × 1000 with a 4096 × 4096 picture over 16 trays', () =>
    s.row(t, 'tray|set_icon × 1000, 4096² over 16 trays', async () => {
      const image = await siteImage('/grande.png');
      const trays = [];
      for (let i = 0; i < 16; i++) {
        const tray = await s.invoke('builtin:tray|new', { id: `grande-${i}` });
        assert.ok(tray.ok, JSON.stringify(tray));
        trays.push({ rid: tray.ok.rid, icon: image.rid });
      }
      const before = Math.max(...fileNumbers(trayDir));
      const cost = await measured(s.shellPid, () => floodWhileAsking(s, 'builtin:tray|set_icon', trays, 1000));
      note('set_icon × 1000, 4096² over 16 trays', cost);
      answered(cost, 1000);
      // One file for each tray's new picture, none for the other 984 calls.
      assert.equal(filesIn(trayDir).length, 16);
      assert.ok(Math.max(...fileNumbers(trayDir)) <= before + 16, `icon files numbered ${fileNumbers(trayDir)}, ${before} before`);
      assert.ok(cost.net <= kept(16), `${cost.net} bytes written and kept`);
    }, { cleanup: leavePage }));

  // Two pictures by turns on one tray: in the shell's own folder, and in the page's folder named with
  // `/.` 1990 times (kept as the folder itself).
  const turns = [
    ['in the shell\'s folder', () => [trayDir, {}]],
    ['in a folder named with `/.` 1990 times', () => [pageFolders()[0], { tempDirPath: pageFolders()[0] + '/.'.repeat(1990) }]],
  ];
  for (const [where, place] of turns) {
    await t.test(`tray|set_icon × 2000 with two 16 × 16 pictures ${where}`, () =>
      s.row(t, `tray|set_icon × 2000, 16² by turns ${where}`, async () => {
        const [folder, options] = place();
        const { red, blue } = await smallPictures();
        const tray = await s.invoke('builtin:tray|new', { id: 'pequena', ...options });
        assert.ok(tray.ok, JSON.stringify(tray));
        const cost = await measured(s.shellPid, () => floodWhileAsking(s, 'builtin:tray|set_icon',
          [{ rid: tray.ok.rid, icon: red }, { rid: tray.ok.rid, icon: blue }], 2000));
        note(`set_icon × 2000, 16² by turns ${where}`, cost);
        answered(cost, 2000);
        assert.equal(filesIn(folder).length, 1);
        assert.ok(cost.net <= kept(1), `${cost.net} bytes written and kept`);
        assert.deepEqual(await s.invoke('builtin:resources|close', { rid: tray.ok.rid }), { ok: null, json: 'null' });
        assert.deepEqual(filesIn(folder), []);
      }, { cleanup: leavePage }));
  }
});

// The pages of windows "main", "customer" and "menu" at once, each taking its budget with pictures
// that its trays show as they come (before: get_system_info waited 6.6 s): a picture becomes a tray's
// icon in time that follows the icon, not the picture, so the main loop keeps answering all three.
// (Pictures whose encoded data is large cost the main thread more before any tray shows them: the
// call's bytes are copied, and copied again for the decoder.)
test('three pages fill their budgets with pictures shown by trays', { skip }, async (t) => {
  const reports = (from) => s.site.requests().slice(from)
    .filter((r) => r.path === '/informe' && new URLSearchParams(r.target.split('?')[1]).get('que') === 'lleno')
    .map((r) => JSON.parse(new URLSearchParams(r.target.split('?')[1]).get('valor')));
  await t.test('main, customer and menu windows to their budgets', () =>
    s.row(t, 'three windows: pictures on trays to their budgets', async () => {
      const from = s.site.requests().length;
      const outputs = await s.invoke('set_display_outputs', { outputs: [{ role: 'customer' }, { role: 'menu' }] });
      assert.deepEqual(outputs, { ok: null, json: 'null' });
      const main = await s.whileAlive(s.run(`const done = arguments[arguments.length - 1];
        ${FILL}
        fill(window.__KURLO_DESKTOP__.core).then((r) => done({ where: 'main', ...r }), (e) => done({ error: String(e) }));`),
      { timeout: 300000, what: 'the main page to fill its budget' });
      const others = await waitFor(() => { const r = reports(from); return r.length >= 2 && r; },
        { timeout: 300000, interval: 500, what: 'the customer and menu pages to fill their budgets' });
      const full = new RegExp('^resource memory limit reached: \\d+ bytes are needed but only \\d+ of (this page\'s '
        + `${LIMITS.resourceBytes.value} bytes|the ${LIMITS.pagesResourceBytes.value} bytes that the pages of all windows share) are left$`);
      const pages = [main, ...others];
      // 64 MiB each: three fill a page's 256 MiB beside its trays, and five the 384 MiB the pages share.
      const shared = Math.floor(LIMITS.pagesResourceBytes.value / (64 * 2 ** 20));
      assert.ok([shared - 1, shared].includes(pages.reduce((n, p) => n + p.pictures, 0)), JSON.stringify(pages));
      for (const page of pages) {
        notes.push(`${page.where}: ${page.pictures} pictures, get_system_info ${Math.max(...page.waits)} ms at most`
          + ` over ${page.waits.length} questions`);
        assert.ok(!page.error, JSON.stringify(page));
        assert.ok(page.pictures <= 3, JSON.stringify(page));
        assert.match(page.refusal, full);
        assert.ok(page.waits.length > 0 && page.waits.every((w) => w >= 0 && w < 2000),
          `${page.where}: get_system_info waited ${page.waits.join(', ')} ms`);
      }
    }, {
      cleanup: async () => {
        assert.deepEqual(await s.invoke('set_display_outputs', { outputs: [] }), { ok: null, json: 'null' });
        await leavePage();
      },
    }));
});

// Icon files in folders the page chose, in /tmp and /var/tmp, when the shell ends. Each row ends the
// shell, so it runs outside the sweep's row checks, and the next one starts it again.
test('tray icon files when the shell ends', { skip }, async (t) => {
  const iconFiles = () => sharedFolders().flatMap((f) => filesIn(f.outside));
  const listDir = () => path.join(s.home, 'data', IDENTIFIER, 'tray-icons');
  // 16 trays, 8 in each folder, with a picture each.
  const showTrays = async () => {
    if (!s.alive()) {
      await s.stopShell();
      await s.startShell();
    }
    const image = await siteImage('/ruido-256.png');
    const folders = sharedFolders();
    for (let i = 0; i < 16; i++) {
      const tray = await s.invoke('builtin:tray|new', { icon: image.rid, tempDirPath: folders[i % 2].inside });
      assert.ok(tray.ok, JSON.stringify(tray));
    }
    assert.equal(iconFiles().length, 16);
    return s.shellPid;
  };
  const ended = (pid) => waitFor(() => !s.alive(), { timeout: 60000, what: `the shell (${pid}) to end` });

  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    await t.test(`${signal}: the shell ends as when its last window closes, and no icon file is left`, async () => {
      const pid = await showTrays();
      process.kill(pid, signal);
      await ended(pid);
      assert.deepEqual(iconFiles(), []);
      assert.deepEqual(filesIn(listDir()).filter((f) => f.startsWith(`${pid}-`)), []);
      await s.stopShell();
      await s.startShell();
    });
  }

  await t.test('SIGKILL: the files stay until the next start, which removes them', async () => {
    const pid = await showTrays();
    process.kill(pid, 'SIGKILL');
    await ended(pid);
    assert.equal(iconFiles().length, 16);
    await s.stopShell();
    await s.startShell();
    assert.deepEqual(iconFiles(), []);
    assert.deepEqual(filesIn(listDir()).filter((f) => f.startsWith(`${pid}-`)), []);
  });
});
