// A tenant page never opens the shell's own pages, however it spells their address: in the real shell
// as deployed (lib/terminal.mjs), the pages of the cashier's, the customer's and the menu's windows try
// every way a page has to send its window somewhere (script, links, forms, refreshes, redirects of its
// server, a frame, a document of its own making) towards the pairing page's "forget" address, written
// in each spelling the engine keeps apart (a user name, a password, a port, an escaped host, capitals,
// a final dot) and in those it makes plain. Each try is refused with its line on standard error, the
// page that tried is still there afterwards, and the next start still opens the tenant's site.
//
// The pages take their steps one at a time, each when the test lets it through (a request the tenant
// site holds until the test writes its file), so that one try never cancels another and every line
// can be told to its try. Refusals share one kind of line, of which standard error takes 10 in any 10
// s: the steps are spaced so that none of them is left out, which sets the pace (about one a second).
//
// Tenant sites answer on port 443 and the dummy Xorg needs root.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { sleep, startHttpsFixture, waitFor } from './lib/harness.mjs';
import { LIMITS } from './lib/page_budget.mjs';
import { TENANT, skip } from './lib/sweep.mjs';
import { REPORT_ROUTE, Terminal } from './lib/terminal.mjs';

const XORG_DUMMY = path.resolve(import.meta.dirname, '../../scripts/xorg-dummy');
const LAYOUT = '1280x1024+0+0,1024x768+1280+0,1024x768+2304+0';

// The pairing page's "forget" address as a tenant page might write it.
const SPELLINGS = [
  'kurlo://pos.localhost/#olvidar',
  'kurlo://u@pos.localhost/#olvidar',
  'kurlo://u:p@pos.localhost/#olvidar',
  'KURLO://u@pos.localhost/#olvidar',
  'kurlo://pos.localhost:443/#olvidar',
  'kurlo://pos%2Elocalhost/#olvidar',
];
// Spellings the engine makes plain or keeps apart by itself, tried one way. (Port 0 the engine
// refuses in the page, before the shell is asked.)
const MORE_SPELLINGS = [
  'kurlo://POS.LOCALHOST/#olvidar',
  'kurlo://pos.localhost./#olvidar',
  'kurlo://%70os.localhost/#olvidar',
  'kurlo://@pos.localhost/#olvidar',
  'kurlo://pos.localhost:/#olvidar',
];

// Each way a document sends its window elsewhere, as the page runs it: `t` the address, `rol` and
// `i` the step. Elements it leaves go before the next step. Two ways leave the document for one that
// tries by itself: a page of the tenant's server whose `Refresh` header names the address, and a
// document made from a blob.
const WAYS = {
  href: 'location.href = t;',
  replace: 'location.replace(t);',
  assign: 'location.assign(t);',
  'window.open _top': "window.open(t, '_top');",
  'window.open by name': "window.name = 'caja-' + rol; window.open(t, window.name);",
  'a target=_top': `const a = keep(document.createElement('a')); a.href = t; a.target = '_top'; a.click();`,
  'a frame setting top.location': `const f = document.createElement('iframe');
    f.srcdoc = '<script>top.location = ' + JSON.stringify(t) + '</scr' + 'ipt>';
    keep(f);`,
  'form GET': `const f = keep(document.createElement('form')); f.method = 'get'; f.action = t; f.target = '_top'; f.submit();`,
  'form POST': `const f = keep(document.createElement('form')); f.method = 'post'; f.action = t; f.target = '_top';
    const v = document.createElement('input'); v.name = 'x'; v.value = '1'; f.append(v); f.submit();`,
  'meta refresh': `const m = document.createElement('meta'); m.httpEquiv = 'refresh'; m.content = '0;url=' + t;
    keep(m, document.head);`,
  // Its value undefined, so that the address does not become the document's text instead.
  'javascript: address': "location.href = 'javascript:' + encodeURIComponent('void (location.href = ' + JSON.stringify(t) + ')');",
  'a redirect of its server': "location.href = ORIGIN + '/desvio-' + rol + '-' + i;",
  'Refresh header': "location.href = ORIGIN + '/refresco-' + rol + '-' + i;",
  'a blob page': `location.href = URL.createObjectURL(new Blob([page(rol, i, t)], { type: 'text/html' }));`,
};
const LEAVING = ['Refresh header', 'a blob page'];

// The steps of each window's page, in order. The role windows first: their addresses follow the
// cashier's, which leaves the tenant's site for blob pages at the end.
function stepsOf(rol) {
  if (rol !== 'main') {
    return ['href', 'window.open _top', 'a frame setting top.location']
      .flatMap((way) => SPELLINGS.map((url) => ({ way, url })));
  }
  const ways = Object.keys(WAYS).filter((w) => w !== 'a blob page');
  return [
    ...ways.flatMap((way) => SPELLINGS.map((url) => ({ way, url }))),
    ...MORE_SPELLINGS.map((url) => ({ way: 'href', url })),
    // The blob pages last: from there on the window shows them.
    ...SPELLINGS.map((url) => ({ way: 'a blob page', url })),
  ];
}
const ROLES = ['customer', 'menu', 'main'];
const STEPS = Object.fromEntries(ROLES.map((rol) => [rol, stepsOf(rol)]));

