#!/usr/bin/env python3
"""Fault-injecting HTTP/1.1 test server for the transfer engine's tests.

Standard library only. HTTP/1.1 framing is written by hand, since the faults are about framing.

Process
  fault_server.py [--tls-cert CERT --tls-key KEY]
  Binds one port on 127.0.0.1, 127.0.0.2 and 127.0.0.3 (nothing else) and prints "PORT <n>";
  with a certificate also a TLS port on the same three addresses, printed as "TLSPORT <n>".
  Exits at EOF on stdin and after 15 minutes. One thread per connection, keep-alive by default.
  Every wait (hold, ttfb, stall) is capped at 120 s and every response at 600 s; all of them
  end early when the client disconnects.

Content
  A virtual file is a function of (seed, offset): block i (4096 bytes) is the first 4096 bytes of
  SHAKE128(seed as 8 bytes big-endian || i as 8 bytes big-endian). Defaults: seed=1, size=1048576.
  ETag defaults to the quoted "z<seed hex>-<size hex>" (seed 1, size 1000: "z1-3e8" with its
  quotes) and Last-Modified to an IMF date at
  1500000000 + (seed * 7919 + size) % 100000000 seconds since the epoch, so both are stable
  across requests and change whenever seed or size changes.

URLs
  /s/<scenario>/<file-name>?<knobs>   a file; <file-name> is free (it may hold slashes)
  GET  /__log?s=<id>        JSON list, one object per request (see "Log" below)
  GET  /__stats?s=<id>      JSON: requests, in_flight, max_in_flight (high-water mark),
                            connections (open ones that carried a request of the scenario),
                            max_connections (its high-water mark), total_connections (TCP
                            connections that carried one, ever), bytes_sent (body bytes handed
                            to the connections, whether the client read them or not)
  POST /__set?s=<id>&k=v..  knobs merged into every later request of the scenario; they override
                            the request's own query; unset=a,b removes knobs. GET works too.
  POST /__reset?s=<id>      forget the scenario (counters, log, set knobs, tracker peers);
                            what is open now keeps counting
  GET  /__wait?s=<id>&<count><op><n>..  answers once every condition holds (op "=", ">=" or
                            "!="), or after 120 s: JSON of all counts plus "met" (whether they
                            held). Counts: requests, in_flight, connections, held (requests in
                            a hold now), peers (of the tracker stub), changes (grows whenever
                            another count or a log entry's "held" changes)
  GET  /__announce?s=<id>&port=..&peer_id=..[&event=stopped]
                            tracker stub: remembers the peer (client address, port), answers
                            bencoded interval 30 and the other peers of the scenario as a
                            compact list (6 bytes each)

Counters are per scenario and count the scenario's file requests (control requests excluded);
each request gets its 1-based index at arrival. Nothing is counted per connection.
A request meets the knobs in this order, the first that answers wins: busy check, queue gate,
ttfb, hold_head, drop_before_headers, garbage, redirects, fail_first, fail_every, status, then content
(ranges, length, headers, body faults).

Knobs (query parameters; values percent-decoded to bytes, kept as Latin-1 text; combinable)
  ranges    (default) "bytes=a-b", "bytes=a-" and "bytes=-n" give 206 "bytes a-b/T" plus
            Accept-Ranges: bytes; a start at or past T gives 416 "bytes */T"; a Range that does
            not parse, or several ranges, is ignored (200 whole file). size=0 and any Range: 416.
            range=ignore          always 200 with the whole file, no Accept-Ranges
            range=probe_only      only "bytes=0-0" gets 206, other ranges 200 whole file
            range=wrong_start&offset=k  206 labelled and filled from a+k (clamped into the file),
                                  same length where the file allows
            range=star_total      Content-Range "bytes a-b/*"
            range=no_content_range 206 without Content-Range
            range=bad_total&total=v Content-Range "bytes a-b/v", v verbatim
            range=cap&cap=n       at most n bytes: "bytes a-min(b,a+n-1)/T"
            range=overlong        206 from a to the end of the file whatever b is
            range=416_bare        every ranged request gets 416 without Content-Range
            If-Range              honoured: a Range whose If-Range is not the current strong
                                  ETag (a quoted value) or Last-Modified date (anything else)
                                  is ignored (200 whole file); ignore_if_range turns that off
  pool      pool=n[&pool_ignores=i,j]  n backends behind the URL, each with the same bytes but
                                  its own validators: request index r goes to backend
                                  (r - 1) % n, whose ETag is "z<seed hex>-<size hex>-b<i>" (quoted)
                                  and whose Last-Modified lies i seconds after the default;
                                  If-Range is judged by that backend's validators, and the
                                  backends listed in pool_ignores ignore it
  length    len=none              no Content-Length; the body ends by closing the connection
            len=chunked           Transfer-Encoding: chunked
            len=lie&claim=n       Content-Length: n, the real body follows, then close
            len=longer&extra=n    the body and its Content-Length run n bytes past the range
                                  (the content stream continues), Content-Range unchanged
  headers   etag=v, lm=v          verbatim values (v may be empty); no_etag, no_lm omit them
            lm_now                Last-Modified is the time of the reply, equal to its Date
            ctype=v               Content-Type (default application/octet-stream)
            cd=v                  Content-Disposition, raw bytes (percent-encode in the query)
            cenc=v                Content-Encoding (a false "gzip": bytes are not compressed)
            big_header=n          one header X-Big of n bytes
  content   size=n, seed=n        the file (defaults above)
            variant=k&variant_at=o[&variant_len=n]  bytes [o, o+n) come from seed k at the same
                                  offsets (n defaults to 4096)
            change_after=k[&seed2=s][&size2=n]  requests with index > k serve seed2 (default
                                  seed+1) and size2 (default size); default ETag and
                                  Last-Modified follow
            change_every=k        the file changes every k requests: request index r serves
                                  seed + (r - 1) // k
  statuses  status=c              every request answers c with a short text body
            fail_first=n[&fail_status=c][&fail_at=o]  the first n requests answer c (default
                                  503); with fail_at only requests whose byte range covers
                                  offset o count and fail (a counter of their own)
            fail_every=k          requests whose index is a multiple of k answer fail_status
            status_when_inflight_over=c[&busy_status=503|429]  a request arriving while more
                                  than c requests of the scenario are in flight (itself
                                  included) is answered busy_status (default 503) at once
            retry_after=v         Retry-After: v (verbatim) on every error answer above
  queueing  queue_over=c[&hold=s] at most c requests are served at once; later ones are read
                                  but get no headers until a slot frees or s seconds (default
                                  60) pass; then they are served
  timing    ttfb=s[&ttfb_for=i,j] wait s seconds before the headers (only requests with those
                                  indices when ttfb_for is given)
            stall_at=o&stall=s[&stall_times=k]  pause s seconds (default 60) when the body
                                  reaches file offset o; only the first k requests reaching it
            hold_at=o[&hold_times=k]  pause when the body reaches file offset o until the
                                  knob release is set on the scenario (POST /__set?release=1);
                                  only the first k requests reaching it; the log entry says
                                  "held": true meanwhile, and still once the client has left
                                  during the hold
            hold_head[&hold_times=k]  the same before the headers
            rate=n                body at n bytes/s, per request
            rate_for=o:n[,o:n..]  bytes at file offsets >= o go at n bytes/s per request (the
                                  last entry whose o is <= the offset applies; 0 = rate's)
            trickle=n&trickle_for=i[,j..]  the bodies of the requests with those indices go at
                                  n bytes/s, whatever rate and rate_for say (one slow
                                  connection among fast ones)
            drip[=n]              head written byte by byte, body n bytes (default 7) per write,
                                  1 ms apart; keep such files small
  drops     drop_after=n          close (FIN) after n body bytes
            reset_after=n         reset (RST, SO_LINGER 0) after n body bytes
            drop_times=k          the two above and drop_before_headers hit only the first k
                                  requests that reach them
            drop_before_headers   read the request, close without answering
  redirects redirect=n[&code=301|302|307|308]  n redirects (default code 302) to the same URL
                                  with redirect=n-1
            redirect_to=h:p/path  one redirect to "http://h:p/path" (or the scheme given by
                                  redirect_scheme)
            redirect_scheme=file  Location "file:///etc/passwd" (or file://<redirect_to>)
            relative              the Location of redirect=n is the relative reference
                                  "<last path segment>?<query>"
            redirect_loop         Location is the request URL itself, every time
            redirect_then=c[&after=k]  expiring signed URL: a request without sig= gets 302 to
                                  the same URL plus sig=g (g = 1, 2, .. per scenario); a request
                                  with sig=g is served for its first k (default 1) uses of g,
                                  then answers c
            redirect_cycle=t1,t2..  a redirector in front of mirrors: each request is sent on to
                                  the next target in turn ("h:p/path?query" with the request's
                                  scheme, or a whole URL), counted per scenario
  other     conn=close            Connection: close, then close
            garbage               answer a non-HTTP line and close

Log: one object per request, appended at arrival: index, conn (connection id), scheme, client
and local ("ip:port"), t_start and t_end (monotonic seconds; t_end null while running),
request_line, method, path, headers ([name, value] in order), range ([a, b] with b null for an
open range, [-n] for a suffix, or the raw text when unparsable; null without Range), status,
sent_headers ([name, value]), body_bytes, closed_early (the client went away before the end).
"""

