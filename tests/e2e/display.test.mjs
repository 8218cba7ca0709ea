// The customer and menu screens of the real shell on three monitors (Xorg's dummy driver and
// openbox, scripts/xorg-dummy): a tenant page in window "main" drives the display commands through
// the real bridge, and the X server is asked where the windows really are.
//
// Needs root: the dummy Xorg reads its own configuration only as root, and tenant sites answer on
// port 443 (https://<slug>.pos.<service domain>/).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { promisify } from 'node:util';
import { ARTIFACTS, Driver, EVENT_LIMIT, sessionEnv, sleep, waitFor, windowGeometry, xdo, xprop } from './lib/harness.mjs';
import { LIMITS } from './lib/page_budget.mjs';

const CALLS_IN_FLIGHT = LIMITS.callsInFlight;

const SOURCE = path.resolve(import.meta.dirname, '../..');
const XORG_DUMMY = path.join(SOURCE, 'scripts/xorg-dummy');
const LAYOUT = '1920x1080+0+0,1280x1024+1920+0,1024x768+3200+0';
const SHOTS = path.join(ARTIFACTS, 'display');
const CUSTOMER = 'Pantalla del cliente';
const MENU = 'Pantalla de menú';
const OVERLAY = 'Identificar monitor';
const SITE = 'https://tienda.pos.tendalo.localhost';
const OTHER_SITE = 'https://otra.pos.tendalo.localhost';
const THIRD_SITE = 'https://tercera.pos.tendalo.localhost';
// Background colours of the role pages and of the overlay page.
const CUSTOMER_RGB = 'srgb(51,170,51)';
const MENU_RGB = 'srgb(170,51,51)';
const OVERLAY_RGB = 'srgb(0,0,0)';

const isRoot = process.getuid?.() === 0;
// The system's interpreter starts in a fraction of the time a version manager's shim takes.
const PYTHON = existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';

let xs; // { display, env, home }
let fixture; // { proc, log }
let driver;

function page(title, script = '') {
  return `<!doctype html><html><head><meta charset=utf-8><title>${title}</title></head>`
    + `<body style="margin:0;height:100vh;font:48px sans-serif">${title}${script}</body></html>`;
}

function routes() {
  const html = (body) => ({ headers: { 'Content-Type': 'text/html; charset=utf-8' }, body });
  const role = "<script>document.body.style.background = location.search.includes('output=menu') ? '#a33' : '#3a3';"
    + "document.body.append(' ' + location.host + location.pathname + location.search);</script>";
  return [
    { path: '/ventas', ...html(page('Caja')) },
    { path: '/otra', ...html(page('Otra caja')) },
    { path: '/pantalla-cliente', ...html(page('Cliente', role)) },
  ];
}

// The HTTPS fixture on port 443 for every tenant host; answers once it listens. Another test run
// outside ctest's resource lock may hold the port for a while: try again for up to two minutes.
async function startFixture(dir) {
  for (let tries = 1; ; tries++) {
    try {
      return await listenOn443(dir);
    } catch (e) {
      if (!/Address already in use/.test(e.message) || tries >= 60) throw e;
      await sleep(2000);
    }
  }
}

