// Site data in the real shell: the tenant page and frames of twenty other origins fill their Cache API
// storage until the engine refuses more, each at the quota the shell gives it. After the row the checks
// of every sweep row hold (lib/sweep.mjs), and the shell's data and cache folders grew by no more
// than the quotas allow.
//
// Tenant sites answer on port 443 and the private folders need a mount namespace: root only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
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

const ROUTES = [
  // Any host: the frames of other tenants' origins report to the page that framed them.
  { method: 'GET', path: '/relleno', ...html('Relleno', `<script>${FILL}; fill().then((r) => parent.postMessage(r, '*'));</script>`) },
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
    // layout, storage/<site>/<origin>: the tenant's site holds its own folder and one per framed origin.
    const storage = path.join(s.home, 'data', IDENTIFIER, 'storage');
    const sites = readdirSync(storage, { withFileTypes: true }).filter((d) => d.isDirectory())
      .map((d) => ({ site: d.name, origins: readdirSync(path.join(storage, d.name), { withFileTypes: true }).filter((o) => o.isDirectory()).map((o) => o.name) }));
    const tenant = sites.find((d) => d.origins.length === FRAMED_ORIGINS + 1);
    assert.ok(tenant?.origins.includes(tenant.site), `the engine's storage folders: ${JSON.stringify(sites)}`);
  }, { cleanup: () => s.go(TENANT) });
});
