#!/usr/bin/env python3
"""HTTPS server that misbehaves on request, for the download tests (stdlib only).

Serves the files of --root. Query options choose the fault:
  drop=N&seed=S  the first N requests of this URL stop after a random number of body bytes
  fail=N         the first N requests of this URL answer 503
  failfrom=K     ... counted from its K-th request on: requests K to K+N-1 answer 503
  failranged=1   every request that carries a Range header answers 503
  failafter=N    every request of this URL after the first N answers 503
  retryafter=S   its 503 answers (fail, failranged, failafter, status=503) carry "Retry-After: S"
  retryafterdate=S  ... carry "Retry-After: <HTTP-date S seconds from now>"
  status=N       every request answers with HTTP status N and a short text
  stall=S        headers and 10 body bytes, then silence for S seconds, then close
  pause=S        headers and 10 body bytes, S seconds of silence, then the rest
  times=N        stall, pause and silent hold back only the first N requests of this URL
  silent=S       reads the request, answers nothing for S seconds, closes
  redirect=URL   answers 302 with Location URL (URL-encoded in the query)
  loop=1         answers 302 with Location pointing back at the same URL, with one more
                 "&hop=N" each time
  norange=1      ignores Range: always 200 with the whole file
  rangesfor=N    honours Range for the first N requests of this URL only, then ignores it
  nolength=1     no Content-Length: the body ends when the connection closes
  badrange=1     206 whose Content-Range and body start one byte after the requested start
  rate=B         sends the body at B bytes per second per request, like a capped CDN edge
  firstbyte=S    waits S seconds before the headers, like the first byte from a far edge
Prints "PORT <n>" when listening, then one line "REQ <url> <range or -> @<time>" per request,
<time> in seconds since the epoch.
Exits after --max-seconds so that it never outlives a test run.
"""
import argparse
import os
import random
import re
import ssl
import sys
import threading
import time
from email.utils import formatdate
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

parser = argparse.ArgumentParser()
parser.add_argument("--root", required=True)
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--max-seconds", type=float, default=600)
args = parser.parse_args()

hits = {}
hits_lock = threading.Lock()
out_lock = threading.Lock()


def note(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *unused):
        pass

    def setup(self):
        # The TLS handshake runs here, in the connection's thread, not in accept().
        try:
            self.request.do_handshake()
        except (ssl.SSLError, OSError):
            self.request.close()
            raise
        super().setup()

    def do_GET(self):
        url = urlparse(self.path)
        options = {k: v[0] for k, v in parse_qs(url.query).items()}
        range_header = self.headers.get("Range")
        with hits_lock:
            hits[self.path] = count = hits.get(self.path, 0) + 1
        note(f"REQ {self.path} {range_header or '-'} @{time.time():.3f}")
        self.options = options

        held_back = count <= int(options.get("times", sys.maxsize))
        if "firstbyte" in options:
            time.sleep(float(options["firstbyte"]))
        if "status" in options:
            return self.send_plain(int(options["status"]), b"as asked\n")
        if "silent" in options and held_back:
            time.sleep(float(options["silent"]))
            self.close_connection = True
            return
        if "redirect" in options or "loop" in options:
            self.send_response(302)
            hop = f"https://{self.headers['Host']}{self.path}&hop={count}"
            self.send_header("Location", options.get("redirect", hop))
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            return
        path = os.path.join(args.root, url.path.lstrip("/"))
        if not url.path.strip("/") or not os.path.isfile(path):
            return self.send_plain(404, b"not found\n")
        fail_from = int(options.get("failfrom", 1))
        if (fail_from <= count < fail_from + int(options.get("fail", 0))
                or (range_header and "failranged" in options)
                or count > int(options.get("failafter", sys.maxsize))):
            return self.send_plain(503, b"try again later\n")
        size = os.path.getsize(path)

        status, first, last = 200, 0, size - 1
        match = re.fullmatch(r"bytes=(\d+)-(\d*)", range_header or "")
        if match and "norange" not in options and count <= int(options.get("rangesfor", sys.maxsize)):
            first = int(match.group(1))
            last = min(int(match.group(2)) if match.group(2) else size - 1, size - 1)
            if first >= size or last < first:
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{size}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            status = 206
            if "badrange" in options:
                first = min(first + 1, last)
        with open(path, "rb") as f:
            f.seek(first)
            chunk = f.read(last + 1 - first)

        self.send_response(status)
        self.send_header("Accept-Ranges", "bytes")
        if "nolength" in options:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(chunk)))
        if status == 206:
            self.send_header("Content-Range", f"bytes {first}-{last}/{size}")
        self.end_headers()

        if held_back and ("stall" in options or "pause" in options):
            self.wfile.write(chunk[:10])
            self.wfile.flush()
            time.sleep(float(options.get("stall", options.get("pause"))))
            if "stall" in options:
                self.close_connection = True
                return
            chunk = chunk[10:]
        if count <= int(options.get("drop", 0)):
            cut = random.Random(f"{options.get('seed', 0)}:{self.path}:{count}").randrange(len(chunk))
            self.wfile.write(chunk[:cut])
            self.wfile.flush()
            self.close_connection = True
            return
        if "rate" in options:
            return self.send_paced(chunk, float(options["rate"]))
        self.wfile.write(chunk)

    def send_paced(self, chunk, rate):
        step = 16384
        start = time.monotonic()
        for offset in range(0, len(chunk), step):
            ahead = start + offset / rate - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)
            self.wfile.write(chunk[offset:offset + step])

    def send_plain(self, code, body):
        self.send_response(code)
        if code == 503 and "retryafter" in self.options:
            self.send_header("Retry-After", self.options["retryafter"])
        if code == 503 and "retryafterdate" in self.options:
            self.send_header("Retry-After", formatdate(time.time() + float(self.options["retryafterdate"]), usegmt=True))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    # socketserver's default backlog of 5 drops the SYNs of ten parts connecting at once,
    # which then come a second later.
    request_queue_size = 64

    def handle_error(self, request, client_address):
        # Clients hang up on purpose in these tests (abort, pause, retry).
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError, TimeoutError)):
            super().handle_error(request, client_address)


server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(args.cert, args.key)
server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
note(f"PORT {server.server_address[1]}")
threading.Timer(args.max_seconds, server.shutdown).start()
server.serve_forever()
