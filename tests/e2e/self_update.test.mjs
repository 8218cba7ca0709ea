// Self-update of an installed shell: the release installer puts this version into a folder of its
// own, the tenant's page runs check_for_update and install_update against the loopback update
// server, which serves the next patch release signed with scripts/sign-release, and the new version
// replaces exactly that installation and starts from it.
//
// Fixed loopback ports, as the test build compiles them in: the update server on
// updates.localhost:47444, tenant sites on port 443 (needs root).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import {
  copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync,
} from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { BUILD_DIR, Driver, readJson, startHttpsFixture, startShell, startX, waitFor } from './lib/harness.mjs';

const SOURCE = path.resolve(import.meta.dirname, '../..');
const RELEASE = path.join(BUILD_DIR, 'tests', 'release');
const TARGET = 'linux-x86_64';
const SITE = 'https://acme.pos.tendalo.localhost/';
const MANIFEST = `/desktop/pos/${TARGET}/latest.json`;
const isRoot = process.getuid?.() === 0;
const skip = !isRoot && 'needs root (tenant sites answer on port 443)';

// The tenant's page reports what the shell answers to /informe. The version being replaced checks
// for an update and installs it; any other version only says which one it is.
const tenantPage = (installedVersion) => `<!doctype html><html lang=es><head><meta charset=utf-8>
<title>Caja</title></head><body><p>Punto de venta</p><script>
const report = (what, value) => fetch('/informe', {
  method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ what, value }) });
(async () => {
  const core = window.__KURLO_DESKTOP__.core;
  const info = await core.invoke('get_system_info', {});
  await report('info', info);
  if (info.shellVersion !== ${JSON.stringify(installedVersion)}) return;
  const status = await core.invoke('check_for_update', {});
  await report('checked', status);
  if (status.state !== 'ready') return;
  core.invoke('install_update', {}).then((v) => report('installed', v), (e) => report('install-failed', e));
})().catch((e) => report('failed', String(e)));
</script></body></html>`;

let release;
let work;
let x;
let site;
let updates;

const reports = () => site.requests().filter((r) => r.path === '/informe').map((r) => JSON.parse(r.body));

// The processes whose executable, as the kernel names it, passes `test`: [{pid, exe}].
function processes(test) {
  const out = [];
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const exe = readlinkSync(`/proc/${pid}/exe`);
      if (test(exe)) out.push({ pid: Number(pid), exe });
    } catch {}
  }
  return out;
}

const sha256 = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');

// The release package of one build: the installed tree as the packaging lays it out, with that
// build's executable, packed by the release installer script.
function makeInstaller({ version, executable }, defaultPrefix) {
  const stage = path.join(work, `stage-${version}`);
  execFileSync(release.cmake, ['--install', BUILD_DIR, '--prefix', stage], { stdio: 'ignore' });
  copyFileSync(executable, path.join(stage, 'kurlo-pos-terminal'));
  const installer = path.join(work, 'paquetes', `kurlo-pos-terminal-${version}-${TARGET}.run`);
  mkdirSync(path.dirname(installer), { recursive: true });
  execFileSync(release.cmake, [`-DKURLO_STAGE_DIR=${stage}`, `-DKURLO_INSTALLER=${installer}`,
    `-DKURLO_VERSION=${version}`, `-DKURLO_DEFAULT_PREFIX=${defaultPrefix}`,
    '-P', path.join(SOURCE, 'packaging', 'make-installer.cmake')], { stdio: 'ignore' });
  rmSync(stage, { recursive: true, force: true });
  return installer;
}

before(async () => {
  if (!isRoot) return;
  release = readJson(path.join(RELEASE, 'release.json'));
  work = mkdtempSync(path.join(os.tmpdir(), 'kurlo-self-update-'));
  x = await startX();
  site = await startHttpsFixture([
    { method: 'GET', path: '/', headers: { 'Content-Type': 'text/html; charset=utf-8' },
      body: tenantPage(release.current.version) },
    { method: 'POST', path: '/informe', status: 204 },
  ], { port: 443 });
});

