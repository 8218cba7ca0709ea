// Pairing in the real shell: window "main" on a fresh profile shows the embedded pairing page, a code
// typed with real key events (and a business name) is looked up at the loopback tenant API, the
// confirmation stores the slug and opens https://<slug>.pos.<service domain>/, the next start goes
// straight there after asking for an update, and forget_tenant from the tenant's page brings the
// pairing page back with the slug dropped.
//
// Fixed loopback ports, as the test build compiles them in: the tenant API on api.localhost:47443,
// the update server on updates.localhost:47444, tenant sites on port 443 (needs root).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, Driver, findWindow, sleep, startHttpsFixture, startX, waitFor, xdo } from './lib/harness.mjs';

const SERVICE_DOMAIN = 'tendalo.localhost';
const LOCAL_ROOT = 'kurlo://pos.localhost/';
// Window "main" starts on the pairing page by its name; forget_tenant sends it to the root.
const STARTS = [LOCAL_ROOT, `${LOCAL_ROOT}index.html`];
const SHOTS = path.join(ARTIFACTS, 'pairing');
const isRoot = process.getuid?.() === 0;

const ACME = { tenantId: 't-acme', slug: 'acme', name: 'Acme Café', brand: { primaryColor: '#e11d48' }, plan: 'x' };
const MI_NEGOCIO = { tenantId: 't-mi', slug: 'mi-negocio', name: 'Mi Negocio', brand: { primaryColor: '#16a34a' } };
const TIENDA = { tenantId: 't-tienda', slug: 'tienda', name: 'Tienda Ejemplo' };

const json = (status, body) => ({ status, headers: { 'Content-Type': 'application/json' }, json: body });

// Answered in order: each route serves its number of requests, then the next one takes over.
const TENANT_API = [
  { method: 'POST', path: '/api/public/terminal-pairing/redeem', times: 1, ...json(404, { code: 'code_unknown' }) },
  { method: 'POST', path: '/api/public/terminal-pairing/redeem', ...json(200, { data: ACME }) },
  { method: 'GET', path: '/api/public/terminal-tenant', times: 1, ...json(200, { data: MI_NEGOCIO }) },
  { method: 'GET', path: '/api/public/terminal-tenant', times: 1, ...json(404, { error: 'nope' }) },
  { method: 'GET', path: '/api/public/terminal-tenant', ...json(200, { data: TIENDA }) },
];

// The tenant sites: one page for every host, saying where it is.
const TENANT_SITE = [{
  method: 'GET',
  path: '/',
  headers: { 'Content-Type': 'text/html; charset=utf-8' },
  body: '<!doctype html><html lang=es><head><meta charset=utf-8><title>Caja</title></head>'
    + '<body style="background:#fff;font:32px sans-serif"><p id=site>Punto de venta</p></body></html>',
}];

// The update server says "no update" after a pause, so the waiting text can be seen.
const UPDATES = [{ method: 'GET', status: 204, head_delay: 2 }];

let x;
let api;
let site;
let updates;
let driver;

// What the pairing page shows, read from the DOM: texts exactly as rendered.
const VIEW = `
  const text = (el) => el ? el.textContent : null;
  const visible = (el) => el && el.getClientRects().length > 0;
  const input = document.querySelector('input');
  const alert = document.querySelector('[role=alert]');
  const panel = document.querySelector('aside');
  return {
    headings: [...document.querySelectorAll('h1')].filter(visible).map(text),
    paragraphs: [...document.querySelectorAll('h1 + p')].filter(visible).map(text),
    buttons: [...document.querySelectorAll('button')].filter(visible)
      .map((b) => ({ text: b.textContent, disabled: b.disabled })),
    input: input && {
      value: input.value, placeholder: input.placeholder, label: input.getAttribute('aria-label'),
      inputMode: input.inputMode, autocomplete: input.autocomplete, maxLength: input.maxLength,
      disabled: input.disabled, focused: document.activeElement === input,
    },
    preview: text(document.querySelector('[data-testid=address-preview]')),
    alert: alert && [...alert.querySelectorAll('p')].map(text),
    alertText: alert && alert.textContent,
    panel: panel && { visible: visible(panel), text: panel.innerText.split('\\n').filter(Boolean) },
    focused: document.activeElement && document.activeElement.textContent,
  };`;

