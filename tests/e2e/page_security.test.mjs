// Who may call the shell, checked in the real shell: a tenant page over https on a sub-domain of the
// service's domains against the commands it is granted and refused, cross-origin iframes judged by
// their own address, pages on other origins; and the embedded pages' content security policy as the
// web view receives and enforces it.
//
// Tenant sites answer on port 443 (https://<slug>.pos.<service domain>/), so this needs root.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { BUILD_DIR, Driver, startHttpsFixture, startX, waitFor } from './lib/harness.mjs';

const LOCAL_ROOT = 'kurlo://pos.localhost/';
const TENANT = 'https://acme.pos.tendalo.localhost';
const isRoot = process.getuid?.() === 0;
const skip = !isRoot && 'needs root (tenant sites answer on port 443)';

// The shell's 16 commands that tenant pages may call, each with arguments that cannot do harm: an
// argument error shows the call reached the command (only an admitted call gets that far).
const ADMITTED = {
  check_for_update: null, get_shell_capabilities: null, get_system_info: null, get_update_status: null,
  identify_monitors: null, install_update: null, list_monitors: null, list_printers: null,
  open_external: 'url', open_gate: 'target', print_document: 'request', print_raw: 'target', print_thermal: 'request',
  set_customer_display: 'enabled', set_display_outputs: 'outputs',
  // forget_tenant navigates window "main": called last, on its own.
};
// Granted to the local pairing page only; called with good arguments, so only the grant can refuse.
const PAIRING_ONLY = {
  apply_update: {}, fetch_terminal_tenant: { kind: 'slug', value: 'acme' }, redeem_terminal_code: { code: '123456' },
};

const acl = (command) => ({ err: `Command ${command} not allowed by ACL` });

let x;
let site;
let plain; // a plain http server on loopback
let driver;

const page = (title, body = '') => ({
  headers: { 'Content-Type': 'text/html; charset=utf-8' },
  body: `<!doctype html><html><head><meta charset=utf-8><title>${title}</title></head><body><p>${title}</p>${body}</body></html>`,
});

function siteRoutes() {
  const frame = (id, src) => `<iframe id=${id} src="${src}" width=300 height=80></iframe>`;
  return [
    { method: 'GET', path: '/', ...page('Caja') },
    { method: 'GET', path: '/ventas/hoy', ...page('Ventas') },
    { method: 'GET', path: '/interno', ...page('Interno') },
    {
      method: 'GET',
      path: '/marcos',
      ...page('Marcos', frame('mismo', '/interno') + frame('hermano', 'https://otra.pos.tendalo.localhost/interno')
        + frame('otro', 'https://tenant.localhost/interno') + frame('ip', 'https://127.0.0.1/interno')),
    },
    { method: 'GET', path: '/marco-local', ...page('Marco local', frame('local', LOCAL_ROOT)) },
    // Two frames of a foreign origin inside the tenant page.
    {
      method: 'GET',
      path: '/marcos-ajenos',
      ...page('Marcos ajenos', frame('f1', 'https://tenant.localhost/interno') + frame('f2', 'https://tenant.localhost/interno')),
    },
    // Navigations that never commit: each is answered once a second request has come to the same
    // address (the page's own HEAD request, which so learns that the navigation has started). One
    // answers its head and then holds the body back, the other answers 204.
    {
      path: '/espera', barrier: 2, status: 200, headers: { 'Content-Type': 'text/html' },
      body: '<!doctype html><p>tarde</p>', body_bytes: 0, stall: 60,
    },
    { path: '/sin-contenido', barrier: 2, status: 204 },
  ];
}

async function go(url) {
  await driver.navigate(url);
  await waitFor(async () => (await driver.url()) === url, { what: url });
  await waitFor(() => driver.execute('return document.readyState === "complete"'), { what: `${url} loaded` });
}

