#!/usr/bin/env python3
"""The offered-load sweep: one 16-bit adapter with the lwIP host bound, a
source flooding it at 0 to 100% of line rate with 60-byte or 1514-byte
frames, and a station pinging it every 10 ms meanwhile (a replayed capture
of an ARP request and ICMP echo requests). Per processor, size and rate:
the flood's frames delivered per second, the processor's share left idle
and the share the protocols got, and the pings answered.

The no-livelock check: the delivered rate must not fall past its peak as
the offered rate rises (a step below 95% of the best before it fails the
sweep, exit 1). Virtual time throughout, so the figures are the same on
every run of a build.

    bench/offered_load.py VORNIX [--json FILE] [--cpu P,...] [--steps N]
"""
import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile

LINE_RATE = {60: 14880.95, 1514: 812.74}  # frames/s back to back, preamble and gap included
HOST_IP = bytes([10, 0, 0, 2])
PEER_IP = bytes([10, 0, 0, 1])
HOST_MAC = bytes([0x02, 0x00, 0x0a, 0x00, 0x00, 0x02])
PEER_MAC = bytes([0x02, 0x00, 0x00, 0x00, 0x00, 0x99])
PING_EVERY_US = 10_000


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def arp_request():
    arp = struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, 1, PEER_MAC, PEER_IP, b"\0" * 6, HOST_IP)
    return b"\xff" * 6 + PEER_MAC + b"\x08\x06" + arp + b"\0" * 18


def echo_request(seq):
    icmp = struct.pack("!BBHHH", 8, 0, 0, 0x4242, seq) + bytes(range(56))
    icmp = icmp[:2] + struct.pack("!H", checksum(icmp)) + icmp[4:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), seq, 0, 64, 1, 0, PEER_IP, HOST_IP)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return HOST_MAC + PEER_MAC + b"\x08\x00" + ip + icmp


def write_pings(path, count):
    """The ARP request at 0, then `count` echo requests 10 ms apart from 2 ms on."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        frames = [(0, arp_request())] + [(2000 + i * PING_EVERY_US, echo_request(i + 1)) for i in range(count)]
        for at_us, frame in frames:
            f.write(struct.pack("<IIII", at_us // 1_000_000, at_us % 1_000_000, len(frame), len(frame)))
            f.write(frame)


def scenario(cpu, size, rate, pcap, duration_ms):
    flood = ""
    if rate > 0:
        flood = f"""
[[peer]]
name = "flood"
kind = "source"
destination = "stack"
rate = {rate:.3f}
length = {size}
"""
    return f"""description = "offered load: {size}-byte frames at {rate:.0f}/s on a {cpu}"
duration = "{duration_ms}ms"

[machine]
cpu = "{cpu}"

[[adapter]]
name = "stack"
config = {{ IoBaseAddress = 0x300, InterruptNumber = 3 }}
board = {{ station_address = "02:00:0a:00:00:02" }}
[[adapter.binding]]
name = "lwip"
kind = "lwip"
ip = "10.0.0.2/24"

[[peer]]
name = "pinger"
kind = "pcap"
file = "{pcap}"
start = "1ms"
{flood}"""


def run_point(vornix, work, cpu, size, fraction, pcap, pings, duration_ms):
    rate = LINE_RATE[size] * fraction
    path = os.path.join(work, "point.toml")
    stats = os.path.join(work, "point.json")
    with open(path, "w") as f:
        f.write(scenario(cpu, size, rate, pcap, duration_ms))
    run = subprocess.run([vornix, "run", path, "--stats", stats, "-q"], capture_output=True, text=True)
    if run.returncode == 2 or not os.path.exists(stats):
        sys.exit(f"vornix run failed: {run.stderr.strip()}")
    with open(stats) as f:
        s = json.load(f)
    os.remove(stats)
    binding = s["adapters"][0]["bindings"][0]["figures"]
    # Out: a gratuitous ARP, the ARP reply, then one reply per echo request answered.
    answered = max(0, int(binding["frames_out"]) - 2)
    flood_in = max(0, int(binding["frames_in"]) - 1 - answered)
    seconds = duration_ms / 1000
    c = s["cpu"]
    return {
        "cpu": cpu, "size": size, "offered_fraction": fraction, "offered_per_s": round(rate, 1),
        "delivered_per_s": round(flood_in / seconds, 1), "idle_percent": round(100 - c["busy_percent"], 1),
        "protocols_percent": round(c["protocols_percent"], 1), "busy_percent": round(c["busy_percent"], 1),
        "pings": pings, "pings_answered": answered, "latency_max_us": c["latency_max_us"],
        "problems": s["problems"],
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("vornix")
    ap.add_argument("--json", default="offered_load.json")
    ap.add_argument("--cpu", default="486dx-33,486dx2-66,pentium-90")
    ap.add_argument("--steps", type=int, default=10, help="steps from 0 to line rate (default 10)")
    ap.add_argument("--duration-ms", type=int, default=300)
    a = ap.parse_args()
    pings = (a.duration_ms * 1000 - 2000) // PING_EVERY_US
    points, livelocks = [], []
    with tempfile.TemporaryDirectory() as work:
        pcap = os.path.join(work, "pings.pcap")
        write_pings(pcap, pings)
        for cpu in a.cpu.split(","):
            for size in (60, 1514):
                best = 0.0
                for step in range(a.steps + 1):
                    p = run_point(a.vornix, work, cpu, size, step / a.steps, pcap, pings, a.duration_ms)
                    points.append(p)
                    if p["delivered_per_s"] < 0.95 * best:
                        livelocks.append(p)
                    best = max(best, p["delivered_per_s"])
    print("| processor | size | offered/s | delivered/s | CPU idle | protocols | pings answered | latency max, us |")
    print("|---|---|---|---|---|---|---|---|")
    for p in points:
        print(f"| {p['cpu']} | {p['size']} | {p['offered_per_s']:.0f} | {p['delivered_per_s']:.0f} | "
              f"{p['idle_percent']}% | {p['protocols_percent']}% | {p['pings_answered']}/{p['pings']} | "
              f"{p['latency_max_us']} |")
    with open(a.json, "w") as f:
        json.dump({"points": points, "livelock": livelocks}, f, indent=2)
        f.write("\n")
    problems = [p for p in points if p["problems"]]
    for p in problems:
        print(f"problems at {p['cpu']} {p['size']} {p['offered_per_s']}/s: {p['problems']}", file=sys.stderr)
    for p in livelocks:
        print(f"LIVELOCK: {p['cpu']}, {p['size']} bytes: {p['delivered_per_s']}/s delivered at "
              f"{p['offered_per_s']}/s offered, below the peak before it", file=sys.stderr)
    print(f"written to {a.json}; " + ("no livelock" if not livelocks else f"{len(livelocks)} points past a fall"))
    return 1 if livelocks or problems else 0


if __name__ == "__main__":
    sys.exit(main())
