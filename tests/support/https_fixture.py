#!/usr/bin/env python3
"""Loopback HTTPS server for tests, answering from a small table of routes.

Run as a program, it prints the port it listens on as the first line of standard output, then
serves until it is killed. Imported, `FixtureServer` does the same inside a test process.

    python3 https_fixture.py [--routes FILE|-] [--cert PEM --key PEM] [--log FILE]
                             [--lifeline [--folder DIR]]

The table is a JSON object {"routes": [route, ...]}, or just the list. A request takes the first
route that matches it; unmatched requests get 404 with an empty body. Route members:

  match     method ("GET", "POST", ... or "*", the default), path (exact, query excluded),
            host (optional, Host header without port), times (optional: matches at most so often)
  answer    status (200), headers (object or list of pairs, in order), and one body source:
            body (text), json (any JSON value, written compactly), body_base64, body_file;
            redirect: "/where" (status 302 unless given, Location header)
            echo: true answers the request itself as JSON {method, path, query, headers, body}
  timing    head_delay: seconds to wait before answering at all;
            body_bytes: send only this many body bytes (Content-Length still says the whole),
            then stall: seconds to wait before closing (default 3600);
            resume_file: PATH (with body_bytes) sends the rest of the body once PATH exists,
            waiting at most `stall` seconds for it, else closes;
            barrier: N holds each request until N requests wait on this route (barrier_timeout
            seconds, default 10; on time-out the answer is 504)
  framing   no_length: true sends no Content-Length and ends the body by closing the connection;
            length: N announces Content-Length N whatever the body holds;
            zeros: true streams chunks of zero bytes, without end, until the client goes away

The certificate defaults to the one made by tls/ensure-test-ca.sh (run on demand), whose CA the
system trusts. Standard output carries nothing after the port line; diagnostics go to stderr.
With --lifeline the server ends when its standard input closes, so it never outlives its test;
--folder names the test's folder for this server (route table, log), which it then removes: a test
process that is killed removes nothing itself.
"""

import argparse
import base64
import http.server
import json
import os
import shutil
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ENSURE_CA = os.path.join(HERE, "tls", "ensure-test-ca.sh")


def ensure_test_certificate(extra_names=()):
    """Returns (cert, key, ca) paths, making them if needed."""
    out = subprocess.run([ENSURE_CA, *extra_names], check=True, capture_output=True, text=True).stdout
    values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    return values["KURLO_TEST_CERT"], values["KURLO_TEST_KEY"], values["KURLO_TEST_CA"]


def _header_pairs(headers):
    if headers is None:
        return []
    if isinstance(headers, dict):
        return list(headers.items())
    return [tuple(pair) for pair in headers]


def _host_without_port(host):
    if host.startswith("["):
        return host[1:].split("]", 1)[0]
    return host.rsplit(":", 1)[0] if ":" in host else host


def _wait_for_file(path, timeout):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.01)
    return True


class _Barrier:
    def __init__(self, parties):
        self.parties = parties
        self.arrived = 0
        self.cond = threading.Condition()

    def wait(self, timeout):
        with self.cond:
            self.arrived += 1
            self.cond.notify_all()
            return self.cond.wait_for(lambda: self.arrived >= self.parties, timeout)


