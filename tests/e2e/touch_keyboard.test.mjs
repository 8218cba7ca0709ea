// The on-screen keyboard of the pairing page under a finger, in the real shell: Xorg with a touch
// screen from the X server's own inputtest driver (scripts/xorg-dummy), so every touch travels
// through the X server, GTK and the web engine as a finger on a panel would. The page is only read
// through WebDriver; every press is a touch, except one physical key through XTEST.
//
// Needs root (the dummy Xorg reads its configuration only as root). The tenant API listens on the
// fixed loopback port that the test build compiles in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, Driver, findWindow, startHttpsFixture, startTouchX, waitFor, xdo, xprop } from './lib/harness.mjs';

const SHOTS = path.join(ARTIFACTS, 'touch-keyboard');
const PANEL = '[data-on-screen-keyboard]';
const CODE = 'Código de emparejamiento de seis dígitos';
const NAME = 'Subdominio o dirección del negocio';
const isRoot = process.getuid?.() === 0;

const TENANT_API = [{
  method: 'POST',
  path: '/api/public/terminal-pairing/redeem',
  status: 404,
  headers: { 'Content-Type': 'application/json' },
  json: { code: 'code_unknown' },
}];

let xs;
let api;
let driver;
let windowId; // window "main"

// Every pointer, mouse and touch event the page sees, in order, as "type:pointerType".
const RECORD = `
  window.__events = [];
  window.__timeline = [];
  window.__touches = [];
  document.addEventListener('touchstart', (e) => {
    window.__touches.push([e.changedTouches[0].clientX, e.changedTouches[0].clientY]);
  }, { capture: true, passive: true });
  for (const type of ['touchstart', 'touchmove', 'touchend', 'touchcancel', 'pointerdown', 'pointerup', 'mousedown', 'mouseup', 'click']) {
    document.addEventListener(type, (e) => {
      if (type === 'touchmove' && window.__events.at(-1)?.startsWith('touchmove')) return;
      window.__events.push(e.pointerType === undefined ? type : type + ':' + e.pointerType);
      // For a failure: when, on which key and where each one came.
      const at = e.changedTouches?.[0] ?? e;
      window.__timeline.push(type + '@' + Math.round(performance.now()) + '/'
        + (e.target?.closest?.('[data-key]')?.getAttribute('data-key') ?? '') + '/' + Math.round(at.clientX) + ',' + Math.round(at.clientY));
      window.__timeline = window.__timeline.slice(-60);
    }, { capture: true, passive: true });
  }
  return null;`;
const events = async () => (await driver.execute('const e = window.__events; window.__events = []; return e;'));

const STATE = `
  const field = document.activeElement;
  const panel = document.querySelector('${PANEL}');
  return {
    focused: field && field.getAttribute('aria-label'),
    value: field && 'value' in field ? field.value : null,
    panel: panel && panel.getAttribute('data-layout'),
  };`;
const state = () => driver.execute(STATE);

// A failure with what the page shows, the events it saw and a screenshot.
async function explained(e) {
  const last = await state().catch(() => null);
  const seen = await driver.execute('return [window.__events, window.__timeline]').catch(() => null);
  console.log('screenshot:', await shot('failed.png'));
  return new Error(`${e.message}; the page shows ${JSON.stringify(last)} after the events ${JSON.stringify(seen?.[0])}`
    + ` (type@ms/key/x,y: ${JSON.stringify(seen?.[1])})`);
}

async function waitState(pred, what) {
  try {
    return await waitFor(async () => {
      const last = await state();
      return pred(last) ? last : null;
    }, { what, interval: 50 });
  } catch (e) {
    throw await explained(e);
  }
}

// Where the page's viewport lies on the desktop: the shell's web view fills window "main". The
// window manager places the window after it is mapped and may move it later, so every tap is aimed
// from where the window is at that moment.
function viewport() {
  const info = execFileSync('xwininfo', ['-id', windowId], { env: xs.env, encoding: 'utf8' });
  const field = (name) => Number(info.match(new RegExp(`${name}:\\s+(-?\\d+)`))[1]);
  return { x: field('Absolute upper-left X'), y: field('Absolute upper-left Y'), width: field('Width'), height: field('Height') };
}