// Fetches local-origin paths from a local page: status, policy header, type and text of each.
async function fetchLocal(paths) {
  const r = (await driver.request('POST', driver.s('/execute/async'), {
    script: `const done = arguments[arguments.length - 1];
      Promise.all(arguments[0].map(async (p) => {
        const res = await fetch(p, { cache: 'no-store' });
        return { status: res.status, csp: res.headers.get('content-security-policy'),
                 type: res.headers.get('content-type'), text: await res.text() };
      })).then((v) => done({ ok: v }), (e) => done({ err: String(e) }));`,
    args: [paths],
  })).value;
  assert.ok(r.ok, r.err);
  return r.ok;
}

function policy(header) {
  return Object.fromEntries(header.split('; ').map((d) => {
    const [name, ...sources] = d.split(' ');
    return [name, sources];
  }));
}

const sha256 = (text) => `'sha256-${createHash('sha256').update(text).digest('base64')}'`;

// The front-end build the shell embeds: every ".js" file's hash, and each page's inline scripts.
function distDir() {
  const built = path.join(BUILD_DIR, 'web', 'dist');
  return existsSync(path.join(built, 'index.html')) ? built : path.resolve(import.meta.dirname, '../../web/dist');
}

function scriptHashes(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (entry.isFile() && entry.name.endsWith('.js'))
      out.push(sha256(readFileSync(path.join(entry.parentPath ?? entry.path, entry.name))));
  }
  return out;
}

function inlineScripts(html) {
  return [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)]
    .filter((m) => !/\bsrc\s*=/i.test(m[1])).map((m) => sha256(m[2]));
}

before(async () => {
  if (!isRoot) return;
  plain = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>plano</title><p>plano</p>');
  });
  await new Promise((r) => plain.listen(0, '127.0.0.1', r));
  site = await startHttpsFixture(siteRoutes(), { port: 443 });
  x = await startX();
  // No print server here: listing printers fails fast instead of looking for one.
  x.env.CUPS_SERVER = path.join(x.home, 'no-cups.sock');
  driver = await Driver.start(x.env);
  await driver.newSession();
  await waitFor(async () => (await driver.url()).startsWith(LOCAL_ROOT), { what: 'the embedded page' });
  await waitFor(() => driver.execute('return document.readyState === "complete"'), { what: 'page load' });
});

after(async () => {
  await driver?.quit();
  await site?.stop();
  plain?.close();
  x?.stop();
});

