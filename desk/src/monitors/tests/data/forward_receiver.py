"""Loopback HTTP(S) receiver for the forwarders' tests.

Usage: forward_receiver.py DIR [CERT KEY]

Listens on 127.0.0.1 at a port the system picks (written to DIR/port once
listening), over TLS when a certificate and key are given. Every POST is
appended to DIR/requests.jsonl as one JSON object: path, the request headers,
the body as text, and the body as Python's JSON reader reads it: "json" for
a whole-body document (webhooks), "lines" for newline-separated documents
(HEC events, bulk action and document lines), or "parse_error".

The answer's status is the number in DIR/status (200 when absent), and a
"/_bulk" request is answered with a bulk result that reports item errors
when DIR/bulk_errors exists (the first item of every request), or, when
DIR/bulk_fail_once exists, for the first arrival of each document whose
destination port is a multiple of three (a later arrival is taken).
DIR/delay holds seconds to wait before answering (a receiver that stalls
when it is longer than the sender's patience), DIR/answer_bytes the length
of a padded body to answer instead of the usual one.
"""
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DIR = sys.argv[1]
SEEN_PORTS = set()
SEEN_LOCK = threading.Lock()


def read_file(name, default=None):
    try:
        with open(os.path.join(DIR, name)) as f:
            return f.read().strip()
    except FileNotFoundError:
        return default


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8")
        record = {"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body}
        try:
            record["json"] = json.loads(body)
        except ValueError:
            try:
                record["lines"] = [json.loads(line) for line in body.split("\n") if line != ""]
            except ValueError as e:
                record["parse_error"] = str(e)
        with SEEN_LOCK, open(os.path.join(DIR, "requests.jsonl"), "a") as f:
            f.write(json.dumps(record) + "\n")
        delay = float(read_file("delay", "0"))
        if delay > 0:
            time.sleep(delay)
        status = int(read_file("status", "200"))
        answer = b""
        if self.path.endswith("/_bulk") and 200 <= status < 300:
            docs = record.get("lines", [])[1::2]
            failed = os.path.exists(os.path.join(DIR, "bulk_errors"))
            fail_once = os.path.exists(os.path.join(DIR, "bulk_fail_once"))
            items = []
            any_failed = False
            for i, doc in enumerate(docs):
                result = {"status": 201}
                port = doc.get("destination", {}).get("port", 1)
                with SEEN_LOCK:
                    first = port not in SEEN_PORTS
                    SEEN_PORTS.add(port)
                if (failed and i == 0) or (fail_once and first and port % 3 == 0):
                    result = {"status": 429, "error": {"type": "es_rejected_execution_exception"}}
                    any_failed = True
                items.append({"index": result})
            answer = json.dumps({"took": 1, "errors": any_failed, "items": items}).encode()
        answer_bytes = int(read_file("answer_bytes", "0"))
        if answer_bytes > 0:
            answer = b'{"pad":"' + b"x" * answer_bytes + b'"}'
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if len(sys.argv) == 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(os.path.join(DIR, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(DIR, "port.tmp"), os.path.join(DIR, "port"))
server.serve_forever()