after(async () => {
  // Whatever the installers started from this test's folders, wherever they put it.
  const started = work ? processes((exe) => exe.startsWith(`${work}/`)) : [];
  for (const { pid } of started) {
    try {
      process.kill(pid, 'SIGTERM');
    } catch {}
  }
  await waitFor(() => started.every(({ pid }) => !existsSync(`/proc/${pid}`)), { what: 'the shells to end' })
    .catch(() => {});
  await updates?.stop();
  await site?.stop();
  x?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

test('an installed shell updates itself in its own folder and starts the new version there', { skip }, async (t) => {
  const prefix = path.join(work, 'caja', 'kurlo');
  const defaultPrefix = path.join(work, 'opt', 'kurlo-pos-terminal');
  const executable = path.join(prefix, 'kurlo-pos-terminal');
  const tmp = path.join(work, 'tmp');
  mkdirSync(tmp);
  let packageUrl;
  let packageFile;

  await t.test('the current version is installed into a folder of its own', () => {
    const installer = makeInstaller(release.current, defaultPrefix);
    execFileSync(installer, ['--mode', 'quiet', '--no-start', '--prefix', prefix], { stdio: 'ignore' });
    assert.equal(sha256(executable), sha256(release.current.executable));
    assert.equal(readFileSync(path.join(prefix, '.kurlo-installation'), 'utf8'), 'kurlo-pos-terminal\n');
    assert.ok(!existsSync(defaultPrefix));
  });

  await t.test('the next version is packed and signed with the release script', () => {
    packageFile = makeInstaller(release.next, defaultPrefix);
    packageUrl = `https://updates.localhost:47444/desktop/pos/${TARGET}/${path.basename(packageFile)}`;
    // The script keeps secret keys out of the repository, where the build folder may live.
    const key = path.join(work, 'clave.sec');
    copyFileSync(release.secretKey, key);
    const env = { ...process.env };
    delete env.KURLO_UPDATE_KEY_PASSWORD;
    execFileSync(path.join(SOURCE, 'scripts', 'sign-release'), ['--version', release.next.version,
      '--package', packageFile, '--url', packageUrl, '--out', path.join(work, 'publicado'), '--key', key,
      '--pubkey', release.publicKey], { env, stdio: 'ignore' });
  });

  await t.test('the installed shell keeps the tenant for its next start', async () => {
    // Stored by the pairing page's own storage, as a confirmed pairing leaves it.
    let driver = await Driver.start(x.env);
    try {
      await driver.newSession([], executable);
      await waitFor(async () => (await driver.url()).startsWith('kurlo://pos.localhost/'), { what: 'the pairing page' });
      await driver.execute("localStorage.setItem('pos_terminal_slug', 'acme'); return null;");
    } finally {
      await driver.quit();
    }
    // A new process finds it: the pairing page goes on to the tenant's site.
    driver = await Driver.start(x.env);
    try {
      await driver.newSession([], executable);
      await waitFor(async () => (await driver.url()) === SITE, { what: 'the tenant site' });
      await waitFor(() => reports().some((r) => r.what === 'checked'), { what: 'the first page to finish' });
    } finally {
      await driver.quit();
    }
  });

  await t.test('check_for_update and install_update from the page end the old process with 0', async () => {
    const latest = readJson(path.join(work, 'publicado', 'latest.json'));
    assert.equal(latest.platforms[TARGET].url, packageUrl);
    updates = await startHttpsFixture([
      // The update at start fails: had it found nothing, it would count as the last check and hold
      // the page's check back for a minute.
      { method: 'GET', path: MANIFEST, times: 1, status: 503, body: 'ocupado' },
      { method: 'GET', path: MANIFEST, json: latest },
      { method: 'GET', path: new URL(packageUrl).pathname, headers: { 'Content-Type': 'application/octet-stream' },
        body_file: packageFile },
    ], { port: 47444 });
    const seen = reports().length;
    const old = startShell(x.env, { TMPDIR: tmp }, executable);
    let ended;
    old.exited.then((e) => (ended = e));
    // The page says so when the update cannot go on; otherwise the process ends.
    const stuck = () => reports().slice(seen).find((r) => r.what !== 'info' && r.value?.state !== 'ready');
    const stop = await waitFor(() => ended ?? stuck(), { what: 'the old process to end', timeout: 120000 })
      .catch((e) => e);
    if (!ended) {
      old.proc.kill('SIGKILL');
      assert.fail(`${stop.message ?? JSON.stringify(stop)}\n${old.stderr()}`);
    }
    const mine = reports().slice(seen);
    assert.deepEqual({ code: ended.code, signal: ended.signal }, { code: 0, signal: null }, ended.stderr);
    assert.deepEqual(mine.map((r) => r.what), ['info', 'checked'], JSON.stringify(mine));
    assert.equal(mine[0].value.shellVersion, release.current.version);
    const { checkedAt, ...status } = mine[1].value;
    assert.deepEqual(status, {
      state: 'ready', kind: 'shell', currentVersion: release.current.version, availableVersion: release.next.version,
    });
    assert.match(checkedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  });

  await t.test('the new version replaced that installation and runs from it', async () => {
    await waitFor(() => reports().some((r) => r.what === 'info' && r.value.shellVersion === release.next.version),
      { what: 'the new version to report from its page', timeout: 60000 });
    // Started by the installer from the installation; the replaced executable shows as deleted.
    const running = processes((exe) => exe.startsWith(`${work}/`) && !exe.endsWith(' (deleted)'));
    assert.deepEqual(running.map((p) => p.exe), [executable]);
    assert.equal(readFileSync(`/proc/${running[0].pid}/cmdline`, 'utf8'), `${executable}\0`);
    assert.equal(sha256(executable), sha256(release.next.executable));
    assert.equal(readFileSync(path.join(prefix, '.kurlo-installation'), 'utf8'), 'kurlo-pos-terminal\n');
    // Nothing went to the package's default folder, nothing was left beside the installation, and
    // the downloaded installer removed itself.
    assert.ok(!existsSync(path.dirname(defaultPrefix)));
    assert.deepEqual(readdirSync(path.dirname(prefix)), ['kurlo']);
    assert.deepEqual(readdirSync(tmp), []);
    const asked = updates.requests().map((r) => r.path);
    assert.deepEqual(asked, [MANIFEST, MANIFEST, new URL(packageUrl).pathname, MANIFEST]);
    assert.ok(!reports().some((r) => r.what === 'install-failed' || r.what === 'failed'), JSON.stringify(reports()));
  });
});
