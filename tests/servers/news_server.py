#!/usr/bin/env python3
"""A game site's news service for tests and demos, on 127.0.0.1, over HTTPS (or HTTP), with faults.

    news_server.py (--root DIR | --sample NAME) [--port N] [--port-file FILE] [--log FILE]
                   [--headers-log FILE] [--control FILE] [--cert PEM --key PEM]
                   [--allow-origin ORIGIN]... [--gen-cert DIR]

One process is one origin (a game's site or its mirror). It answers

    GET /api/news?locale=LL&limit=N   ->  200 {"news": [item, ...]}   (application/json)

with the items of DIR/LL.json (a JSON list of items, or an object with a "news" list), at most N of
them when limit is given. A language without a file answers an empty list; a locale that is not a
language code (two to eight letters, digits or "-") answers 400. Every other path is served from
DIR as a static file (pictures, for instance), 404 when there is none.

--sample NAME serves generated news instead of a folder: four items in each of the page's six
languages, titled after NAME (a game's display name), with pictures served by the server itself at
/media/news/<slug>.svg, one item dated by "at" and one by "date" alone.

CORS: a request whose Origin header is on the allow-list (--allow-origin, repeatable; default
"tarvessin://localhost", the launcher page's origin; shell patterns such as "http://127.0.0.1:*"
or "*" allowed) gets
Access-Control-Allow-Origin with that origin; any other origin gets no CORS header, so a browser
refuses the reply. OPTIONS preflights are answered for allowed origins.

The port is printed as the first line of standard output and, with --port-file, written to that
file (atomically, after the socket listens). --port 0, the default, picks a free port.

Every request is appended to --log as "METHOD PATH" (query included); --headers-log adds one JSON
line per request with its headers. Faults come from --control, the same JSON file and rules as
feed_server.py ({"faults": {PATH: RULE}}, with "status", "delay", "drop", "cut", "body", "times",
...). A PATH that holds a "?" is compared with the path and query as requested, so
"/api/news?locale=de*" delays or breaks the German news alone; any other PATH is compared with the
path without query. Malformed JSON is a "body" rule, e.g. {"body": "{\"news\": ["}.

--gen-cert DIR makes a test CA and a server certificate for 127.0.0.1 and localhost in DIR
(ca.pem, server.pem, server.key; kept when present) with openssl and uses them; clients trust
DIR/ca.pem (SSL_CERT_FILE for curl and Python).
"""

import argparse
import fnmatch
import json
import os
import re
import ssl
import subprocess
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import feed_server  # noqa: E402

PAGE_ORIGIN = "tarvessin://localhost"
LOCALE = re.compile(r"^[A-Za-z0-9-]{2,8}$")
CONTENT_TYPES = {
    ".json": "application/json",
    ".svg": "image/svg+xml",
    ".webp": "image/webp",
    ".png": "image/png",
    ".jpg": "image/jpeg",
    ".jpeg": "image/jpeg",
    ".html": "text/html; charset=utf-8",
}

