// print_document in the real shell, from a tenant page, to a private CUPS scheduler: a plain
// document prints, and a document whose page would take minutes to draw is refused at the page's
// time limit while the shell goes on answering.
//
// Tenant sites answer on port 443 (https://<slug>.pos.<service domain>/), so this needs root.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { Driver, EVENT_LIMIT, startHttpsFixture, startX, waitFor } from './lib/harness.mjs';

const TENANT = 'https://acme.pos.tendalo.localhost';
const isRoot = process.getuid?.() === 0;
const skip = !isRoot && 'needs root (tenant sites answer on port 443)';

let x;
let site;
let driver;
let cups;

// A PDF of numbered objects around one Letter page whose content is `content`, with `extra` objects.
function pdf(content, resources = '', extra = []) {
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << ${resources} >> /Contents 4 0 R >>`,
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
    ...extra,
  ];
  let out = '%PDF-1.4\n';
  const offsets = objects.map((o, i) => {
    const at = out.length;
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
    return at;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1').toString('base64');
}

const PLAIN = pdf('0 0 1 rg 72 72 200 100 re f');
// One image declared 300000 x 300000 samples over the whole page, of which three bytes exist.
const HUGE_IMAGE = pdf('q 612 0 0 792 0 0 cm /Im0 Do Q', '/XObject << /Im0 5 0 R >>', [
  '<< /Type /XObject /Subtype /Image /Width 300000 /Height 300000 /ColorSpace /DeviceRGB '
    + '/BitsPerComponent 8 /Length 3 >>\nstream\n\xff\xff\xff\nendstream',
]);

// A private scheduler with one "Generic PDF printer" queue whose jobs are kept in a folder.
async function startCups() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'kurlo-e2e-cups-'));
  chmodSync(dir, 0o755);
  for (const sub of ['etc', 'cache', 'state', 'spool', 'log', 'bin/backend', 'capture']) mkdirSync(path.join(dir, sub), { recursive: true });
  mkdirSync(path.join(dir, 'tmp'), { mode: 0o1777 });
  chmodSync(path.join(dir, 'tmp'), 0o1777);
  for (const sub of ['filter', 'daemon', 'cgi-bin', 'notifier', 'monitor', 'driver']) symlinkSync(`/usr/lib/cups/${sub}`, path.join(dir, 'bin', sub));
  const capture = path.join(dir, 'bin/backend/capture');
  writeFileSync(capture, `#!/bin/sh
if [ $# -eq 0 ]; then echo 'direct capture "Unknown" "Capture"'; exit 0; fi
dir=\${DEVICE_URI#*:}
if [ $# -ge 6 ]; then cat "$6" > "$dir/.job-$1"; else cat > "$dir/.job-$1"; fi || exit 1
mv "$dir/.job-$1" "$dir/job-$1.bin"
`);
  chmodSync(capture, 0o700);
  const socket = path.join(dir, 'cups.sock');
  writeFileSync(path.join(dir, 'etc/cupsd.conf'), `Listen ${socket}\nErrorPolicy abort-job\nLogLevel warn\nBrowsing No\n`
    + 'WebInterface No\nDefaultAuthType None\n<Location />\n  Order allow,deny\n  Allow all\n</Location>\n'
    + '<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n'
    + '<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n');
  writeFileSync(path.join(dir, 'etc/cups-files.conf'), `ServerRoot ${dir}/etc\nCacheDir ${dir}/cache\n`
    + `StateDir ${dir}/state\nRequestRoot ${dir}/spool\nTempDir ${dir}/tmp\nServerBin ${dir}/bin\n`
    + `DataDir /usr/share/cups\nAccessLog ${dir}/log/access_log\nErrorLog ${dir}/log/error_log\n`
    + `PageLog ${dir}/log/page_log\nFileDevice Yes\n`);
  // Its own process group, so that filters and backends still at work go with it.
  const proc = spawn('/usr/sbin/cupsd', ['-f', '-c', `${dir}/etc/cupsd.conf`, '-s', `${dir}/etc/cups-files.conf`],
    { stdio: 'ignore', detached: true });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  await waitFor(() => new Promise((resolve) => {
    const s = net.connect(socket, () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  }), { timeout: EVENT_LIMIT, what: 'the print scheduler' });
  const jobs = path.join(dir, 'capture/oficina');
  mkdirSync(jobs);
  execFileSync('/usr/sbin/lpadmin', ['-p', 'Oficina', '-E', '-v', `capture:${jobs}`, '-P',
    '/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd'], { env: { ...process.env, CUPS_SERVER: socket } });
  return {
    socket,
    printed: () => readdirSync(jobs).filter((f) => f.endsWith('.bin')),
    async stop() {
      const signalGroup = (signal) => {
        try {
          process.kill(-proc.pid, signal);
          return true;
        } catch {
          return false;
        }
      };
      signalGroup('SIGTERM');
      await exited;
      // A job's filters can outlive the scheduler for a moment and still write into its folders.
      await waitFor(() => !signalGroup('SIGKILL'), { timeout: EVENT_LIMIT, interval: 50, what: 'the scheduler\'s jobs to end' });
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

before(async () => {
  if (!isRoot) return;
  cups = await startCups();
  site = await startHttpsFixture([{ method: 'GET', path: '/', headers: { 'Content-Type': 'text/html; charset=utf-8' },
    body: '<!doctype html><html><head><meta charset=utf-8><title>Caja</title></head><body><p>Caja</p></body></html>' }],
  { port: 443 });
  x = await startX();
  x.env.CUPS_SERVER = cups.socket;
  driver = await Driver.start(x.env);
  await driver.newSession();
  // The refused document keeps its call waiting for the page's whole time limit.
  await driver.request('POST', driver.s('/timeouts'), { script: 90000 });
  await driver.navigate(`${TENANT}/`);
  await waitFor(async () => (await driver.url()) === `${TENANT}/`, { timeout: EVENT_LIMIT, what: 'the tenant page' });
  await waitFor(() => driver.execute('return document.readyState === "complete"'), { timeout: EVENT_LIMIT, what: 'page load' });
});

after(async () => {
  await driver?.quit();
  await site?.stop();
  x?.stop();
  await cups?.stop();
});

const request = (pdfBase64) => ({ request: { target: { kind: 'system', queue: 'Oficina' }, pdfBase64, copies: 1 } });

test('a hostile document costs one failed print, and the shell goes on', { skip }, async () => {
  assert.deepEqual(await driver.invoke('print_document', request(PLAIN)), { ok: 'Documento enviado a Oficina', json: '"Documento enviado a Oficina"' });
  await waitFor(() => cups.printed().length === 1, { timeout: EVENT_LIMIT, what: 'the plain document on paper' });

  const refused = await driver.invoke('print_document', request(HUGE_IMAGE));
  assert.deepEqual(refused,
    { err: 'No se pudo dibujar una página: TimeLimitExceeded: la página no terminó de dibujarse en 20 s' });
  const info = await driver.invoke('get_system_info');
  assert.equal(info.json, '{"arch":"x86_64","family":"unix","os":"linux","shellVersion":"0.3.4"}');

  assert.deepEqual(await driver.invoke('print_document', request(PLAIN)), { ok: 'Documento enviado a Oficina', json: '"Documento enviado a Oficina"' });
  await waitFor(() => cups.printed().length >= 2, { timeout: EVENT_LIMIT, what: 'the next document on paper' });
});