async function listenOn443(dir) {
  const table = path.join(dir, 'routes.json');
  const log = path.join(dir, 'requests.jsonl');
  writeFileSync(table, JSON.stringify({ routes: routes() }));
  writeFileSync(log, '');
  const proc = spawn('python3', [path.join(SOURCE, 'tests/support/https_fixture.py'), '--routes', table, '--port', '443',
    '--log', log, '--lifeline'], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  const port = await new Promise((resolve, reject) => {
    createInterface({ input: proc.stdout }).once('line', resolve);
    proc.on('exit', (code) => reject(new Error(`https fixture ended (${code}): ${stderr}`)));
  });
  assert.equal(port, '443');
  return { proc, log };
}

// Whether the fixture was asked for `target` (path and query) on `host`.
function requested(host, target) {
  return readFileSync(fixture.log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    .some((r) => r.method === 'GET' && r.target === target && (r.host === host || r.host === `${host}:443`));
}

function xorgDummy(...args) {
  return execFileSync(XORG_DUMMY, args, { encoding: 'utf8' }).trim();
}

// Mapped X windows with exactly this title.
function windows(title) {
  try {
    return xdo(xs.env, 'search', '--onlyvisible', '--name', `^${title}$`).split('\n')
      .filter((l) => /^\d+$/.test(l));
  } catch {
    return [];
  }
}

const fullScreen = (id) => xprop(xs.env, id, '_NET_WM_STATE').includes('_NET_WM_STATE_FULLSCREEN');

// The one window with this title once it covers exactly `want` ({x, y, width, height}) full screen
// (and is not the window `not`).
async function fullScreenOn(title, want, { not = null } = {}) {
  let seen = [];
  try {
    return await waitFor(() => {
      const ids = windows(title);
      seen = ids.map((id) => ({ id, ...windowGeometry(xs.env, id), full: fullScreen(id) }));
      if (ids.length !== 1 || ids[0] === not) return null;
      const g = seen[0];
      return g.x === want.x && g.y === want.y && g.width === want.width && g.height === want.height && g.full
        ? ids[0] : null;
    }, { timeout: EVENT_LIMIT, what: `"${title}" full screen` });
  } catch (e) {
    throw new Error(`${e.message}; wanted ${JSON.stringify(want)}, seen ${JSON.stringify(seen)}`);
  }
}

// Top-level windows in X's stacking order, top first, as numbers.
function stackOrder() {
  return execFileSync('xwininfo', ['-root', '-children'], { env: xs.env, encoding: 'utf8' })
    .split('\n').map((l) => /^\s+(0x[0-9a-f]+)/.exec(l)).filter(Boolean).map((m) => Number(m[1]));
}

// The child of the root window that holds window `id` (the window manager's frame), as a number.
function topLevel(id) {
  let current = Number(id);
  for (;;) {
    const out = execFileSync('xwininfo', ['-id', String(current), '-tree'], { env: xs.env, encoding: 'utf8' });
    const root = Number(/Root window id: (0x[0-9a-f]+)/.exec(out)[1]);
    const parent = Number(/Parent window id: (0x[0-9a-f]+)/.exec(out)[1]);
    if (parent === root) return current;
    current = parent;
  }
}

// Colours of desktop pixels ([x, y] each) as the screen shows them now, written as ImageMagick
// writes pixels.
function screenPixels(...at) {
  return execFileSync(PYTHON, [path.join(SOURCE, 'tests/support/x_pixels.py'), ...at.map(([x, y]) => `${x},${y}`)],
    { env: xs.env, encoding: 'utf8' }).trim().split('\n');
}

const run = (command, ...args) => promisify(execFile)(command, args, { env: xs.env });

// The same, read without blocking the caller.
async function screenPixelsLater(...at) {
  const { stdout } = await run(PYTHON, path.join(SOURCE, 'tests/support/x_pixels.py'), ...at.map(([x, y]) => `${x},${y}`));
  return stdout.trim().split('\n');
}

// Pictures of the given desktop areas (WxH+X+Y, one per monitor), taken side by side while the
// caller goes on: <step>/monitor-<index>.png.
function shotLater(step, areas) {
  const dir = path.join(SHOTS, step);
  mkdirSync(dir, { recursive: true });
  return Promise.all(areas.map((area, i) => run(PYTHON, path.join(SOURCE, 'tests/support/x_pixels.py'), '--png',
    path.join(dir, `monitor-${i}.png`), area)));
}

function shot(step) {
  const dir = path.join(SHOTS, step);
  xorgDummy('shot', xs.display, dir);
  return (i) => path.join(dir, `monitor-${i}.png`);
}

// The X server's process: its lock file holds its id.
function xServer() {
  return Number(readFileSync(`/tmp/.X${xs.display.slice(1)}-lock`, 'utf8').trim());
}

// How long the main threads of `pids` have waited for a processor so far, in milliseconds (the
// kernel's run-queue time): what a loaded machine adds to a step, beside the step's own time.
function waitedForProcessor(pids) {
  let ns = 0;
  for (const pid of pids) {
    try {
      ns += Number(readFileSync(`/proc/${pid}/schedstat`, 'utf8').split(' ')[1]);
    } catch {}
  }
  return ns / 1e6;
}

// The shell that WebKitWebDriver started.
function shellProcess() {
  const children = execFileSync('pgrep', ['-P', String(driver.proc.pid)], { encoding: 'utf8' }).split('\n').filter(Boolean);
  const pid = children.map(Number).find((p) => readFileSync(`/proc/${p}/comm`, 'utf8').startsWith('kurlo'));
  assert.ok(pid, 'no shell process');
  return pid;
}

// The shell's web processes among its descendants, and the X server's client connections (the
// sockets the dummy Xorg holds, its listening ones included).
function footprint(shell) {
  const parent = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      parent.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {}
  }
  const descends = (pid) => {
    for (let p = parent.get(pid); p && p !== 1; p = parent.get(p)) if (p === shell) return true;
    return false;
  };
  let web = 0;
  for (const pid of parent.keys()) {
    try {
      if (descends(pid) && readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('WebKitWebProces')) web += 1;
    } catch {}
  }
  const xorg = xServer();
  let xClients = 0;
  for (const fd of readdirSync(`/proc/${xorg}/fd`)) {
    try {
      if (readlinkSync(`/proc/${xorg}/fd/${fd}`).startsWith('socket:')) xClients += 1;
    } catch {}
  }
  return { web, xClients };
}

async function invokeOk(command, args) {
  const r = await driver.invoke(command, args);
  assert.ok('ok' in r, `${command} was refused: ${r.err}`);
  return r;
}

async function mainOn(url) {
  await driver.navigate(url);
  await waitFor(async () => (await driver.url()).startsWith(url.split('#')[0]), { timeout: EVENT_LIMIT, what: url });
  await waitFor(() => driver.execute('return document.readyState === "complete"'), { timeout: EVENT_LIMIT, what: 'page load' });
}

before(async () => {
  if (!isRoot) return;
  mkdirSync(SHOTS, { recursive: true });
  execFileSync(path.join(SOURCE, 'tests/support/tls/ensure-test-ca.sh'), { stdio: 'ignore' });
  const home = mkdtempSync(path.join(os.tmpdir(), 'kurlo-e2e-display-'));
  const display = xorgDummy('start', 'auto', LAYOUT);
  xs = {
    display,
    home,
    env: { ...sessionEnv(display, home), GDK_BACKEND: 'x11' },
  };
  // Window "main" opens where the pointer is: on the primary monitor.
  xdo(xs.env, 'mousemove', '100', '100');
  fixture = await startFixture(home);
  driver = await Driver.start(xs.env);
  await driver.newSession();
});

after(async () => {
  await driver?.quit();
  fixture?.proc.stdin.end();
  fixture?.proc.kill();
  if (xs) {
    xorgDummy('stop', xs.display);
    rmSync(xs.home, { recursive: true, force: true });
  }
});

const needsRoot = { skip: !isRoot && 'needs root (Xorg dummy, port 443)' };

test('customer and menu screens on three monitors, driven by a tenant page', needsRoot, async (t) => {
  await waitFor(async () => (await driver.url()).startsWith('kurlo://pos.localhost/'), { timeout: EVENT_LIMIT, what: 'the embedded page' });
  await waitFor(() => driver.execute('return document.readyState === "complete"'), { timeout: EVENT_LIMIT, what: 'page load' });
  const mainId = await waitFor(() => windows('Tendalo')[0], { timeout: EVENT_LIMIT, what: 'window "main"' });
  let key2;
  let customerId;
  let menuId;

  await t.test('a local page in window "main" opens no role window', async () => {
    const r = await invokeOk('set_display_outputs', { outputs: [{ role: 'customer' }] });
    assert.equal(r.json, 'null');
    await sleep(1000);
    assert.deepEqual(windows(CUSTOMER), []);
    // Nothing stays configured for the steps below.
    await invokeOk('set_display_outputs', { outputs: [] });
  });

  await mainOn(`${SITE}/ventas?turno=1#caja`);

  await t.test('list_monitors answers the three monitors with their keys and flags', async () => {
    const r = await invokeOk('list_monitors');
    assert.equal(r.json, JSON.stringify([
      { height: 1080, hostsCashier: true, id: 'DUMMY0|1920x1080|0,0', name: 'DUMMY0', primary: true, width: 1920, x: 0, y: 0 },
      { height: 1024, hostsCashier: false, id: 'DUMMY1|1280x1024|1920,0', name: 'DUMMY1', primary: false, width: 1280, x: 1920, y: 0 },
      { height: 768, hostsCashier: false, id: 'DUMMY2|1024x768|3200,0', name: 'DUMMY2', primary: false, width: 1024, x: 3200, y: 0 },
    ]));
    key2 = r.ok[2].id;
  });

  await t.test('set_display_outputs puts each screen full screen on its monitor without taking the focus', async () => {
    assert.equal(xdo(xs.env, 'getactivewindow'), mainId);
    const r = await invokeOk('set_display_outputs', { outputs: [['menu', null], { role: 'customer', monitorId: key2 }] });
    assert.equal(r.json, 'null');
    customerId = await fullScreenOn(CUSTOMER, { x: 3200, y: 0, width: 1024, height: 768 });
    menuId = await fullScreenOn(MENU, { x: 1920, y: 0, width: 1280, height: 1024 });
    assert.equal(xdo(xs.env, 'getactivewindow'), mainId, 'a role window took the focus');
    assert.ok(!xprop(xs.env, customerId, '_NET_WM_STATE').includes('_NET_WM_STATE_FOCUSED'));
    // The pages came from window "main"'s site over verified TLS: the fixture answered them.
    await waitFor(() => requested('tienda.pos.tendalo.localhost', '/pantalla-cliente')
      && requested('tienda.pos.tendalo.localhost', '/pantalla-cliente?output=menu'), { timeout: EVENT_LIMIT, what: 'the role pages' });
    // And painted them: green on monitor 3, red on monitor 2.
    await waitFor(() => JSON.stringify(screenPixels([4100, 700], [3120, 1000])) === JSON.stringify([CUSTOMER_RGB, MENU_RGB]),
      { timeout: EVENT_LIMIT, what: 'the role pages to paint' });
    shot('1-roles');
  });

  await t.test('the same call again keeps both windows; a bad list changes nothing', async () => {
    await invokeOk('set_display_outputs', { outputs: [{ role: 'menu' }, { role: 'customer', monitorId: key2 }] });
    const bad = await driver.invoke('set_display_outputs',
      { outputs: [{ role: 'menu' }, { role: { menu: null }, monitorId: key2 }] });
    assert.deepEqual(bad, { err: 'display-outputs/menu-twice' });
    await sleep(500);
    assert.deepEqual(windows(CUSTOMER), [customerId]);
    assert.deepEqual(windows(MENU), [menuId]);
  });

  await t.test('a customer window closed by hand is back within five seconds', async () => {
    execFileSync('python3', [path.join(SOURCE, 'tests/integration/display/close_window.py'), customerId], { env: xs.env });
    // The watchdog may build the replacement before a poll sees no window at all: wait for this
    // window to be gone.
    await waitFor(() => !windows(CUSTOMER).includes(customerId), { timeout: EVENT_LIMIT, what: 'the window to close' });
    const busy = [shellProcess(), xServer()];
    const closedAt = Date.now();
    const waitedBefore = waitedForProcessor(busy);
    const back = await fullScreenOn(CUSTOMER, { x: 3200, y: 0, width: 1024, height: 768 });
    const took = Date.now() - closedAt;
    const waited = waitedForProcessor(busy) - waitedBefore;
    // One watchdog pass at most, plus the time the pass and the window manager take, beside the
    // time the shell and the X server waited for a processor on a loaded machine.
    assert.ok(took - waited <= 6000, `back after ${took} ms, ${Math.round(waited)} ms of them waiting for a processor`);
    assert.notEqual(back, customerId);
    customerId = back;
    assert.deepEqual(windows(MENU), [menuId]);
    assert.equal(xdo(xs.env, 'getactivewindow'), mainId);
  });

  await t.test('a monitor moved on the desktop keeps its screen through the loose key', async () => {
    xorgDummy('move', xs.display, '2', '3200,256');
    // Built anew on the monitor's new key (the window manager may carry the old one along first).
    const moved = await fullScreenOn(CUSTOMER, { x: 3200, y: 256, width: 1024, height: 768 }, { not: customerId });
    const listed = await invokeOk('list_monitors');
    assert.equal(listed.ok[2].id, 'DUMMY2|1024x768|3200,256');
    // Later passes find it on the monitor's new key and leave it alone.
    await sleep(6000);
    assert.deepEqual(windows(CUSTOMER), [moved]);
    assert.deepEqual(windows(MENU), [menuId]);
    customerId = moved;
    shot('2-moved');
  });

  await t.test('window "main" on another site: open screens keep their page', async () => {
    await mainOn(`${OTHER_SITE}/otra`);
    await sleep(6000);
    assert.deepEqual(windows(CUSTOMER), [customerId]);
    assert.deepEqual(windows(MENU), [menuId]);
    assert.ok(!requested('otra.pos.tendalo.localhost', '/pantalla-cliente'));
  });

  await t.test('forget_tenant closes both screens; they come back at the site "main" shows next', async () => {
    // The call sends window "main" to the pairing page, which may end the calling script first.
    await driver.invoke('forget_tenant').catch(() => {});
    await waitFor(() => windows(CUSTOMER).length === 0 && windows(MENU).length === 0, { timeout: EVENT_LIMIT, what: 'both closed' });
    await waitFor(async () => (await driver.url()).startsWith('kurlo://pos.localhost/'), { timeout: EVENT_LIMIT, what: 'the pairing page' });
    // The pairing page is no tenant site: no screen opens from it.
    await sleep(6000);
    assert.deepEqual(windows(CUSTOMER), []);
    assert.deepEqual(windows(MENU), []);

    await mainOn(`${THIRD_SITE}/ventas`);
    customerId = await fullScreenOn(CUSTOMER, { x: 3200, y: 256, width: 1024, height: 768 });
    menuId = await fullScreenOn(MENU, { x: 1920, y: 0, width: 1280, height: 1024 });
    await waitFor(() => requested('tercera.pos.tendalo.localhost', '/pantalla-cliente')
      && requested('tercera.pos.tendalo.localhost', '/pantalla-cliente?output=menu'), { timeout: EVENT_LIMIT, what: 'the new role pages' });
    assert.equal(xdo(xs.env, 'getactivewindow'), mainId);
    await waitFor(() => screenPixels([4100, 956])[0] === CUSTOMER_RGB, { timeout: EVENT_LIMIT, what: 'the new page to paint' });
    shot('3-new-site');
  });

  await t.test('identify_monitors shows 1, 2 and 3 above the full-screen screens for three seconds', async (st) => {
    const r = await invokeOk('identify_monitors');
    assert.equal(r.json, 'null');
    const started = Date.now();
    // Centred on each monitor: 360 x 240.
    const want = [{ x: 780, y: 420 }, { x: 2380, y: 392 }, { x: 3532, y: 520 }];
    await waitFor(() => {
      const seen = windows(OVERLAY).map((id) => windowGeometry(xs.env, id)).sort((a, b) => a.x - b.x);
      return JSON.stringify(seen) === JSON.stringify(want.map((w) => ({ ...w, width: 360, height: 240 })));
    }, { timeout: EVENT_LIMIT, what: 'three overlays' });
    // Above the screens for as long as they live, in X's stacking order (sampled until they
    // close), and on screen: each overlay's corners show its own page once painted. Until WebKit
    // paints (under load that takes a moment) the new window still shows what lies beneath, so
    // only the painted state is looked for. Pictures are taken while the sampling goes on.
    const frames = { customer: topLevel(customerId), menu: topLevel(menuId) };
    const corners = want.flatMap((w) => [[w.x + 6, w.y + 6], [w.x + 353, w.y + 6], [w.x + 6, w.y + 233], [w.x + 353, w.y + 233]]);
    const painted = [false, false, false];
    const timeline = [`placed ${Date.now() - started}`];
    let artefacts = null;
    let reading = null;
    let around = null;
    // Samples taken while all three overlays were up; a loaded machine takes fewer of them.
    let samples = 0;
    // They close three seconds after their pages load, which a loaded machine may take up to ten
    // seconds for.
    while (windows(OVERLAY).length > 0 && Date.now() - started < 16000) {
      const order = stackOrder();
      const overlays = windows(OVERLAY);
      for (const id of overlays) {
        const at = order.indexOf(Number(id));
        assert.ok(at >= 0 && at < order.indexOf(frames.customer) && at < order.indexOf(frames.menu),
          `overlay ${id} under a screen: ${JSON.stringify({ at, frames, order: order.slice(0, 16) })}`);
      }
      if (overlays.length === 3) samples += 1;
      timeline.push(`sample ${Date.now() - started}`);
      // Pixels are read on the side: under load a read takes long enough to thin out the samples.
      if (!reading && !painted.every(Boolean) && overlays.length === 3) {
        reading = screenPixelsLater(...corners).then((seen) => {
          for (let i = 0; i < 3; i++) {
            if (seen.slice(4 * i, 4 * i + 4).every((c) => c === OVERLAY_RGB)) painted[i] = true;
          }
          if (painted.every(Boolean)) {
            timeline.push(`painted ${Date.now() - started}`);
            // The screens are still shown around them; one picture per monitor is kept.
            around = screenPixelsLater([1930, 700], [3210, 740]);
            artefacts = shotLater('4-identify', ['1920x1080+0+0', '1280x1024+1920+0', '1024x768+3200+256']);
          }
        }).finally(() => { reading = null; });
      }
      await sleep(100);
    }
    const closedAt = Date.now();
    timeline.push(`closed ${closedAt - started}`);
    await reading;
    await artefacts;
    if (around) assert.deepEqual(await around, [MENU_RGB, CUSTOMER_RGB]);
    st.diagnostic(`ms after the call: ${timeline.join(', ')}`);
    assert.ok(samples >= 1, `the stacking order was never read with all three overlays up (${timeline.join(', ')})`);
    assert.deepEqual(painted, [true, true, true], `overlays painted (${timeline.join(', ')})`);
    assert.equal(xdo(xs.env, 'getactivewindow'), mainId);
    await waitFor(() => windows(OVERLAY).length === 0, { timeout: EVENT_LIMIT, what: 'the overlays to close' });
    assert.ok(closedAt - started >= 2900, `closed after ${closedAt - started} ms`);
    assert.deepEqual(windows(CUSTOMER), [customerId]);
    assert.deepEqual(windows(MENU), [menuId]);
  });

  await t.test('identify_monitors fired 500 and 2000 times at once puts the numbers up once, past the bound on calls in flight refused; the shell stays up', async (st) => {
    const shell = shellProcess();
    for (const calls of [500, 2000]) {
      await waitFor(() => windows(OVERLAY).length === 0, { timeout: EVENT_LIMIT, what: 'no overlay' });
      const before = footprint(shell);
      const peak = { ...before };
      const overlays = new Set();
      let sampling = true;
      const sampler = (async () => {
        while (sampling) {
          for (const id of windows(OVERLAY)) overlays.add(id);
          const now = footprint(shell);
          for (const k of Object.keys(peak)) peak[k] = Math.max(peak[k], now[k]);
          await sleep(100);
        }
      })();
      const answers = (await driver.request('POST', driver.s('/execute/async'), {
        script: `const done = arguments[arguments.length - 1];
          Promise.all(Array.from({ length: arguments[0] }, () => window.__KURLO_DESKTOP__.core.invoke('identify_monitors', {})
            .then((v) => JSON.stringify(v), (e) => 'err: ' + e)))
            .then((all) => { const counts = {}; for (const a of all) counts[a] = (counts[a] || 0) + 1; done(counts); });`,
        args: [calls],
      })).value;
      await waitFor(() => overlays.size > 0 && windows(OVERLAY).length === 0, { timeout: EVENT_LIMIT, what: 'the numbers to go' });
      sampling = false;
      await sampler;
      st.diagnostic(`${calls} calls: before ${JSON.stringify(before)}, peak ${JSON.stringify(peak)}, overlays ${overlays.size}`);
      // Fired in one go, the calls past the page's bound on calls in flight are refused as such.
      const admitted = Math.min(calls, CALLS_IN_FLIGHT.value);
      assert.deepEqual(answers, calls > admitted
        ? { null: admitted, [`err: ${CALLS_IN_FLIGHT.text}`]: calls - admitted }
        : { null: calls });
      assert.equal(overlays.size, 3, `overlays built: ${[...overlays]}`);
      // One web process and one X connection per overlay at most, besides what was there.
      assert.ok(peak.web <= before.web + 3, JSON.stringify({ before, peak }));
      assert.ok(peak.xClients <= before.xClients + 3 + 1, JSON.stringify({ before, peak }));
      const started = Date.now();
      assert.equal((await invokeOk('get_system_info')).ok.os, 'linux');
      assert.ok(Date.now() - started < 2000);
    }
  });

  await t.test('set_customer_display keeps one screen on the first free monitor, then none', async () => {
    await invokeOk('set_customer_display', { enabled: true });
    await waitFor(() => windows(MENU).length === 0, { timeout: EVENT_LIMIT, what: 'the menu to close' });
    await fullScreenOn(CUSTOMER, { x: 1920, y: 0, width: 1280, height: 1024 });
    const bad = await driver.invoke('set_customer_display', { enabled: 'true' });
    assert.ok(bad.err?.startsWith('invalid args `enabled` for command `set_customer_display`: '), JSON.stringify(bad));
    await invokeOk('set_customer_display', { enabled: false });
    await waitFor(() => windows(CUSTOMER).length === 0, { timeout: EVENT_LIMIT, what: 'the customer screen to close' });
  });
});