# Generated news: per language the four headlines and teasers; {name} is the game's name.
SAMPLE_TEXTS = {
    "en": [
        ("Patch 1.4 for {name} is out", "New quests, a reworked crafting screen and many fixes."),
        ("Weekend event in {name}", "Double rewards from Friday to Sunday."),
        ("Developer diary: the northern coast", "How we built the new region, from sketch to release."),
        ("Server maintenance on Tuesday", ""),
    ],
    "ru": [
        ("Вышло обновление 1.4 для {name}", "Новые задания, переработанное ремесло и много исправлений."),
        ("Событие выходного дня в {name}", "Двойные награды с пятницы по воскресенье."),
        ("Дневник разработчиков: северное побережье", "Как мы строили новый регион — от наброска до релиза."),
        ("Профилактика серверов во вторник", ""),
    ],
    "ar": [
        ("صدر التحديث 1.4 للعبة {name}", "مهام جديدة وشاشة صناعة مُعاد تصميمها وإصلاحات كثيرة."),
        ("فعالية نهاية الأسبوع في {name}", "مكافآت مضاعفة من الجمعة إلى الأحد."),
        ("يوميات المطورين: الساحل الشمالي", "كيف بنينا المنطقة الجديدة من الرسم الأول حتى الإصدار."),
        ("صيانة الخوادم يوم الثلاثاء", ""),
    ],
    "pt": [
        ("Saiu a atualização 1.4 de {name}", "Novas missões, tela de criação reformulada e muitas correções."),
        ("Evento de fim de semana em {name}", "Recompensas em dobro de sexta a domingo."),
        ("Diário dos desenvolvedores: a costa norte", "Como construímos a nova região, do esboço ao lançamento."),
        ("Manutenção dos servidores na terça-feira", ""),
    ],
    "es": [
        ("Ya está aquí la actualización 1.4 de {name}", "Nuevas misiones, pantalla de fabricación renovada y muchas correcciones."),
        ("Evento de fin de semana en {name}", "Recompensas dobles de viernes a domingo."),
        ("Diario de desarrollo: la costa norte", "Cómo creamos la nueva región, del boceto al lanzamiento."),
        ("Mantenimiento de servidores el martes", ""),
    ],
    "de": [
        ("Update 1.4 für {name} ist da", "Neue Quests, ein überarbeitetes Handwerksmenü und viele Fehlerbehebungen."),
        ("Wochenend-Event in {name}", "Doppelte Belohnungen von Freitag bis Sonntag."),
        ("Entwicklertagebuch: die Nordküste", "Wie die neue Region entstand, von der Skizze bis zur Veröffentlichung."),
        ("Serverwartung am Dienstag", ""),
    ],
}
SAMPLE_DATES = ["2026-12-14T10:00:00Z", "2026-12-11T16:30:00Z", "2026-12-03T09:00:00Z", "2026-11-28"]
SAMPLE_COLOURS = [("#f59e0b", "#7c2d12"), ("#38bdf8", "#0c4a6e"), ("#a3e635", "#365314")]


def sample_news(name, locale):
    texts = SAMPLE_TEXTS.get(locale)
    if texts is None:
        return []
    items = []
    for i, (title, summary) in enumerate(texts):
        item = {"slug": f"{locale}-{i + 1}", "title": title.format(name=name)}
        if summary:
            item["summary"] = summary
        if i < len(SAMPLE_COLOURS):
            item["image"] = f"/media/news/{i + 1}.svg"
        if i == len(texts) - 1:
            item["date"] = SAMPLE_DATES[i]  # the older form of the date
        else:
            item["at"] = SAMPLE_DATES[i]
        items.append(item)
    return items


def sample_picture(n):
    light, dark = SAMPLE_COLOURS[(n - 1) % len(SAMPLE_COLOURS)]
    return (
        '<svg xmlns="http://www.w3.org/2000/svg" width="192" height="144" viewBox="0 0 192 144">'
        f'<defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="{light}"/>'
        f'<stop offset="1" stop-color="{dark}"/></linearGradient></defs>'
        '<rect width="192" height="144" fill="url(#g)"/>'
        f'<path d="M0 110 L48 70 L84 96 L132 52 L192 100 L192 144 L0 144 Z" fill="{dark}" opacity="0.8"/>'
        '<circle cx="150" cy="34" r="14" fill="#fef3c7" opacity="0.9"/></svg>'
    ).encode("utf-8")


class NewsState(feed_server.State):
    def __init__(self, args):
        root = args.root or os.getcwd()
        super().__init__(root, args.log, args.control, args.headers_log)
        self.sample = args.sample
        self.allowed = set(args.allow_origin or [PAGE_ORIGIN])

    def fault_for(self, path, query):
        full = path + ("?" + query if query else "")
        with self.lock:
            self._reload()
            keys = list(self.faults)
        with_query = any(
            "?" in k and (k == full or (k.endswith("*") and full.startswith(k[:-1]))) for k in keys
        )
        return self.rule_for(full if with_query else path)

    def news(self, locale):
        if self.sample is not None:
            return sample_news(self.sample, locale)
        try:
            with open(os.path.join(self.root, locale + ".json"), "r", encoding="utf-8") as f:
                data = json.load(f)
        except FileNotFoundError:
            return []
        return data.get("news", []) if isinstance(data, dict) else data

    def cors_headers(self, origin):
        if origin is None:
            return {}
        if any(fnmatch.fnmatchcase(origin, pattern) for pattern in self.allowed):
            return {"Access-Control-Allow-Origin": origin, "Vary": "Origin"}
        return {}


