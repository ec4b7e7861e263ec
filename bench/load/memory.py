#!/usr/bin/env python3
"""Whole-process memory benchmark: the Release server fed probe-like client records over HTTP.

Three cases, each against a fresh server on a free loopback port:

  ring   one tag filled to a full default ring (691,200 records); RSS per stored record, measured as
         the growth of the process's resident set between checkpoints.
  small  a 1,000-record ring fed one million records; RSS at checkpoints, which must stay flat once
         the ring and the allocator's caches have settled.
  dump   a full ring dumped in one GET /api/v1/dump; peak RSS during the answer, RSS one second
         after it, and records written per second.

Records are probe-like: one report a second with +-5 ms of jitter and a rare late one, counters that
rise with rare losses, and seven RTT gauges of about 12 ms with 5 % random noise each. Requests go out
pipelined on a few keep-alive connections, so the driver is not the bottleneck.

Usage: python3 bench/load/memory.py [ring|small|dump ...] [--binary PATH] [--connections N]
Builds nothing: point --binary at a Release build (default build/corvantis). Needs curl.
CORVANTIS_WRAP runs the server under a tool, e.g. CORVANTIS_WRAP="heaptrack -o /tmp/heap" (RSS is
then the tool's, not the server's).
"""
import argparse
import json
import os
import random
import socket
import subprocess
import sys
import time

from server_process import ServerProcess

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FULL_RING = 691_200
START_NS = 1_767_225_600_000_000_000  # 2026-01-01T00:00:00Z


def status_kib(pid, field):
    """A memory figure of /proc/PID/status in KiB: VmRSS (resident now) or VmHWM (peak)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def rss_kib(pid):
    return status_kib(pid, "VmRSS")


def timestamp_text(ns):
    secs, frac = divmod(ns, 1_000_000_000)
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(secs)) + f".{frac:09d}Z"


class Probe:
    """One client sender's reports, one per call, deterministic for a seed."""

    def __init__(self, tag, seed):
        self.tag = tag
        self.rng = random.Random(seed)
        self.ts = START_NS
        self.uptime = 3_600_000
        self.c = dict(sent=0, received=0, lost=0, reordered=0, duplicated=0, too_low=0, too_high=0,
                      send_error=0, recv_error=0, icmp_port_unreachable=0, icmp_host_unreachable=0,
                      icmp_network_unreachable=0)

    def body(self):
        r = self.rng
        step = 1_000_000_000 + r.randint(-5_000_000, 5_000_000)
        if r.random() < 0.001:
            step += r.randint(1, 5) * 1_000_000_000
        self.ts += step
        self.uptime += step // 1_000_000
        c = self.c
        lost = r.randint(1, 3) if r.random() < 0.05 else 0
        c["sent"] += 50
        c["received"] += 50 - lost
        c["lost"] += lost
        for key, p in (("reordered", 50), ("duplicated", 200), ("too_low", 500), ("too_high", 500),
                       ("send_error", 2000), ("recv_error", 2000), ("icmp_port_unreachable", 5000),
                       ("icmp_host_unreachable", 10000), ("icmp_network_unreachable", 20000)):
            if r.random() < 1 / p:
                c[key] += 1

        def rtt(base):  # 5 % random noise around the gauge's level
            return int(base * (1 + r.uniform(-0.05, 0.05)))

        fields = dict(c)
        fields.update(rtt_avg_ns=rtt(12_000_000), rtt_min_ns=rtt(11_600_000), rtt_max_ns=rtt(12_900_000),
                      rtt_p50_ns=rtt(11_980_000), rtt_p90_ns=rtt(12_250_000), rtt_p95_ns=rtt(12_400_000),
                      rtt_p99_ns=rtt(12_700_000))
        fields.update(tag=self.tag, timestamp=timestamp_text(self.ts), event="stats", uptime_ms=self.uptime)
        return json.dumps(fields, separators=(",", ":")).encode()


