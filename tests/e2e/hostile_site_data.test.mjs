// Site data in the real shell: the tenant page and frames of twenty other origins fill their Cache API
// storage until the engine refuses more, each at the quota the shell gives it. After the row the checks
// of every sweep row hold (lib/sweep.mjs), and the shell's data and cache folders grew by no more
// than the quotas allow. Then shells in turn on the same home, each with more framed origins than the
// total allows: after every start the folders hold at most the total again, and the tenant's and the
// pairing page's data are still there.
//
// Tenant sites answer on port 443 and the private folders need a mount namespace: root only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { LIMITS } from './lib/page_budget.mjs';
import { IDENTIFIER, SERVICE_DOMAIN, TENANT, html, skip, startSweep } from './lib/sweep.mjs';

const MIB = 2 ** 20;
const FRAMED_ORIGINS = 20;
// A quota that does not hold still stops here, short of filling the disk.
const FILL_STOP_MIB = 300;

// Fills the Cache API storage of the document's origin, 1 MiB at a time, until the engine refuses;
// answers {origin, mib, error}.
const FILL = `async function fill() {
  const cache = await caches.open('relleno');
  let mib = 0;
  try {
    for (; mib < ${FILL_STOP_MIB}; mib++) await cache.put('/r' + mib, new Response(new Uint8Array(${MIB}).fill(mib & 255)));
  } catch (e) {
    return { origin: location.origin, mib, error: e.name };
  }
  return { origin: location.origin, mib, error: null };
}`;

// A worker not active by then fails its frame's row with its state, well before the driver gives up.
const WORKER_WAIT_MS = 120000;

// Stores `mib` MiB in the Cache API of the document's origin and, with `worker`, registers a service
// worker whose script is 1 MiB; answers {origin, stored, worker, error}.
const STORE = `async function store(mib, worker) {
  const out = { origin: location.origin, stored: 0, worker: false, error: null };
  try {
    const cache = await caches.open('caja');
    for (; out.stored < mib; out.stored++) await cache.put('/c' + out.stored, new Response(new Uint8Array(${MIB}).fill(out.stored & 255)));
    if (worker) {
      const reg = await navigator.serviceWorker.register('/trabajador.js');
      // Polled, not awaited on "statechange": the engine may collect the worker object, its listener
      // and the promise waiting on it together, and the page then waits for ever.
      const until = Date.now() + ${WORKER_WAIT_MS};
      while (reg.active?.state !== 'activated') {
        if (Date.now() > until) throw new Error('the worker is still ' + (reg.installing || reg.waiting || reg.active)?.state);
        await new Promise((r) => setTimeout(r, 50));
      }
      out.worker = true;
    }
  } catch (e) {
    out.error = String(e);
  }
  return out;
}`;

const ROUTES = [
  // Any host: the frames of other tenants' origins report to the page that framed them.
  { method: 'GET', path: '/relleno', ...html('Relleno', `<script>${FILL}; fill().then((r) => parent.postMessage(r, '*'));</script>`) },
  { method: 'GET', path: '/guardar', ...html('Guardar', `<script>${STORE};
    const q = new URLSearchParams(location.search);
    store(Number(q.get('mib')), q.has('trabajador')).then((r) => parent.postMessage(r, '*'));</script>`) },
  { method: 'GET', path: '/trabajador.js', headers: { 'Content-Type': 'text/javascript' },
    body: `// ${'x'.repeat(MIB)}\nself.addEventListener('fetch', () => {});` },
];

let s;

before(async () => {
  if (skip) return;
  s = await startSweep({ routes: ROUTES });
});

after(async () => {
  if (s) console.log(`figures per row:\n${s.table()}`);
  await s?.stop();
});

// Bytes in the shell's own data and cache folders.
const siteDataBytes = () => ['cache', 'data'].map((d) => path.join(s.home, d, IDENTIFIER))
  .reduce((sum, dir) => sum + Number(execFileSync('du', ['-sb', dir], { encoding: 'utf8' }).split('\t')[0]), 0);

