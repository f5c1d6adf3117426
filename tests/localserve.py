"""Test helpers shared across areas: a loopback HTTP server with routes, and local wheels."""
import threading
import zipfile
from contextlib import contextmanager
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlparse


class Server:
    """Routes by path (for blob-proxy requests: the inner URL's path) to responses.

    A route is (status, headers, body), raw response bytes, or a callable(handler) returning one.
    Every request is recorded as (path, headers); the bodies of POST requests go to `bodies`.
    """

    def __init__(self):
        self.routes, self.requests, self.bodies = {}, [], []

    def respond(self, handler):
        self.requests.append((handler.path, handler.headers))
        if handler.command == "POST":
            handler.body = handler.rfile.read(int(handler.headers.get("Content-Length", 0)))
            self.bodies.append(handler.body)
        u = urlparse(handler.path)
        key = u.path
        if u.path == "/v1/proxy/blob":
            key = urlparse(parse_qs(u.query).get("url", [""])[0]).path
        route = self.routes.get(key, (404, {}, b"no route"))
        if callable(route):
            route = route(handler)
        if isinstance(route, bytes):
            handler.wfile.write(route)
            handler.close_connection = True
            return
        status, headers, body = route
        handler.send_response(status)
        for k, v in headers.items():
            handler.send_header(k, v)
        if "Content-Length" not in headers:
            handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)


def make_handler(server):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            server.respond(self)

        def do_POST(self):
            server.respond(self)

        def log_message(self, *a):
            pass

    return Handler


@contextmanager
def serving():
    """A Server on a free loopback port (ThreadingHTTPServer); .base is its http:// address."""
    srv = Server()
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(srv))
    threading.Thread(target=httpd.serve_forever, args=(0.05,), daemon=True).start()
    srv.port = httpd.server_address[1]
    srv.base = f"http://127.0.0.1:{srv.port}"
    try:
        yield srv
    finally:
        httpd.shutdown()
        httpd.server_close()


def build_wheel(directory, name, version):
    """A pure-Python wheel of package `name` whose __init__ sets VALUE = 42."""
    dist = f"{name}-{version}"
    files = {
        f"{name}/__init__.py": "VALUE = 42\n",
        f"{dist}.dist-info/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n",
        f"{dist}.dist-info/WHEEL": "Wheel-Version: 1.0\nGenerator: hand\nRoot-Is-Purelib: true\n"
                                   "Tag: py3-none-any\n",
    }
    files[f"{dist}.dist-info/RECORD"] = "".join(f"{p},,\n" for p in files) + \
        f"{dist}.dist-info/RECORD,,\n"
    path = Path(directory) / f"{dist}-py3-none-any.whl"
    with zipfile.ZipFile(path, "w") as z:
        for p, content in files.items():
            z.writestr(p, content)
    return path