test('the embedded pages leave with their content security policy', { skip }, async (t) => {
  const dist = distDir();
  const globals = scriptHashes(dist);
  const configured = {
    'default-src': ["'self'"], 'img-src': ["'self'", 'data:'], 'font-src': ["'self'", 'data:'],
    'frame-src': ["'none'"], 'object-src': ["'none'"], 'base-uri': ["'self'"], 'form-action': ["'none'"],
  };

  await t.test('"/index.html" carries every script hash and its style-src as configured', async () => {
    const [index] = await fetchLocal(['/index.html']);
    assert.equal(index.status, 200);
    assert.match(index.type, /^text\/html/);
    assert.equal(index.text, readFileSync(path.join(dist, 'index.html'), 'utf8'));
    // The first waiting text is in the document itself, before any script runs.
    assert.match(index.text, /<div id="root"><div [^>]*>Abriendo el punto de venta…<\/div><\/div>/);
    const p = policy(index.csp);
    assert.deepEqual(p['style-src'], ["'self'", "'unsafe-inline'"]);
    assert.equal(p['script-src'][0], "'self'");
    assert.deepEqual(p['script-src'].slice(1).sort(), [...globals, ...inlineScripts(index.text)].sort());
    for (const [name, sources] of Object.entries(configured)) assert.deepEqual(p[name], sources, name);
    assert.equal(Object.keys(p).length, 10);
  });

  await t.test('the root, unknown paths and "/identificar" resolve as the server falls back', async () => {
    const [index, root, unknown, unknownSlash, deep, identificar] =
      await fetchLocal(['/index.html', '/', '/no-existe', '/no-existe/', '/a/b/c.js', '/identificar']);
    for (const r of [root, unknown, unknownSlash, deep]) {
      assert.equal(r.status, 200);
      assert.equal(r.text, index.text);
      assert.equal(r.csp, index.csp);
    }
    assert.equal(identificar.text.replace(/ nonce="\d+"/g, ''),
      readFileSync(path.join(dist, 'identificar.html'), 'utf8'));
  });

  await t.test('"/identificar.html" gets a fresh style nonce per load, the same in page and header', async () => {
    const loads = await fetchLocal(['/identificar.html', '/identificar.html', '/identificar']);
    const nonces = loads.map((r) => {
      const inPage = [...r.text.matchAll(/nonce="([^"]*)"/g)].map((m) => m[1]);
      assert.equal(inPage.length, 1);
      assert.match(inPage[0], /^\d{1,20}$/);
      assert.ok(BigInt(inPage[0]) < 2n ** 64n);
      const p = policy(r.csp);
      assert.deepEqual(p['style-src'], ["'self'", "'unsafe-inline'", `'nonce-${inPage[0]}'`]);
      assert.deepEqual(p['script-src'].slice(1).sort(), [...globals].sort());
      return inPage[0];
    });
    assert.equal(new Set(nonces).size, 3);
  });

  await t.test('the local pages are served at their one address, never at another spelling of it', async () => {
    // The engine makes the first three the plain address; it keeps each of the others as an origin of
    // its own, which would share the pairing page's storage or show it where no page expects it.
    const spellings = [
      ['kurlo://pos.localhost/?a', true], ['KURLO://pos.localhost/?b', true], ['kurlo://@pos.localhost:/?c', true],
      ['kurlo://u@pos.localhost/', false], ['kurlo://u:p@pos.localhost/', false], ['kurlo://pos.localhost:443/', false],
      ['kurlo://pos%2Elocalhost/', false], ['kurlo://%70os.localhost/', false], ['kurlo://POS.LOCALHOST/', false],
      ['kurlo://pos.localhost./', false], ['kurlo://pos%E3%80%82localhost/', false],
    ];
    const shown = [];
    for (const [url] of spellings) {
      await driver.navigate(url).catch(() => {});
      shown.push(await waitFor(() => driver.execute(`return document.readyState === 'complete'
        && { at: location.href, pairing: document.getElementById('root') !== null }`), { what: url }));
    }
    assert.deepEqual(shown.map((s) => s.pairing), spellings.map(([, served]) => served),
      JSON.stringify(shown.map((s, i) => [spellings[i][0], s])));
    await go(LOCAL_ROOT);
  });

  await t.test('scripts and other files leave without a policy', async () => {
    const [js] = await fetchLocal(['/identificar.js']);
    assert.equal(js.csp, null);
    assert.match(js.type, /javascript/);
  });

  await t.test('the identification page applies its nonce-bearing style in the web view', async () => {
    const looks = [];
    for (let i = 0; i < 2; i += 1) {
      await go(`${LOCAL_ROOT}identificar.html`);
      looks.push(await driver.execute(`const s = document.querySelector('style');
        return { nonce: s.nonce, background: getComputedStyle(document.body).backgroundColor,
                 size: getComputedStyle(document.getElementById('number')).fontSize }`));
    }
    for (const l of looks) {
      assert.equal(l.background, 'rgb(0, 0, 0)');
      assert.equal(l.size, '180px');
      assert.match(l.nonce, /^\d+$/);
    }
    assert.notEqual(looks[0].nonce, looks[1].nonce);
  });

  await t.test('an inline script added to a local page is blocked; the same script runs on a page without a policy', async () => {
    const inject = `const done = arguments[arguments.length - 1];
      window.__ran = false;
      const seen = [];
      document.addEventListener('securitypolicyviolation', (e) => seen.push(e.effectiveDirective || e.violatedDirective));
      const s = document.createElement('script');
      s.textContent = 'window.__ran = true;';
      document.head.appendChild(s);
      // Either the script ran (at once, on appending) or the policy reported it (in a later task).
      const settle = () => (window.__ran || seen.length > 0 ? done({ ran: window.__ran, violations: seen }) : setTimeout(settle, 10));
      settle();`;
    await go(LOCAL_ROOT);
    const local = (await driver.request('POST', driver.s('/execute/async'), { script: inject, args: [] })).value;
    assert.equal(local.ran, false);
    assert.ok(local.violations.some((d) => d.startsWith('script-src')), JSON.stringify(local.violations));
    // The pairing page's own scripts did run under the same policy.
    await waitFor(async () => (await driver.execute('return document.querySelectorAll("h1").length')) > 0,
      { what: 'the pairing view' });

    await go(`${TENANT}/`);
    const remote = (await driver.request('POST', driver.s('/execute/async'), { script: inject, args: [] })).value;
    assert.deepEqual(remote, { ran: true, violations: [] });
  });
});