class NewsHandler(feed_server.Handler):
    server_version = "news-server"

    def _answer(self):
        state = self.server.state
        state.log(self.command, self.path, self.headers)
        parts = urllib.parse.urlsplit(self.path)
        cors = state.cors_headers(self.headers.get("Origin"))
        rule = state.fault_for(parts.path, parts.query)
        if rule and rule.get("delay"):
            feed_server.time.sleep(float(rule["delay"]))
        if rule and rule.get("drop"):
            self.close_connection = True
            try:
                self.connection.shutdown(feed_server.socket.SHUT_RDWR)
            except OSError:
                pass
            return
        headers = dict(cors)
        headers.update(rule.get("headers", {}) if rule else {})
        if rule and "status" in rule:
            status = int(rule["status"])
            body = rule.get("body", f"status {status}\n").encode("utf-8")
            headers.setdefault("Content-Type", "text/plain; charset=utf-8")
            self._send(status, body, headers, rule)
            return
        if rule and "body" in rule:
            headers.setdefault("Content-Type", "application/json")
            self._send(200, rule["body"].encode("utf-8"), headers, rule)
            return
        status, body, content_type = self._content(parts)
        headers.setdefault("Content-Type", content_type)
        self._send(status, body if self.command != "HEAD" else b"", headers, rule)

    def _content(self, parts):
        state = self.server.state
        if parts.path == "/api/news":
            query = urllib.parse.parse_qs(parts.query)
            locale = (query.get("locale") or ["en"])[0]
            if not LOCALE.match(locale):
                return 400, b"bad locale\n", "text/plain; charset=utf-8"
            try:
                news = state.news(locale)
            except (OSError, ValueError) as e:
                return 500, f"news file unreadable: {e}\n".encode("utf-8"), "text/plain; charset=utf-8"
            limit = (query.get("limit") or [""])[0]
            if limit.isdigit():
                news = news[: int(limit)]
            return 200, json.dumps({"news": news}, ensure_ascii=False).encode("utf-8"), "application/json"
        m = re.fullmatch(r"/media/news/(\d+)\.svg", parts.path)
        if state.sample is not None and m:
            return 200, sample_picture(int(m.group(1))), "image/svg+xml"
        body = self._file_bytes(parts.path) if state.sample is None else None
        if body is None:
            return 404, b"not found\n", "text/plain; charset=utf-8"
        ext = os.path.splitext(parts.path)[1].lower()
        return 200, body, CONTENT_TYPES.get(ext, "application/octet-stream")

    def do_OPTIONS(self):
        state = self.server.state
        state.log(self.command, self.path, self.headers)
        cors = state.cors_headers(self.headers.get("Origin"))
        if cors:
            cors["Access-Control-Allow-Methods"] = "GET, HEAD, OPTIONS"
            asked = self.headers.get("Access-Control-Request-Headers")
            if asked:
                cors["Access-Control-Allow-Headers"] = asked
            cors["Access-Control-Max-Age"] = "600"
        self._send(204 if cors else 403, b"", cors, None)


def gen_cert(folder):
    os.makedirs(folder, exist_ok=True)
    ca, ca_key = os.path.join(folder, "ca.pem"), os.path.join(folder, "ca.key")
    cert, key = os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")
    if all(os.path.exists(p) for p in (ca, cert, key)):
        return cert, key
    csr, ext = os.path.join(folder, "server.csr"), os.path.join(folder, "ext.cnf")
    with open(ext, "w", encoding="utf-8") as f:
        f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for argv in (
        ["openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "30",
         "-subj", "/CN=Launcher Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
        ["openssl", "req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"],
        ["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
         "-out", cert, "-days", "30", "-extfile", ext],
    ):
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def main():
    p = argparse.ArgumentParser(description="news service for tests (see the module text)")
    src = p.add_mutually_exclusive_group(required=True)
    src.add_argument("--root", help="folder with LL.json news files and static files")
    src.add_argument("--sample", metavar="NAME", help="serve generated news titled after NAME")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file")
    p.add_argument("--log", default=os.devnull)
    p.add_argument("--headers-log")
    p.add_argument("--control")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--gen-cert", metavar="DIR")
    p.add_argument("--allow-origin", action="append", metavar="ORIGIN")
    a = p.parse_args()
    if a.gen_cert:
        a.cert, a.key = gen_cert(a.gen_cert)
    tls = None
    if a.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(a.cert, a.key)
    if a.log != os.devnull:
        open(a.log, "a").close()
    if a.headers_log:
        open(a.headers_log, "a").close()
    server = feed_server.Server(("127.0.0.1", a.port), NewsState(a), tls)
    server.RequestHandlerClass = NewsHandler
    port = server.server_address[1]
    if a.port_file:
        tmp = a.port_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(f"{port}\n")
        os.replace(tmp, a.port_file)
    sys.stdout.write(f"{port}\n")
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
