#!/usr/bin/python3
"""A scripted, fault-injecting HTTPS/1.1 server for the tests. Standard library only.

Command line:
    https_fixture_server.py --script SCRIPT.json [--cert CERT.pem --key KEY.pem] --log LOG.jsonl
                            [--port-file PORT_FILE] [--ciphers LIST] [--tls-max 1.2]

Without --cert and --key it serves plain HTTP, for tests that show the client never talks to it.
--ciphers limits the TLS 1.2 suites to an OpenSSL cipher list, and --tls-max 1.2 offers no TLS 1.3,
for tests that show the client refusing a connection it must not make.

It binds 127.0.0.1 on a free port, then prints that port and a newline on stdout (and, with
--port-file, writes it to PORT_FILE, atomically), so the server accepts connections once the port is
known. It serves until it is killed (SIGTERM). Every request is served on a thread of its own.

Log: one JSON object a line, appended and flushed before the reply is sent:
    {"method": "GET", "path": "/a", "range": "bytes=5-" or null,
     "headers": [["Host", "127.0.0.1:4711"], ...], "reply": 0, "time": 1767225600.5}
"headers" lists every request header in order; "reply" is the index of the reply used (null: 404);
"time" is when the request arrived, in seconds since the epoch.

Script: a JSON object mapping a request path (without the query) to a list of replies. The first
request for a path gets the first reply, the next one the next, and the last reply repeats. A path
without an entry gets 404. The script file is read again whenever its modification time changes,
and the turns start again from the first reply then.

    {"/downloads/app.dmg": [{"cut_after": 1000}, {}], "/downloads/latest.json": [{"body": "{}"}]}

A reply is an object; every member is optional:
    "body"          text, sent as UTF-8
    "body_file"     path of a file whose bytes are the body
    "body_size"     N: a generated body of N bytes; byte i is i % 251 (it may be huge: it is streamed)
                    (with none of the three, the body is empty)
    "status"        the status to send, with the whole body and no range handling
    "range"         "honour" (default) or "ignore". Without "status": a request with
                    "Range: bytes=A-" or "bytes=A-B" gets 206 with Content-Range and those bytes, or
                    416 with "Content-Range: bytes */LENGTH" when A is not below the body's length;
                    "ignore" (or no Range header) gets 200 with the whole body
    "range_from"    N: 206 with Content-Range and the bytes from N on, whatever the request asked for
    "redirect"      URL: 302 (or "status") with this Location and an empty body
    "headers"       object of extra response headers
    "content_length" N: the Content-Length claimed instead of the true one (to send more than claimed)
    "delay_head"    seconds to wait before the status line
    "head_trickle"  S: after the status line, send "head_lines" filler header lines (default 1000),
                    one every S seconds, before the real ones: a head that never ends in time
    "compress"      "gzip" or "deflate": send the body (the range of it, for a 206) compressed so, with
                    Content-Encoding, whatever the request asked for
    "chunked"       true: send the body in chunks (Transfer-Encoding: chunked), without a length
    "cut_after"     N: send N bytes of the body, then drop the connection (no TLS close)
    "stall_after"   N: send N bytes of the body (0: just the head), then send nothing for
    "stall_seconds" seconds (default 3600), then the rest
    "trickle"       S: send the body one byte at a time, S seconds apart
"""

import argparse
import gzip
import json
import os
import re
import socket
import ssl
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHUNK = 64 * 1024
PATTERN = bytes(i % 251 for i in range(CHUNK + 251))


class Body:
    """The body of a reply: bytes in memory or a generated pattern of a given size."""

    def __init__(self, reply):
        if "body" in reply:
            self.data, self.size = reply["body"].encode("utf-8"), None
        elif "body_file" in reply:
            with open(reply["body_file"], "rb") as f:
                self.data, self.size = f.read(), None
        else:
            self.data, self.size = None, int(reply.get("body_size", 0))
        if self.data is not None:
            self.size = len(self.data)

    def pieces(self, start, end):
        """Yields the bytes [start, end) in pieces of at most CHUNK bytes."""
        while start < end:
            n = min(CHUNK, end - start)
            if self.data is not None:
                yield self.data[start:start + n]
            else:
                offset = start % 251
                yield PATTERN[offset:offset + n]
            start += n


def compressed(body, start, end, coding):
    """The bytes [start, end) of body compressed with coding, as a body of their own."""
    data = b"".join(body.pieces(start, end))
    packed = gzip.compress(data) if coding == "gzip" else zlib.compress(data)
    result = Body({})
    result.data, result.size = packed, len(packed)
    return result, 0, len(packed)


class Script:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.mtime = None
        self.routes = {}
        self.turns = {}

    def next_reply(self, path):
        with self.lock:
            mtime = os.stat(self.path).st_mtime_ns
            if mtime != self.mtime:
                with open(self.path, encoding="utf-8") as f:
                    self.routes = json.load(f)
                self.mtime, self.turns = mtime, {}
            replies = self.routes.get(path)
            if not replies:
                return None, None
            index = min(self.turns.get(path, 0), len(replies) - 1)
            self.turns[path] = index + 1
            return index, replies[index]


