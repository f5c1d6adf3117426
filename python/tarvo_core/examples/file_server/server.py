"""Example file server: python server.py --host H --port P --path_to_file F serves F over HTTP
at every path."""
import argparse
import http.server
import os


def main() -> None:
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="0.0.0.0")
    p.add_argument("--port", type=int, default=1337)
    p.add_argument("--path_to_file", required=True)
    args = p.parse_args()
    path = args.path_to_file

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            with open(path, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Content-Disposition",
                             f'attachment; filename="{os.path.basename(path)}"')
            self.end_headers()
            self.wfile.write(body)

    print(f"Serving {path} on {args.host}:{args.port}", flush=True)
    http.server.ThreadingHTTPServer((args.host, args.port), Handler).serve_forever()


if __name__ == "__main__":
    main()
