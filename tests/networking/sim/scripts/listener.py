"""Test server: reports its command line and interpreter, listens on --port (unless --no-listen),
optionally ignores SIGTERM (--stubborn) and writes a non-UTF-8 byte to stderr (--bad-bytes)."""
import os
import signal
import socket
import sys
import time

argv = sys.argv[1:]
port = int(argv[argv.index("--port") + 1])
print("ARGV", repr(argv), flush=True)
print("EXE", sys.executable, flush=True)
print("PYTHONPATH", os.environ.get("PYTHONPATH", ""), flush=True)
if "--stubborn" in os.environ.get("LISTENER_MODE", ""):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
if "--bad-bytes" in os.environ.get("LISTENER_MODE", ""):
    sys.stderr.buffer.write(b"bad \xff byte")
    sys.stderr.flush()
if "--no-listen" not in os.environ.get("LISTENER_MODE", ""):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen()
while True:
    time.sleep(0.1)