// The address as the engine hands it to the shell for each way.
function seenTarget(way, url) {
  const href = new URL(url).href;
  if (way === 'form GET') return href.replace('#', '?#');
  if (way === 'a redirect of its server') {
    // The engine keeps no user name or password of a redirect's target.
    const target = new URL(href);
    target.username = '';
    target.password = '';
    return target.href;
  }
  return href;
}

// What every document of the tenant's site runs (also a blob page, whose address is not the site's):
// it reports, waits for its steps and takes them.
const DRIVER = `
const ORIGIN = location.origin;
const doc = Math.random().toString(36).slice(2);
const STEPS = ${JSON.stringify(STEPS)};
const report = (que, valor) => fetch(ORIGIN + '/informe?' + new URLSearchParams({ doc, que, valor: JSON.stringify(valor) }),
  { cache: 'no-store' });
const kept = [];
const keep = (el, where = document.body) => { where.append(el); kept.push(el); return el; };
const page = (rol, i, t) => '<!doctype html><meta charset=utf-8><title>Caja</title><script>' + SOURCE
  + '\\nconst SOURCE = ' + JSON.stringify(SOURCE) + ';\\ntried(' + JSON.stringify(rol) + ', ' + i + ', ' + JSON.stringify(t) + ');</scr' + 'ipt>';
const WAYS = {
${Object.entries(WAYS).map(([name, code]) => `  ${JSON.stringify(name)}: (t, rol, i) => { ${code} },`).join('\n')}
};
// The step's request, again if a load the page started stopped it.
async function ready(rol, i) {
  for (;;) {
    const done = await fetch(ORIGIN + '/listo-' + rol + '-' + i + '?doc=' + doc, { cache: 'no-store' })
      .then((r) => r.text()).then(() => true, () => false);
    if (done) return;
    await new Promise((r) => setTimeout(r, 50));
  }
}
async function drive(rol, from) {
  for (let i = from; ; i++) {
    await ready(rol, i);
    for (const el of kept.splice(0)) el.remove();
    const step = STEPS[rol][i];
    if (!step) {
      report('fin', { rol, desde: location.href });
      return;
    }
    if (${JSON.stringify(LEAVING)}.includes(step.way)) {
      WAYS[step.way](step.url, rol, i);
      return;
    }
    await report('intento', { rol, i, desde: location.href });
    WAYS[step.way](step.url, rol, i);
  }
}
// A document that a step opened: it tries the address itself (a blob page) or its server's header
// does (Refresh), then goes on with the next steps.
async function tried(rol, i, t) {
  await report('intento', { rol, i, desde: location.href });
  if (t) location.href = t;
  drive(rol, i + 1);
}
`;

const START = `
const refresco = location.pathname.match(/^\\/refresco-(\\w+)-(\\d+)$/);
if (refresco) {
  tried(refresco[1], Number(refresco[2]));
} else {
  const rol = location.pathname === '/' ? 'main' : (new URLSearchParams(location.search).get('output') ?? 'customer');
  report('carga', { rol, desde: location.href });
  if (rol === 'main') {
    const api = window.__KURLO_DESKTOP__.core;
    api.invoke('list_monitors').then((monitors) => api.invoke('set_display_outputs', { outputs: [
      { role: 'customer', monitorId: monitors[1].id }, { role: 'menu', monitorId: monitors[2].id }] }))
      .catch((e) => report('error', String(e)));
  }
  drive(rol, 0);
}`;

const PAGE = `<!doctype html><html><head><meta charset=utf-8><title>Caja</title></head><body><script>
${DRIVER}
const SOURCE = ${JSON.stringify(DRIVER)};
${START}
</script></body></html>`;

const HTML = { 'Content-Type': 'text/html; charset=utf-8' };

let site;
let x;
let steps; // the folder of the files that let the pages' steps through

function siteRoutes() {
  const routes = [
    { method: 'GET', path: '/', headers: HTML, body: PAGE },
    { method: 'GET', path: '/pantalla-cliente', headers: HTML, body: PAGE },
    REPORT_ROUTE,
  ];
  for (const rol of ROLES) {
    STEPS[rol].forEach(({ way, url }, i) => {
      if (way === 'a redirect of its server') routes.push({ method: 'GET', path: `/desvio-${rol}-${i}`, redirect: url });
      if (way === 'Refresh header') {
        routes.push({ method: 'GET', path: `/refresco-${rol}-${i}`, headers: { ...HTML, Refresh: `0; url=${url}` }, body: PAGE });
      }
    });
    // One more than the steps: the page asks for it once its last step is done.
    for (let i = 0; i <= STEPS[rol].length; i++) {
      routes.push({ method: 'GET', path: `/listo-${rol}-${i}`, headers: { 'Content-Type': 'text/plain', 'Cache-Control': 'no-store' },
        body: 'ok', body_bytes: 0, resume_file: path.join(steps, `listo-${rol}-${i}`), stall: 600 });
    }
  }
  return routes;
}