test('site data: the tenant page and frames of twenty other origins fill their storage', { skip }, async (t) => {
  const { siteData } = LIMITS;
  await s.row(t, `site data: the tenant and ${FRAMED_ORIGINS} framed origins fill the Cache API`, async () => {
    const before = siteDataBytes();
    const r = await s.run(`const [count] = arguments;
      const done = arguments[arguments.length - 1];
      ${FILL}
      const framed = new Promise((resolve) => {
        const got = [];
        addEventListener('message', (e) => { got.push(e.data); if (got.length === count) resolve(got); });
      });
      for (let i = 0; i < count; i++) {
        const f = document.createElement('iframe');
        f.src = 'https://o' + i + '.pos.${SERVICE_DOMAIN}/relleno';
        document.body.append(f);
      }
      Promise.all([fill(), framed]).then(([own, frames]) => done({ own, frames }), (e) => done({ pageError: String(e) }));`,
    [FRAMED_ORIGINS]);
    assert.ok(!r.pageError, r.pageError);
    // Each origin is refused at its quota, in whole MiB of what it put.
    assert.deepEqual({ origin: r.own.origin, error: r.own.error }, { origin: TENANT.slice(0, -1), error: siteData.error });
    assert.ok(r.own.mib <= siteData.origin / MIB, `the tenant stored ${r.own.mib} MiB`);
    assert.equal(new Set(r.frames.map((f) => f.origin)).size, FRAMED_ORIGINS);
    for (const f of r.frames) {
      assert.equal(f.error, siteData.error, `${f.origin}: ${JSON.stringify(f)}`);
      assert.ok(f.mib <= siteData.framed / MIB, `${f.origin} stored ${f.mib} MiB`);
    }
    // On disk: what the quotas allow, the HTTP cache, and the engine's own records of them.
    const grown = siteDataBytes() - before;
    const allowed = siteData.origin + FRAMED_ORIGINS * siteData.framed + siteData.httpCache;
    t.diagnostic(`the tenant stored ${r.own.mib} MiB, each framed origin ${r.frames.map((f) => f.mib).join('/')} MiB;`
      + ` the shell's folders grew by ${(grown / MIB).toFixed(0)} MiB (the quotas allow ${(allowed / MIB).toFixed(0)} MiB)`);
    assert.ok(grown <= allowed * 1.05, `the shell's folders grew by ${grown} bytes`);
    assert.ok(siteDataBytes() <= siteData.total, `the shell's folders hold ${siteDataBytes()} bytes`);
    // The shell's trim at start tells the framed origins' data from the page's own by the engine's
    // layout: storage/<site>/<origin>, the tenant's site holding its own folder and one per framed
    // origin; and the Cache API data in the cache folder, whose "origin" files name both origins.
    const storage = path.join(s.home, 'data', IDENTIFIER, 'storage');
    const sites = readdirSync(storage, { withFileTypes: true }).filter((d) => d.isDirectory())
      .map((d) => ({ site: d.name, origins: readdirSync(path.join(storage, d.name), { withFileTypes: true }).filter((o) => o.isDirectory()).map((o) => o.name) }));
    const tenant = sites.find((d) => d.origins.length === FRAMED_ORIGINS + 1);
    assert.ok(tenant?.origins.includes(tenant.site), `the engine's storage folders: ${JSON.stringify(sites)}`);
    const cached = framedHosts(stores());
    for (const f of r.frames) assert.ok(cached.has(new URL(f.origin).host), `${f.origin}: ${JSON.stringify(stores().cache)}`);
  }, { cleanup: () => s.go(TENANT) });
});

