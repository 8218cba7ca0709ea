// The real shell under a virtual X server: window "main", the embedded page, page calls through
// the real bridge, refusals, and how the process ends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  ARTIFACTS, Driver, SHELL_BINARY, findWindow, freePort, screenshot, startShell, startX, waitFor, windowGeometry,
  xdo, xprop,
} from './lib/harness.mjs';
import { execFileSync, spawn } from 'node:child_process';

const X_PIXELS = path.resolve(import.meta.dirname, '../support/x_pixels.py');

let x;
before(async () => {
  x = await startX();
});
after(() => x?.stop());

test('window "main" opens titled Tendalo at 1024 x 768, no smaller than 800 x 600, and closing it ends the process', async () => {
  const shell = startShell(x.env);
  try {
    const id = await findWindow(x.env, 'Tendalo');
    const g = await waitFor(() => {
      const geo = windowGeometry(x.env, id);
      return geo.width === 1024 && geo.height === 768 ? geo : null;
    }, { what: '1024 x 768 geometry' });
    assert.equal(g.width, 1024);
    const hints = xprop(x.env, id, 'WM_NORMAL_HINTS');
    assert.match(hints, /minimum size: 800 by 600/);
    // Once the embedded page has painted its dark background, keep a picture of the whole screen.
    await waitFor(() => execFileSync('python3', [X_PIXELS, `${g.x + 5},${g.y + 5}`], { env: x.env, encoding: 'utf8' })
      .trim() === 'srgb(18,18,18)', { what: 'the page to paint' });
    console.log('screenshot:', screenshot(x.env, 'main-window.png'));

    xdo(x.env, 'windowactivate', '--sync', id);
    xdo(x.env, 'key', '--clearmodifiers', 'alt+F4');
    const end = await Promise.race([shell.exited, new Promise((r) => setTimeout(() => r('timeout'), 15000))]);
    assert.notEqual(end, 'timeout', 'the process did not end when its window closed');
    assert.equal(end.code, 0, end.stderr);
  } finally {
    shell.proc.kill('SIGKILL');
  }
});

test('without a display the shell ends with exit code 101 and says why on standard error', async () => {
  const env = { ...x.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const shell = startShell(env);
  const end = await shell.exited;
  assert.equal(end.code, 101);
  assert.ok(end.stderr.trim().length > 0);
  assert.ok(end.stderr.trim().split('\n').length <= 3, end.stderr);
});

test('without automation the shell opens no inspector server even when the environment asks for one', async () => {
  const port = await freePort();
  const shell = startShell(x.env, { WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${port}`, WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}` });
  try {
    await findWindow(x.env, 'Tendalo');
    await new Promise((r) => setTimeout(r, 2000));
    const connected = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    assert.equal(connected, false);
  } finally {
    shell.proc.kill('SIGKILL');
  }
});

test('pages call the shell through the real bridge, driven over WebDriver', async (t) => {
  const remote = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><title>remote</title><p>remote page</p>');
  });
  await new Promise((r) => remote.listen(0, '127.0.0.1', r));
  const driver = await Driver.start(x.env);
  try {
    const session = await driver.newSession();
    assert.equal(session.capabilities.browserName, 'kurlo-pos-terminal');
    assert.equal(session.capabilities.browserVersion, '0.3.4');
    await waitFor(async () => (await driver.url()).startsWith('kurlo://pos.localhost/'), { what: 'the embedded page' });
    await waitFor(() => driver.execute('return document.readyState === "complete"'), { what: 'page load' });

    await t.test('get_system_info answers the build target and version, keys in byte order', async () => {
      const r = await driver.invoke('get_system_info');
      assert.equal(r.json, '{"arch":"x86_64","family":"unix","os":"linux","shellVersion":"0.3.4"}');
    });
    await t.test('get_update_status answers the idle status before any check', async () => {
      const r = await driver.invoke('get_update_status');
      assert.equal(r.json, '{"state":"idle","kind":"shell","currentVersion":"0.3.4"}');
    });
    await t.test('get_shell_capabilities answers the fixed record', async () => {
      const r = await driver.invoke('get_shell_capabilities');
      assert.equal(r.json, JSON.stringify({
        customerDisplay: true, displayOutputs: true, documents: true,
        escpos: ['raster', 'reverse', 'barcode', 'ean13', 'cut'], platform: 'kurlo-desktop',
        transports: ['system', 'serial', 'network'] }));
    });
    await t.test('a name that is not a command is refused', async () => {
      assert.deepEqual(await driver.invoke('print_thermal '), { err: 'Command print_thermal  not allowed by ACL' });
    });
    await t.test('the embedded page is rendered', async () => {
      const png = await driver.screenshotPng();
      writeFileSync(path.join(ARTIFACTS, 'embedded-page.png'), png);
      assert.ok(png.length > 1000);
    });
    await t.test('a page on another origin is refused', async () => {
      await driver.navigate(`http://127.0.0.1:${remote.address().port}/`);
      await waitFor(async () => (await driver.url()).startsWith('http://127.0.0.1'), { what: 'navigation' });
      assert.deepEqual(await driver.invoke('get_system_info'), { err: 'Command get_system_info not allowed by ACL' });
    });
  } finally {
    await driver.quit();
    remote.close();
  }
});
