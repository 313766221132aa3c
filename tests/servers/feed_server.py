#!/usr/bin/env python3
"""A static file server for tests, on 127.0.0.1, over HTTP or HTTPS, with scripted faults.

    feed_server.py --root DIR --log FILE [--headers-log FILE] [--control FILE] [--port N]
                   [--cert PEM --key PEM]

Prints the port it listens on as its first line of standard output (--port 0, the default, picks a
free one). Serves DIR at "/" for GET (404 for anything else that is not a file). Every request is
appended to the log file as one line "METHOD PATH" (the path as requested, query included) before
it is answered. With --headers-log, each request also appends one JSON line there:
{"method": M, "path": P, "headers": {lower-case name: value}}.

Faults come from the control file, a JSON object {"faults": {PATH: RULE, ...}}, read anew whenever
its content changes. PATH is a request path without the query; a PATH ending in "*" matches every
path it is a prefix of. A RULE (every key optional):

    "times": N         the rule applies to the first N matching requests of each path, then the
                       path is served normally (absent: every request)
    "delay": S         wait S seconds before answering
    "hold": S          hold the answer until the rule no longer says "hold" (the test lets it go
                       by rewriting the rule without it), at most S seconds; then answer by the rest
                       of the rule
    "stall": S         wait S seconds between the response head and the body
    "drop": true       close the connection without answering
    "status": N        answer status N with a short text body (or "body")
    "headers": {...}   extra response headers (e.g. "Location" for a redirect)
    "body": "text"     the body to send instead of the file
    "cut": N           announce the full Content-Length, send only the first N bytes, then close
    "trickle": {"bytes": B, "interval": S}   send the body B bytes at a time, S seconds apart

Counts are kept per rule and path, so rewriting the control file with an unchanged rule keeps its
count, and a changed or removed rule starts again from zero. The control object's "generation"
(a number) drops every count when it changes.
"""

import argparse
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class State:
    def __init__(self, root, log_path, control_path, headers_log_path=None):
        self.root = os.path.realpath(root)
        self.log_path = log_path
        self.headers_log_path = headers_log_path
        self.control_path = control_path
        self.lock = threading.Lock()
        self.control_text = None
        self.faults = {}
        self.counts = {}
        self.generation = None

    def log(self, method, path, headers):
        with self.lock:
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(f"{method} {path}\n")
            if self.headers_log_path:
                record = {"method": method, "path": path,
                          "headers": {k.lower(): v for k, v in headers.items()}}
                with open(self.headers_log_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(record) + "\n")

    def _reload(self):
        if not self.control_path:
            return
        try:
            with open(self.control_path, "r", encoding="utf-8") as f:
                text = f.read()
        except OSError:
            text = ""
        if text == self.control_text:
            return
        self.control_text = text
        try:
            control = json.loads(text) if text.strip() else {}
        except ValueError:
            control = {}
        self.faults = control.get("faults", {})
        if control.get("generation") != self.generation:
            self.generation = control.get("generation")
            self.counts = {}
        # A rule that left the file starts from zero if it comes back.
        live = {(k, json.dumps(r, sort_keys=True)) for k, r in self.faults.items()}
        self.counts = {k: n for k, n in self.counts.items() if (k[0], k[1]) in live}

    def _match(self, path):
        if path in self.faults:
            return path
        match, best = None, -1
        for key in self.faults:
            if key.endswith("*") and path.startswith(key[:-1]) and len(key) > best:
                match, best = key, len(key)
        return match

    def held(self, path):
        """Whether the rule for `path` still holds its answers back."""
        with self.lock:
            self._reload()
            match = self._match(path)
            return match is not None and bool(self.faults[match].get("hold"))

    def rule_for(self, path):
        """The rule that applies to this request of `path`, counting it, or None."""
        with self.lock:
            self._reload()
            match = self._match(path)
            if match is None:
                return None
            rule = self.faults[match]
            count_key = (match, json.dumps(rule, sort_keys=True), path)
            n = self.counts.get(count_key, 0)
            self.counts[count_key] = n + 1
            times = rule.get("times")
            if times is not None and n >= times:
                return None
            return rule


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "feed-server"
    sys_version = ""

    def log_message(self, fmt, *args):
        pass

    def _file_bytes(self, path):
        rel = urllib.parse.unquote(path).lstrip("/")
        full = os.path.realpath(os.path.join(self.server.state.root, rel))
        if full != self.server.state.root and not full.startswith(self.server.state.root + os.sep):
            return None
        if not os.path.isfile(full):
            return None
        with open(full, "rb") as f:
            return f.read()

    def _send(self, status, body, headers, rule):
        self.send_response(status)
        extra = {k.lower() for k in headers}
        for k, v in headers.items():
            self.send_header(k, v)
        if "content-length" not in extra:
            self.send_header("Content-Length", str(len(body)))
        if "content-type" not in extra:
            self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        if rule and rule.get("stall"):
            self.wfile.flush()
            time.sleep(float(rule["stall"]))
        cut = rule.get("cut") if rule else None
        trickle = rule.get("trickle") if rule else None
        data = body if cut is None else body[: int(cut)]
        if trickle:
            step = max(1, int(trickle.get("bytes", 1)))
            interval = float(trickle.get("interval", 0.1))
            for i in range(0, len(data), step):
                self.wfile.write(data[i : i + step])
                self.wfile.flush()
                if i + step < len(data):
                    time.sleep(interval)
        else:
            self.wfile.write(data)
            self.wfile.flush()
        if cut is not None:
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _answer(self):
        state = self.server.state
        state.log(self.command, self.path, self.headers)
        path = urllib.parse.urlsplit(self.path).path
        rule = state.rule_for(path)
        if rule and rule.get("hold"):
            until = time.monotonic() + float(rule["hold"])
            while time.monotonic() < until and state.held(path):
                time.sleep(0.01)
        if rule and rule.get("delay"):
            time.sleep(float(rule["delay"]))
        if rule and rule.get("drop"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        headers = dict(rule.get("headers", {})) if rule else {}
        if rule and "status" in rule:
            status = int(rule["status"])
            body = rule.get("body", f"status {status}\n").encode("utf-8")
            self._send(status, body, headers, rule)
            return
        body = rule["body"].encode("utf-8") if rule and "body" in rule else None
        if body is None and self.command == "GET":
            body = self._file_bytes(path)
        if body is None:
            self._send(404, b"not found\n", {}, None)
            return
        self._send(200, body, headers, rule)

    def do_GET(self):
        self._answer()

    def do_HEAD(self):
        self._answer()

    def do_POST(self):
        self._answer()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, state, tls):
        super().__init__(addr, Handler)
        self.state = state
        self.tls = tls

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so one stalled client cannot hold up
        # the others.
        if self.tls is not None:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--control")
    p.add_argument("--headers-log")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--cert")
    p.add_argument("--key")
    a = p.parse_args()
    tls = None
    if a.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(a.cert, a.key)
    open(a.log, "a").close()
    if a.headers_log:
        open(a.headers_log, "a").close()
    server = Server(("127.0.0.1", a.port), State(a.root, a.log, a.control, a.headers_log), tls)
    sys.stdout.write(f"{server.server_address[1]}\n")
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