const view = () => driver.execute(VIEW);
// The page has drawn its last change once two animation frames have begun since.
const painted = () => driver.request('POST', driver.s('/execute/async'),
  { script: 'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));', args: [] });
const bodyText = () => driver.execute('return document.body ? document.body.innerText : ""');

// What the window really shows on the X server, kept as a test artefact.
async function shot(name) {
  mkdirSync(SHOTS, { recursive: true });
  const file = path.join(SHOTS, name);
  const id = await findWindow(x.env, 'Tendalo');
  await painted();
  execFileSync('import', ['-window', id, file], { env: x.env });
  return file;
}

// Real key events into window "main", as a cashier would type them.
async function type(text) {
  const id = await findWindow(x.env, 'Tendalo');
  xdo(x.env, 'windowactivate', '--sync', id);
  xdo(x.env, 'type', '--delay', '40', text);
}

async function key(name) {
  const id = await findWindow(x.env, 'Tendalo');
  xdo(x.env, 'windowactivate', '--sync', id);
  xdo(x.env, 'key', '--clearmodifiers', name);
}

// A cashier's click on a button with the real pointer, then typing at once without waiting for
// anything: every key must reach the field the click brings up.
async function clickThenType(label, text) {
  const id = await findWindow(x.env, 'Tendalo');
  xdo(x.env, 'windowactivate', '--sync', id);
  const [left, top] = await driver.execute(`const b = [...document.querySelectorAll('button')]
      .find((b) => b.textContent.trim() === arguments[0]);
    const r = b.getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];`, [label]);
  xdo(x.env, 'mousemove', '--window', id, String(left), String(top), 'click', '1', 'type', '--delay', '40', text);
}

async function clickButton(label) {
  for (const el of await driver.findAll('button')) {
    const id = Object.values(el)[0];
    const text = (await driver.request('GET', driver.s(`/element/${id}/text`))).value;
    if (text.trim() === label) return driver.click(el);
  }
  throw new Error(`no button "${label}"`);
}

async function waitView(pred, what) {
  let last;
  try {
    return await waitFor(async () => {
      last = await view();
      return pred(last) ? last : null;
    }, { what });
  } catch (e) {
    throw new Error(`${e.message}; the page shows ${JSON.stringify(last)}`);
  }
}

async function startSession() {
  driver = await Driver.start(x.env);
  await driver.newSession();
}

async function stopSession() {
  await driver?.quit();
  driver = null;
}

before(async () => {
  if (!isRoot) return;
  x = await startX();
  api = await startHttpsFixture(TENANT_API, { port: 47443 });
  site = await startHttpsFixture(TENANT_SITE, { port: 443 });
  updates = await startHttpsFixture(UPDATES, { port: 47444 });
});

after(async () => {
  await stopSession();
  await api?.stop();
  await site?.stop();
  await updates?.stop();
  x?.stop();
});

const skip = !isRoot && 'needs root (tenant sites answer on port 443)';
const siteRequests = (host) => site.requests().filter((r) => r.path === '/' && (r.host === host || r.host === `${host}:443`));