// The viewport once the window manager has taken window "main" (it gives the window its frame) and
// the window stands still.
async function placedViewport() {
  let last;
  return waitFor(() => {
    if (!/= \d/.test(xprop(xs.env, windowId, '_NET_FRAME_EXTENTS'))) return null;
    const now = viewport();
    const still = last && now.x === last.x && now.y === last.y;
    last = now;
    return still ? now : null;
  }, { what: 'window "main" placed by the window manager', interval: 250 });
}

// The desktop point at the centre of the first element the script's selector finds (visible ones
// only), once it stands still: the same place in two frames drawn one after the other, with no
// animation running (the panel rises into place, later than asked on a busy machine). `at` is the
// same point in the page.
async function pointOf(css, name) {
  const rect = await waitFor(async () => {
    const { value } = await driver.request('POST', driver.s('/execute/async'), {
      script: `const [css, name, done] = arguments;
        const place = () => {
          const el = [...document.querySelectorAll(css)].find((e) => e.getClientRects().length > 0
            && (name === null || e.getAttribute('aria-label') === name || e.textContent.trim() === name));
          if (!el || el.closest('${PANEL}')?.getAnimations({ subtree: true }).some((a) => a.playState === 'running'))
            return null;
          const b = el.getBoundingClientRect();
          return { x: b.left + b.width / 2, y: b.top + b.height / 2 };
        };
        const before = place();
        requestAnimationFrame(() => requestAnimationFrame(() => {
          const after = place();
          done(before && after && before.x === after.x && before.y === after.y ? after : null);
        }));`,
      args: [css, name ?? null],
    });
    return value;
  }, { what: `${css} ${name ?? ''} standing still on screen`, interval: 50 })
    .catch(async (e) => { throw await explained(e); });
  const origin = viewport();
  return { x: Math.round(origin.x + rect.x), y: Math.round(origin.y + rect.y), at: rect };
}

const key = (value) => pointOf(`${PANEL} [data-key="${value}"]`);

async function tap(point) {
  await xs.touch.tap(point.x, point.y);
}

async function tapKeys(values) {
  for (const v of values) await tap(await key(v));
}

async function shot(name) {
  mkdirSync(SHOTS, { recursive: true });
  const file = path.join(SHOTS, name);
  execFileSync('import', ['-window', 'root', file], { env: xs.env });
  return file;
}

before(async () => {
  if (!isRoot) return;
  xs = await startTouchX();
  api = await startHttpsFixture(TENANT_API, { port: 47443 });
  driver = await Driver.start(xs.env);
  await driver.newSession();
});

after(async () => {
  await driver?.quit();
  await api?.stop();
  xs?.stop();
});

const skip = !isRoot && 'needs root (the dummy Xorg reads its configuration only as root)';

