#!/usr/bin/env python3
"""Overload test: collect driven at about twice what the server sustains, with a small handler channel.

1. calibrate  closed loop, one request in flight on each of a few connections: the rate of 202
              answers the server sustains (its capacity with this configuration and these CPUs);
2. overload   open loop at OVERLOAD x that rate (default 2) over many connections: every request is
              sent at its scheduled time whether or not earlier ones were answered (pipelined behind
              them), so the server sees the full offered load. Latency is from the scheduled time
              to the end of the answer.
3. saturated  closed loop again, one request in flight on each of the overload phase's connections
              (far more than the channel holds): latency of 202s and 503s without the open loop's
              backlog in front of them, which is the same for both;
4. read back  every tag dumped with GET /api/v1/dump; every sequence answered 202 must hold exactly
              the record that was sent, and no record answered 503 may have been stored.

Checks (exit status 1 when one fails): every answer is 202, or 503 with a Retry-After header;
no acknowledged record lost or changed; nothing stored for a 503. Printed: rates, counts, latency
percentiles of 202s and of 503s.

Every request body is unique (uptime_ms carries the request's id), so a stored record names the
request it came from.

Usage: python3 bench/load/overload.py [--binary build/corvantis] [--server-cpus 0-1]
         [--driver-cpus 2-7] [--workers 4] [--seconds 10] [--channel 8]
Builds nothing: point --binary at a Release build. Run as any user; needs no packages.
"""
import argparse
import json
import multiprocessing as mp
import os
import re
import selectors
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

from server_process import ServerProcess

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TAGS = 25
SEQUENCE = re.compile(rb'"sequence":(\d+)')
FIELDS = ("sent", "received", "rtt_avg_ns", "rtt_min_ns", "rtt_max_ns", "rtt_p50_ns", "rtt_p90_ns",
          "rtt_p95_ns", "rtt_p99_ns", "lost", "reordered", "duplicated", "too_low", "too_high",
          "send_error", "recv_error", "icmp_port_unreachable", "icmp_host_unreachable",
          "icmp_network_unreachable")


def tag_name(index):
    return f"overload-{index:02d}"


def record_fields(request_id):
    """The record of one request: its tag index and the fields sent (all derived from the id)."""
    tag = request_id % TAGS
    seconds, millis = divmod(request_id, 1000)
    fields = {name: (request_id * 7 + i) % 1_000_003 for i, name in enumerate(FIELDS)}
    fields.update(tag=tag_name(tag), event="stats", uptime_ms=request_id,
                  timestamp=time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(1_767_225_600 + seconds))
                  + f".{millis * 1_000_000:09d}Z")
    return tag, fields