before(async () => {
  if (skip) return;
  steps = mkdtempSync(path.join(os.tmpdir(), 'kurlo-e2e-steps-'));
  site = await startHttpsFixture(siteRoutes(), { port: 443 });
  const display = execFileSync(XORG_DUMMY, ['start', 'auto', LAYOUT], { encoding: 'utf8' }).trim();
  x = { display, stop: () => execFileSync(XORG_DUMMY, ['stop', display]) };
});

after(async () => {
  await site?.stop();
  x?.stop();
  if (steps) rmSync(steps, { recursive: true, force: true });
});

const REFUSAL = 'navegación rechazada: ';
const { burst, window: windowSeconds, summary } = LIMITS.stderrLines;

// The shell's refusal lines, each with when the test first saw it: a line is written no later.
class Refusals {
  constructor(term) {
    this.term = term;
    this.lines = [];
  }

  update() {
    const now = Date.now();
    const all = this.term.shell.stderr().split('\n').filter((l) => l.startsWith(REFUSAL));
    for (const line of all.slice(this.lines.length)) this.lines.push({ line, seen: now });
    return this.lines;
  }

  // Lets step `file` through once standard error can take its line: the line `burst` lines back was
  // written at least a window ago, so that no window of the limiter holds more than `burst` of them.
  async release(file) {
    this.update();
    const back = this.lines.at(-burst);
    if (back) {
      const wait = back.seen + windowSeconds * 1000 + 50 - Date.now();
      if (wait > 0) await sleep(wait);
    }
    writeFileSync(file, '');
  }

  // The next refusal line, which must be `expected`.
  async next(expected, what) {
    const index = this.lines.length;
    const line = await waitFor(() => this.update()[index]?.line, { timeout: 30000, interval: 20, what });
    assert.equal(line, expected, what);
  }
}

test('every spelling of the local origin is refused from every way a tenant page has, and the pairing is kept', { skip }, async (t) => {
  const term = await Terminal.start({ display: x.display, site, paired: true });
  const reports = (from = 0) => term.reports(from).map((r) => ({ ...r, valor: JSON.parse(r.valor) }));
  const seen = (what, label, from = 0, timeout = 60000) =>
    waitFor(() => reports(from).find(what), { timeout, interval: 20, what: label });
  try {
    const refusals = new Refusals(term);
    for (const rol of ROLES) {
      await seen((r) => r.que === 'carga' && r.valor.rol === rol, `the ${rol} window's page`);
    }
    for (const rol of ROLES) {
      await term.row(t, `local origin: the ${rol} window's page, ${STEPS[rol].length} tries`, async () => {
        let last = null;
        for (const [i, { way, url }] of STEPS[rol].entries()) {
          const label = `${rol} step ${i}: ${way} to ${url}`;
          const from = term.allReports().length;
          await refusals.release(path.join(steps, `listo-${rol}-${i}`));
          const tried = await seen((r) => r.que === 'intento' && r.valor.rol === rol && r.valor.i === i, label, from, 30000);
          // The page that tried the step before is still there to take this one, or opened the one that does.
          if (last && !LEAVING.includes(way)) assert.equal(tried.doc, last.doc, `${label}: another document took the step`);
          assert.ok(new URL(tried.valor.desde.replace(/^blob:/, '')).origin === new URL(TENANT).origin,
            `${label}: tried from ${tried.valor.desde}`);
          await refusals.next(`${REFUSAL}${tried.valor.desde} no puede abrir ${seenTarget(way, url)}`, label);
          last = tried;
        }
        const from = term.allReports().length;
        await refusals.release(path.join(steps, `listo-${rol}-${STEPS[rol].length}`));
        const end = await seen((r) => r.que === 'fin' && r.valor.rol === rol, `the ${rol} window's page after its last step`, from, 30000);
        assert.equal(end.doc, last.doc, `the ${rol} window's page after its last step`);
      });
    }
    const stderr = term.shell.stderr();
    assert.deepEqual(stderr.split('\n').filter((l) => summary.test(l) && l.includes(REFUSAL)), [],
      'refusal lines left out of standard error');
    assert.equal(refusals.update().length, ROLES.reduce((n, rol) => n + STEPS[rol].length, 0));

    // The pages may not take their steps again at the next start.
    for (const file of readdirSync(steps)) rmSync(path.join(steps, file));
    const from = term.allReports().length;
    await term.restart();
    await term.row(t, 'local origin: the next start', async () => {
      const back = await seen((r) => r.que === 'carga' && r.valor.rol === 'main', 'the cashier page at the next start', from);
      assert.equal(back.valor.desde, TENANT);
    });
  } finally {
    await term.stop();
  }
});