def parse_range(header, size):
    """(start, end) for "bytes=A-" or "bytes=A-B"; "unsatisfiable"; or None when not understood."""
    match = re.fullmatch(r"bytes=(\d+)-(\d*)", (header or "").strip())
    if not match:
        return None
    start = int(match.group(1))
    if start >= size:
        return "unsatisfiable"
    end = size if match.group(2) == "" else min(size, int(match.group(2)) + 1)
    return (start, end) if end > start else None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        index, reply = self.server.script.next_reply(path)
        self.server.log({"method": self.command, "path": path, "range": self.headers.get("Range"),
                         "headers": [[k, v] for k, v in self.headers.items()], "reply": index,
                         "time": time.time()})
        if reply is None:
            missing = Body({"body": "not found"})
            self.answer(404, missing, 0, missing.size, {}, {})
            return
        time.sleep(float(reply.get("delay_head", 0)))
        body = Body(reply)
        size = body.size
        extra = dict(reply.get("headers", {}))
        status, start, end = 200, 0, size
        if "redirect" in reply:
            status, body, end = int(reply.get("status", 302)), Body({}), 0
            extra["Location"] = reply["redirect"]
        elif "status" in reply:
            status = int(reply["status"])
        elif "range_from" in reply:
            status, start = 206, min(int(reply["range_from"]), size)
            extra["Content-Range"] = "bytes %d-%d/%d" % (start, end - 1, size)
        elif reply.get("range", "honour") == "honour":
            wanted = parse_range(self.headers.get("Range"), size)
            if wanted == "unsatisfiable":
                body = Body({"body": "range not satisfiable"})
                status, end = 416, body.size
                extra["Content-Range"] = "bytes */%d" % size
            elif wanted:
                status, (start, end) = 206, wanted
                extra["Content-Range"] = "bytes %d-%d/%d" % (start, end - 1, size)
        if "compress" in reply:
            body, start, end = compressed(body, start, end, reply["compress"])
            extra["Content-Encoding"] = reply["compress"]
        self.answer(status, body, start, end, extra, reply)

    def answer(self, status, body, start, end, extra, reply):
        self.chunked = bool(reply.get("chunked"))
        self.trickle = float(reply.get("trickle", 0))
        self.send_response(status)
        if "head_trickle" in reply:
            self.flush_headers()
            for line in range(int(reply.get("head_lines", 1000))):
                self.send_header("X-Filler-%d" % line, "x")
                self.flush_headers()
                time.sleep(float(reply["head_trickle"]))
        if self.chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(reply.get("content_length", end - start)))
        for name, value in extra.items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.flush()
        total = end - start
        stall_at = start + min(int(reply["stall_after"]), total) if "stall_after" in reply else None
        cut_at = start + min(int(reply["cut_after"]), total) if "cut_after" in reply else None
        position = start
        if stall_at is not None and (cut_at is None or stall_at <= cut_at):
            self.send_bytes(body, position, stall_at)
            position = stall_at
            time.sleep(float(reply.get("stall_seconds", 3600)))
        if cut_at is not None:
            self.send_bytes(body, position, cut_at)
            self.drop()
            return
        self.send_bytes(body, position, end)
        if self.chunked:
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()

    def send_bytes(self, body, start, end):
        for piece in body.pieces(start, end):
            for part in ([piece[i:i + 1] for i in range(len(piece))] if self.trickle else [piece]):
                if self.chunked:
                    part = b"%x\r\n%s\r\n" % (len(part), part)
                self.wfile.write(part)
                if self.trickle:
                    self.wfile.flush()
                    time.sleep(self.trickle)
        self.wfile.flush()

    def drop(self):
        """Ends the connection at once, without a TLS close: the client sees the transfer cut."""
        self.close_connection = True
        socket.socket.shutdown(self.connection, socket.SHUT_RDWR)


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, script, context, log_path):
        super().__init__(("127.0.0.1", 0), Handler)
        self.script = script
        self.context = context
        self.log_lock = threading.Lock()
        self.log_file = open(log_path, "a", encoding="utf-8")

    def log(self, entry):
        with self.log_lock:
            self.log_file.write(json.dumps(entry) + "\n")
            self.log_file.flush()

    def finish_request(self, request, client_address):
        # The handshake runs on the request's thread, so a client that never completes it holds up nobody.
        try:
            if self.context:
                request = self.context.wrap_socket(request, server_side=True)
        except OSError:
            return
        try:
            super().finish_request(request, client_address)
        except OSError:
            pass

    def handle_error(self, request, client_address):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file")
    parser.add_argument("--ciphers")
    parser.add_argument("--tls-max", choices=["1.2"])
    args = parser.parse_args()

    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        if args.ciphers:
            context.set_ciphers(args.ciphers)
        if args.tls_max:
            context.maximum_version = ssl.TLSVersion.TLSv1_2
    server = Server(Script(args.script), context, args.log)
    port = server.server_address[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w", encoding="utf-8") as f:
            f.write("%d\n" % port)
        os.replace(args.port_file + ".tmp", args.port_file)
    sys.stdout.write("%d\n" % port)
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
