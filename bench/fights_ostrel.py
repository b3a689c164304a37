#!/usr/bin/env python3
"""Helpers of bench/fights.sh: a fake Ostrel and a burst of fights from the page.

  fights_ostrel.py serve PORT MODEFILE   answers POST /api/fraymark/fights; MODEFILE holds
                                         "slow" (after one second, {"status":"received"}) or
                                         "big" (at once, 5 MB that Fraymark must not keep);
                                         MODEFILE.count gets a line per fight received
  fights_ostrel.py burst N               posts N fights at once to 127.0.0.1:8766 and prints
                                         "<answered> <slowest seconds> <statuses>"
"""
import http.client
import http.server
import json
import sys
import threading
import time

SUMMARY = {
    "format": "tolvane-fraymark-combat-summary", "version": 1,
    "encounterId": "3f2504e0-4f89-11d3-9a0c-0305e82c3301", "startedAt": None,
    "endedAt": None, "complete": True, "rounds": 3,
    "combatants": [{"id": "r-%d" % i, "hp": i} for i in range(8)],
    "totals": {}, "events": [{"round": 1, "text": "x" * 200}] * 20, "truncated": False,
    "omittedEvents": 0, "gmNotes": {"text": "bench"},
}


def serve(port, modefile):
    class Ostrel(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", "0")))
            with open(modefile + ".count", "a") as f:
                f.write("x\n")
            with open(modefile) as f:
                mode = f.read().strip()
            if mode == "big":
                body = b" " * 5_000_000
            else:
                time.sleep(1.0)
                body = b'{"status":"received"}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                self.wfile.write(body)
            except (BrokenPipeError, ConnectionResetError):
                pass  # Fraymark stops reading at its cap

    class Server(http.server.ThreadingHTTPServer):
        request_queue_size = 256  # the listen backlog: 100 fights connect at once
        daemon_threads = True

    Server(("127.0.0.1", port), Ostrel).serve_forever()


def burst(n):
    body = json.dumps({"summary": SUMMARY}).encode()
    results = [None] * n
    start = threading.Barrier(n)

    def one(i):
        start.wait()
        began = time.monotonic()
        try:
            c = http.client.HTTPConnection("127.0.0.1", 8766, timeout=30)
            c.request("POST", "/api/ostrel/fights", body, {
                "Host": "127.0.0.1:8766", "Origin": "http://127.0.0.1:8766",
                "X-Tolvane-Fraymark": "1", "Content-Type": "application/json"})
            status = c.getresponse().status
            c.close()
        except OSError:
            status = 0
        results[i] = (status, time.monotonic() - began)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    statuses = sorted({s for s, _ in results})
    answered = sum(1 for s, _ in results if s == 200)
    print(answered, "%.3f" % max(t for _, t in results), ",".join(map(str, statuses)))


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(int(sys.argv[2]), sys.argv[3])
    else:
        burst(int(sys.argv[2]))
