#!/usr/bin/env python3
"""Exercises every knob of fault_server.py once with plain clients (raw sockets, curl)."""

import concurrent.futures
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "fault_server.py")


def content(seed, offset, length):
    out = bytearray()
    pos, end = offset, offset + length
    while pos < end:
        i, skip = divmod(pos, 4096)
        block = hashlib.shake_128(seed.to_bytes(8, "big") + i.to_bytes(8, "big")).digest(4096)
        take = min(4096 - skip, end - pos)
        out += block[skip:skip + take]
        pos += take
    return bytes(out)


def start_server(*args):
    proc = subprocess.Popen([sys.executable, SERVER, *args], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    ports = {}
    want = 2 if args else 1
    while len(ports) < want:
        line = proc.stdout.readline().decode()
        if not line:
            raise RuntimeError("server did not start")
        key, value = line.split()
        ports[key] = int(value)
    proc.stdout.close()
    return proc, ports


class Reply:
    def __init__(self):
        self.status = None
        self.reason = ""
        self.headers = []
        self.body = b""
        self.ended = None  # "eof", "reset" or "framed"
        self.recvs = 0

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None


class Client:
    """A raw HTTP/1.1 client on one connection; reads exactly what the server sends."""

    def __init__(self, port, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=30)
        self.buf = b""
        self.recvs = 0

    def _recv(self):
        data = self.sock.recv(65536)
        self.recvs += 1
        return data

    def request(self, target, headers=(), method="GET"):
        lines = ["%s %s HTTP/1.1" % (method, target), "Host: 127.0.0.1"]
        lines += ["%s: %s" % h for h in headers]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        return self.read_reply(method)

    def read_reply(self, method="GET"):
        r = Reply()
        self.recvs = 0
        try:
            while b"\r\n\r\n" not in self.buf:
                data = self._recv()
                if not data:
                    r.ended = "eof"
                    r.body = self.buf
                    return r
                self.buf += data
        except ConnectionResetError:
            r.ended = "reset"
            return r
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        if not lines[0].startswith("HTTP/1.1 "):
            r.body = head
            r.ended = "garbage"
            return r
        r.status = int(lines[0].split(" ")[1])
        r.reason = lines[0].split(" ", 2)[2]
        for line in lines[1:]:
            n, v = line.split(":", 1)
            r.headers.append((n.strip(), v.strip()))
        try:
            if method == "HEAD" or r.status in (204, 304):
                r.ended = "framed"
            elif (r.header("Transfer-Encoding") or "").lower() == "chunked":
                r.body = self._chunked()
                r.ended = "framed"
            elif r.header("Content-Length") is not None and r.header("Connection") != "close":
                n = int(r.header("Content-Length"))
                while len(self.buf) < n:
                    data = self._recv()
                    if not data:
                        break
                    self.buf += data
                r.body, self.buf = self.buf[:n], self.buf[n:]
                r.ended = "framed" if len(r.body) == n else "eof"
            else:
                while True:
                    data = self._recv()
                    if not data:
                        break
                    self.buf += data
                r.body, self.buf = self.buf, b""
                r.ended = "eof"
        except ConnectionResetError:
            r.body, self.buf = self.buf, b""
            r.ended = "reset"
        r.recvs = self.recvs
        return r

    def _chunked(self):
        body = b""
        while True:
            while b"\r\n" not in self.buf:
                self.buf += self._recv()
            line, self.buf = self.buf.split(b"\r\n", 1)
            n = int(line, 16)
            while len(self.buf) < n + 2:
                self.buf += self._recv()
            body += self.buf[:n]
            self.buf = self.buf[n + 2:]
            if n == 0:
                return body

    def close(self):
        self.sock.close()


class ServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc, ports = start_server()
        cls.port = ports["PORT"]
        cls.counter = 0

    @classmethod
    def tearDownClass(cls):
        cls.proc.stdin.close()
        cls.proc.wait(10)

    def scenario(self):
        ServerTest.counter += 1
        return "%s-%d" % (self.id().rsplit(".", 1)[1], ServerTest.counter)

    def get(self, sc, knobs="", headers=(), name="f.bin", method="GET", host="127.0.0.1"):
        c = Client(self.port, host)
        try:
            return c.request("/s/%s/%s?%s" % (sc, name, knobs), headers, method)
        finally:
            c.close()

    def get_in_background(self, sc, knobs):
        """A GET on a thread of its own; the future's result() is the reply."""
        pool = concurrent.futures.ThreadPoolExecutor(1)
        try:
            return pool.submit(self.get, sc, knobs)
        finally:
            pool.shutdown(wait=False)

    def control(self, path, method="GET"):
        c = Client(self.port)
        try:
            r = c.request(path, method=method)
        finally:
            c.close()
        self.assertEqual(r.status, 200, r.body)
        return r.body

    def log(self, sc):
        return json.loads(self.control("/__log?s=" + sc))

    def stats(self, sc):
        return json.loads(self.control("/__stats?s=" + sc))

    def wait(self, sc, conditions):
        """The counts once the conditions hold, on the server's side."""
        counts = json.loads(self.control("/__wait?s=%s&%s" % (sc, conditions)))
        self.assertTrue(counts["met"], (conditions, counts))
        return counts

    def settled_log(self, sc):
        """The log once every request of the scenario has ended on the server's side."""
        self.wait(sc, "in_flight=0")
        return self.log(sc)

    def settled_stats(self, sc):
        """The counters once no request runs and the server has seen every client leave."""
        self.wait(sc, "in_flight=0&connections=0")
        return self.stats(sc)

    def wait_in_flight(self, sc, n):
        self.wait(sc, "in_flight=%d" % n)

    def start(self, sc, knobs):
        """A request left running on a connection of its own; closing the client ends it."""
        c = Client(self.port)
        c.sock.sendall(("GET /s/%s/f.bin?%s HTTP/1.1\r\nHost: x\r\n\r\n" % (sc, knobs)).encode())
        return c

    # --- ranges -------------------------------------------------------------------------------

    def test_ranges(self):
        sc = self.scenario()
        size = 10000
        cases = [
            # knobs, Range, status, Content-Range, (first, length) of the body
            ("", "bytes=100-199", 206, "bytes 100-199/10000", (100, 100)),
            ("", "bytes=9990-", 206, "bytes 9990-9999/10000", (9990, 10)),
            ("", "bytes=-5", 206, "bytes 9995-9999/10000", (9995, 5)),
            ("", "bytes=9000-20000", 206, "bytes 9000-9999/10000", (9000, 1000)),
            ("", "bytes=10000-", 416, "bytes */10000", None),
            ("", "bytes=0-1,5-6", 200, None, (0, size)),
            ("", "pages=1-2", 200, None, (0, size)),
            ("range=ignore", "bytes=0-9", 200, None, (0, size)),
            ("range=probe_only", "bytes=0-0", 206, "bytes 0-0/10000", (0, 1)),
            ("range=probe_only", "bytes=5-9", 200, None, (0, size)),
            ("range=wrong_start&offset=3", "bytes=10-19", 206, "bytes 13-22/10000", (13, 10)),
            ("range=star_total", "bytes=0-9", 206, "bytes 0-9/*", (0, 10)),
            ("range=no_content_range", "bytes=0-9", 206, None, (0, 10)),
            ("range=bad_total&total=-5", "bytes=0-9", 206, "bytes 0-9/-5", (0, 10)),
            ("range=cap&cap=7", "bytes=0-99", 206, "bytes 0-6/10000", (0, 7)),
            ("range=overlong", "bytes=0-9", 206, "bytes 0-9999/10000", (0, size)),
            ("range=416_bare", "bytes=0-9", 416, None, None),
        ]
        for knobs, rng, status, crange, body in cases:
            with self.subTest(knobs=knobs, range=rng):
                r = self.get(sc, "size=10000&seed=9&" + knobs, [("Range", rng)])
                self.assertEqual(r.status, status)
                self.assertEqual(r.header("Content-Range"), crange)
                if body is not None:
                    self.assertEqual(r.body, content(9, *body))
                self.assertEqual(r.header("Accept-Ranges"),
                                 None if knobs == "range=ignore" else "bytes")

    def test_if_range(self):
        sc = self.scenario()
        plain = self.get(sc, "size=10000")
        etag, lm = plain.header("ETag"), plain.header("Last-Modified")
        cases = [
            # knobs, If-Range, status
            ("", etag, 206),
            ("", lm, 206),
            ("", '"other"', 200),
            ("", "W/" + etag, 200),
            ("", "Mon, 01 Jan 2001 00:00:00 GMT", 200),
            ("no_etag", etag, 200),
            ("etag=W/%22w%22", 'W/"w"', 200),
            ("ignore_if_range", '"other"', 206),
        ]
        for knobs, value, status in cases:
            with self.subTest(knobs=knobs, if_range=value):
                r = self.get(sc, "size=10000&" + knobs, [("Range", "bytes=0-9"), ("If-Range", value)])
                self.assertEqual(r.status, status)

    def test_empty_file(self):
        sc = self.scenario()
        r = self.get(sc, "size=0", [("Range", "bytes=0-0")])
        self.assertEqual((r.status, r.header("Content-Range")), (416, "bytes */0"))
        r = self.get(sc, "size=0")
        self.assertEqual((r.status, r.header("Content-Length"), r.body), (200, "0", b""))

    # --- length -------------------------------------------------------------------------------

    def test_lengths(self):
        sc = self.scenario()
        r = self.get(sc, "size=3000&len=none")
        self.assertIsNone(r.header("Content-Length"))
        self.assertEqual((r.body, r.ended), (content(1, 0, 3000), "eof"))
        r = self.get(sc, "size=100000&len=chunked", [("Range", "bytes=10-70009")])
        self.assertEqual(r.header("Transfer-Encoding"), "chunked")
        self.assertEqual(r.body, content(1, 10, 70000))
        r = self.get(sc, "size=100&len=lie&claim=50")
        self.assertEqual(r.header("Content-Length"), "50")
        self.assertEqual(r.body, content(1, 0, 100))  # all of it, then the server closes
        r = self.get(sc, "size=100&len=longer&extra=5", [("Range", "bytes=90-99")])
        self.assertEqual((r.header("Content-Range"), r.header("Content-Length")),
                         ("bytes 90-99/100", "15"))
        self.assertEqual(r.body, content(1, 90, 15))

    # --- headers ------------------------------------------------------------------------------

    def test_headers(self):
        sc = self.scenario()
        a = self.get(sc, "size=100&seed=4")
        b = self.get(sc, "size=100&seed=4")
        c = self.get(sc, "size=101&seed=4")
        for h in ("ETag", "Last-Modified"):
            self.assertEqual(a.header(h), b.header(h))
            self.assertNotEqual(a.header(h), c.header(h))
        self.assertEqual(a.header("Content-Type"), "application/octet-stream")
        r = self.get(sc, "etag=%22v1%22&lm=yesterday&ctype=text/html;%20charset=x&cenc=gzip&"
                         "cd=attachment;%20filename=%22caf%E9.txt%22")
        self.assertEqual(r.header("ETag"), '"v1"')
        self.assertEqual(r.header("Last-Modified"), "yesterday")
        self.assertEqual(r.header("Content-Type"), "text/html; charset=x")
        self.assertEqual(r.header("Content-Encoding"), "gzip")
        self.assertEqual(r.header("Content-Disposition"), 'attachment; filename="caf\xe9.txt"')
        self.assertEqual(r.body, content(1, 0, 1048576))  # default size, not compressed
        r = self.get(sc, "size=1&no_etag&no_lm")
        self.assertIsNone(r.header("ETag"))
        self.assertIsNone(r.header("Last-Modified"))

    # --- content ------------------------------------------------------------------------------

    def test_variant_and_change(self):
        sc = self.scenario()
        r = self.get(sc, "size=20000&seed=2&variant=3&variant_at=5000&variant_len=100")
        self.assertEqual(r.body, content(2, 0, 5000) + content(3, 5000, 100) +
                         content(2, 5100, 14900))
        sc = self.scenario()
        knobs = "size=1000&seed=2&change_after=1&size2=2000"
        first, second = self.get(sc, knobs), self.get(sc, knobs)
        self.assertEqual(first.body, content(2, 0, 1000))
        self.assertEqual(second.body, content(3, 0, 2000))
        self.assertNotEqual(first.header("ETag"), second.header("ETag"))
        self.assertNotEqual(first.header("Last-Modified"), second.header("Last-Modified"))
        sc = self.scenario()
        bodies = [self.get(sc, "size=100&change_every=2").body for _ in range(5)]
        self.assertEqual(bodies, [content(s, 0, 100) for s in (1, 1, 2, 2, 3)])

    def test_pool_of_backends(self):
        sc = self.scenario()
        replies = [self.get(sc, "size=10000&pool=3", [("Range", "bytes=0-9")]) for _ in range(4)]
        self.assertEqual([r.body for r in replies], [content(1, 0, 10)] * 4)
        etags = [r.header("ETag") for r in replies]
        self.assertEqual(etags, ['"z1-2710-b0"', '"z1-2710-b1"', '"z1-2710-b2"', '"z1-2710-b0"'])
        self.assertEqual(len({r.header("Last-Modified") for r in replies}), 3)
        # If-Range with backend 0's ETag: backend 0 honours it, 1 answers the whole file, and 2
        # ignores If-Range altogether.
        sc = self.scenario()
        statuses = [self.get(sc, "size=10000&pool=3&pool_ignores=2",
                             [("Range", "bytes=0-9"), ("If-Range", '"z1-2710-b0"')]).status
                    for _ in range(3)]
        self.assertEqual(statuses, [206, 200, 206])

    def test_last_modified_now(self):
        r = self.get(self.scenario(), "size=10&lm_now")
        self.assertEqual(r.header("Last-Modified"), r.header("Date"))

    # --- statuses -----------------------------------------------------------------------------

    def test_statuses(self):
        sc = self.scenario()
        r = self.get(sc, "status=404")
        self.assertEqual(r.status, 404)
        sc = self.scenario()
        codes = [self.get(sc, "size=10&fail_first=2&fail_status=429&retry_after=nan").status
                 for _ in range(3)]
        self.assertEqual(codes, [429, 429, 200])
        self.assertEqual(self.settled_log(sc)[0]["sent_headers"].count(["Retry-After", "nan"]), 1)
        sc = self.scenario()
        codes = [self.get(sc, "size=100&fail_every=2").status for _ in range(4)]
        self.assertEqual(codes, [200, 503, 200, 503])
        # fail_at counts only requests covering the offset.
        sc = self.scenario()
        k = "size=100&fail_first=1&fail_at=50"
        codes = [self.get(sc, k, [("Range", rng)]).status
                 for rng in ("bytes=0-9", "bytes=40-59", "bytes=40-59", "bytes=50-")]
        self.assertEqual(codes, [206, 503, 206, 206])
        self.assertEqual([e["range"] for e in self.settled_log(sc)], [[0, 9], [40, 59], [40, 59], [50, None]])

    def test_busy_when_in_flight(self):
        sc = self.scenario()
        date = "Wed, 21 Oct 2015 07:28:00 GMT"
        k = ("size=100000&status_when_inflight_over=1&busy_status=429&retry_after=" +
             urllib.parse.quote(date))
        slow = self.start(sc, k + "&ttfb=60")
        self.wait_in_flight(sc, 1)
        r = self.get(sc, k)
        slow.close()
        self.settled_stats(sc)
        self.assertEqual((r.status, r.header("Retry-After")), (429, date))
        self.assertEqual(self.get(sc, k, [("Range", "bytes=0-0")]).status, 206)

    # --- queueing and timing ------------------------------------------------------------------

    def test_queue_over(self):
        sc = self.scenario()
        k = "size=10&queue_over=1&hold=30"
        first = self.start(sc, k + "&ttfb=60")
        self.wait_in_flight(sc, 1)
        second = threading.Thread(target=self.get, args=(sc, k + "&ttfb=0.6"))
        second.start()
        self.wait_in_flight(sc, 2)
        first.close()
        second.join()
        first, second = self.settled_log(sc)
        self.assertEqual((first["queued"], second["queued"]), (False, True))
        # The second waited for the first to end, then took its own ttfb.
        self.assertGreater(second["t_end"] - first["t_end"], 0.5)
        self.assertEqual(self.settled_stats(sc)["max_in_flight"], 2)

    def test_queue_hold_deadline(self):
        sc = self.scenario()
        k = "size=10&queue_over=1&hold=0.3"
        first = self.start(sc, k + "&ttfb=60")
        self.wait_in_flight(sc, 1)
        began = time.monotonic()
        self.assertEqual(self.get(sc, k).status, 200)
        # Served at its hold deadline, long before the first request would have ended.
        self.assertLess(time.monotonic() - began, 30)
        first.close()
        self.assertTrue(self.settled_log(sc)[1]["queued"])

    def test_timing(self):
        cases = [
            # knobs, at least, at most (seconds)
            ("size=10&ttfb=0.5", 0.5, 5),
            ("size=10000&stall_at=5000&stall=0.5", 0.5, 5),
            ("size=100000&rate=200000", 0.4, 5),
            ("size=100000&rate_for=50000:100000", 0.4, 5),
        ]
        for knobs, low, high in cases:
            with self.subTest(knobs=knobs):
                sc = self.scenario()
                began = time.monotonic()
                r = self.get(sc, knobs)
                took = time.monotonic() - began
                self.assertEqual(r.body, content(1, 0, int(knobs.split("&")[0][5:])))
                self.assertGreaterEqual(took, low)
                self.assertLess(took, high)
        # The slow half only: a range below the throttled offset is quick.
        sc = self.scenario()
        began = time.monotonic()
        self.get(sc, "size=100000&rate_for=50000:1000", [("Range", "bytes=0-49999")])
        self.assertLess(time.monotonic() - began, 10)  # 50 s if it were throttled

    def test_trickle_for(self):
        sc = self.scenario()
        k = "size=20000&trickle=4000&trickle_for=2"
        durations = []
        for _ in range(3):
            began = time.monotonic()
            self.assertEqual(self.get(sc, k).body, content(1, 0, 20000))
            durations.append(time.monotonic() - began)
        self.assertLess(durations[0], 2)
        self.assertGreaterEqual(durations[1], 4)
        self.assertLess(durations[2], 2)

    def test_ttfb_for_and_stall_times(self):
        sc = self.scenario()
        durations = []
        for _ in range(3):
            began = time.monotonic()
            self.get(sc, "size=10&ttfb=1&ttfb_for=2")
            durations.append(time.monotonic() - began)
        self.assertLess(durations[0], 0.9)
        self.assertGreaterEqual(durations[1], 1)
        self.assertLess(durations[2], 0.9)
        sc = self.scenario()
        k = "size=1000&stall_at=10&stall=1&stall_times=1"
        began = time.monotonic()
        self.get(sc, k)
        self.assertGreaterEqual(time.monotonic() - began, 1)
        began = time.monotonic()
        self.get(sc, k)
        self.assertLess(time.monotonic() - began, 0.9)

    def test_hold_until_released(self):
        sc = self.scenario()
        held = self.get_in_background(sc, "size=5000&hold_at=1000&hold_times=1")
        self.wait(sc, "held=1")
        self.assertEqual(self.log(sc)[0]["body_bytes"], 1000)
        second = self.get(sc, "size=5000&hold_at=1000&hold_times=1")  # the hold is used up
        self.assertEqual(second.body, content(1, 0, 5000))
        self.control("/__set?s=%s&release=1" % sc, "POST")
        self.assertEqual(held.result().body, content(1, 0, 5000))
        self.assertFalse(self.settled_log(sc)[0]["held"])

    def test_hold_head_and_a_client_leaving_meanwhile(self):
        sc = self.scenario()
        left = self.start(sc, "size=100&hold_head")
        self.wait(sc, "held=1")
        left.close()
        self.wait(sc, "held=0&in_flight=0")
        held = self.get_in_background(sc, "size=100&hold_head")
        self.wait(sc, "held=1")
        entry = self.log(sc)[1]
        self.assertEqual((entry["status"], entry["sent_headers"]), (None, []))
        self.control("/__set?s=%s&release=1" % sc, "POST")
        self.assertEqual(held.result().body, content(1, 0, 100))
        first, second = self.settled_log(sc)
        # The one that left still says so: held, and closed early.
        self.assertEqual((first["held"], first["closed_early"], first["status"]),
                         (True, True, None))
        self.assertEqual((second["held"], second["closed_early"]), (False, False))

    def test_wait(self):
        sc = self.scenario()
        before = self.wait(sc, "")["changes"]
        clients = [self.start(sc, "size=10&hold_head") for _ in range(3)]
        counts = self.wait(sc, "held>=2&requests>=2")
        self.assertGreaterEqual(counts["held"], 2)
        self.assertNotEqual(self.wait(sc, "changes!=%d" % before)["changes"], before)
        counts = self.wait(sc, "held=3&in_flight=3&connections=3")
        self.assertEqual((counts["requests"], counts["peers"]), (3, 0))
        for c in clients:
            c.close()
        self.wait(sc, "held=0&in_flight=0&connections=0")
        self.control("/__announce?s=%s&peer_id=p&port=6881" % sc)
        self.assertEqual(self.wait(sc, "peers>=1")["peers"], 1)
        for bad in ("nothing=1", "held=x"):
            c = Client(self.port)
            try:
                self.assertEqual(c.request("/__wait?s=%s&%s" % (sc, bad)).status, 400, bad)
            finally:
                c.close()

    def test_drip(self):
        sc = self.scenario()
        c = Client(self.port)
        r = c.request("/s/%s/f.bin?size=300&drip=5" % sc)
        c.close()
        self.assertEqual(r.body, content(1, 0, 300))
        self.assertGreater(r.recvs, 20)

    def test_disconnect_ends_a_stall(self):
        sc = self.scenario()
        c = self.start(sc, "size=1000&stall_at=0&stall=60")
        self.wait_in_flight(sc, 1)
        c.close()
        entry = self.settled_log(sc)[0]
        self.assertIsNotNone(entry["t_end"])
        self.assertTrue(entry["closed_early"])

    # --- drops --------------------------------------------------------------------------------

    def test_drops(self):
        sc = self.scenario()
        r = self.get(sc, "size=1000&drop_after=100")
        self.assertEqual((r.status, r.body, r.ended), (200, content(1, 0, 100), "eof"))
        r = self.get(sc, "size=100000&reset_after=100")
        self.assertEqual((r.status, r.ended), (200, "reset"))
        r = self.get(sc, "size=10&drop_before_headers")
        self.assertEqual((r.status, r.body, r.ended), (None, b"", "eof"))
        sc = self.scenario()
        k = "size=1000&drop_after=10&drop_times=1"
        self.assertEqual(self.get(sc, k).ended, "eof")
        r = self.get(sc, k)
        self.assertEqual((r.ended, r.body), ("framed", content(1, 0, 1000)))
        self.assertEqual([e["dropped"] for e in self.settled_log(sc)], ["fin", None])

    # --- redirects ----------------------------------------------------------------------------

    def test_redirects(self):
        sc = self.scenario()
        p = self.port
        r = self.get(sc, "size=10&redirect=2&code=307")
        self.assertEqual(r.status, 307)
        self.assertEqual(r.header("Location"),
                         "http://127.0.0.1/s/%s/f.bin?size=10&redirect=1&code=307" % sc)
        r = self.get(sc, "size=10&redirect=1&relative", name="dir/g.bin")
        self.assertEqual((r.status, r.header("Location")), (302, "g.bin?size=10&redirect=0&relative="))
        target = urllib.parse.quote("127.0.0.2:%d/s/%s/h.bin?size=5" % (p, sc), safe="")
        r = self.get(sc, "redirect_to=" + target + "&code=308")
        self.assertEqual((r.status, r.header("Location")),
                         (308, "http://127.0.0.2:%d/s/%s/h.bin?size=5" % (p, sc)))
        r = self.get(sc, "redirect_scheme=file")
        self.assertEqual(r.header("Location"), "file:///etc/passwd")
        r = self.get(sc, "redirect_loop&size=3")
        self.assertEqual(r.header("Location"), "http://127.0.0.1/s/%s/f.bin?redirect_loop&size=3" % sc)
        # curl follows a chain to the end and stops a loop.
        url = "http://127.0.0.1:%d/s/%s/f.bin?size=10&redirect=3" % (p, sc)
        out = subprocess.run(["curl", "-s", "-L", "--noproxy", "*", url], capture_output=True)
        self.assertEqual(out.stdout, content(1, 0, 10))
        url = "http://127.0.0.1:%d/s/%s/f.bin?redirect_loop" % (p, sc)
        out = subprocess.run(["curl", "-s", "-L", "--max-redirs", "5", "--noproxy", "*", url])
        self.assertEqual(out.returncode, 47)  # too many redirects
        targets = urllib.parse.quote("127.0.0.2:%d/s/%s/a?size=1,127.0.0.3:%d/s/%s/b?size=2"
                                     % (p, sc, p, sc), safe="")
        hosts = [self.get(sc, "redirect_cycle=" + targets).header("Location") for _ in range(3)]
        self.assertEqual(hosts, ["http://127.0.0.2:%d/s/%s/a?size=1" % (p, sc),
                                 "http://127.0.0.3:%d/s/%s/b?size=2" % (p, sc),
                                 "http://127.0.0.2:%d/s/%s/a?size=1" % (p, sc)])

    def test_expiring_signed_url(self):
        sc = self.scenario()
        r = self.get(sc, "size=10&redirect_then=403&after=1")
        self.assertEqual(r.status, 302)
        signed = urllib.parse.urlsplit(r.header("Location"))
        self.assertIn("sig=1", signed.query)
        c = Client(self.port)
        self.assertEqual(c.request(signed.path + "?" + signed.query).status, 200)
        self.assertEqual(c.request(signed.path + "?" + signed.query).status, 403)
        c.close()
        r = self.get(sc, "size=10&redirect_then=403&after=1")
        self.assertIn("sig=2", r.header("Location"))

    # --- connections and control --------------------------------------------------------------

    def test_keep_alive_and_conn_close(self):
        sc = self.scenario()
        c = Client(self.port)
        a = c.request("/s/%s/f.bin?size=10" % sc)
        b = c.request("/s/%s/f.bin?size=10" % sc, [("Range", "bytes=0-1")])
        self.assertEqual((a.status, b.status), (200, 206))
        r = c.request("/s/%s/f.bin?size=10&conn=close" % sc)
        self.assertEqual(r.header("Connection"), "close")
        self.assertEqual(c._recv(), b"")
        c.close()
        log = self.settled_log(sc)
        self.assertEqual(len({e["conn"] for e in log}), 1)
        self.assertEqual(self.settled_stats(sc)["total_connections"], 1)

    def test_garbage(self):
        r = self.get(self.scenario(), "garbage")
        self.assertEqual(r.status, None)
        self.assertNotEqual(r.body[:5], b"HTTP/")

    def test_hosts(self):
        sc = self.scenario()
        for host in ("127.0.0.1", "127.0.0.2", "127.0.0.3"):
            r = self.get(sc, "size=10", host=host)
            self.assertEqual(r.status, 200)
        self.assertEqual([e["local"].split(":")[0] for e in self.settled_log(sc)],
                         ["127.0.0.1", "127.0.0.2", "127.0.0.3"])
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.4", self.port), timeout=5)

    def test_log_stats_set_reset(self):
        sc = self.scenario()
        self.get(sc, "size=100", [("Range", "bytes=5-"), ("Cookie", "a=b")])
        entry = self.settled_log(sc)[0]
        self.assertEqual(entry["range"], [5, None])
        self.assertEqual(entry["status"], 206)
        self.assertEqual(entry["body_bytes"], 95)
        self.assertIn(["Cookie", "a=b"], entry["headers"])
        self.assertTrue(entry["request_line"].startswith("GET /s/%s/f.bin?size=100 " % sc))
        self.assertLessEqual(entry["t_start"], entry["t_end"])
        self.assertFalse(entry["closed_early"])
        self.control("/__set?s=%s&status=410&size=5" % sc, "POST")
        self.assertEqual(self.get(sc, "size=100&status=200").status, 410)
        self.control("/__set?s=%s&unset=status" % sc, "POST")
        self.assertEqual(self.get(sc, "size=100").body, content(1, 0, 5))
        self.assertEqual(self.settled_stats(sc)["requests"], 3)
        self.control("/__reset?s=" + sc, "POST")
        self.assertEqual(self.stats(sc)["requests"], 0)
        self.assertEqual(self.log(sc), [])
        self.assertEqual(self.get(sc, "size=100").body, content(1, 0, 100))

    def test_parallel_connections_in_stats(self):
        sc = self.scenario()
        # Requests that wait for their head until their client leaves: all five are there at once.
        clients = [self.start(sc, "size=10&ttfb=60") for _ in range(5)]
        self.wait_in_flight(sc, 5)
        for c in clients:
            c.close()
        stats = self.settled_stats(sc)
        self.assertEqual((stats["max_in_flight"], stats["max_connections"]), (5, 5))
        self.assertEqual((stats["in_flight"], stats["connections"]), (0, 0))

    def test_announce(self):
        sc = self.scenario()

        def announce(port, extra=""):
            body = self.control("/__announce?s=%s&info_hash=%%01%%02&peer_id=p%d&port=%d%s"
                                % (sc, port, port, extra))
            self.assertTrue(body.startswith(b"d") and b"8:intervali30e" in body)
            peers = body[body.index(b"5:peers") + 7:]
            n = int(peers[:peers.index(b":")])
            raw = peers[peers.index(b":") + 1:][:n]
            return [(socket.inet_ntoa(raw[i:i + 4]), int.from_bytes(raw[i + 4:i + 6], "big"))
                    for i in range(0, n, 6)]

        self.assertEqual(announce(6881), [])
        self.assertEqual(announce(6882), [("127.0.0.1", 6881)])
        self.assertEqual(announce(6881), [("127.0.0.1", 6882)])
        announce(6882, "&event=stopped")
        self.assertEqual(announce(6881), [])

    def test_throughput(self):
        sc = self.scenario()
        size = 64 * 1024 * 1024
        for label in ("cold", "warm"):
            c = Client(self.port)
            began = time.monotonic()
            c.sock.sendall(("GET /s/%s/big.bin?size=%d&seed=11 HTTP/1.1\r\nHost: x\r\n\r\n"
                            % (sc, size)).encode())
            head = b""
            while b"\r\n\r\n" not in head:
                head += c.sock.recv(65536)
            got = len(head.split(b"\r\n\r\n", 1)[1])
            while got < size:
                data = c.sock.recv(1 << 20)
                if not data:
                    break
                got += len(data)
            c.close()
            took = time.monotonic() - began
            print("\n  64 MiB %s: %.0f MB/s" % (label, size / took / 1e6), end=" ", flush=True)
            self.assertEqual(got, size)
            self.assertLess(took, 20)


class ProcessTest(unittest.TestCase):
    def test_exits_at_stdin_eof(self):
        proc, _ = start_server()
        proc.stdin.close()
        self.assertEqual(proc.wait(5), 0)

    @unittest.skipIf(shutil.which("openssl") is None or shutil.which("curl") is None,
                     "needs openssl and curl")
    def test_tls(self):
        d = tempfile.mkdtemp()
        try:
            cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out",
                            cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                            "subjectAltName=IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3"],
                           check=True, capture_output=True)
            proc, ports = start_server("--tls-cert", cert, "--tls-key", key)
            try:
                url = "https://127.0.0.2:%d/s/tls/f.bin?size=5000&seed=8" % ports["TLSPORT"]
                out = subprocess.run(["curl", "-s", "--noproxy", "*", "--cacert", cert, "-r",
                                      "100-", url], capture_output=True)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertEqual(out.stdout, content(8, 100, 4900))
                def control(target):
                    c = Client(ports["PORT"])
                    try:
                        return json.loads(c.request(target).body)
                    finally:
                        c.close()
                self.assertTrue(control("/__wait?s=tls&in_flight=0")["met"])
                entry = control("/__log?s=tls")[0]
                self.assertEqual((entry["scheme"], entry["status"]), ("https", 206))
            finally:
                proc.stdin.close()
                proc.wait(5)
        finally:
            shutil.rmtree(d)


if __name__ == "__main__":
    unittest.main(verbosity=2)