def collect_request(body):
    return (b"POST /api/v1/collect HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
            b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


class Connection:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()

    def read_responses(self, count):
        """Reads `count` complete responses; returns how many had status 202."""
        ok = 0
        while count > 0:
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                chunk = self.sock.recv(1 << 16)
                if not chunk:
                    raise RuntimeError("server closed the connection")
                self.buf += chunk
                continue
            head = bytes(self.buf[:end]).decode("latin-1")
            length = 0
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value)
            total = end + 4 + length
            while len(self.buf) < total:
                chunk = self.sock.recv(1 << 16)
                if not chunk:
                    raise RuntimeError("server closed the connection")
                self.buf += chunk
            if head.startswith("HTTP/1.1 202"):
                ok += 1
            del self.buf[:total]
            count -= 1
        return ok


class Server(ServerProcess):
    def __init__(self, binary, storage):
        wrapper = os.environ.get("CORVANTIS_WRAP", "").split()  # e.g. "heaptrack -o /tmp/x"
        super().__init__(binary, {"network": {"request_timeout_secs": 60}, "storage": {"client": storage}},
                         prefix="corvantis-mem-", wrap=wrapper)

    def rss(self):
        return rss_kib(self.proc.pid)

    def stop(self):
        self.cleanup()


def feed(server, probes, total, connections, batch, checkpoints, on_checkpoint):
    """Sends `total` records round robin over the probes, `batch` pipelined requests per connection at
    a time, and calls on_checkpoint(sent) at each checkpoint (a sorted list of request counts). Each
    probe keeps to one connection, so that its records arrive in the order it made them."""
    conns = [Connection(server.port) for _ in range(min(connections, len(probes)))]
    own = [probes[i::len(conns)] for i in range(len(conns))]
    turns = [0] * len(conns)
    sent = 0
    bad = 0
    pending = list(checkpoints)
    while sent < total:
        step = min(batch * len(conns), total - sent)
        if pending:
            step = min(step, pending[0] - sent)
        waves = []
        for i, conn in enumerate(conns):
            n = min(batch, step)
            if n == 0:
                break
            mine = own[i]
            payload = b"".join(collect_request(mine[(turns[i] + k) % len(mine)].body()) for k in range(n))
            turns[i] += n
            conn.sock.sendall(payload)
            waves.append((conn, n))
            step -= n
            sent += n
        for conn, n in waves:
            bad += n - conn.read_responses(n)
        if pending and sent == pending[0]:
            pending.pop(0)
            on_checkpoint(sent)
    for conn in conns:
        conn.sock.close()
    if bad:
        print(f"warning: {bad} requests not answered 202", file=sys.stderr)


def storage_settings(buffer_length):
    return {"count": 25, "buffer_length": buffer_length}


def case_ring(args):
    server = Server(args.binary, storage_settings(FULL_RING))
    try:
        start = server.rss()
        rows = []
        marks = [m for m in (10_000, 50_000, 100_000, 200_000, 400_000, 600_000) if m < args.records]
        marks.append(args.records)
        begin = time.monotonic()
        feed(server, [Probe("mem-ring", 1)], args.records, args.connections, args.batch, marks,
             lambda n: rows.append((n, server.rss())))
        elapsed = time.monotonic() - begin
        print(f"ring: {args.records} records in {elapsed:.1f} s, RSS at start {start / 1024:.1f} MiB")
        print("  records   RSS MiB   B/record since 50,000   B/record since start")
        base = dict(rows).get(50_000, start)
        for n, kib in rows:
            since50 = (kib - base) * 1024 / (n - 50_000) if n > 50_000 else float("nan")
            print(f"  {n:>7}   {kib / 1024:7.1f}   {since50:21.1f}   {(kib - start) * 1024 / n:20.1f}")
        return server
    except BaseException:
        server.stop()
        raise


