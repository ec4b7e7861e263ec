#!/usr/bin/env python3
"""Fills a running server with client records for the series load benchmark: TAGS tags named
bench-series-NNNN, RECORDS records each (sequences 0 .. RECORDS-1), one a second, with rising
counters, some loss and RTT gauges. Several processes post over keep-alive connections."""
import http.client
import json
import multiprocessing
import sys

PORT = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
TAGS = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
RECORDS = int(sys.argv[3]) if len(sys.argv) > 3 else 120
WORKERS = 8


def post_tags(worker):
    conn = http.client.HTTPConnection("127.0.0.1", PORT)
    for t in range(worker, TAGS, WORKERS):
        tag = f"bench-series-{t:04d}"
        for k in range(RECORDS):
            minute, second = divmod(k, 60)
            lost = (k * (t % 5)) // 3  # cumulative, like every counter
            record = {
                "tag": tag, "timestamp": f"2026-12-13T20:{minute:02d}:{second:02d}.{t % 1000:03d}Z",
                "event": "stats", "uptime_ms": 1000 * (k + 1), "sent": 100 * (k + 1),
                "received": 100 * (k + 1) - lost, "rtt_avg_ns": 400000 + 37 * ((k * 13 + t) % 101),
                "rtt_min_ns": 300000, "rtt_max_ns": 900000, "rtt_p50_ns": 400000, "rtt_p90_ns": 600000,
                "rtt_p95_ns": 700000, "rtt_p99_ns": 850000 + 1000 * ((k + t) % 50), "lost": lost,
                "reordered": 0, "duplicated": 0, "too_low": 0, "too_high": 0, "send_error": 0,
                "recv_error": 0, "icmp_port_unreachable": 0, "icmp_host_unreachable": 0,
                "icmp_network_unreachable": 0,
            }
            conn.request("POST", "/api/v1/collect", json.dumps(record),
                         {"Content-Type": "application/json"})
            response = conn.getresponse()
            response.read()
            if response.status != 202:
                raise SystemExit(f"collect answered {response.status} for {tag}")
    conn.close()


if __name__ == "__main__":
    with multiprocessing.Pool(WORKERS) as pool:
        pool.map(post_tags, range(WORKERS))