test('tenant pages, iframes and other origins against the grants', { skip }, async (t) => {
  await t.test('the local pairing page may call the pairing commands', async () => {
    await go(LOCAL_ROOT);
    const r = await driver.invoke('fetch_terminal_tenant', {});
    assert.match(r.err, /^invalid args `kind` for command `fetch_terminal_tenant`/);
  });

  await t.test('a tenant page over https is admitted for its commands', async () => {
    await go(`${TENANT}/`);
    for (const [command, arg] of Object.entries(ADMITTED)) {
      const r = await driver.invoke(command, {});
      assert.notDeepEqual(r, acl(command), command);
      if (arg) assert.match(r.err ?? '', new RegExp(`^invalid args \`${arg}\` for command \`${command}\``), command);
    }
    const info = await driver.invoke('get_system_info');
    assert.equal(info.json, '{"arch":"x86_64","family":"unix","os":"linux","shellVersion":"0.3.4"}');
  });

  await t.test('a tenant page is refused the three pairing commands, print_test and unknown names', async () => {
    for (const [command, args] of Object.entries(PAIRING_ONLY)) assert.deepEqual(await driver.invoke(command, args), acl(command));
    assert.deepEqual(await driver.invoke('print_test', {}), acl('print_test'));
    assert.deepEqual(await driver.invoke('Get_System_Info', {}), acl('Get_System_Info'));
  });

  await t.test('path, query and fragment do not change the outcome; other service domains are admitted', async () => {
    for (const url of [`${TENANT}/ventas/hoy?caja=2#total`, 'https://acme.pos.tendalo-dev.localhost/',
      'https://acme.tendalo-mx.localhost/']) {
      await go(url);
      assert.ok('ok' in (await driver.invoke('get_system_info')), url);
      assert.deepEqual(await driver.invoke('apply_update', {}), acl('apply_update'), url);
    }
  });

  await t.test('iframes are judged by their own origin, not by the admitted top page', async () => {
    await go(`${TENANT}/marcos`);
    const frames = {};
    for (const id of ['mismo', 'hermano', 'otro', 'ip']) {
      await driver.frame(null);
      await driver.frame(await driver.find(`#${id}`));
      await waitFor(() => driver.execute('return document.readyState === "complete" && document.body.innerText.length > 0'),
        { what: `iframe ${id}` });
      frames[id] = {
        at: await driver.execute('return location.href'),
        info: await driver.invoke('get_system_info'),
      };
    }
    await driver.frame(null);
    assert.equal(frames.mismo.at, `${TENANT}/interno`);
    assert.ok('ok' in frames.mismo.info, JSON.stringify(frames.mismo));
    assert.equal(frames.hermano.at, 'https://otra.pos.tendalo.localhost/interno');
    assert.ok('ok' in frames.hermano.info, JSON.stringify(frames.hermano));
    assert.equal(frames.otro.at, 'https://tenant.localhost/interno');
    assert.deepEqual(frames.otro.info, acl('get_system_info'));
    assert.equal(frames.ip.at, 'https://127.0.0.1/interno');
    assert.deepEqual(frames.ip.info, acl('get_system_info'));
    // The top page stays admitted.
    assert.ok('ok' in (await driver.invoke('get_system_info')));
  });

  await t.test('a local page framed by a tenant page is refused or gets no local rights', async () => {
    await go(`${TENANT}/marco-local`);
    await driver.frame(await driver.find('#local'));
    await waitFor(() => driver.execute('return document.readyState === "complete"'), { what: 'the local frame' });
    const framed = {
      at: await driver.execute('return location.href'),
      info: await driver.invoke('get_system_info'),
      tenant: await driver.invoke('fetch_terminal_tenant', { kind: 'slug', value: 'acme' }),
    };
    await driver.frame(null);
    // Whether the engine keeps the local page out of the frame or not, what the frame holds is refused
    // the local grants.
    assert.deepEqual(framed.info, acl('get_system_info'), JSON.stringify(framed));
    assert.deepEqual(framed.tenant, acl('fetch_terminal_tenant'), JSON.stringify(framed));
    assert.ok('ok' in (await driver.invoke('get_system_info')), 'the tenant page itself stays admitted');
  });

  await t.test('pages on other origins are refused everything', async () => {
    for (const url of ['https://tenant.localhost/', 'https://tendalo.localhost/',
      `http://acme.pos.tendalo.localhost:${plain.address().port}/`]) {
      await go(url);
      for (const command of ['get_system_info', 'forget_tenant', 'apply_update'])
        assert.deepEqual(await driver.invoke(command, {}), acl(command), `${command} from ${url}`);
    }
  });

  await t.test('the local page in an identification window is refused every command', async () => {
    await go(LOCAL_ROOT);
    const main = (await driver.request('GET', driver.s('/window'))).value;
    const handles = async () => (await driver.request('GET', driver.s('/window/handles'))).value.filter((h) => h !== main);
    // Windows of an earlier identify_monitors have closed by now.
    await waitFor(async () => (await handles()).length === 0, { what: 'no identification window' });
    assert.deepEqual(await driver.invoke('identify_monitors', {}), { ok: null, json: 'null' });
    // The window closes by itself after 3 s: everything is asked in one go.
    const opened = await handles();
    assert.equal(opened.length, 1);
    await driver.request('POST', driver.s('/window'), { handle: opened[0] });
    const commands = [...Object.keys(ADMITTED), ...Object.keys(PAIRING_ONLY), 'forget_tenant'];
    const seen = (await driver.request('POST', driver.s('/execute/async'), {
      script: `const done = arguments[arguments.length - 1];
        Promise.all(arguments[0].map((c) => window.__KURLO_DESKTOP__.core.invoke(c, {}).then(() => 'admitted', (e) => e)))
          .then((r) => done({ at: location.href, number: window.__KURLO_MONITOR_NUMBER__, r }));`,
      args: [commands],
    })).value;
    await driver.request('POST', driver.s('/window'), { handle: main });
    assert.equal(seen.at, `${LOCAL_ROOT}identificar.html`);
    assert.equal(seen.number, 1);
    assert.deepEqual(seen.r, commands.map((c) => acl(c).err));
  });

  await t.test('forget_tenant from a tenant page sends window "main" back to the pairing page', async () => {
    await go(`${TENANT}/`);
    await driver.execute("window.__KURLO_DESKTOP__.core.invoke('forget_tenant', {}); return null;");
    await waitFor(async () => (await driver.url()) === LOCAL_ROOT, { what: 'the pairing page' });
  });
});

