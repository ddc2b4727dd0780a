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

--plot FILE draws the curves as one PNG: per frame size, delivered against
offered per processor beside the line rate, and the processor's share left
idle and given to the protocols; the points that failed the check are
marked. It needs matplotlib (Debian: apt-get install python3-matplotlib,
for /usr/bin/python3); without it the sweep runs as ever and says the plot
was skipped. --from-json draws the plot of a sweep already run.

    bench/offered_load.py VORNIX [--json FILE] [--plot FILE] [--cpu P,...] [--steps N]
    bench/offered_load.py --from-json FILE --plot FILE
"""
import argparse
import io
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


def sweep(vornix, cpus, steps, duration_ms):
    """The points, and those of them that fell below the peak before them."""
    pings = (duration_ms * 1000 - 2000) // PING_EVERY_US
    points, livelocks = [], []
    with tempfile.TemporaryDirectory() as work:
        pcap = os.path.join(work, "pings.pcap")
        write_pings(pcap, pings)
        for cpu in cpus:
            for size in (60, 1514):
                best = 0.0
                for step in range(steps + 1):
                    p = run_point(vornix, work, cpu, size, step / steps, pcap, pings, duration_ms)
                    points.append(p)
                    if p["delivered_per_s"] < 0.95 * best:
                        livelocks.append(p)
                    best = max(best, p["delivered_per_s"])
    return points, livelocks


def print_table(points):
    print("| processor | size | offered/s | delivered/s | CPU idle | protocols | pings answered | latency max, us |")
    print("|---|---|---|---|---|---|---|---|")
    for p in points:
        print(f"| {p['cpu']} | {p['size']} | {p['offered_per_s']:.0f} | {p['delivered_per_s']:.0f} | "
              f"{p['idle_percent']}% | {p['protocols_percent']}% | {p['pings_answered']}/{p['pings']} | "
              f"{p['latency_max_us']} |")


def load_pyplot():
    """matplotlib's pyplot drawing to files only, or None where it is missing."""
    try:
        import matplotlib
    except ImportError:
        return None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


MARKERS = ("o", "s", "^", "D", "v")
COLOURS = [f"C{n}" for n in range(10) if n != 3]  # C3 is red, the crosses' colour
FAILED = "below its peak: check failed"


def plot(plt, points, livelocks, path):
    """Two columns, one per frame size: delivered against offered above, the
    processor's share below (idle solid, protocols dashed), one colour and
    marker per processor; a cross on each point that failed the check."""
    cpus = list(dict.fromkeys(p["cpu"] for p in points))
    sizes = [size for size in (60, 1514) if any(p["size"] == size for p in points)]
    failed = {(p["cpu"], p["size"], p["offered_per_s"]) for p in livelocks}
    fig, axes = plt.subplots(2, len(sizes), figsize=(4.6 * len(sizes), 6.4), sharex="col", squeeze=False,
                             gridspec_kw={"height_ratios": [3, 2]})
    for column, size in enumerate(sizes):
        rate, share = axes[0][column], axes[1][column]
        line = LINE_RATE[size]
        rate.plot([0, line], [0, line], color="0.6", linestyle=":", label="all offered delivered")
        rate.axvline(line, color="0.8", linewidth=0.8)
        for i, cpu in enumerate(cpus):
            mine = sorted((p for p in points if p["cpu"] == cpu and p["size"] == size),
                          key=lambda p: p["offered_per_s"])
            offered = [p["offered_per_s"] for p in mine]
            style = {"color": COLOURS[i % len(COLOURS)], "linewidth": 1.2}
            # Hollow markers, the first the largest: where processors deliver
            # alike, each still shows around the next.
            rate.plot(offered, [p["delivered_per_s"] for p in mine], marker=MARKERS[i % len(MARKERS)],
                      markersize=7 - 1.5 * (i % 3), markerfacecolor="none", label=cpu, **style)
            share.plot(offered, [p["idle_percent"] for p in mine], **style)
            share.plot(offered, [p["protocols_percent"] for p in mine], linestyle="--", **style)
            falls = [p for p in mine if (cpu, size, p["offered_per_s"]) in failed]
            rate.plot([p["offered_per_s"] for p in falls], [p["delivered_per_s"] for p in falls],
                      linestyle="none", marker="x", markersize=10, markeredgewidth=2, color="red",
                      label=FAILED if falls else None)
        rate.set_title(f"{size}-byte frames (line rate {line:,.0f}/s)", fontsize=10)
        rate.set_ylabel("delivered frames/s")
        rate.set_ylim(0, line * 1.05)
        rate.grid(alpha=0.3)
        # One entry a label, the crosses last: a check failed on several
        # processors is one kind of mark.
        handles, labels = rate.get_legend_handles_labels()
        entries = dict(zip(labels, handles))
        order = sorted(entries, key=lambda label: label == FAILED)
        rate.legend([entries[label] for label in order], order, fontsize=8, loc="upper left")
        share.set_xlabel("offered frames/s")
        share.set_ylabel("processor, %")
        share.set_ylim(0, 100)
        share.set_xlim(0, line * 1.04)
        share.grid(alpha=0.3)
    axes[1][-1].legend(handles=[plt.Line2D([], [], color="0.3", label="idle"),
                                plt.Line2D([], [], color="0.3", linestyle="--", label="to the protocols")],
                       fontsize=8, loc="center left")
    fig.suptitle("Offered load: one 16-bit adapter, the lwIP host bound, pinged meanwhile", fontsize=11)
    fig.tight_layout()
    save_small_png(fig, path)
    plt.close(fig)


