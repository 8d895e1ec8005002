#!/usr/bin/env python3
"""HTTPS peer of the firmware service clients, for the tests (standard library only).

Binds 127.0.0.1 on a free port and prints that port on its first line of
output. Every connection must present a client certificate issued by the
client CA. Before answering, each request is appended to the log file as one
JSON line: method, path, query, headers in order, body, the multipart parts
(headers in order, name, file name, body) and the server's own checks of the
authentication it carries:

  token_ok   the "a" field of a token form is SHA-256(customer id + r + ts)
             followed by r and ts, as hexadecimal text;
  verify_ok  the "verify" part is SHA-256(apikey + its secret + ts).

The answers come from the configuration file, read again for every request:

  {"customer_id": "...", "keys": {"<api key>": "<secret>"},
   "routes": {"<path>": {"status": 200, "body": "text" | "body_hex": "..",
                         "headers": {"name": "value"}, "delay": seconds,
                         "never": true, "redirects": n, "location": "url",
                         "nolength": true, "chunked": true, "chunk": bytes,
                         "chunk_delay": s, "endless": true,
                         "size": n, "fill": "space" | "zero" | "mod251",
                         "encoding": "gzip" | "deflate",
                         "redirect_body": {"size": n, "fill": .., "encoding": ..,
                                           "chunked": true}}}}

A path without a route is answered with 404. "redirects": n answers the first
n requests of the path (counted by the query "hop") with 302 to the next hop,
or to "location" when given; the 302 carries the body "redirect_body" gives
(made as below; none by default). "never" answers nothing until the client
goes. "endless" sends the body (without a length) again and again, a chunk
every chunk_delay seconds, until the client goes. "size": n fills the body up
to n bytes, with spaces, zeros or the byte i % 251 at offset i; it is made
piece by piece, so n may be far larger than memory would hold. "encoding"
sends the body compressed (gzip, or a zlib stream for "deflate") with that
Content-Encoding: its pieces are deflated one by one and chained into one
stream, so that a body of GiB that repeats one piece costs the server what
that piece costs, and its length is known before it is sent. The body is
framed by its length unless "nolength" (ended by closing the connection) or
"chunked" (chunked transfer encoding) is given. It goes out as fast as it can
in writes of 256 KiB or more, unless "chunk" (bytes) and "chunk_delay"
(seconds) pace what goes on the wire.
"""

import argparse
import hashlib
import json
import select
import ssl
import struct
import sys
import threading
import time
import urllib.parse
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG_LOCK = threading.Lock()