// Runs `script` (the body of an async function whose arguments are `args`) in the page or, with
// `frame` (a CSS selector in the top page), in that frame; answers what it returns.
async function inPage(script, args = [], frame = null) {
  await driver.frame(null);
  if (frame) {
    await driver.frame(await driver.find(frame));
    await waitFor(() => driver.execute('return document.readyState === "complete"'), { what: `frame ${frame}` });
  }
  const r = (await driver.request('POST', driver.s('/execute/async'), {
    script: `const done = arguments[arguments.length - 1];
      (async (...args) => { ${script} })(...Array.from(arguments).slice(0, -1))
        .then((v) => done({ v }), (e) => done({ e: String(e && e.stack || e) }));`,
    args,
  })).value;
  await driver.frame(null);
  assert.ok('v' in r, r.e);
  return r.v;
}

// In page scripts: what get_system_info through `api` answers, 'admitted' or the refusal text.
const CALL = `const call = (api) => api.core.invoke('get_system_info').then(() => 'admitted', (e) => e);
  const loaded = (frame) => new Promise((r) => frame.addEventListener('load', r, { once: true }));
  const until = async (ready) => { while (!ready()) await new Promise((r) => setTimeout(r, 20)); };`;
const REFUSED = acl('get_system_info').err;
const GONE = 'the page is gone';

