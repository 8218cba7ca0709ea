// A hostile tenant page in the real shell: every command the grants admit to a tenant site is called
// with arguments shaped to break it (deep nesting, numbers beyond every range, huge strings, wrong
// types, special files as paths, unknown resource ids); after each call the process is alive and
// the window still answers. Also the resource budget of a page, and memory given back on reload.
//
// Tenant sites answer on port 443 (https://<slug>.pos.<service domain>/), so this needs root.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, realpathSync } from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { Driver, SHELL_BINARY, startHttpsFixture, startX, waitFor } from './lib/harness.mjs';
import { TENANT, tenantCommands } from './lib/sweep.mjs';

const isRoot = process.getuid?.() === 0;
const skip = !isRoot && 'needs root (tenant sites answer on port 443)';

// Every argument key that a command reads; each shape is given under all of them at once.
const KEYS = ['accelerator', 'asTemplate', 'at', 'bytes', 'checked', 'code', 'data', 'directory', 'enabled',
  'event', 'ext', 'height', 'icon', 'iconAsTemplate', 'id', 'item', 'items', 'kind', 'label', 'menu',
  'onLeftClick', 'outputs', 'path', 'paths', 'payload', 'position', 'request', 'rgba', 'rid',
  'showMenuOnLeftClick', 'target', 'tempDirPath', 'text', 'title', 'tooltip', 'url', 'value', 'visible',
  'width', 'with', 'x', 'y'];

const DEPTH = 16000;
const tooDeep = (command, key) => key
  ? `invalid args \`${key}\` for command \`${command}\`: nested deeper than 64 levels`
  : `invalid args for command \`${command}\`: nested deeper than 64 levels`;

// A shape is built in the page: {deep}, {huge: bytes}, {bytes: n} (a raw bytes body) or {value}.
// `whole` puts it in place of the whole argument object, `key` under that key only, and otherwise
// it goes under every key.
function shapes(fifo) {
  const values = [
    ['integer beyond 64 bits', 18446744073709551616], ['beyond 32 bits', 4294967296], ['1e308', 1e308],
    ['-1e308', -1e308], ['negative size', -1], ['negative beyond 32 bits', -2147483649], ['fraction', -0.5],
    ['beyond safe integers', 9007199254740993], ['unknown resource id 0', 0],
    ['unknown resource id, largest', 4294967295], ['unknown resource id', 12345],
    ['empty object', {}], ['empty array', []], ['false', false], ['null', null], ['text', 'texto'],
    ['mixed array', [1, 'a', null, {}]], ['/dev/zero', '/dev/zero'], ['/dev/ptmx', '/dev/ptmx'],
    ['/dev/urandom', '/dev/urandom'], ['/dev/tty', '/dev/tty'], ['/proc/self/mem', '/proc/self/mem'],
    ['a FIFO', fifo], ['a directory', '/'], ['a relative path', 'a/b'],
  ].map(([what, value]) => ({ what, value }));
  return [
    { what: 'deep nesting', deep: true, key: 'items' },
    { what: 'huge strings', huge: 1 << 18 },
    ...values,
    { what: 'deep arguments', deep: true, whole: true },
    { what: 'arguments as a number', value: -1, whole: true },
    { what: 'arguments as a text', value: 'x'.repeat(1000), whole: true },
    { what: 'arguments as an array', value: [1, 2, 3], whole: true },
    { what: 'a raw body of 1 MiB', bytes: 1 << 20, whole: true },
  ];
}

// Commands whose success would disturb the run get arguments that cannot succeed: the ones that
// read no arguments are only sent too-deep arguments, which the shell refuses before the command.
const ONLY_REFUSED = new Set(['forget_tenant', 'identify_monitors']);
// Window and web-view commands act on a window that does not exist.
const NO_SUCH_WINDOW = new Set(['builtin:webview|toggle_devtools', 'builtin:window|toggle_maximize']);

// Runs in the page: every shape against one command; after each call, get_system_info must answer
// within `bound` ms. Answers one row per shape, and stops at the first call the window leaves
// unanswered.
const SWEEP = `const [command, list, keys, depth, bound, noWindow] = arguments;
  const done = arguments[arguments.length - 1];
  const api = window.__KURLO_DESKTOP__.core;
  const settle = (p, ms) => Promise.race([p.then((v) => ({ ok: true }), (e) => ({ err: String(e) })),
    new Promise((r) => setTimeout(() => r({ timeout: true }), ms))]);
  const deep = () => { let v = []; for (let i = 0; i < depth; i++) v = [v]; return v; };
  const build = (s) => s.deep ? deep() : s.huge ? 'x'.repeat(s.huge) : s.value;
  (async () => {
    const rows = [];
    for (const s of list) {
      let args;
      if (s.bytes) args = new Uint8Array(s.bytes).fill(0xff);
      else if (s.whole) args = build(s);
      else if (s.key) args = { [s.key]: build(s) };
      else { const v = build(s); args = {}; for (const k of keys) args[k] = v; }
      if (noWindow && args && typeof args === 'object' && !(args instanceof Uint8Array) && !Array.isArray(args))
        args.label = 'sin-ventana';
      const answer = await settle(api.invoke(command, args), 60000);
      const info = await settle(api.invoke('get_system_info'), bound);
      rows.push({ what: s.what, answer, info });
      if (answer.timeout || info.timeout || info.err) break;
    }
    return rows;
  })().then(done, (e) => done([{ pageError: String(e) }]));`;