def case_small(args):
    server = Server(args.binary, storage_settings(1_000))
    try:
        rows = []
        total = args.requests
        marks = [m for m in (10_000, 100_000, 200_000, 400_000, 600_000, 800_000) if m < total] + [total]
        begin = time.monotonic()
        feed(server, [Probe("mem-small", 2)], total, args.connections, args.batch, marks,
             lambda n: rows.append((n, server.rss())))
        elapsed = time.monotonic() - begin
        print(f"small: {total:,} requests into a 1,000-record ring in {elapsed:.1f} s")
        print("  requests   RSS MiB")
        for n, kib in rows:
            print(f"  {n:>8}   {kib / 1024:7.2f}")
        at = dict(rows)
        if 200_000 in at:
            print(f"  growth from 200,000 to {total:,}: {(at[total] - at[200_000]) / 1024:.2f} MiB")
    finally:
        server.stop()


def cpu_seconds(pid):
    """User plus system CPU time of a process so far, in seconds (/proc/PID/stat)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def read_dump(port, tag):
    """GETs the dump with curl (a Python reader would be the bottleneck); returns (body bytes, seconds
    from request to last byte)."""
    out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download} %{time_total}",
                          f"http://127.0.0.1:{port}/api/v1/dump?tag={tag}&type=client"],
                         capture_output=True, text=True, check=True)
    status, size, seconds = out.stdout.split()
    if status != "200":
        raise RuntimeError(f"dump answered {status}")
    return int(size), float(seconds)


def case_dump(args, server=None):
    own = server is None
    if own:
        server = Server(args.binary, storage_settings(FULL_RING))
        feed(server, [Probe("mem-ring", 1)], args.records, args.connections, args.batch, [], lambda n: None)
    try:
        for _ in range(args.dumps):
            time.sleep(1)
            before = server.rss()
            with open(f"/proc/{server.proc.pid}/clear_refs", "w") as f:
                f.write("5")  # resets the peak (VmHWM) to the current RSS
            cpu_before = cpu_seconds(server.proc.pid)
            body, elapsed = read_dump(server.port, "mem-ring")
            cpu = cpu_seconds(server.proc.pid) - cpu_before
            peak = status_kib(server.proc.pid, "VmHWM")
            time.sleep(1)
            after = server.rss()
            records = min(args.records, FULL_RING)
            print(f"dump: {records} records, body {body / 1e6:.1f} MB in {elapsed:.2f} s "
                  f"({records / elapsed / 1e6:.2f} M records/s, {body / elapsed / 1e6:.0f} MB/s); "
                  f"server CPU {cpu:.2f} s ({cpu * 1e6 / records:.2f} us a record)")
            print(f"  RSS before {before / 1024:.1f} MiB, peak {peak / 1024:.1f} MiB "
                  f"(+{(peak - before) / 1024:.1f} MiB = {(peak - before) * 1024 / body:.2f} x body), "
                  f"1 s after {after / 1024:.1f} MiB ({(after - before) * 100 / before:+.1f} %)")
    finally:
        server.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("cases", nargs="*", default=["ring", "small", "dump"])
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "corvantis"))
    parser.add_argument("--connections", type=int, default=4)
    parser.add_argument("--batch", type=int, default=64)
    parser.add_argument("--dumps", type=int, default=1, help="dumps taken one after another in the dump case")
    parser.add_argument("--records", type=int, default=FULL_RING, help="records fed in the ring case")
    parser.add_argument("--requests", type=int, default=1_000_000, help="requests sent in the small case")
    args = parser.parse_args()
    for case in args.cases:
        if case == "ring":
            server = case_ring(args)
            if "dump" in args.cases:
                case_dump(args, server)  # the full ring is there already
            else:
                server.stop()
        elif case == "small":
            case_small(args)
        elif case == "dump":
            if "ring" not in args.cases:
                case_dump(args)
        else:
            parser.error(f"unknown case {case}")


if __name__ == "__main__":
    main()