// What the shell's folders hold of the engine's stores, read from the files the engine writes: the
// origins whose Cache API data is kept, as [top host, host] pairs (each partition's "origin" file names
// both); the service workers' registrations (origin, top origin) and their script folders.
function stores() {
  const cacheStorage = path.join(s.home, 'cache', IDENTIFIER, 'CacheStorage');
  const partitions = existsSync(cacheStorage) ? readdirSync(cacheStorage, { withFileTypes: true }).filter((d) => d.isDirectory()) : [];
  const cache = partitions.map((d) => {
    const origin = path.join(cacheStorage, d.name, 'origin');
    return existsSync(origin) ? readFileSync(origin, 'latin1').match(/[a-z0-9.-]+\.localhost/g) : null;
  }).filter(Boolean);
  const workers = path.join(s.home, 'data', IDENTIFIER, 'serviceworkers');
  const registrations = JSON.parse(execFileSync('python3', ['-c', `
import glob, json, sqlite3, sys
rows = []
for f in glob.glob(sys.argv[1] + '/ServiceWorkerRegistrations-*.sqlite3'):
    rows += sqlite3.connect(f).execute('SELECT origin, topOrigin FROM Records').fetchall()
print(json.dumps(rows))`, workers], { encoding: 'utf8' }));
  const scripts = path.join(workers, 'Scripts', 'V1');
  const scriptFolders = existsSync(scripts) ? readdirSync(scripts, { withFileTypes: true }).filter((d) => d.isDirectory())
    .flatMap((d) => readdirSync(path.join(scripts, d.name))) : [];
  return { cache, registrations, scriptFolders };
}

const TENANT_HOST = new URL(TENANT).host;
// The index of this test's framed origins (d<i>.pos…), none for others.
const dIndex = (host) => {
  const m = host.match(/^d(\d+)\./);
  return m ? Number(m[1]) : undefined;
};
const framedHosts = (st) => new Set(st.cache.filter(([top, host]) => top === TENANT_HOST && host !== TENANT_HOST).map(([, host]) => host));

// Runs in the page: frames `count` origins (d<i>.pos…) from `first` on, each storing `mib` MiB (every eighth also a
// service worker), and answers what each reported.
const FRAME_MANY = `const [first, count, mib] = arguments;
  const done = arguments[arguments.length - 1];
  const got = [];
  addEventListener('message', (e) => {
    got.push(e.data);
    if (got.length === count) {
      clearTimeout(late);
      done(got);
    }
  });
  // Frames that never report are named, not waited for until the driver's own time-out.
  const late = setTimeout(() => {
    const hosts = new Set(got.map((r) => new URL(r.origin).host));
    for (let i = first; i < first + count; i++)
      if (!hosts.has('d' + i + '.pos.${SERVICE_DOMAIN}')) got.push({ origin: 'https://d' + i + '.pos.${SERVICE_DOMAIN}', stored: null, error: 'no answer' });
    done(got);
  }, ${WORKER_WAIT_MS} + 60000);
  for (let i = first; i < first + count; i++) {
    const f = document.createElement('iframe');
    f.src = 'https://d' + i + '.pos.${SERVICE_DOMAIN}/guardar?mib=' + mib + (i % 8 === 0 ? '&trabajador' : '');
    document.body.append(f);
  }`;

// What the tenant's page and the pairing page find of their own data.
const TENANT_OWN = `const done = arguments[arguments.length - 1];
  (async () => ({
    cached: await caches.has('caja') ? (await (await caches.open('caja')).keys()).length : 0,
    stored: localStorage.getItem('caja'),
    worker: Boolean(await navigator.serviceWorker.getRegistration()),
  }))().then(done, (e) => done({ pageError: String(e) }));`;

