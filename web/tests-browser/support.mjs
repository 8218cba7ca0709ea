import { mkdtempSync, readFileSync, rmSync, mkdirSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const webDir = resolve(fileURLToPath(new URL("..", import.meta.url)));

export const distDir = () => resolve(process.env.KURLO_WEB_DIST || join(webDir, "dist"));
export const resultsDir = join(webDir, "test-results");
export const serviceDomain = () => process.env.KURLO_SERVICE_DOMAIN || "tendalo.app";

// The policy the shell gives its pages (the build has no inline scripts, so no hashes are needed).
export const PAGE_POLICY = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data:",
  "font-src 'self' data:",
  "connect-src 'self'",
  "frame-src 'none'",
  "object-src 'none'",
  "base-uri 'self'",
  "form-action 'none'",
].join("; ");

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
  ".json": "application/json",
};

/** Serves the build on loopback the way the shell's asset server does (unknown paths: the pairing page). */
export async function startStaticServer() {
  const root = distDir();
  const server = createServer((req, res) => {
    let path = decodeURIComponent(new URL(req.url, "http://127.0.0.1").pathname);
    if (path.endsWith("/")) path = path.slice(0, -1);
    path = path === "" ? "index.html" : path.slice(1);
    const candidates = [path, `${path}.html`, `${path}/index.html`, "index.html"];
    for (const candidate of candidates) {
      const file = normalize(join(root, candidate));
      if (!file.startsWith(root)) continue;
      let body;
      try {
        body = readFileSync(file);
      } catch {
        continue;
      }
      const headers = { "content-type": TYPES[extname(file)] ?? "application/octet-stream" };
      if (file.endsWith(".html")) headers["content-security-policy"] = PAGE_POLICY;
      res.writeHead(200, headers);
      res.end(body);
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((done) => server.close(done)),
  };
}

/** Chromium from the system, with a throw-away profile and a touch screen. */
export async function launchTouchBrowser(viewport = { width: 1024, height: 768 }) {
  const profile = mkdtempSync(join(tmpdir(), "kurlo-web-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM_PATH || "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    hasTouch: true,
    viewport,
    locale: "es-MX",
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * A stand-in for the shell's page API. `replies` maps a command to the value it answers;
 * every call is recorded in window.__calls.
 */
export function shellStandIn(replies) {
  return `
    window.__calls = [];
    const replies = ${JSON.stringify(replies)};
    window.__KURLO_DESKTOP__ = {
      core: {
        invoke(command, args) {
          window.__calls.push([command, args]);
          window.__recordCall?.(command, args);
          if (!(command in replies)) return Promise.reject("Command " + command + " not allowed by ACL");
          return new Promise((resolve) => setTimeout(() => resolve(replies[command]), 30));
        },
      },
      event: { listen: async () => () => {}, emit: async () => {} },
    };`;
}

/** Records content-security-policy violations of a page. */
export function violationRecorder() {
  return `
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__violations.push(e.violatedDirective + " " + e.blockedURI));`;
}

export function screenshotPath(name) {
  mkdirSync(resultsDir, { recursive: true });
  return join(resultsDir, name);
}