def collect_request(request_id):
    body = json.dumps(record_fields(request_id)[1], separators=(",", ":")).encode()
    return (b"POST /api/v1/collect HTTP/1.1\r\nHost: overload\r\nContent-Type: application/json\r\n"
            b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


class Conn:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.setblocking(False)
        self.out = bytearray()
        self.inbuf = bytearray()
        self.pending = []  # (request id, scheduled time) in the order sent
        self.closed = False

    def parse(self, results, now):
        """Takes every complete answer from the input buffer."""
        while True:
            end = self.inbuf.find(b"\r\n\r\n")
            if end < 0:
                return
            head = bytes(self.inbuf[:end]).split(b"\r\n")
            length = 0
            retry_after = False
            for line in head[1:]:
                name, _, value = line.partition(b":")
                name = name.strip().lower()
                if name == b"content-length":
                    length = int(value)
                elif name == b"retry-after":
                    retry_after = value.strip() != b""
            total = end + 4 + length
            if len(self.inbuf) < total:
                return
            status = int(head[0].split()[1])
            body = bytes(self.inbuf[end + 4:total])
            del self.inbuf[:total]
            request_id, scheduled = self.pending.pop(0)
            sequence = -1
            if status == 202:
                m = SEQUENCE.search(body)
                sequence = int(m.group(1)) if m else -2
            results.append((request_id, status, retry_after, sequence, now - scheduled))


def drive(port, worker, workers, connections, rate, seconds, depth, first_id, out_path):
    """One driver process: `connections` connections; open loop at `rate` requests a second, or
    (rate 0) closed loop with `depth` requests in flight per connection. Request ids start at
    `first_id` + `worker` and step by `workers`. Writes its results to `out_path`."""
    closed_loop = rate == 0
    conns = [Conn(port) for _ in range(connections)]
    sel = selectors.DefaultSelector()
    for c in conns:
        sel.register(c.sock, selectors.EVENT_READ, c)
    results = []
    next_id = first_id + worker
    sent = 0
    turn = 0
    start = time.monotonic()
    stop_sending = start + seconds
    while True:
        now = time.monotonic()
        if now < stop_sending:
            if closed_loop:
                for c in conns:
                    while len(c.pending) < depth and not c.closed:
                        c.out += collect_request(next_id)
                        c.pending.append((next_id, now))
                        next_id += workers
                        sent += 1
            else:
                due = int((now - start) * rate) - sent
                for _ in range(due):
                    scheduled = start + (sent + 1) / rate
                    c = conns[turn % len(conns)]
                    turn += 1
                    if c.closed:
                        continue
                    c.out += collect_request(next_id)
                    c.pending.append((next_id, scheduled))
                    next_id += workers
                    sent += 1
        elif all(not c.pending or c.closed for c in conns) or now > stop_sending + 30:
            break
        for c in conns:
            if c.out and not c.closed:
                try:
                    n = c.sock.send(c.out)
                    del c.out[:n]
                except BlockingIOError:
                    pass
                except OSError:
                    c.closed = True
        for key, _ in sel.select(timeout=0.001):
            c = key.data
            try:
                chunk = c.sock.recv(1 << 16)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                c.closed = True
                sel.unregister(c.sock)
                continue
            c.inbuf += chunk
            c.parse(results, time.monotonic())
    unanswered = sum(len(c.pending) for c in conns)
    for c in conns:
        c.sock.close()
    with open(out_path, "w") as f:
        json.dump({"results": results, "sent": sent, "unanswered": unanswered}, f)


def run_drivers(port, args, rate, seconds, depth, first_id, connections, cpus):
    work = tempfile.mkdtemp(prefix="corvantis-overload-")
    procs = []
    for w in range(args.workers):
        path = os.path.join(work, f"w{w}.json")
        p = mp.Process(target=drive, args=(port, w, args.workers, max(1, connections // args.workers),
                                           rate / args.workers, seconds, depth, first_id, path))
        p.start()
        if cpus:
            subprocess.run(["taskset", "-pc", cpus, str(p.pid)], stdout=subprocess.DEVNULL, check=False)
        procs.append((p, path))
    merged = {"results": [], "sent": 0, "unanswered": 0}
    for p, path in procs:
        p.join()
        with open(path) as f:
            part = json.load(f)
        merged["results"] += part["results"]
        merged["sent"] += part["sent"]
        merged["unanswered"] += part["unanswered"]
        os.unlink(path)
    os.rmdir(work)
    return merged


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def latency_line(name, values):
    ms = [v * 1000 for v in values]
    return (f"  {name}: {len(ms):>8} answers, latency ms p50 {percentile(ms, 50):8.2f}  p90 "
            f"{percentile(ms, 90):8.2f}  p99 {percentile(ms, 99):8.2f}  max {max(ms, default=float('nan')):8.2f}")


def read_back(port):
    """Every stored record of every tag, by uptime_ms (the request id): (sequence, record)."""
    stored = {}
    for tag in range(TAGS):
        url = f"http://127.0.0.1:{port}/api/v1/dump?tag={tag_name(tag)}&type=client"
        try:
            with urllib.request.urlopen(url, timeout=60) as answer:
                records = json.load(answer)
        except urllib.error.HTTPError as error:
            if error.code == 404:
                continue
            raise
        if isinstance(records, dict):
            records = records.get("records", [])
        for record in records:
            stored[record["uptime_ms"]] = record
    return stored


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "corvantis"))
    parser.add_argument("--server-cpus", default="0-1", help="taskset list for the server ('' for none)")
    parser.add_argument("--driver-cpus", default="2-7", help="taskset list for the drivers ('' for none)")
    parser.add_argument("--workers", type=int, default=4, help="driver processes")
    parser.add_argument("--seconds", type=float, default=10, help="length of the overload phase")
    parser.add_argument("--calibrate-seconds", type=float, default=5)
    parser.add_argument("--calibrate-connections", type=int, default=8,
                        help="no more than the handler channel holds, so that the calibration sees no 503")
    parser.add_argument("--calibrate-depth", type=int, default=16, help="pipelined requests per connection")
    parser.add_argument("--connections", type=int, default=256, help="connections of the overload phase")
    parser.add_argument("--overload", type=float, default=2.0, help="offered load over the sustained rate")
    parser.add_argument("--channel", type=int, default=8, help="backpressure.handler_channel_size")
    parser.add_argument("--actor-channel", type=int, default=64, help="backpressure.actor_channel_size")
    args = parser.parse_args()

    config = {"storage": {"client": {"count": TAGS, "buffer_length": 691_200}},
              "backpressure": {"handler_channel_size": args.channel, "actor_channel_size": args.actor_channel}}
    server = ServerProcess(args.binary, config, args.server_cpus, "corvantis-overload-server-")
    port = server.port
    failures = []
    try:
        cal = run_drivers(port, args, 0, args.calibrate_seconds, args.calibrate_depth, 0,
                          args.calibrate_connections, args.driver_cpus)
        ok = sum(1 for r in cal["results"] if r[1] == 202)
        sustained = ok / args.calibrate_seconds
        print(f"calibrate: {args.calibrate_connections} connections closed loop with {args.calibrate_depth} "
              f"requests in flight each, {ok} answered 202 in "
              f"{args.calibrate_seconds:.0f} s = {sustained:,.0f} /s "
              f"({len(cal['results']) - ok} other answers)")

        rate = sustained * args.overload
        over = run_drivers(port, args, rate, args.seconds, 0, 1_000_000_000, args.connections, args.driver_cpus)
        results = over["results"] + cal["results"]
        answered = over["results"]
        accepted = [r for r in answered if r[1] == 202]
        busy = [r for r in answered if r[1] == 503]
        other = [r for r in answered if r[1] not in (202, 503)]
        without_retry = [r for r in busy if not r[2]]
        print(f"overload: offered {rate:,.0f} /s ({args.overload:.1f} x) on {args.connections} connections for "
              f"{args.seconds:.0f} s: sent {over['sent']}, answered {len(answered)}, unanswered "
              f"{over['unanswered']}")
        print(f"  202: {len(accepted)} ({len(accepted) / args.seconds:,.0f} /s), 503: {len(busy)}, "
              f"other: {len(other)}, 503 without Retry-After: {len(without_retry)}")
        print(latency_line("202", [r[4] for r in accepted]))
        print(latency_line("503", [r[4] for r in busy]))
        if other:
            failures.append(f"{len(other)} answers neither 202 nor 503 (first: {other[0][1]})")
        if without_retry:
            failures.append(f"{len(without_retry)} answers 503 without Retry-After")
        if over["unanswered"]:
            failures.append(f"{over['unanswered']} requests never answered")

        sat = run_drivers(port, args, 0, args.seconds, 1, 2_000_000_000, args.connections, args.driver_cpus)
        sat_ok = [r for r in sat["results"] if r[1] == 202]
        sat_busy = [r for r in sat["results"] if r[1] == 503]
        sat_other = [r for r in sat["results"] if r[1] not in (202, 503)]
        print(f"saturated: {args.connections} connections closed loop for {args.seconds:.0f} s: "
              f"202: {len(sat_ok)} ({len(sat_ok) / args.seconds:,.0f} /s), 503: {len(sat_busy)}, "
              f"other: {len(sat_other)}, 503 without Retry-After: {sum(1 for r in sat_busy if not r[2])}")
        print(latency_line("202", [r[4] for r in sat_ok]))
        print(latency_line("503", [r[4] for r in sat_busy]))
        if sat_other or any(not r[2] for r in sat_busy) or sat["unanswered"]:
            failures.append("saturated phase: answers other than 202 or 503 with Retry-After, or unanswered")
        results += sat["results"]

        begin = time.monotonic()
        stored = read_back(port)
        lost = changed = stored_busy = 0
        for request_id, status, _, sequence, _ in results:
            record = stored.get(request_id)
            if status == 202:
                _, sent = record_fields(request_id)
                if record is None:
                    lost += 1
                    continue
                copy = dict(record)
                got_sequence = copy.pop("sequence", None)
                if copy != sent or got_sequence != sequence:
                    if not changed:
                        print(f"  first changed record: sent {sent} answered sequence {sequence}, "
                              f"stored {record}")
                    changed += 1
            elif status == 503 and record is not None:
                stored_busy += 1
        acknowledged = sum(1 for r in results if r[1] == 202)
        print(f"read back: {len(stored)} records in {time.monotonic() - begin:.1f} s; of {acknowledged} "
              f"acknowledged: {lost} lost, {changed} changed; stored although answered 503: {stored_busy}")
        if lost or changed:
            failures.append(f"{lost} acknowledged records lost, {changed} changed")
        if stored_busy:
            failures.append(f"{stored_busy} records stored although answered 503")
        if server.proc.poll() is not None:
            failures.append(f"server ended with {server.proc.returncode}")
    finally:
        server.cleanup()
    for failure in failures:
        print("FAIL: " + failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
