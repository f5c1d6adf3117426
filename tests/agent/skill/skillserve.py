"""An aiohttp server on a free loopback port, run on a thread of its own (a skill's `init` blocks
the test's event loop while it downloads): the API service's blob proxy and asset-store upload."""
import asyncio
import io
import tarfile
import threading
from contextlib import contextmanager

from aiohttp import web


def tar_gz(members):
    """A gzip-compressed tar archive of {name: bytes or (link type, link target)} (names taken
    as given)."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            if isinstance(data, tuple):
                info.type, info.linkname = data
                tar.addfile(info)
                continue
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


class ApiService:
    """`blobs` maps an inner URL to the bytes served for it; `answer` is the upload's JSON reply.
    Every request is recorded as (path, raw query, query mapping, headers, body)."""

    def __init__(self):
        self.blobs, self.answer, self.requests = {}, {"fileUrl": "https://store/x"}, []

    async def blob(self, request):
        self.requests.append((request.path, request.raw_path.partition("?")[2], dict(request.query),
                              dict(request.headers), b""))
        data = self.blobs.get(request.query.get("url"))
        if data is None:
            return web.Response(status=404, text="no such blob")
        return web.Response(body=data, content_type="application/gzip")

    async def upload(self, request):
        body = await request.read()
        self.requests.append((request.path, request.raw_path.partition("?")[2], dict(request.query),
                              dict(request.headers), body))
        return web.json_response(self.answer)


@contextmanager
def serving(port):
    api = ApiService()
    app = web.Application()
    app.router.add_get("/v1/proxy/blob", api.blob)
    app.router.add_post("/v1/assets/upload", api.upload)
    loop = asyncio.new_event_loop()
    runner = web.AppRunner(app)
    loop.run_until_complete(runner.setup())
    loop.run_until_complete(web.TCPSite(runner, "127.0.0.1", port).start())
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    api.base = f"http://127.0.0.1:{port}"
    try:
        yield api
    finally:
        asyncio.run_coroutine_threadsafe(runner.cleanup(), loop).result(10)
        loop.call_soon_threadsafe(loop.stop)
        thread.join(10)
        loop.close()