test('a call is judged by the committed document that made it', { skip }, async (t) => {
  await t.test('a frame that asked for an admitted address which never commits keeps its own', async () => {
    for (const target of [`${TENANT}/espera`, `${TENANT}/sin-contenido`]) {
      await go(`${TENANT}/marcos`);
      // The foreign frame navigates when told, and calls when told that its navigation has started.
      const before = await inPage(`${CALL}
        const api = window.__KURLO_DESKTOP__;
        addEventListener('message', async (e) => {
          if (e.data.go) location.href = e.data.go;
          if (e.data !== 'started') return;
          const after = [];
          for (let i = 0; i < 3; i++) after.push(await call(api));
          parent.postMessage({ after, at: location.href }, '*');
        });
        return call(api);`, [], '#otro');
      assert.equal(before, REFUSED);
      // The page around it learns that the navigation's request has reached the server from its own
      // request to that address, which the server answers only then.
      const r = await inPage(`
        const [target] = args;
        const frame = document.getElementById('otro').contentWindow;
        const answer = new Promise((r) => addEventListener('message', (e) => r(e.data), { once: true }));
        frame.postMessage({ go: target }, '*');
        await fetch(target, { method: 'HEAD' });
        frame.postMessage('started', '*');
        return answer;`, [target]);
      assert.deepEqual(r, { after: [REFUSED, REFUSED, REFUSED], at: 'https://tenant.localhost/interno' }, target);
      const asked = site.requests().filter((q) => q.path === new URL(target).pathname).map((q) => q.method).sort();
      assert.deepEqual(asked, ['GET', 'HEAD'], target);
    }
  });

  await t.test('a frame is judged by each document it commits, at another address or the same', async () => {
    await go(`${TENANT}/marcos-ajenos`);
    const r = await inPage(`${CALL}
      const f1 = parent.frames[0];
      const out = { own: await call(window.__KURLO_DESKTOP__), before: await call(f1.__KURLO_DESKTOP__) };
      // A foreign script keeps the API of a document of its origin, then sends that frame to an
      // admitted address: the kept API belongs to the document that went.
      const kept = f1.__KURLO_DESKTOP__;
      f1.location.href = args[0];
      await until(() => { try { return !f1.location.href; } catch { return true; } });
      out.kept = await call(kept);
      return out;`, [`${TENANT}/interno`], '#f2');
    assert.deepEqual(r, { own: REFUSED, before: REFUSED, kept: GONE });
    // The frame's new document is judged by its own address.
    const admitted = await inPage(`${CALL}
      const kept = window.__KURLO_DESKTOP__;
      const out = { at: location.href, now: await call(kept) };
      return out;`, [], '#f1');
    assert.deepEqual(admitted, { at: `${TENANT}/interno`, now: 'admitted' });

    // A parent keeps the API of its frame's document; the frame commits another document at the same
    // address, then one at a foreign address.
    await go(`${TENANT}/marcos`);
    const parent = await inPage(`${CALL}
      const frame = document.getElementById('mismo');
      const first = frame.contentWindow.__KURLO_DESKTOP__;
      const out = { first: await call(first) };
      const reloaded = loaded(frame);
      frame.contentWindow.location.reload();
      await reloaded;
      const second = frame.contentWindow.__KURLO_DESKTOP__;
      Object.assign(out, { firstAfterReload: await call(first), second: await call(second), same: first === second });
      const gone = loaded(frame);
      frame.src = 'https://tenant.localhost/interno';
      await gone;
      out.secondAfterLeaving = await call(second);
      return out;`);
    assert.deepEqual(parent, { first: 'admitted', firstAfterReload: GONE, second: 'admitted', same: false, secondAfterLeaving: GONE });
  });

  await t.test('history, fragment and state changes keep a document judged by its own origin', async () => {
    await go(`${TENANT}/marcos`);
    const top = await inPage(`${CALL}
      const api = window.__KURLO_DESKTOP__;
      const out = {};
      history.pushState({}, '', '/ventas/otra');
      out.pushed = await call(api);
      history.replaceState({}, '', '/ventas/otra?caja=2');
      out.replaced = await call(api);
      location.hash = 'total';
      out.fragment = await call(api);
      const popped = new Promise((r) => addEventListener('popstate', r, { once: true }));
      history.back();
      await popped;
      out.back = await call(api);
      out.at = location.href;
      return out;`);
    assert.deepEqual(top, { pushed: 'admitted', replaced: 'admitted', fragment: 'admitted', back: 'admitted', at: `${TENANT}/ventas/otra?caja=2` });
    const foreign = await inPage(`${CALL}
      history.pushState({}, '', '/otra');
      const pushed = await call(window.__KURLO_DESKTOP__);
      location.hash = 'x';
      return { pushed, fragment: await call(window.__KURLO_DESKTOP__), at: location.href };`, [], '#otro');
    assert.deepEqual(foreign, { pushed: REFUSED, fragment: REFUSED, at: 'https://tenant.localhost/otra#x' });
  });

  await t.test('empty, srcdoc and written frames are judged by the address their document has', async () => {
    await go(`${TENANT}/`);
    const r = await inPage(`${CALL}
      const add = (set) => { const f = document.createElement('iframe'); set(f); document.body.append(f); return f; };
      const blank = add(() => {});
      const srcdoc = add((f) => { f.srcdoc = '<p>marco'; });
      await loaded(srcdoc);
      const out = { blank: await call(blank.contentWindow.__KURLO_DESKTOP__), srcdoc: await call(srcdoc.contentWindow.__KURLO_DESKTOP__) };
      // Written by the page: the document takes the page's address.
      const d = blank.contentDocument;
      d.open();
      d.write('<p>escrito');
      d.close();
      Object.assign(out, { written: await call(blank.contentWindow.__KURLO_DESKTOP__), writtenAt: blank.contentWindow.location.href });
      // A frame's first, empty document followed by one of the page's origin keeps its window, and the
      // API taken from the empty document is the new one's.
      const same = add((f) => { f.src = '/interno'; });
      const early = same.contentWindow.__KURLO_DESKTOP__;
      await loaded(same);
      Object.assign(out, { kept: await call(early), sameApi: early === same.contentWindow.__KURLO_DESKTOP__ });
      // Followed by a foreign document, it gets a new window: the empty document's API is gone.
      const other = add((f) => { f.src = 'https://tenant.localhost/interno'; });
      const earlyOther = other.contentWindow.__KURLO_DESKTOP__;
      await loaded(other);
      out.replaced = await call(earlyOther);
      return out;`);
    assert.deepEqual(r, {
      blank: REFUSED, srcdoc: REFUSED, written: 'admitted', writtenAt: `${TENANT}/`, kept: 'admitted', sameApi: true, replaced: GONE,
    });
  });

  await t.test('a page shown again from the back-forward cache is judged by its address', async () => {
    await go(`${TENANT}/ventas/hoy`);
    await driver.execute('window.__marca = "antes"; return null;');
    await go(`${TENANT}/interno`);
    await driver.request('POST', driver.s('/back'), {});
    await waitFor(async () => (await driver.url()) === `${TENANT}/ventas/hoy`, { what: 'the page before' });
    const r = await inPage(`${CALL} return { kept: window.__marca === 'antes', call: await call(window.__KURLO_DESKTOP__) };`);
    assert.deepEqual(r, { kept: true, call: 'admitted' });
  });
});