let x;
let site;
let driver;
let shellPid;

const page = (title) => ({
  headers: { 'Content-Type': 'text/html; charset=utf-8' },
  body: `<!doctype html><html><head><meta charset=utf-8><title>${title}</title></head><body><p>${title}</p></body></html>`,
});

async function go(url) {
  await driver.navigate(url);
  await waitFor(async () => (await driver.url()) === url, { what: url });
  await waitFor(() => driver.execute('return document.readyState === "complete"'), { what: `${url} loaded` });
}

async function run(script, args) {
  return (await driver.request('POST', driver.s('/execute/async'), { script, args })).value;
}

function alive() {
  try {
    process.kill(shellPid, 0);
    return true;
  } catch {
    return false;
  }
}

function residentBytes() {
  const m = readFileSync(`/proc/${shellPid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB$/m);
  return Number(m[1]) * 1024;
}

// The shell that WebKitWebDriver started.
function findShell() {
  const binary = realpathSync(SHELL_BINARY);
  const children = execFileSync('pgrep', ['-P', String(driver.proc.pid)], { encoding: 'utf8' }).split('\n');
  return children.map(Number).find((pid) => {
    try {
      return pid && realpathSync(`/proc/${pid}/exe`) === binary;
    } catch {
      return false;
    }
  });
}

// A PNG of 4096 x 4096 transparent pixels: 64 MiB once decoded, a few dozen KiB encoded.
function bigPng() {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const typed = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(typed));
    return Buffer.concat([len, typed, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(4096, 0);
  ihdr.writeUInt32BE(4096, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  const raw = Buffer.alloc((1 + 4096 * 4) * 4096);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw, { level: 9 })), chunk('IEND', Buffer.alloc(0))]);
}

before(async () => {
  if (!isRoot) return;
  site = await startHttpsFixture([{ method: 'GET', path: '/', ...page('Caja') }], { port: 443 });
  x = await startX();
  // No print server and no session bus: nothing is looked for outside the test.
  x.env.CUPS_SERVER = path.join(x.home, 'no-cups.sock');
  x.env.DBUS_SESSION_BUS_ADDRESS = 'unix:path=/nonexistent/kurlo-test-bus';
  execFileSync('mkfifo', [path.join(x.home, 'tuberia')]);
  driver = await Driver.start(x.env);
  await driver.newSession();
  await driver.request('POST', driver.s('/timeouts'), { script: 600000 });
  shellPid = await waitFor(() => findShell(), { what: 'the shell process' });
  await go(TENANT);
});

after(async () => {
  await driver?.quit();
  await site?.stop();
  x?.stop();
});

test('calls that used to end or freeze the shell are refused with one text', { skip }, async () => {
  const fifo = path.join(x.home, 'tuberia');
  const cases = [
    ['builtin:menu|new', { kind: 'MenuItem', text: 'x', accelerator: 'F99999999999' },
      'invalid args `options` for command `builtin:menu|new`: invalid accelerator `F99999999999`'],
    ['builtin:image|from_path', { path: '/dev/ptmx' }, 'cannot read the image /dev/ptmx: not a regular file'],
    ['builtin:image|from_path', { path: fifo }, `cannot read the image ${fifo}: not a regular file`],
    ['builtin:image|from_path', { path: '/dev/zero' }, 'cannot read the image /dev/zero: not a regular file'],
    ['builtin:image|from_path', { path: '/no/such/file.png' },
      'cannot read the image /no/such/file.png: No such file or directory'],
  ];
  for (const [command, args, text] of cases)
    assert.deepEqual(await driver.invoke(command, args), { err: text }, `${command} ${JSON.stringify(args)}`);

  const item = await driver.invoke('builtin:menu|new', { kind: 'MenuItem', text: 'x', accelerator: 'Ctrl+F12' });
  assert.ok(item.ok, JSON.stringify(item));
  assert.deepEqual(await driver.invoke('builtin:menu|set_accelerator', { rid: item.ok.rid, accelerator: 'F99999999999' }),
    { err: 'invalid args `accelerator` for command `builtin:menu|set_accelerator`: invalid accelerator `F99999999999`' });

  // A menu 16,000 levels deep, as a loop in a page builds it.
  const deepMenu = await run(`const done = arguments[arguments.length - 1];
    let menu = { kind: 'MenuItem', text: 'fondo' };
    for (let i = 0; i < 16000; i++) menu = { kind: 'Submenu', text: 'n' + i, items: [menu] };
    window.__KURLO_DESKTOP__.core.invoke('builtin:menu|new', { kind: 'Menu', items: [menu] })
      .then((v) => done({ ok: v }), (e) => done({ err: String(e) }));`, []);
  assert.deepEqual(deepMenu, { err: tooDeep('builtin:menu|new', 'items') });

  // Submenus nested one call at a time stop at the menu depth limit.
  let inner = (await driver.invoke('builtin:menu|new', { kind: 'Submenu', text: 'hoja' })).ok.rid;
  let refused;
  for (let level = 2; level <= 20 && !refused; level += 1) {
    const r = await driver.invoke('builtin:menu|new', { kind: 'Submenu', text: `n${level}`, items: [inner] });
    if (r.err) refused = { level, err: r.err };
    else inner = r.ok.rid;
  }
  assert.equal(refused?.level, 17);
  assert.match(refused.err, /^menu item \d+ would nest menus deeper than 16 levels$/);
  assert.ok('ok' in (await driver.invoke('get_system_info')));
});

test('a page holds at most its budget of images, and a reload gives the memory back', { skip }, async () => {
  await go(TENANT);
  const png = bigPng().toString('base64');
  const start = residentBytes();
  const answers = await run(`const [png] = arguments;
    const done = arguments[arguments.length - 1];
    const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
    (async () => {
      const out = [];
      for (let i = 0; i < 60; i++)
        out.push(await window.__KURLO_DESKTOP__.core.invoke('builtin:image|from_bytes', bytes)
          .then((v) => ({ ok: v }), (e) => ({ err: String(e) })));
      return out;
    })().then(done);`, [png]);
  const held = answers.filter((a) => a.ok);
  // 256 MiB is four images of 64 MiB; the fifth is refused before it is decoded.
  assert.equal(held.length, 4, JSON.stringify(answers.slice(0, 6)));
  assert.deepEqual(held[0].ok.width, 4096);
  const full = 'resource memory limit reached: 67108864 bytes are needed but only 0 of this page\'s 268435456 bytes are left';
  for (const a of answers.slice(4)) assert.deepEqual(a, { err: full });
  const peak = residentBytes();
  assert.ok(peak < start + 400 * 2 ** 20, `resident ${peak} after the images, ${start} before`);

  await run('const done = arguments[arguments.length - 1]; window.__stale = true; location.reload(); done(null);', []);
  await waitFor(async () => (await driver.execute('return document.readyState === "complete" && !window.__stale')),
    { what: 'the reloaded page' });
  // The new document starts with the whole budget.
  const again = await driver.invoke('builtin:image|new', { rgba: [1, 2, 3, 4], width: 1, height: 1 });
  assert.ok(again.ok, JSON.stringify(again));
  const after = residentBytes();
  assert.ok(after <= start * 1.1, `resident ${after} after the reload, ${start} before the images`);
});

test('every command admitted to tenant pages survives hostile arguments', { skip }, async (t) => {
  await go(TENANT);
  const commands = tenantCommands();
  assert.ok(commands.includes('get_system_info') && commands.includes('builtin:menu|new')
    && commands.includes('builtin:image|from_path'), JSON.stringify(commands));
  const list = shapes(path.join(x.home, 'tuberia'));
  for (const command of commands) {
    await t.test(command, async () => {
      const mine = ONLY_REFUSED.has(command) ? list.filter((s) => s.deep) : list;
      const rows = await run(SWEEP, [command, mine, KEYS, DEPTH, 5000, NO_SUCH_WINDOW.has(command)]);
      assert.ok(alive(), `the shell ended after ${command}`);
      assert.equal(rows.length, mine.length, JSON.stringify(rows.at(-1)));
      for (const row of rows) {
        const where = `${command} with ${row.what}`;
        assert.ok(!row.answer.timeout, `${where}: no answer`);
        assert.deepEqual(row.info, { ok: true }, `${where}: get_system_info`);
        if (row.what === 'deep nesting') assert.deepEqual(row.answer, { err: tooDeep(command, 'items') }, where);
        if (row.what === 'deep arguments') assert.deepEqual(row.answer, { err: tooDeep(command, '') }, where);
        assert.ok(!/failed with an internal error/.test(row.answer.err ?? ''), `${where}: ${row.answer.err}`);
      }
    });
  }
});