test('pairing by code, the next start, and forgetting the tenant', { skip }, async (t) => {
  await startSession();

  await t.test('a fresh profile shows the pairing view in code mode, with its texts and look', async () => {
    await waitFor(async () => STARTS.includes(await driver.url()), { what: 'the pairing page' });
    const v = await waitView((v) => v.headings.length > 0, 'the pairing view');
    assert.deepEqual(v.headings, ['Empareja esta caja']);
    assert.deepEqual(v.paragraphs, ['En el panel, abre Ajustes › Punto de venta › Cajas y pulsa «Emparejar una caja». '
      + 'Escribe aquí los seis dígitos.']);
    assert.deepEqual(v.input, {
      value: '', placeholder: '000000', label: 'Código de emparejamiento de seis dígitos', inputMode: 'numeric',
      autocomplete: 'one-time-code', maxLength: 6, disabled: false, focused: true,
    });
    assert.deepEqual(v.buttons, [
      { text: 'Continuar', disabled: true },
      { text: 'Usar el nombre del negocio', disabled: false },
    ]);
    assert.deepEqual(v.panel, {
      visible: true, text: ['Tu negocio', 'Aquí verás el logo y el nombre del negocio antes de guardarlo.'],
    });
    assert.equal(v.alert, null);

    const doc = await driver.execute(`return {
      title: document.title, lang: document.documentElement.lang,
      description: document.querySelector('meta[name=description]').content,
      logo: [...document.querySelectorAll('[role=img]')].map((e) => e.getAttribute('aria-label')),
      background: getComputedStyle(document.querySelector('.fixed')).backgroundColor,
      primary: getComputedStyle([...document.querySelectorAll('button')][0]).backgroundColor,
      font: getComputedStyle(document.body).fontFamily,
      interLoaded: document.fonts.check('16px Inter Variable') || document.fonts.check('16px Inter'),
      slug: localStorage.getItem('pos_terminal_slug') }`);
    assert.equal(doc.title, 'Tendalo');
    assert.equal(doc.lang, 'es');
    assert.equal(doc.description, 'Terminal punto de venta con impresion termica ESC/POS');
    assert.ok(doc.logo.includes('Kurlo'), JSON.stringify(doc.logo));
    assert.equal(doc.background, 'rgb(18, 18, 18)');
    assert.match(doc.primary, /^rgba?\(135, 129, 255/);
    assert.match(doc.font, /Inter/);
    assert.equal(doc.slug, null);
    console.log('screenshot:', await shot('1-pairing-code.png'));
  });

  await t.test('the name mode shows its own texts and the address preview', async () => {
    await clickButton('Usar el nombre del negocio');
    const v = await waitView((v) => v.headings[0] === '¿Cuál es tu negocio?', 'name mode');
    assert.deepEqual(v.paragraphs, ['Escribe el subdominio con el que entras al panel, o la dirección de tu sitio.']);
    assert.equal(v.input.placeholder, 'mi-negocio');
    assert.equal(v.input.label, 'Subdominio o dirección del negocio');
    assert.equal(v.input.focused, true);
    assert.equal(v.preview, `mi-negocio.pos.${SERVICE_DOMAIN}`);
    assert.deepEqual(v.buttons, [
      { text: 'Continuar', disabled: true },
      { text: 'Usar un código del panel', disabled: false },
    ]);
    console.log('screenshot:', await shot('2-pairing-name.png'));
    await clickButton('Usar un código del panel');
    await waitView((v) => v.headings[0] === 'Empareja esta caja' && v.input.focused, 'code mode again');
  });

  await t.test('a code typed with real keys keeps six digits and an unknown code shows the error box', async () => {
    await driver.execute("window.__typed = false; addEventListener('keyup', (e) => { if (e.key === '7') window.__typed = true; }); return null;");
    await type('12a34567');
    // the field drops the last key: wait until the page has seen it
    await waitFor(() => driver.execute('return window.__typed === true'), { what: 'every key' });
    let v = await view();
    assert.equal(v.input.value, '123456');
    assert.deepEqual(v.buttons[0], { text: 'Continuar', disabled: false });
    await key('Return');
    v = await waitView((v) => v.alert !== null, 'the error box');
    assert.deepEqual(v.alert, ['Ese código no existe', 'Revisa los seis dígitos, o pide uno nuevo en el panel.']);
    assert.equal(v.alertText, 'Ese código no existeRevisa los seis dígitos, o pide uno nuevo en el panel.Escribir otro código');
    assert.deepEqual(v.buttons.map((b) => b.text), ['Escribir otro código', 'Continuar', 'Usar el nombre del negocio']);
    const colour = await driver.execute(
      "return getComputedStyle(document.querySelector('[role=alert] p')).color");
    assert.equal(colour, 'rgb(248, 114, 114)');

    const [redeem] = api.requests();
    assert.equal(redeem.method, 'POST');
    assert.equal(redeem.target, '/api/public/terminal-pairing/redeem');
    assert.equal(redeem.host, 'api.localhost:47443');
    assert.equal(redeem.body, '{"code":"123456","surface":"pos"}');
    const contentType = redeem.headers.find(([k]) => k.toLowerCase() === 'content-type');
    assert.deepEqual(contentType?.[1], 'application/json');
    console.log('screenshot:', await shot('3-pairing-error.png'));
  });

  await t.test('a new code is redeemed and the confirmation shows the business', async () => {
    await clickButton('Escribir otro código');
    await waitView((v) => v.alert === null && v.input.value === '' && v.input.focused, 'an empty code field');
    await type('654321');
    await waitView((v) => v.input.value === '654321', 'the new code');
    await key('Return');
    const v = await waitView((v) => v.headings[0]?.startsWith('¿Es '), 'the confirmation');
    assert.deepEqual(v.headings, ['¿Es Acme Café?']);
    assert.deepEqual(v.paragraphs, ['Al confirmar, esta caja queda guardada para Acme Café y el equipo entra con su NIP.']);
    assert.deepEqual(v.buttons, [
      { text: 'Sí, es mi negocio', disabled: false },
      { text: 'No, buscar otro', disabled: false },
    ]);
    assert.equal(v.focused, 'Sí, es mi negocio');
    assert.deepEqual(v.panel.text, ['Acme Café', `acme.pos.${SERVICE_DOMAIN}`]);
    const border = await driver.execute("return getComputedStyle(document.querySelector('aside')).borderTopColor");
    assert.equal(border, 'rgb(225, 29, 72)');
    assert.equal(api.requests()[1].body, '{"code":"654321","surface":"pos"}');
    console.log('screenshot:', await shot('4-pairing-confirmation.png'));
  });

  await t.test('confirming stores the slug and opens the tenant site without an update check', async () => {
    await key('Return'); // the confirm button has the focus
    await waitFor(async () => (await driver.url()) === `https://acme.pos.${SERVICE_DOMAIN}/`, { what: 'the tenant site' });
    await waitFor(async () => (await bodyText()).includes('Punto de venta'), { what: 'the tenant page' });
    assert.equal(siteRequests(`acme.pos.${SERVICE_DOMAIN}`).length, 1);
    assert.equal(updates.requests().length, 0);
    // The local origin's storage is not the tenant site's.
    assert.equal(await driver.execute("return localStorage.getItem('pos_terminal_slug')"), null);
  });

  await t.test('the next start asks for an update, then goes straight to the tenant site', async () => {
    await stopSession();
    await startSession();
    const waiting = await waitFor(async () => {
      if (!STARTS.includes(await driver.url())) return null;
      const text = await bodyText();
      return text.includes('Buscando actualizaciones…') ? text : null;
    }, { what: 'the waiting text', interval: 50 });
    assert.equal(waiting.trim(), 'Buscando actualizaciones…');
    await waitFor(async () => (await driver.url()) === `https://acme.pos.${SERVICE_DOMAIN}/`, { what: 'the tenant site' });
    await waitFor(async () => (await bodyText()).includes('Punto de venta'), { what: 'the tenant page' });
    const asked = updates.requests();
    assert.equal(asked.length, 1);
    assert.match(asked[0].path, /^\/desktop\/pos\/[^/]+\/latest\.json$/);
    assert.equal(asked[0].host, 'updates.localhost:47444');
    assert.equal(siteRequests(`acme.pos.${SERVICE_DOMAIN}`).length, 2);
  });

  await t.test('forget_tenant from the tenant page brings back the pairing page and drops the slug', async () => {
    await driver.execute("window.__KURLO_DESKTOP__.core.invoke('forget_tenant', {}); return null;");
    await waitFor(async () => (await driver.url()).startsWith(LOCAL_ROOT), { what: 'the local page' });
    const v = await waitView((v) => v.headings[0] === 'Empareja esta caja', 'the pairing view');
    assert.equal(v.input.value, '');
    const page = await driver.execute(`return {
      url: location.href, slug: localStorage.getItem('pos_terminal_slug'),
      loaded: performance.getEntriesByType('navigation')[0]?.name }`);
    // The page came with "#olvidar" and left its address without it.
    assert.equal(page.url, LOCAL_ROOT);
    assert.equal(page.slug, null);
    assert.equal(page.loaded, `${LOCAL_ROOT}#olvidar`);
    assert.equal(updates.requests().length, 1);
  });

  await t.test('after forgetting, a restart shows the pairing view again', async () => {
    await stopSession();
    await startSession();
    await waitView((v) => v.headings[0] === 'Empareja esta caja', 'the pairing view');
    assert.ok(STARTS.includes(await driver.url()), await driver.url());
    await sleep(2500);
    assert.ok(STARTS.includes(await driver.url()), await driver.url());
    assert.equal(updates.requests().length, 1);
  });
});

test('pairing by business name or site address', { skip }, async (t) => {
  if (!driver) await startSession();
  await waitView((v) => v.headings[0] === 'Empareja esta caja', 'the pairing view');
  const lookups = () => api.requests().filter((r) => r.path === '/api/public/terminal-tenant');

  await t.test('a typed address is reduced to its slug, looked up, and Escape goes back keeping the text', async () => {
    await clickThenType('Usar el nombre del negocio', ' HTTPS://Mi_Negocio/caja?x=1');
    let v = await waitView((v) => v.input.value === ' HTTPS://Mi_Negocio/caja?x=1', 'the typed text');
    assert.equal(v.headings[0], '¿Cuál es tu negocio?');
    assert.equal(v.input.focused, true);
    assert.equal(v.preview, `mi-negocio.pos.${SERVICE_DOMAIN}`);
    assert.equal(v.buttons[0].disabled, false);
    await key('Return');
    v = await waitView((v) => v.headings[0] === '¿Es Mi Negocio?', 'the confirmation');
    assert.deepEqual(v.panel.text, ['Mi Negocio', `mi-negocio.pos.${SERVICE_DOMAIN}`]);
    const [first] = lookups();
    assert.equal(first.method, 'GET');
    assert.equal(first.target, '/api/public/terminal-tenant?slug=mi-negocio&surface=pos');
    assert.equal(first.body, '');
    await key('Escape');
    v = await waitView((v) => v.headings[0] === '¿Cuál es tu negocio?', 'the form again');
    assert.equal(v.input.value, ' HTTPS://Mi_Negocio/caja?x=1');
    assert.equal(v.input.focused, true);
  });

  await t.test('a site address is looked up by host name; not found offers another search', async () => {
    await driver.execute("document.querySelector('input').select(); return null;");
    await type('tienda.example:8080/ruta');
    let v = await waitView((v) => v.input.value === 'tienda.example:8080/ruta', 'the typed address');
    assert.equal(v.preview, 'tienda.example');
    await key('Return');
    v = await waitView((v) => v.alert !== null, 'the error box');
    assert.deepEqual(v.alert, ['No encontramos ese negocio', 'Revisa cómo se escribe, o empareja con un código desde el panel.']);
    assert.equal(v.alertText, 'No encontramos ese negocioRevisa cómo se escribe, o empareja con un código desde el panel.Buscar otro');
    assert.equal(lookups()[1].target, '/api/public/terminal-tenant?hostname=tienda.example&surface=pos');
    console.log('screenshot:', await shot('5-pairing-not-found.png'));
    await clickButton('Buscar otro');
    v = await waitView((v) => v.alert === null && v.input.focused, 'the field again');
    assert.equal(v.input.value, 'tienda.example:8080/ruta');
  });

  await t.test('confirming the found business opens its site', async () => {
    await key('Return');
    const v = await waitView((v) => v.headings[0] === '¿Es Tienda Ejemplo?', 'the confirmation');
    assert.deepEqual(v.panel.text, ['Tienda Ejemplo', `tienda.pos.${SERVICE_DOMAIN}`]);
    await clickButton('Sí, es mi negocio');
    await waitFor(async () => (await driver.url()) === `https://tienda.pos.${SERVICE_DOMAIN}/`, { what: 'the tenant site' });
    await waitFor(async () => (await bodyText()).includes('Punto de venta'), { what: 'the tenant page' });
    assert.equal(lookups().length, 3);
  });

  await t.test('forget_tenant leaves the next start on the pairing page', async () => {
    await driver.execute("window.__KURLO_DESKTOP__.core.invoke('forget_tenant', {}); return null;");
    await waitView((v) => v.headings[0] === 'Empareja esta caja', 'the pairing view');
    assert.equal(await driver.execute("return localStorage.getItem('pos_terminal_slug')"), null);
  });
});