def load_config(path):
    try:
        with open(path, "r", encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def sha256_hex(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def check_token(body, config):
    """Checks a body "a=<digest><r><ts>&n=<name>" against the customer id."""
    text = body.decode("utf-8", "replace")
    if not text.startswith("a=") or "&n=" not in text:
        return {"token_ok": False}
    a, name = text[2:].split("&n=", 1)
    digest, rest = a[:64], a[64:]
    ok = (len(rest) >= 5 and all(c in "0123456789abcdef" for c in a)
          and digest == sha256_hex(config.get("customer_id", "") + rest))
    result = {"token_ok": ok, "n": name}
    if ok:
        result["r"] = int(rest[:4], 16)
        result["ts"] = int(rest[4:], 16)
    return result


def parse_multipart(body, content_type):
    boundary = None
    for param in content_type.split(";")[1:]:
        key, _, value = param.strip().partition("=")
        if key.lower() == "boundary":
            boundary = value.strip('"')
    if not boundary:
        return None
    delimiter = b"--" + boundary.encode("latin-1")
    parts = []
    for chunk in body.split(delimiter)[1:]:
        if chunk.startswith(b"--"):
            break
        if chunk.startswith(b"\r\n"):
            chunk = chunk[2:]
        if chunk.endswith(b"\r\n"):
            chunk = chunk[:-2]
        head, _, data = chunk.partition(b"\r\n\r\n")
        headers = []
        for line in head.decode("utf-8", "replace").split("\r\n"):
            key, _, value = line.partition(":")
            headers.append([key.strip(), value.strip()])
        disposition = next((v for k, v in headers if k.lower() == "content-disposition"), "")
        fields = {}
        for item in disposition.split(";")[1:]:
            key, _, value = item.strip().partition("=")
            fields[key] = value.strip('"')
        parts.append({"headers": headers, "name": fields.get("name"),
                      "filename": fields.get("filename"),
                      "body": data.decode("utf-8", "replace"), "body_hex": data.hex()})
    return parts


def check_verify(parts, config):
    values = {p["name"]: p["body"] for p in parts}
    secret = config.get("keys", {}).get(values.get("apikey"))
    if secret is None or "verify" not in values or "ts" not in values:
        return False
    return values["verify"] == sha256_hex(values["apikey"] + secret + values["ts"])


# A body is made and compressed in pieces of PIECE bytes, a multiple of 251
# so that every whole piece of a fill is the same.
PIECE = 251 * 4096
FILLS = {"space": b" " * PIECE, "zero": bytes(PIECE), "mod251": bytes(i % 251 for i in range(PIECE))}
# Writes of this many bytes at least, unless the route paces them.
WRITE = 1 << 18
SEGMENT_CACHE = {}


def fill_bytes(fill, offset, n):
    """The bytes of a fill at body offsets offset .. offset + n - 1, within one piece."""
    start = offset % PIECE
    return FILLS.get(fill, FILLS["space"])[start:start + n]


def segments(data, size, fill):
    """The body as (bytes or None, fill offset, length): data, then the fill up to
    size, cut at the multiples of PIECE."""
    yield data, 0, len(data)
    offset = len(data)
    while offset < size:
        n = min(size - offset, PIECE - offset % PIECE)
        yield None, offset, n
        offset += n


def gf2_times(matrix, vector):
    total, i = 0, 0
    while vector:
        if vector & 1:
            total ^= matrix[i]
        vector >>= 1
        i += 1
    return total


def gf2_square(matrix):
    return [gf2_times(matrix, row) for row in matrix]


def crc32_combine(crc1, crc2, len2):
    """CRC-32 of A + B from those of A and B and B's length (as zlib's)."""
    if len2 <= 0:
        return crc1
    odd = [0xEDB88320] + [1 << n for n in range(31)]
    even = gf2_square(odd)
    odd = gf2_square(even)
    while True:
        even = gf2_square(odd)
        if len2 & 1:
            crc1 = gf2_times(even, crc1)
        len2 >>= 1
        if not len2:
            break
        odd = gf2_square(even)
        if len2 & 1:
            crc1 = gf2_times(odd, crc1)
        len2 >>= 1
        if not len2:
            break
    return crc1 ^ crc2


def adler32_combine(adler1, adler2, len2):
    """Adler-32 of A + B from those of A and B and B's length (as zlib's)."""
    base = 65521
    rem = len2 % base
    sum1 = adler1 & 0xFFFF
    sum2 = (rem * sum1) % base
    sum1 += (adler2 & 0xFFFF) + base - 1
    sum2 += ((adler1 >> 16) & 0xFFFF) + ((adler2 >> 16) & 0xFFFF) + base - rem
    return (sum1 % base) | ((sum2 % base) << 16)


def deflated(data, offset, n, fill):
    """(raw deflate of the segment, its CRC-32, its Adler-32): byte-aligned and not
    final (a full flush), so that segments chain into one stream; a fill's
    segments are made once."""
    key = None if data is not None else (fill, offset % PIECE, n)
    if key in SEGMENT_CACHE:
        return SEGMENT_CACHE[key]
    raw = data if data is not None else fill_bytes(fill, offset, n)
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    result = (compressor.compress(raw) + compressor.flush(zlib.Z_FULL_FLUSH),
              zlib.crc32(raw), zlib.adler32(raw))
    if key is not None:
        SEGMENT_CACHE[key] = result
    return result


def compressed_body(data, size, fill, encoding):
    """(length, pieces) of the body sent gzip or as a zlib stream: its segments
    deflated one by one and chained, so that a body of GiB that repeats a
    piece costs what that piece costs, and its length is known beforehand."""
    runs = []  # [part, length, count]: equal segments in a row
    for d, offset, n in segments(data, size, fill):
        part = deflated(d, offset, n, fill)
        if runs and runs[-1][0] is part:
            runs[-1][2] += 1
        else:
            runs.append([part, n, 1])
    crc, adler, total = 0, 1, 0
    for (_, part_crc, part_adler), n, count in runs:
        # The run's own checks by doubling, then appended.
        run_crc, run_adler, run_len = 0, 1, 0
        step_crc, step_adler, step_len = part_crc, part_adler, n
        while count:
            if count & 1:
                run_crc = crc32_combine(run_crc, step_crc, step_len)
                run_adler = adler32_combine(run_adler, step_adler, step_len)
                run_len += step_len
            step_crc = crc32_combine(step_crc, step_crc, step_len)
            step_adler = adler32_combine(step_adler, step_adler, step_len)
            step_len *= 2
            count >>= 1
        crc = crc32_combine(crc, run_crc, run_len)
        adler = adler32_combine(adler, run_adler, run_len)
        total += run_len
    if encoding == "gzip":
        head = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff"
        tail = struct.pack("<II", crc, total & 0xFFFFFFFF)
    else:
        head = b"\x78\xda"
        tail = struct.pack(">I", adler)
    final = b"\x03\x00"  # an empty last block
    length = len(head) + sum(len(r[0][0]) * r[2] for r in runs) + len(final) + len(tail)

    def pieces():
        yield head
        for (deflate, _, _), _, count in runs:
            for _ in range(count):
                yield deflate
        yield final + tail

    return length, pieces()


def plain_body(data, size, fill):
    for d, offset, n in segments(data, size, fill):
        yield d if d is not None else fill_bytes(fill, offset, n)


def batched(pieces):
    """The pieces joined into writes of at least WRITE bytes."""
    batch, have = [], 0
    for piece in pieces:
        batch.append(piece)
        have += len(piece)
        if have >= WRITE:
            yield b"".join(batch)
            batch, have = [], 0
    if batch:
        yield b"".join(batch)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        # The handshake runs here, in the connection's own thread.
        self.request = self.server.context.wrap_socket(self.request, server_side=True)
        super().setup()

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.handle_service_request()

    def do_POST(self):
        self.handle_service_request()

    def handle_service_request(self):
        config = load_config(self.server.config_path)
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        record = {"method": self.command, "path": url.path, "query": url.query,
                  "headers": [[k, v] for k, v in self.headers.items()],
                  "body": body.decode("utf-8", "replace")}
        peer = self.request.getpeercert() or {}
        for rdn in peer.get("subject", ()):
            for key, value in rdn:
                if key == "commonName":
                    record["client_cn"] = value
        content_type = self.headers.get("Content-Type", "")
        if content_type.startswith("multipart/form-data"):
            parts = parse_multipart(body, content_type)
            record["parts"] = parts
            record["verify_ok"] = bool(parts) and check_verify(parts, config)
        elif content_type == "application/x-www-form-urlencoded":
            record.update(check_token(body, config))
        with LOG_LOCK:
            with open(self.server.log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(record) + "\n")
        self.answer(config.get("routes", {}).get(url.path), url)

    def wait_for_client_to_go(self, limit):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            readable, _, _ = select.select([self.request], [], [], 0.05)
            if readable:
                try:
                    if not self.request.recv(1024):
                        return
                except (OSError, ssl.SSLError):
                    return

    def trickle(self, data, chunk, delay):
        try:
            while True:
                for start in range(0, len(data), chunk):
                    self.wfile.write(data[start:start + chunk])
                    self.wfile.flush()
                    time.sleep(delay)
        except (OSError, ssl.SSLError):
            pass  # the client went

    def answer(self, route, url):
        if route is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if route.get("never"):
            self.wait_for_client_to_go(120)
            self.close_connection = True
            return
        time.sleep(float(route.get("delay", 0)))
        hop = int(urllib.parse.parse_qs(url.query).get("hop", ["0"])[0])
        if hop < int(route.get("redirects", 0)):
            location = route.get("location") or "%s?hop=%d" % (url.path, hop + 1)
            redirect = dict(route.get("redirect_body", {}), status=302)
            redirect["headers"] = {"Location": location}
            self.send_body(redirect, b"")
            return
        if "body_hex" in route:
            data = bytes.fromhex(route["body_hex"])
        else:
            data = route.get("body", "").encode("utf-8")
        if route.get("endless"):
            self.send_head(route, "close")
            chunk = int(route.get("chunk", 0)) or len(data) or 1
            self.trickle(data or b"x", chunk, float(route.get("chunk_delay", 0.05)))
            return
        self.send_body(route, data)

    def send_head(self, route, framing, length=0, encoding=None):
        """Status, the route's headers, then those of the encoding and framing."""
        self.send_response(int(route.get("status", 200)))
        for key, value in route.get("headers", {}).items():
            self.send_header(key, value)
        if encoding:
            self.send_header("Content-Encoding", encoding)
        if framing == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        elif framing == "close":
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()

    def send_body(self, route, data):
        """data, filled up to "size" and compressed as the route says, in large
        writes unless "chunk" and "chunk_delay" pace them."""
        size = max(int(route.get("size", 0)), len(data))
        fill = route.get("fill", "space")
        encoding = route.get("encoding")
        if encoding:
            length, pieces = compressed_body(data, size, fill, encoding)
        else:
            length, pieces = size, plain_body(data, size, fill)
        chunked = bool(route.get("chunked"))
        close = bool(route.get("nolength"))
        self.send_head(route, "chunked" if chunked else "close" if close else "length",
                       length, encoding)
        step = int(route.get("chunk", 0))
        delay = float(route.get("chunk_delay", 0))
        try:
            for whole in batched(pieces):
                for start in range(0, len(whole), step or len(whole) or 1):
                    piece = whole[start:start + step] if step else whole
                    if chunked:
                        self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                    else:
                        self.wfile.write(piece)
                    if delay:
                        self.wfile.flush()
                        time.sleep(delay)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (OSError, ssl.SSLError):
            self.close_connection = True  # the client went


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def process_request(self, request, client_address):
        # Every accepted connection is counted, before its handshake: a
        # client may give up before its request is read.
        with LOG_LOCK:
            with open(self.log_path + ".connections", "a", encoding="utf-8") as log:
                log.write("%s:%d\n" % client_address)
        super().process_request(request, client_address)

    def handle_error(self, request, client_address):
        # Refused handshakes end here; they never reach the log.
        print("connection failed: %s" % (sys.exc_info()[1],), file=sys.stderr, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True, help="server certificate (PEM)")
    parser.add_argument("--key", required=True, help="server key (PEM)")
    parser.add_argument("--client-ca", required=True, help="CA of the accepted client certificates")
    parser.add_argument("--config", required=True, help="routes and checks (JSON)")
    parser.add_argument("--log", required=True, help="request log (JSON lines)")
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.verify_mode = ssl.CERT_REQUIRED
    context.load_verify_locations(cafile=args.client_ca)

    server = Server(("127.0.0.1", 0), Handler)
    server.context = context
    server.config_path = args.config
    server.log_path = args.log
    open(args.log, "a").close()
    open(args.log + ".connections", "a").close()
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