class _Route:
    def __init__(self, rule):
        self.rule = rule
        self.method = rule.get("method", "*").upper()
        self.path = rule.get("path")
        self.host = rule.get("host")
        self.times = rule.get("times")
        self.used = 0
        self.barrier = _Barrier(rule["barrier"]) if rule.get("barrier") else None

    def matches(self, method, path, host):
        if self.method != "*" and self.method != method:
            return False
        if self.path is not None and self.path != path:
            return False
        if self.host is not None and self.host.lower() != host.lower():
            return False
        return self.times is None or self.used < self.times


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KurloFixture"
    sys_version = ""

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("https_fixture: " + (fmt % args) + "\n")

    def _request_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _handle(self):
        raw = self._request_body()
        url = urllib.parse.urlsplit(self.path)
        host = _host_without_port(self.headers.get("Host") or "")
        record = {
            "method": self.command,
            "path": url.path,
            "query": url.query,
            "target": self.path,
            "host": self.headers.get("Host"),
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": raw.decode("utf-8", "replace"),
            "body_base64": base64.b64encode(raw).decode("ascii"),
        }
        route = self.server.take_route(self.command, url.path, host)
        self.server.log(record)
        if route is None:
            self._answer(404, [], b"")
            return
        rule = route.rule

        if rule.get("head_delay"):
            time.sleep(float(rule["head_delay"]))

        status = int(rule.get("status", 200))
        headers = _header_pairs(rule.get("headers"))
        if route.barrier is not None and not route.barrier.wait(float(rule.get("barrier_timeout", 10))):
            self._answer(504, [], b"")
            return

        if "redirect" in rule:
            status = int(rule.get("status", 302))
            headers = headers + [("Location", rule["redirect"])]
        if rule.get("echo"):
            body = json.dumps(record, separators=(",", ":")).encode()
            headers = headers + [("Content-Type", "application/json")]
        elif "json" in rule:
            body = json.dumps(rule["json"], separators=(",", ":"), ensure_ascii=False).encode()
        elif "body_base64" in rule:
            body = base64.b64decode(rule["body_base64"])
        elif "body_file" in rule:
            with open(rule["body_file"], "rb") as f:
                body = f.read()
        else:
            body = str(rule.get("body", "")).encode()

        self._answer(status, headers, body, rule)

    def _answer(self, status, headers, body, rule=None):
        rule = rule or {}
        self.send_response_only(status)
        for name, value in headers:
            self.send_header(name, value)
        no_body = status in (204, 304) or 100 <= status < 200 or self.command == "HEAD"
        if rule.get("zeros"):
            self.send_header("Transfer-Encoding", "chunked")
            self.close_connection = True
        elif rule.get("no_length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        elif "length" in rule:
            self.send_header("Content-Length", str(int(rule["length"])))
        elif not no_body:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if no_body:
            self.wfile.flush()
            return
        if rule.get("zeros"):
            chunk = b"10000\r\n" + bytes(0x10000) + b"\r\n"
            try:
                while True:
                    self.wfile.write(chunk)
                    self.wfile.flush()
            except (OSError, ValueError):
                pass
            return
        if "body_bytes" in rule:
            sent = int(rule["body_bytes"])
            self.wfile.write(body[:sent])
            self.wfile.flush()
            stall = float(rule.get("stall", 3600))
            if rule.get("resume_file") and _wait_for_file(rule["resume_file"], stall):
                self.wfile.write(body[sent:])
                self.wfile.flush()
                return
            if not rule.get("resume_file"):
                time.sleep(stall)
            self.close_connection = True
            return
        self.wfile.write(body)
        self.wfile.flush()

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _handle


class FixtureServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """HTTPS server on 127.0.0.1 (free port unless given) answering from a route table."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, routes, cert=None, key=None, host="127.0.0.1", port=0, log_path=None, verbose=False):
        if isinstance(routes, dict):
            routes = routes.get("routes", [])
        self.routes = [_Route(r) for r in routes]
        self.routes_lock = threading.Lock()
        self.requests = []
        self.log_path = log_path
        self.verbose = verbose
        if cert is None:
            cert, key, _ = ensure_test_certificate()
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(cert, key)
        self.tls.set_alpn_protocols(["http/1.1"])
        super().__init__((host, port), _Handler)
        self.port = self.server_address[1]
        self._thread = None

    def take_route(self, method, path, host):
        with self.routes_lock:
            for route in self.routes:
                if route.matches(method, path, host):
                    route.used += 1
                    return route
        return None

    def log(self, record):
        with self.routes_lock:
            self.requests.append(record)
            if self.log_path:
                with open(self.log_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(record) + "\n")

    # The handshake runs in the connection's own thread, so a client that stalls in it holds up
    # nobody else.
    def finish_request(self, request, client_address):
        try:
            request.settimeout(None)
            tls = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            if self.verbose:
                sys.stderr.write(f"https_fixture: handshake failed: {e}\n")
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)

    def base_url(self, host="localhost"):
        return f"https://{host}:{self.port}"

    def start(self):
        self._thread = threading.Thread(target=self.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self.shutdown()
        self.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def _exit_when_stdin_closes(folder):
    while sys.stdin.buffer.read(4096):
        pass
    if folder:
        shutil.rmtree(folder, ignore_errors=True)
    os._exit(0)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--routes", default="-", help="JSON file with the route table, - for stdin")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log", help="append one JSON line per request to this file")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--lifeline", action="store_true", help="end when standard input closes")
    parser.add_argument("--folder", help="with --lifeline: remove this folder when standard input closes")
    args = parser.parse_args(argv)

    if args.routes == "-":
        table = json.load(sys.stdin)
    else:
        with open(args.routes, encoding="utf-8") as f:
            table = json.load(f)

    server = FixtureServer(table, args.cert, args.key, args.host, args.port, args.log, args.verbose)
    if args.lifeline:
        threading.Thread(target=_exit_when_stdin_closes, args=(args.folder,), daemon=True).start()
    sys.stdout.write(f"{server.port}\n")
    sys.stdout.flush()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