import argparse
import collections
import datetime
import hashlib
import json
import os
import select
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import urllib.parse

BLOCK = 4096
CHUNK = 16 * BLOCK  # unit of the content cache
CACHE_LIMIT = 96 * 1024 * 1024
MAX_WAIT = 120.0
MAX_RESPONSE = 600.0
LIFETIME = 15 * 60
DEFAULT_SIZE = 1048576
DEFAULT_SEED = 1
HOSTS = ("127.0.0.1", "127.0.0.2", "127.0.0.3")


# ---------------------------------------------------------------------------------------------
# Content


class Content:
    def __init__(self):
        self.lock = threading.Lock()
        self.cache = collections.OrderedDict()
        self.cached = 0

    def chunk(self, seed, index):
        key = (seed, index)
        with self.lock:
            data = self.cache.get(key)
            if data is not None:
                self.cache.move_to_end(key)
                return data
        prefix = (seed & 0xFFFFFFFFFFFFFFFF).to_bytes(8, "big")
        first = index * (CHUNK // BLOCK)
        data = b"".join(
            hashlib.shake_128(prefix + (first + i).to_bytes(8, "big")).digest(BLOCK)
            for i in range(CHUNK // BLOCK))
        with self.lock:
            if key not in self.cache:
                self.cache[key] = data
                self.cached += len(data)
                while self.cached > CACHE_LIMIT:
                    _, old = self.cache.popitem(last=False)
                    self.cached -= len(old)
        return data

    def pieces(self, seed, start, length):
        """Yields memoryviews covering [start, start+length) of the stream of seed."""
        pos, end = start, start + length
        while pos < end:
            index, skip = divmod(pos, CHUNK)
            take = min(CHUNK - skip, end - pos)
            yield memoryview(self.chunk(seed, index))[skip:skip + take]
            pos += take

    def read(self, seed, start, length):
        return b"".join(bytes(p) for p in self.pieces(seed, start, length))


CONTENT = Content()


class FileView:
    """The bytes a request sees: one seed, optionally overlaid by a variant window."""

    def __init__(self, seed, size, variant=None):
        self.seed, self.size, self.variant = seed, size, variant

    def pieces(self, start, length):
        if self.variant is None:
            yield from CONTENT.pieces(self.seed, start, length)
            return
        vseed, vstart, vlen = self.variant
        vend = vstart + vlen
        pos, end = start, start + length
        for lo, hi, seed in ((pos, min(end, vstart), self.seed),
                             (max(pos, vstart), min(end, vend), vseed),
                             (max(pos, vend), end, self.seed)):
            if hi > lo:
                yield from CONTENT.pieces(seed, lo, hi - lo)


def default_etag(seed, size):
    return '"z%x-%x"' % (seed, size)


def http_date(epoch):
    dt = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
    days = ("Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun")
    months = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")
    return "%s, %02d %s %04d %02d:%02d:%02d GMT" % (days[dt.weekday()], dt.day,
                                                    months[dt.month - 1], dt.year, dt.hour,
                                                    dt.minute, dt.second)


def default_last_modified(seed, size):
    return http_date(1500000000 + (seed * 7919 + size) % 100000000)


# ---------------------------------------------------------------------------------------------
# Scenarios


class Scenario:
    def __init__(self, sid):
        self.id = sid
        self.cond = threading.Condition()
        self.changes = 0
        self.requests = 0
        self.in_flight = 0
        self.max_in_flight = 0
        self.active = 0  # past the queue gate
        self.connections = 0
        self.max_connections = 0
        self.total_connections = 0
        self.bytes_sent = 0
        self.log = []
        self.knobs = {}
        self.counters = collections.Counter()
        self.signatures = collections.Counter()
        self.next_sig = 0
        self.peers = {}  # peer key -> (ip, port)

    def counts(self):
        """What /__wait compares; called under cond."""
        held = sum(1 for e in self.log if e.get("held") and e["t_end"] is None)
        return dict(self.stats(), held=held, peers=len(self.peers), changes=self.changes)

    def changed(self):
        """Wakes the waits of /__wait; called under cond after a count changed."""
        self.changes += 1
        self.cond.notify_all()

    def stats(self):
        return {
            "requests": self.requests,
            "in_flight": self.in_flight,
            "max_in_flight": self.max_in_flight,
            "connections": self.connections,
            "max_connections": self.max_connections,
            "total_connections": self.total_connections,
            "bytes_sent": self.bytes_sent,
        }

    def reset(self):
        """Forgets everything but what is open now, which keeps counting."""
        self.requests = 0
        self.max_in_flight = self.in_flight
        self.max_connections = self.total_connections = self.connections
        self.bytes_sent = 0
        self.log = []
        self.knobs = {}
        self.counters.clear()
        self.signatures.clear()
        self.next_sig = 0
        self.peers = {}

    def take(self, name, limit):
        """Counts one use of a limited fault; True while fewer than limit were used."""
        with self.cond:
            if limit is not None and self.counters[name] >= limit:
                return False
            self.counters[name] += 1
            return True


WAITABLE = ("requests", "in_flight", "connections", "held", "peers", "changes")
SCENARIOS = {}
SCENARIOS_LOCK = threading.Lock()


def scenario(sid):
    with SCENARIOS_LOCK:
        sc = SCENARIOS.get(sid)
        if sc is None:
            sc = SCENARIOS[sid] = Scenario(sid)
        return sc


# ---------------------------------------------------------------------------------------------
# Connections


class ClientGone(Exception):
    pass


class Dropped(Exception):
    """The response ended on purpose by closing the connection."""


class Connection:
    next_id = 0
    id_lock = threading.Lock()

    def __init__(self, sock, scheme):
        with Connection.id_lock:
            Connection.next_id += 1
            self.id = Connection.next_id
        self.sock = sock
        self.scheme = scheme
        self.rbuf = b""
        self.scenarios = set()
        try:
            self.client = "%s:%d" % sock.getpeername()[:2]
            self.local = "%s:%d" % sock.getsockname()[:2]
        except OSError:
            self.client = self.local = "?"

    def read_head(self):
        """Returns the bytes of one request head, or None at a clean end of the connection."""
        while b"\r\n\r\n" not in self.rbuf:
            if len(self.rbuf) > 65536:
                raise ValueError("request head too long")
            data = self.sock.recv(65536)
            if not data:
                return None
            self.rbuf += data
        head, self.rbuf = self.rbuf.split(b"\r\n\r\n", 1)
        return head

    def read_body(self, length):
        while len(self.rbuf) < length:
            data = self.sock.recv(65536)
            if not data:
                raise ClientGone()
            self.rbuf += data
        body, self.rbuf = self.rbuf[:length], self.rbuf[length:]
        return body

    def gone(self):
        """True when the client has closed; bytes it sent early are kept for the next request."""
        try:
            readable, _, _ = select.select([self.sock], [], [], 0)
        except (OSError, ValueError):
            return True
        if not readable and not (isinstance(self.sock, ssl.SSLSocket) and self.sock.pending()):
            return False
        timeout = self.sock.gettimeout()
        try:
            self.sock.settimeout(0.0)
            data = self.sock.recv(65536)
            if not data:
                return True
            self.rbuf += data
        except (ssl.SSLWantReadError, BlockingIOError):
            return False
        except OSError:
            return True
        finally:
            try:
                self.sock.settimeout(timeout)
            except OSError:
                pass
        return False

    def wait(self, seconds, until=None):
        """Sleeps up to seconds (capped), ending early when until() holds; raises ClientGone."""
        deadline = time.monotonic() + min(max(seconds, 0.0), MAX_WAIT)
        while True:
            if until is not None and until():
                return
            left = deadline - time.monotonic()
            if left <= 0:
                return
            if self.gone():
                raise ClientGone()
            time.sleep(min(left, 0.02))

    def send(self, data):
        try:
            self.sock.sendall(data)
        except (OSError, ValueError):
            raise ClientGone()

    def close(self, reset=False):
        try:
            if reset:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            elif not isinstance(self.sock, ssl.SSLSocket):
                self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass


# ---------------------------------------------------------------------------------------------
# Request parsing


def parse_query(text):
    return dict(urllib.parse.parse_qsl(text, keep_blank_values=True, encoding="latin-1"))


def parse_range(value):
    """(a, b) with b None for "a-", ("suffix", n), or None when it does not parse."""
    value = value.strip()
    if not value.lower().startswith("bytes="):
        return None
    spec = value[6:].strip()
    if "," in spec or "-" not in spec:
        return None
    first, last = (p.strip() for p in spec.split("-", 1))
    if not first:
        return ("suffix", int(last)) if last.isdigit() else None
    if not first.isdigit() or (last and not last.isdigit()):
        return None
    a, b = int(first), (int(last) if last else None)
    if b is not None and b < a:
        return None
    return (a, b)


def num(knobs, name, default=None, kind=int):
    value = knobs.get(name)
    if value is None or value == "":
        return default
    try:
        return kind(value)
    except ValueError:
        return default


class Request:
    def __init__(self, head):
        lines = head.decode("latin-1").split("\r\n")
        self.line = lines[0]
        parts = self.line.split(" ")
        if len(parts) != 3 or not parts[2].startswith("HTTP/"):
            raise ValueError("bad request line")
        self.method, self.target, self.version = parts
        self.headers = []
        for line in lines[1:]:
            if ":" not in line:
                raise ValueError("bad header line")
            name, value = line.split(":", 1)
            self.headers.append([name.strip(), value.strip()])
        self.path, _, self.query = self.target.partition("?")

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def keep_alive(self):
        conn = (self.header("Connection") or "").lower()
        if self.version == "HTTP/1.0":
            return "keep-alive" in conn
        return "close" not in conn


# ---------------------------------------------------------------------------------------------
# Responses


def hold(conn, sc, entry):
    """Waits for the knob release; "held" stays true when the client leaves meanwhile."""
    with sc.cond:
        entry["held"] = True
        sc.changed()
    conn.wait(MAX_WAIT, until=lambda: sc.knobs.get("release") is not None)
    with sc.cond:
        entry["held"] = False
        sc.changed()


class Response:
    """Writes one response, tracking what was sent for the log."""

    def __init__(self, conn, req, entry, sc, knobs):
        self.conn, self.req, self.entry, self.sc, self.knobs = conn, req, entry, sc, knobs
        self.close_after = not req.keep_alive() or knobs.get("conn") == "close"
        self.chunked = False
        self.body_sent = 0
        self.started = time.monotonic()

    def head(self, status, reason, headers):
        headers = list(headers)
        if self.close_after:
            headers.append(["Connection", "close"])
        self.entry["status"] = status
        self.entry["sent_headers"] = headers
        text = "HTTP/1.1 %d %s\r\n" % (status, reason)
        text += "".join("%s: %s\r\n" % (n, v) for n, v in headers) + "\r\n"
        data = text.encode("latin-1")
        if "drip" in self.knobs:
            for i in range(len(data)):
                self.conn.send(data[i:i + 1])
                time.sleep(0.001)
        else:
            self.conn.send(data)

    def simple(self, status, reason, body=b"", headers=()):
        hs = list(headers)
        if not any(n == "Content-Type" for n, _ in hs):
            hs.append(["Content-Type", "text/plain"])
        hs.append(["Content-Length", str(len(body))])
        self.head(status, reason, hs)
        if self.req.method != "HEAD" and body:
            self.conn.send(body)
            self.count(len(body))
        return self.close_after

    def count(self, n):
        self.body_sent += n
        self.entry["body_bytes"] = self.body_sent
        with self.sc.cond:
            self.sc.bytes_sent += n

    def write(self, data):
        if not data:
            return
        if self.chunked:
            self.conn.send(b"%x\r\n" % len(data) + bytes(data) + b"\r\n")
        else:
            self.conn.send(data)
        self.count(len(data))

    def body(self, view, start, length):
        """Sends [start, start+length) of view, applying the body-level faults."""
        k = self.knobs
        drop_after = num(k, "drop_after")
        reset_after = num(k, "reset_after")
        stall_at = num(k, "stall_at")
        hold_at = num(k, "hold_at")
        rate = num(k, "rate", kind=float)
        rate_for = []
        for item in k.get("rate_for", "").split(","):
            if ":" in item:
                try:
                    o, r = item.split(":", 1)
                    rate_for.append((int(o), float(r)))
                except ValueError:
                    pass
        rate_for.sort()
        trickled = k.get("trickle_for", "").split(",")
        if "trickle" in k and str(self.entry.get("index")) in trickled:
            rate, rate_for = num(k, "trickle", kind=float), []
        drip = None
        if "drip" in k:
            drip = max(1, num(k, "drip", 7))
        slow = any(x is not None
                   for x in (drop_after, reset_after, stall_at, hold_at, rate, drip)) or rate_for
        if not slow:
            for piece in view.pieces(start, length):
                self.write(piece)
            return

        cut = None  # body bytes after which the connection ends, and how
        if drop_after is not None:
            cut = (drop_after, False)
        if reset_after is not None and (cut is None or reset_after < cut[0]):
            cut = (reset_after, True)

        def rate_at(offset):
            r = rate
            for o, v in rate_for:
                if o <= offset:
                    r = v if v > 0 else rate
            return r if r and r > 0 else None

        pos, end = start, start + length
        paced_bytes, paced_since, paced_rate = 0, time.monotonic(), None
        while pos < end or (cut is not None and self.body_sent == cut[0]):
            if cut is not None and self.body_sent >= cut[0]:
                if self.sc.take("drop", num(k, "drop_times")):
                    self.entry["dropped"] = "reset" if cut[1] else "fin"
                    raise Dropped(cut[1])
                cut = None
                continue
            if pos >= end:
                break
            if stall_at is not None and pos == stall_at:
                stall_at = None
                if self.sc.take("stall", num(k, "stall_times")):
                    self.conn.wait(num(k, "stall", 60.0, float))
                paced_bytes, paced_since = 0, time.monotonic()
            if hold_at is not None and pos == hold_at:
                hold_at = None
                if self.sc.take("hold", num(k, "hold_times")):
                    hold(self.conn, self.sc, self.entry)
                paced_bytes, paced_since = 0, time.monotonic()
            if time.monotonic() - self.started > MAX_RESPONSE:
                raise Dropped(False)
            step = min(end - pos, 16384)
            if cut is not None:
                step = min(step, cut[0] - self.body_sent)
            if stall_at is not None and stall_at > pos:
                step = min(step, stall_at - pos)
            if hold_at is not None and hold_at > pos:
                step = min(step, hold_at - pos)
            r = rate_at(pos)
            for o, _ in rate_for:
                if o > pos:
                    step = min(step, o - pos)
                    break
            if r is not None:
                step = min(step, max(1, int(r / 20)))
            if drip is not None:
                step = min(step, drip)
            data = b"".join(bytes(p) for p in view.pieces(pos, step))
            if r != paced_rate:
                paced_bytes, paced_since, paced_rate = 0, time.monotonic(), r
            if r is not None:
                due = paced_since + paced_bytes / r
                while True:
                    left = due - time.monotonic()
                    if left <= 0:
                        break
                    if self.conn.gone():
                        raise ClientGone()
                    time.sleep(min(left, 0.05))
            self.write(data)
            paced_bytes += step
            pos += step
            if drip is not None:
                time.sleep(0.001)


def handle_file(conn, req, sc, knobs, entry, index):
    resp = Response(conn, req, entry, sc, knobs)
    k = knobs
    status_reason = {301: "Moved Permanently", 302: "Found", 303: "See Other",
                     307: "Temporary Redirect", 308: "Permanent Redirect", 200: "OK",
                     206: "Partial Content", 416: "Range Not Satisfiable", 429: "Too Many Requests",
                     503: "Service Unavailable", 404: "Not Found", 403: "Forbidden",
                     401: "Unauthorized", 410: "Gone", 500: "Internal Server Error"}

    def reason(code):
        return status_reason.get(code, "Status")

    # A busy server refuses at arrival, before any queueing or delay.
    busy_over = num(k, "status_when_inflight_over")
    if busy_over is not None:
        with sc.cond:
            busy = sc.in_flight > busy_over
        if busy:
            c = num(k, "busy_status", 503)
            retry = [["Retry-After", k["retry_after"]]] if "retry_after" in k else []
            return resp.simple(c, reason(c), b"busy\n", retry)

    # Queueing: withhold the headers while the scenario's slots are taken.
    limit = num(k, "queue_over")
    gated = False
    with sc.cond:
        if limit is not None and sc.active >= limit:
            entry["queued"] = True
    if limit is not None:
        deadline = time.monotonic() + min(num(k, "hold", 60.0, float), MAX_WAIT)
        while True:
            with sc.cond:
                if sc.active < limit or time.monotonic() >= deadline:
                    sc.active += 1
                    gated = True
                    break
            if conn.gone():
                raise ClientGone()
            time.sleep(0.02)
    else:
        with sc.cond:
            sc.active += 1
            gated = True
    try:
        return serve_file(conn, req, sc, k, entry, index, resp, reason)
    finally:
        if gated:
            with sc.cond:
                sc.active -= 1


def serve_file(conn, req, sc, k, entry, index, resp, reason):
    ttfb = num(k, "ttfb", kind=float)
    if ttfb:
        only = k.get("ttfb_for")
        if only is None or str(index) in only.split(","):
            conn.wait(ttfb)

    if "hold_head" in k and sc.take("hold", num(k, "hold_times")):
        hold(conn, sc, entry)

    if "drop_before_headers" in k and sc.take("drop", num(k, "drop_times")):
        entry["dropped"] = "before_headers"
        raise Dropped(False)

    if "garbage" in k:
        conn.send(b"SSH-2.0-this is not HTTP\r\n\x00\x01\x02garbage\r\n")
        entry["status"] = "garbage"
        raise Dropped(False)

    retry = [["Retry-After", k["retry_after"]]] if "retry_after" in k else []

    # Redirects.
    code = num(k, "code", 302)
    query = parse_query(req.query)
    base = "%s://%s" % (conn.scheme, req.header("Host") or conn.local)

    def location_with(changes, drop=()):
        q = {n: v for n, v in query.items() if n not in drop}
        q.update(changes)
        return req.path + "?" + urllib.parse.urlencode(q, encoding="latin-1")

    location = None
    if "redirect_loop" in k:
        location = base + req.target
    elif "redirect_scheme" in k and k["redirect_scheme"] != "http":
        location = "%s://%s" % (k["redirect_scheme"], k.get("redirect_to", "/etc/passwd"))
    elif "redirect_to" in k:
        location = "%s://%s" % (k.get("redirect_scheme", conn.scheme), k["redirect_to"])
    elif num(k, "redirect", 0) > 0:
        target = location_with({"redirect": str(num(k, "redirect") - 1)})
        if "relative" in k:
            location = target.rsplit("/", 1)[1]
        else:
            location = base + target
    elif "redirect_cycle" in k:
        targets = [t for t in k["redirect_cycle"].split(",") if t]
        with sc.cond:
            sc.counters["cycle"] += 1
            turn = sc.counters["cycle"]
        target = targets[(turn - 1) % len(targets)]
        location = target if "://" in target else "%s://%s" % (conn.scheme, target)
    elif "redirect_then" in k:
        if "sig" not in query:
            with sc.cond:
                sc.next_sig += 1
                sig = sc.next_sig
            location = base + location_with({"sig": str(sig)})
        else:
            with sc.cond:
                sc.signatures[query["sig"]] += 1
                uses = sc.signatures[query["sig"]]
            if uses > num(k, "after", 1):
                c = num(k, "redirect_then", 403)
                return resp.simple(c, reason(c), b"expired\n", retry)
    if location is not None:
        return resp.simple(code, reason(code), b"", [["Location", location]])

    # Statuses.
    fail_status = num(k, "fail_status", 503)
    seed = num(k, "seed", DEFAULT_SEED)
    size = max(0, num(k, "size", DEFAULT_SIZE))
    change_after = num(k, "change_after")
    if change_after is not None and index > change_after:
        seed, size = num(k, "seed2", seed + 1), max(0, num(k, "size2", size))
    change_every = num(k, "change_every")
    if change_every:
        seed += (index - 1) // max(1, change_every)
    pool = num(k, "pool")
    backend = (index - 1) % pool if pool and pool > 0 else None
    ignores_if_range = "ignore_if_range" in k
    if backend is not None:
        ignores_if_range = ignores_if_range or str(backend) in k.get("pool_ignores", "").split(",")

    rng = None
    range_text = req.header("Range")
    if range_text is not None:
        rng = parse_range(range_text)

    if "fail_first" in k:
        at = num(k, "fail_at")
        counted = True
        if at is not None:
            if rng is None:
                counted = at < size
            elif rng[0] == "suffix":
                counted = size - rng[1] <= at < size
            else:
                counted = rng[0] <= at and (rng[1] is None or at <= rng[1])
        if counted and sc.take("fail_at" if at is not None else "fail", num(k, "fail_first")):
            return resp.simple(fail_status, reason(fail_status), b"failing\n", retry)
    if "fail_every" in k and index % max(1, num(k, "fail_every", 1)) == 0:
        return resp.simple(fail_status, reason(fail_status), b"failing\n", retry)
    if "status" in k:
        c = num(k, "status", 500)
        return resp.simple(c, reason(c), b"status %d\n" % c, retry)

    # Content.
    variant = None
    if "variant" in k:
        variant = (num(k, "variant", 0), num(k, "variant_at", 0), num(k, "variant_len", 4096))
    view = FileView(seed, size, variant)
    mode = k.get("range", "")
    headers = []
    now = time.time()
    etag = None if "no_etag" in k else k.get("etag", default_etag(seed, size))
    lm = None if "no_lm" in k else k.get("lm", default_last_modified(seed, size))
    if backend is not None:
        etag = None if etag is None else '"z%x-%x-b%d"' % (seed, size, backend)
        lm = None if lm is None else http_date(
            1500000000 + (seed * 7919 + size) % 100000000 + backend)
    if lm is not None and "lm_now" in k:
        lm = http_date(now)
    if etag is not None:
        headers.append(["ETag", etag])
    if lm is not None:
        headers.append(["Last-Modified", lm])
    headers.append(["Content-Type", k.get("ctype", "application/octet-stream")])
    if "cd" in k:
        headers.append(["Content-Disposition", k["cd"]])
    if "cenc" in k:
        headers.append(["Content-Encoding", k["cenc"]])
    if "big_header" in k:
        headers.append(["X-Big", "x" * max(0, num(k, "big_header", 0))])
    if mode != "ignore":
        headers.append(["Accept-Ranges", "bytes"])
    headers.append(["Date", http_date(now)])

    if_range = req.header("If-Range")
    if rng is not None and if_range is not None and not ignores_if_range:
        if if_range.startswith('"') or if_range.startswith("W/"):
            fresh = etag is not None and if_range == etag and not etag.startswith("W/")
        else:
            fresh = lm is not None and if_range == lm
        if not fresh:
            rng = None
    if rng is not None and mode in ("ignore",):
        rng = None
    if rng is not None and mode == "probe_only" and rng != (0, 0):
        rng = None

    status = 200
    start, length = 0, size
    if rng is not None and mode == "416_bare":
        return resp.simple(416, reason(416), b"", headers)
    if rng is not None:
        if rng[0] == "suffix":
            a, b = max(0, size - rng[1]), size - 1
            if rng[1] == 0:
                a = size
        else:
            a, b = rng[0], (size - 1 if rng[1] is None else min(rng[1], size - 1))
        if a >= size:
            return resp.simple(416, reason(416), b"",
                               headers + [["Content-Range", "bytes */%d" % size]])
        if mode == "wrong_start":
            shift = num(k, "offset", 1)
            width = b - a
            a = min(max(a + shift, 0), size - 1)
            b = min(a + width, size - 1)
        elif mode == "cap":
            b = min(b, a + max(1, num(k, "cap", 1)) - 1)
        elif mode == "overlong":
            b = size - 1
        status, start, length = 206, a, b - a + 1
        total = "*" if mode == "star_total" else (
            k.get("total", "") if mode == "bad_total" else str(size))
        if mode != "no_content_range":
            headers.append(["Content-Range", "bytes %d-%d/%s" % (a, b, total)])

    send_length = length
    lenmode = k.get("len", "")
    if lenmode == "longer":
        send_length = length + max(0, num(k, "extra", 1))
    if lenmode == "none":
        resp.close_after = True
    elif lenmode == "chunked":
        headers.append(["Transfer-Encoding", "chunked"])
    elif lenmode == "lie":
        headers.append(["Content-Length", str(num(k, "claim", 0))])
        resp.close_after = True
    else:
        headers.append(["Content-Length", str(send_length)])

    resp.head(status, reason(status), headers)
    if req.method == "HEAD":
        return resp.close_after
    resp.chunked = lenmode == "chunked"
    resp.body(view, start, send_length)
    if resp.chunked:
        conn.send(b"0\r\n\r\n")
    return resp.close_after


def bencode(value):
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, bytes):
        return b"%d:" % len(value) + value
    if isinstance(value, str):
        return bencode(value.encode("utf-8"))
    if isinstance(value, dict):
        return b"d" + b"".join(bencode(k) + bencode(value[k]) for k in sorted(value)) + b"e"
    return b"l" + b"".join(bencode(v) for v in value) + b"e"


def handle_control(conn, req, resp_headers_close):
    query = parse_query(req.query)
    sid = query.get("s", "")
    path = req.path

    def answer(status, body, ctype="application/json"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode("utf-8")
        head = ("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n%s\r\n" % (
            status, "OK" if status == 200 else "Error", ctype, len(body),
            "Connection: close\r\n" if resp_headers_close else "")).encode("latin-1")
        conn.send(head + (b"" if req.method == "HEAD" else body))

    if path == "/__log":
        sc = scenario(sid)
        with sc.cond:
            body = json.dumps(sc.log).encode("utf-8")
        return answer(200, body)
    if path == "/__stats":
        sc = scenario(sid)
        with sc.cond:
            return answer(200, sc.stats())
    if path == "/__set":
        sc = scenario(sid)
        with sc.cond:
            for name, value in query.items():
                if name == "s":
                    continue
                if name == "unset":
                    for gone in value.split(","):
                        sc.knobs[gone] = None
                else:
                    sc.knobs[name] = value
            return answer(200, {n: v for n, v in sc.knobs.items()})
    if path == "/__reset":
        sc = scenario(sid)
        with sc.cond:
            sc.reset()
            sc.changed()
        return answer(200, {})
    if path == "/__announce":
        sc = scenario(sid)
        ip = conn.client.rsplit(":", 1)[0]
        port = num(query, "port", 0)
        key = query.get("peer_id") or "%s:%d" % (ip, port)
        with sc.cond:
            if query.get("event") == "stopped":
                sc.peers.pop(key, None)
            elif port > 0:
                sc.peers[key] = (ip, port)
            sc.changed()
            others = [p for kk, p in sc.peers.items() if kk != key and p != (ip, port)]
        compact = b"".join(socket.inet_aton(i) + struct.pack(">H", p) for i, p in others)
        body = bencode({"interval": 30, "min interval": 5, "complete": 0,
                        "incomplete": len(others), "peers": compact})
        return answer(200, body, "text/plain")
    if path == "/__wait":
        sc = scenario(sid)
        # parse_qsl leaves the ">" of ">=" and the "!" of "!=" on the name.
        tests = {">": lambda a, b: a >= b, "!": lambda a, b: a != b}
        wanted = []
        for name, value in query.items():
            if name == "s":
                continue
            test = tests.get(name[-1:], lambda a, b: a == b)
            count = name.rstrip(">!")
            if count not in WAITABLE or not value.isdigit():
                return answer(400, {"error": "counts: " + ", ".join(WAITABLE)})
            wanted.append((count, test, int(value)))

        def met():
            counts = sc.counts()
            return all(test(counts[count], n) for count, test, n in wanted)

        with sc.cond:
            done = sc.cond.wait_for(met, MAX_WAIT)
            counts = dict(sc.counts(), met=done)
        return answer(200, counts)
    return answer(404, {"error": "unknown"})


def serve_connection(conn):
    try:
        while True:
            try:
                head = conn.read_head()
            except (OSError, ValueError, ssl.SSLError):
                return
            if head is None:
                return
            if not head.strip():
                continue
            try:
                req = Request(head)
            except ValueError:
                try:
                    conn.send(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n"
                              b"Connection: close\r\n\r\n")
                except ClientGone:
                    pass
                return
            length = req.header("Content-Length")
            if length and length.isdigit():
                conn.read_body(int(length))
            close_after = not req.keep_alive()
            if req.path.startswith("/__"):
                handle_control(conn, req, close_after)
                if close_after:
                    return
                continue
            if not req.path.startswith("/s/") or req.path.count("/") < 3:
                conn.send(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                continue
            sid = urllib.parse.unquote(req.path.split("/")[2])
            if not serve_request(conn, req, sid):
                return
    except ClientGone:
        pass
    finally:
        for sc in conn.scenarios:
            with sc.cond:
                sc.connections -= 1
                sc.changed()
        conn.close()


def serve_request(conn, req, sid):
    """Serves one file request; returns whether the connection stays open."""
    sc = scenario(sid)
    with sc.cond:
        if sc not in conn.scenarios:
            conn.scenarios.add(sc)
            sc.connections += 1
            sc.total_connections += 1
            sc.max_connections = max(sc.max_connections, sc.connections)
        sc.requests += 1
        index = sc.requests
        sc.in_flight += 1
        sc.max_in_flight = max(sc.max_in_flight, sc.in_flight)
        knobs = parse_query(req.query)
        for name, value in sc.knobs.items():
            if value is None:
                knobs.pop(name, None)
            else:
                knobs[name] = value
        entry = {
            "index": index, "conn": conn.id, "scheme": conn.scheme, "client": conn.client,
            "local": conn.local, "t_start": time.monotonic(), "t_end": None,
            "request_line": req.line, "method": req.method, "path": req.path,
            "headers": req.headers, "range": None, "status": None, "sent_headers": [],
            "body_bytes": 0, "closed_early": False, "queued": False, "dropped": None,
        }
        range_text = req.header("Range")
        if range_text is not None:
            rng = parse_range(range_text)
            entry["range"] = (range_text if rng is None else
                              [-rng[1]] if rng[0] == "suffix" else [rng[0], rng[1]])
        sc.log.append(entry)
        sc.changed()
    keep = False
    try:
        keep = not handle_file(conn, req, sc, knobs, entry, index)
    except ClientGone:
        entry["closed_early"] = True
    except Dropped as drop:
        conn.close(reset=bool(drop.args and drop.args[0]))
    finally:
        with sc.cond:
            sc.in_flight -= 1
            entry["t_end"] = time.monotonic()
            sc.changed()
    return keep


# ---------------------------------------------------------------------------------------------
# Listening


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        sock.settimeout(MAX_WAIT)
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
        scheme = "http"
        if self.server.tls is not None:
            try:
                sock = self.server.tls.wrap_socket(sock, server_side=True)
            except (OSError, ssl.SSLError):
                return
            scheme = "https"
        serve_connection(Connection(sock, scheme))

    def finish(self):
        pass


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True  # a port in TIME_WAIT is free; a second listener still fails
    request_queue_size = 256

    def __init__(self, address, tls):
        self.tls = tls
        super().__init__(address, Handler)

    def shutdown_request(self, request):
        pass  # the handler closes its own socket, possibly with a reset


def bind_all(tls):
    """Servers on one port of every loopback host; another port when one of them is taken."""
    for _ in range(100):
        servers = []
        try:
            first = Server((HOSTS[0], 0), tls)
            servers.append(first)
            port = first.server_address[1]
            for host in HOSTS[1:]:
                servers.append(Server((host, port), tls))
            return port, servers
        except OSError:
            for s in servers:
                s.server_close()
    raise SystemExit("fault_server: no free port on all loopback hosts")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()

    port, servers = bind_all(None)
    lines = ["PORT %d" % port]
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        tls_port, tls_servers = bind_all(ctx)
        servers += tls_servers
        lines.append("TLSPORT %d" % tls_port)
    for s in servers:
        threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.5},
                         daemon=True).start()
    sys.stdout.write("\n".join(lines) + "\n")
    sys.stdout.flush()

    def watch_stdin():
        try:
            while os.read(0, 4096):
                pass
        except OSError:
            pass
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    time.sleep(LIFETIME)
    os._exit(0)


if __name__ == "__main__":
    main()