test('site data: shells in turn on one home, each with more framed origins than the total allows', { skip }, async (t) => {
  const { siteData } = LIMITS;
  const RUN_ORIGINS = 40;
  const FRAME_MIB = 24;
  const TENANT_MIB = 100;
  const PAIRING = 'kurlo://pos.localhost/';
  // The pairing page's and the tenant's own data: a stored text, and the tenant's Cache API data and
  // service worker.
  await s.go(PAIRING);
  await s.driver.execute(`localStorage.setItem('prueba-de-datos', 'emparejamiento')`);
  await s.go(TENANT);
  const own = await s.run(`const done = arguments[arguments.length - 1];
    ${STORE}
    localStorage.setItem('caja', 'ventas');
    // What the test before stored goes first: the tenant's quota holds both otherwise.
    caches.delete('relleno').then(() => store(${TENANT_MIB}, true)).then(done);`);
  assert.deepEqual(own, { origin: TENANT.slice(0, -1), stored: TENANT_MIB, worker: true, error: null });

  for (let run = 0; run < 2; run++) {
    const first = run * RUN_ORIGINS;
    await s.row(t, `site data: run ${run + 1}, ${RUN_ORIGINS} framed origins store ${FRAME_MIB} MiB each`, async () => {
      const frames = await s.run(FRAME_MANY, [first, RUN_ORIGINS, FRAME_MIB]);
      for (const f of frames) assert.deepEqual({ stored: f.stored, error: f.error }, { stored: FRAME_MIB, error: null }, f.origin);
      assert.equal(frames.filter((f) => f.worker).length, RUN_ORIGINS / 8);
    }, { cleanup: () => s.go(TENANT) });
    // The next shell on the same home trims at its start.
    await s.stopShell();
    const held = siteDataBytes();
    assert.ok(held > siteData.total, `run ${run + 1} left ${held} bytes: not past the total, the trim is not tried`);
    const framedBefore = framedHosts(stores());
    await s.startShell();
    const after = siteDataBytes();
    const st = stores();
    const framedAfter = framedHosts(st);
    const line = s.driver.stderr().match(siteData.trimmed);
    t.diagnostic(`run ${run + 1}: ${(held / MIB).toFixed(0)} MiB before the start, ${(after / MIB).toFixed(0)} MiB after;`
      + ` framed origins ${framedBefore.size} → ${framedAfter.size}; ${line?.[0]}`);
    assert.ok(after <= siteData.total, `after start ${run + 2} the shell's folders hold ${after} bytes`);
    const removed = [...framedBefore].filter((h) => !framedAfter.has(h));
    assert.ok(line, `no trim line in:\n${s.driver.stderr().slice(-2000)}`);
    assert.equal(Number(line[2]), removed.length, 'the line counts the framed origins whose data went');
    assert.ok(Math.abs(Number(line[1]) - held / MIB) <= 2, `the line's figure ${line[1]} MiB, the folders held ${held / MIB} MiB`);
    // Least recently written first: an origin goes only once those framed before it are all gone (the
    // twenty of the test before, o<i>, then this test's runs).
    const generation = (h) => (dIndex(h) === undefined ? 0 : 1 + Math.floor(dIndex(h) / RUN_ORIGINS));
    const newestRemoved = Math.max(...removed.map(generation));
    assert.ok([...framedAfter].every((h) => generation(h) >= newestRemoved), `removed: ${removed.join(' ')}; kept: ${[...framedAfter].join(' ')}`);
    // An origin goes from every store at once: a framed origin's registration stays only with its data,
    // and every registration keeps its scripts.
    const framedWorkers = st.registrations.filter(([origin]) => origin !== TENANT.slice(0, -1)).map(([origin]) => new URL(origin).host);
    for (const host of framedWorkers) assert.ok(framedAfter.has(host), `${host}'s worker stayed without its data`);
    for (const host of framedAfter)
      if (dIndex(host) % 8 === 0)
        assert.ok(framedWorkers.includes(host), `${host}'s data stayed without its worker`);
    assert.equal(st.scriptFolders.length, st.registrations.length, JSON.stringify(st));

    // The tenant's and the pairing page's own data, as the pages find it.
    assert.deepEqual(await s.run(TENANT_OWN), { cached: TENANT_MIB, stored: 'ventas', worker: true });
    await s.go(PAIRING);
    assert.equal(await s.driver.execute(`return localStorage.getItem('prueba-de-datos')`), 'emparejamiento');
    await s.go(TENANT);
  }
});