def save_small_png(fig, path):
    """At 100 dpi, in a palette of 64 colours where Pillow is there (it comes
    with matplotlib): a fifth of the size of full colour, as sharp. The octree
    keeps the red of the crosses apart from the processors' colours."""
    try:
        from PIL import Image
        octree = Image.Quantize.FASTOCTREE
    except (ImportError, AttributeError):
        fig.savefig(path, dpi=100)
        return
    full = io.BytesIO()
    fig.savefig(full, dpi=100, format="png")
    full.seek(0)
    Image.open(full).convert("RGB").quantize(colors=64, method=octree).save(path, optimize=True)


def write_plot(points, livelocks, path):
    """Draws the plot where matplotlib is there; False, with one line to say
    so, where it is not or the file cannot be written."""
    plt = load_pyplot()
    if plt is None:
        print(f"plot skipped: {sys.executable} has no matplotlib (apt-get install python3-matplotlib, "
              "then run this with /usr/bin/python3)", file=sys.stderr)
        return False
    try:
        plot(plt, points, livelocks, path)
    except OSError as e:
        print(f"plot not written: {e}", file=sys.stderr)
        return False
    print(f"plot written to {path}")
    return True


PLOTTED = ("cpu", "size", "offered_per_s", "delivered_per_s", "idle_percent", "protocols_percent")


def read_sweep(path):
    """The points and the failed ones of a sweep's JSON; exits with why
    where the file is not one."""
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError) as e:
        sys.exit(f"cannot read {path}: {e}")
    points = data.get("points") if isinstance(data, dict) else None
    livelocks = data.get("livelock", []) if isinstance(data, dict) else None
    if not isinstance(points, list) or not isinstance(livelocks, list) or \
            not all(isinstance(p, dict) for p in points + livelocks):
        sys.exit(f"{path} is not a sweep's JSON: an object with a list of points and one of livelock points")
    for p in points + livelocks:
        missing = [key for key in PLOTTED if key not in p]
        if missing:
            sys.exit(f"{path}: a point has no {', '.join(missing)}")
        if p["size"] not in LINE_RATE:
            sys.exit(f"{path}: a point of {p['size']}-byte frames; the sweep's sizes are 60 and 1514")
    if not points:
        sys.exit(f"{path} has no points to plot")
    return points, livelocks


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("vornix", nargs="?", help="the vornix program to run the sweep with")
    ap.add_argument("--json", default="offered_load.json", help="where the sweep's points go")
    ap.add_argument("--plot", metavar="FILE", help="draw the curves into this PNG (needs matplotlib)")
    ap.add_argument("--from-json", metavar="FILE", help="plot this sweep's JSON instead of running one")
    ap.add_argument("--cpu", default="486dx-33,486dx2-66,pentium-90", help="processor profiles, comma-separated")
    ap.add_argument("--steps", type=int, default=10, help="steps from 0 to line rate (default 10)")
    ap.add_argument("--duration-ms", type=int, default=300, help="virtual time a point runs (default 300)")
    a = ap.parse_args()
    if a.plot and not os.path.isdir(os.path.dirname(os.path.abspath(a.plot))):
        ap.error(f"--plot {a.plot}: no such directory")
    if a.from_json:
        if a.vornix:
            ap.error("either VORNIX, to run a sweep, or --from-json, to plot one run before")
        if not a.plot:
            ap.error("--from-json draws a plot: say where with --plot FILE")
        points, livelocks = read_sweep(a.from_json)
        return 0 if write_plot(points, livelocks, a.plot) else 1
    if not a.vornix:
        ap.error("give the vornix program to run the sweep with (or --from-json FILE --plot FILE)")
    points, livelocks = sweep(a.vornix, a.cpu.split(","), a.steps, a.duration_ms)
    print_table(points)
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
    if a.plot:
        write_plot(points, livelocks, a.plot)
    return 1 if livelocks or problems else 0


if __name__ == "__main__":
    sys.exit(main())