test('a finger types the pairing code and a business name on the on-screen keyboard', { skip }, async (t) => {
  await t.test('the keypad comes up over the focused code field', async () => {
    const s = await waitState((s) => s.focused === CODE && s.panel === 'numeric', 'the keypad');
    assert.equal(s.value, '');
    windowId = await findWindow(xs.env, 'Tendalo');
    const { width, height } = await placedViewport();
    const inner = await driver.execute('return { w: innerWidth, h: innerHeight, dpr: devicePixelRatio }');
    assert.deepEqual(inner, { w: width, h: height, dpr: 1 });
    await driver.execute(RECORD);
  });

  await t.test('tapped digits land in the field once each, and the field keeps the focus', async () => {
    const one = await key('1');
    await tapKeys('1234');
    // The finger lands where the test aimed.
    const [x, y] = (await driver.execute('return window.__touches'))[0];
    assert.ok(Math.abs(x - one.at.x) <= 1 && Math.abs(y - one.at.y) <= 1, `${x},${y} for ${JSON.stringify(one)}`);
    let s = await waitState((s) => s.value === '1234', 'four digits');
    assert.equal(s.focused, CODE);
    const seen = await events();
    // This engine has no touch pointers: a finger on a key is a touch start and a touch end, then
    // (the tap over) pointer events of type "mouse" and a click, though the panel cancelled the
    // touch start; the panel's cancelled pointer press keeps mousedown away.
    assert.equal(seen.filter((e) => e === 'touchstart').length, 4, seen.join(' '));
    assert.ok(!seen.some((e) => e.endsWith(':touch') || e.startsWith('mousedown')), seen.join(' '));

    // Held, backspace deletes at once and then repeats until the finger lifts.
    const backspace = await key('backspace');
    const finger = await xs.touch.down(backspace.x, backspace.y);
    s = await waitState((s) => s.value === '', 'backspace held until the field is empty');
    await finger.up();
    assert.equal(s.focused, CODE);

    await tapKeys('9876543');
    s = await waitState((s) => s.value === '987654', 'six digits (the seventh does not fit)');
    await tap(await key('backspace'));
    await waitState((s) => s.value === '98765', 'one digit less after a tap on backspace');
    await tap(await key('0'));
    s = await waitState((s) => s.value === '987650', 'the last digit');
    assert.equal(s.focused, CODE);
    console.log('screenshot:', await shot('1-keypad.png'));
  });

  await t.test('"Listo" sends the code and puts the keypad away', async () => {
    await tap(await pointOf(`${PANEL} [data-key="enter"]`, 'Listo'));
    await waitFor(() => api.requests().length === 1, { what: 'the code at the tenant API' });
    assert.equal(api.requests()[0].body, '{"code":"987650","surface":"pos"}');
    await waitFor(async () => (await state()).panel === null, { what: 'the keypad to go away' });
    await waitFor(() => driver.execute("return !!document.querySelector('[role=alert]')"), { what: 'the error box' });
  });

  await t.test('a physical key hides the keypad and a finger on the field brings it back', async () => {
    await tap(await pointOf('button', 'Escribir otro código'));
    await waitState((s) => s.focused === CODE && s.value === '' && s.panel === 'numeric', 'the keypad for a new code');
    await events();

    xdo(xs.env, 'key', '--clearmodifiers', '5');
    await waitState((s) => s.value === '5' && s.panel === null, 'the keypad to step aside for the physical key');
    await tap(await pointOf('input', CODE));
    const s = await waitState((s) => s.panel === 'numeric', 'the keypad back after a tap on the field');
    assert.equal(s.focused, CODE);
    assert.equal(s.value, '5');
    const seen = await events();
    // A finger outside the panel: the touch events, then the mouse events the engine derives.
    assert.equal(seen[0], 'touchstart', seen.join(' '));
    assert.ok(seen.includes('pointerdown:mouse'), seen.join(' '));
    assert.ok(!seen.some((e) => e.endsWith(':touch')), seen.join(' '));
    // The tap on "Listo" took the keypad away under the finger and pressed nothing beneath it.
    assert.equal(api.requests().length, 1);
  });

  await t.test('on the name view a finger types a word with shift and an accent by long press', async () => {
    await tap(await pointOf(`${PANEL} [data-key="hide"]`));
    await waitState((s) => s.panel === null, 'the keypad put away');
    await tap(await pointOf('button', 'Usar el nombre del negocio'));
    await waitState((s) => s.focused === NAME && s.panel === 'text', 'the letters for the name field');

    await tap(await key('shift'));
    await tapKeys('caf');
    await waitState((s) => s.value === 'Caf', 'a capital after shift, then small letters');

    const e = await key('e');
    const finger = await xs.touch.down(e.x, e.y);
    const option = await pointOf(`${PANEL} [role=option]`, 'é');
    const strip = await driver.execute(`return [...document.querySelectorAll('${PANEL} [role=option]')].map((o) => o.textContent)`);
    assert.deepEqual(strip, ['é', 'è', 'ë', 'ê']);
    console.log('screenshot:', await shot('2-accents.png'));
    await finger.move(option.x, option.y);
    await waitFor(() => driver.execute(`return document.querySelector('${PANEL} [data-accent-index="0"]')?.getAttribute('aria-selected') === 'true'`),
      { what: 'é selected under the finger', interval: 50 });
    await finger.up(option.x, option.y);
    const s = await waitState((s) => s.value === 'Café', 'the accented letter');
    assert.equal(s.focused, NAME);
    assert.equal(s.panel, 'text');
    console.log('screenshot:', await shot('3-name.png'));
  });
});
