#!/usr/bin/env python3
"""Connection flood: idle keep-alive connections and slow senders held open against one server.

Against a fresh Release server with the default configuration (its own port and data directory):

1. RSS of the started server, after a few warm-up requests;
2. IDLE connections (default 10,000) each send one GET /health, read the answer and stay open:
   RSS again, and the growth per idle connection;
3. SLOW connections (default 1,000) start a request and send one more header byte every
   --slow-interval seconds (default 3): RSS again;
4. /health latency from a fresh client while all of them are open: --probes requests, each on a
   new connection (connect, request, answer), and as many on one keep-alive connection;
5. SIGINT with everything still open: the time until the process has ended, taken from a pidfd
   (the kernel's notice of the end, not a polling wait for its exit status).

The server closes a connection whose next request header has not arrived within its header timeout
(30 s), so steps 2 to 5 run within that window; the script checks that every connection is still
open before the shutdown. It raises its own descriptor limit (the server inherits it) and closes
everything it opened, also on failure.

Usage: python3 bench/load/flood.py [--binary build/corvantis] [--idle 10000] [--slow 1000]
Builds nothing: point --binary at a Release build. Needs a hard descriptor limit above
IDLE + SLOW + a few hundred, or root to raise it.
"""
import argparse
import os
import resource
import select
import signal
import socket
import sys
import time

from server_process import ServerProcess

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HEALTH = b"GET /health HTTP/1.1\r\nHost: flood\r\n\r\n"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def settled_rss(pid, limit=8.0):
    """RSS once two readings a second apart differ by less than 1 %, or after `limit` seconds."""
    last = rss_kib(pid)
    waited = 0.0
    while waited < limit:
        time.sleep(1)
        waited += 1
        now = rss_kib(pid)
        if abs(now - last) < last / 100:
            return now
        last = now
    return last


def raise_fd_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= wanted:
        return soft
    if hard < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, wanted))
            return wanted
        except (ValueError, OSError):
            sys.exit(f"descriptor limit {hard} is below the {wanted} needed; run as root or raise it")
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    return wanted


def read_answer(sock):
    """One whole answer on a blocking socket; returns its status."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("connection closed before the answer")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        body += sock.recv(4096)
    return int(head.split()[1])


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def open_idle(port, count):
    """`count` connections that each had one answer and now wait for their next request."""
    conns = []
    for i in range(0, count, 100):
        batch = [connect(port) for _ in range(min(100, count - i))]  # under the listen backlog (128)
        for s in batch:
            s.sendall(HEALTH)
        for s in batch:
            s.settimeout(10)
            if read_answer(s) != 200:
                raise RuntimeError("warm-up request not answered 200")
        conns += batch
    return conns


def still_open(sock):
    """True while the peer has not closed the connection (nothing to read, no end of file)."""
    sock.setblocking(False)
    try:
        return sock.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        sock.setblocking(True)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def latency_line(name, seconds):
    ms = [s * 1000 for s in seconds]
    return (f"  {name}: {len(ms)} requests, ms p50 {percentile(ms, 50):.2f}  p90 {percentile(ms, 90):.2f}  "
            f"p99 {percentile(ms, 99):.2f}  max {max(ms):.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "corvantis"))
    parser.add_argument("--idle", type=int, default=10_000)
    parser.add_argument("--slow", type=int, default=1_000)
    parser.add_argument("--slow-interval", type=float, default=3.0)
    parser.add_argument("--probes", type=int, default=500)
    args = parser.parse_args()

    limit = raise_fd_limit(args.idle + args.slow + 1024)
    server = ServerProcess(args.binary, {}, prefix="corvantis-flood-")
    port = server.port
    pidfd = os.pidfd_open(server.pid)
    idle, slow = [], []
    ended = False
    failures = []
    try:
        print(f"descriptor limit {limit}, server pid {server.pid}, port {port}")
        warm = open_idle(port, 50)
        for s in warm:
            s.close()
        time.sleep(0.5)
        rss_start = rss_kib(server.pid)

        begin = time.monotonic()
        idle = open_idle(port, args.idle)
        # The server parks a connection after one to two seconds of silence and hands the freed
        # memory back at its next sweep: RSS is taken once that has happened and it has settled.
        time.sleep(4)
        rss_idle = settled_rss(server.pid)
        print(f"idle: {len(idle)} keep-alive connections opened in {time.monotonic() - begin:.1f} s")

        slow = [connect(port) for _ in range(args.slow)]
        header = b"GET /health HTTP/1.1\r\nHost: flood\r\nX-Slow: " + b"a" * 64
        sent = 0
        next_byte = time.monotonic()

        def trickle():
            nonlocal sent, next_byte
            if time.monotonic() < next_byte:
                return
            for s in slow:
                s.send(header[sent:sent + 1])
            sent += 1
            next_byte += args.slow_interval

        trickle()
        time.sleep(4)
        rss_all = settled_rss(server.pid)

        fresh, kept = [], []
        for _ in range(args.probes):
            trickle()
            t0 = time.perf_counter()
            s = connect(port)
            s.sendall(HEALTH)
            status = read_answer(s)
            fresh.append(time.perf_counter() - t0)
            s.close()
            if status != 200:
                failures.append(f"/health answered {status}")
        s = connect(port)
        for _ in range(args.probes):
            trickle()
            t0 = time.perf_counter()
            s.sendall(HEALTH)
            read_answer(s)
            kept.append(time.perf_counter() - t0)
        s.close()

        closed_idle = sum(1 for c in idle if not still_open(c))
        closed_slow = sum(1 for c in slow if not still_open(c))
        held = time.monotonic() - begin
        print(f"RSS: start {rss_start / 1024:.1f} MiB, with {len(idle)} idle {rss_idle / 1024:.1f} MiB, with "
              f"{len(slow)} slow as well {rss_all / 1024:.1f} MiB")
        print(f"  per idle connection {(rss_idle - rss_start) * 1024 / max(1, len(idle)) / 1024:.2f} KiB, "
              f"per slow connection {(rss_all - rss_idle) * 1024 / max(1, len(slow)) / 1024:.2f} KiB, "
              f"per connection overall {(rss_all - rss_start) / max(1, len(idle) + len(slow)):.2f} KiB")
        print("/health from a fresh client with all open:")
        print(latency_line("new connection each", fresh))
        print(latency_line("one keep-alive connection", kept))
        print(f"still open after {held:.1f} s: idle {len(idle) - closed_idle}/{len(idle)}, "
              f"slow {len(slow) - closed_slow}/{len(slow)}")
        if closed_idle or closed_slow:
            failures.append("connections closed before the shutdown")

        t0 = time.perf_counter()
        server.proc.send_signal(signal.SIGINT)
        ready, _, _ = select.select([pidfd], [], [], 30)
        took = time.perf_counter() - t0
        ended = bool(ready)
        if ended:
            print(f"shutdown with all open: process ended {took:.3f} s after SIGINT "
                  f"(exit status {server.proc.wait()})")
        else:
            failures.append("no end within 30 s of SIGINT")
    finally:
        for s in idle + slow:
            s.close()
        os.close(pidfd)
        server.cleanup(("ERROR", "WARN"))
    for failure in failures:
        print("FAIL: " + failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
