#!/usr/bin/env bash
# TCP goodput of the lwIP host over the driver, with the Linux kernel as the
# peer through a TAP device: curl downloads GET /bytes/N from the host (the
# driver sending), and a client streams N bytes into the host's discard
# service on port 9 (the driver receiving). Everything runs inside a network
# namespace of its own, removed at the end whatever happens. Prints a table
# (direction, bytes, seconds, bytes/s) and writes it as JSON.
#
# The figures are wall-clock ones: they vary from run to run and with the
# machine's load.
#
#   bench/tcp_goodput.sh [--if-able] [--cpu PROFILE] VORNIX [JSON] [BYTES]
#
# --if-able: where the run cannot be made here (not root, no TUN/TAP, no
# namespaces, curl missing), say so and why, and exit 0. --cpu: the
# simulated PC's processor (vornix host --cpu; default: the program's).
# Each direction's CPU load comes from the host's status page, read before
# and after it (virtual time by kind of work).
set -euo pipefail

usage() { echo "usage: $0 [--if-able] [--cpu PROFILE] VORNIX [JSON (default tcp_goodput.json)] [BYTES (default 10485760)]"; }
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
    usage
    exit 0
fi
if_able=false
if [[ ${1:-} == --if-able ]]; then
    if_able=true
    shift
fi
cpu_args=()
if [[ ${1:-} == --cpu ]]; then
    [[ $# -ge 2 && -n $2 ]] || { usage >&2; exit 2; }
    cpu_args=(--cpu "$2")
    shift 2
fi
[[ $# -ge 1 && $# -le 3 ]] || { usage >&2; exit 2; }
# A run that cannot be made: skipped with --if-able, an error without.
cannot() {
    if $if_able; then
        echo "TCP goodput: skipped, $1"
        exit 0
    fi
    echo "$0: $1" >&2
    exit 2
}
[[ $(id -u) -eq 0 ]] || cannot "it needs root (a network namespace and a TAP device)"
[[ -c /dev/net/tun ]] || cannot "no /dev/net/tun here (no TUN/TAP support)"
command -v curl >/dev/null || cannot "curl is not installed"
[[ -x /usr/bin/python3 ]] || cannot "/usr/bin/python3 is not installed"
vornix=$(realpath "$1")
json=${2:-tcp_goodput.json}
bytes=${3:-10485760}
[[ -x $vornix ]] || { echo "$0: $vornix is not an executable" >&2; exit 2; }
[[ $bytes =~ ^[0-9]+$ && $bytes -ge 16 ]] || { echo "$0: BYTES must be a number of at least 16" >&2; exit 2; }
ip=$(command -v ip || echo /usr/sbin/ip)
# Debian's python; the one on PATH may be another.
py=/usr/bin/python3
host_ip=10.99.0.2
kernel_ip=10.99.0.1
ns="vnx-bench-tcp-$$"
work=$(mktemp -d)
host_pid=

cleanup() {
    if [[ -n $host_pid ]] && kill -0 "$host_pid" 2>/dev/null; then
        kill -TERM "$host_pid" 2>/dev/null || true
        wait "$host_pid" 2>/dev/null || true
    fi
    "$ip" netns delete "$ns" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$ip" netns add "$ns" 2>"$work/netns.err" || cannot "cannot create a network namespace: $(cat "$work/netns.err")"
inside() { "$ip" netns exec "$ns" "$@"; }
inside "$ip" link set lo up

# Started directly (not through a function) so that $! is the host itself.
"$ip" netns exec "$ns" "$vornix" host --tap vnx0 --ip "$host_ip/24" --quiet "${cpu_args[@]}" >"$work/host.out" \
    2>"$work/host.err" &
host_pid=$!
for _ in $(seq 200); do
    grep -q "Ctrl-C stops" "$work/host.out" 2>/dev/null && break
    kill -0 "$host_pid" 2>/dev/null || break
    sleep 0.1
done
if ! grep -q "Ctrl-C stops" "$work/host.out"; then
    echo "$0: the host did not come up" >&2
    cat "$work/host.out" "$work/host.err" >&2
    exit 1
fi
inside "$ip" addr add "$kernel_ip/24" dev vnx0
inside "$ip" link set vnx0 up
# ARP and the first handshake out of the measured transfers.
inside ping -q -c 3 -i 0.2 -W 2 "$host_ip" >/dev/null

# The host's processor: its profile and virtual time by kind so far.
cpu_status() { inside curl -s -S --max-time 10 "http://$host_ip/cpu"; }

# Host to kernel: curl's own transfer time, the body checked against the
# offset pattern (16-byte lines, each its own offset in 15 digits and '\n').
cpu_before_down=$(cpu_status)
inside curl -s -S --max-time 120 -o "$work/bytes.bin" -w "%{time_total}\n" \
    "http://$host_ip/bytes/$bytes" >"$work/curl.out"
down_seconds=$(cat "$work/curl.out")
cpu_after_down=$(cpu_status)
"$py" - "$work/bytes.bin" "$bytes" <<'PY'
import sys
path, n = sys.argv[1], int(sys.argv[2])
data = open(path, "rb").read()
if len(data) != n:
    sys.exit(f"download: {len(data)} bytes, expected {n}")
expected = b"".join(b"%015d\n" % off for off in range(0, n + 16, 16))[:n]
if data != expected:
    bad = next(i for i in range(n) if data[i] != expected[i])
    sys.exit(f"download: byte {bad} differs from the pattern")
PY

# Kernel to host: from connect until the host closes after our FIN, so
# every byte has been taken by the discard service, not just queued in the
# kernel's send buffer.
cpu_before_up=$(cpu_status)
down_up=$(inside "$py" - "$host_ip" "$bytes" <<'PY'
import socket, sys, time
host, n = sys.argv[1], int(sys.argv[2])
chunk = bytes(range(256)) * 256
start = time.monotonic()
s = socket.create_connection((host, 9), timeout=60)
left = n
while left:
    left -= s.send(chunk[:min(left, len(chunk))])
s.shutdown(socket.SHUT_WR)
while s.recv(4096):
    pass
print(f"{time.monotonic() - start:.6f}")
PY
)
up_seconds=$down_up
cpu_after_up=$(cpu_status)

# SIGTERM, as SIGINT: the host halts the adapter and prints what it saw.
# (A background job of a script starts with SIGINT ignored.)
kill -TERM "$host_pid"
wait "$host_pid" || { echo "$0: the host failed" >&2; cat "$work/host.out" "$work/host.err" >&2; exit 1; }
host_pid=
cp "$work/host.out" "${json%.json}.host.txt"
grep -q "error log empty" "$work/host.out" || { echo "$0: the driver logged errors" >&2; cat "$work/host.out" >&2; exit 1; }
discarded=$(sed -n 's/.* \([0-9]*\) discarded$/\1/p' "$work/host.out")
if [[ $discarded != "$bytes" ]]; then
    echo "$0: the discard service took ${discarded:-?} bytes, expected $bytes" >&2
    exit 1
fi

segment=$(sed -n 's/^  segment  //p' "$work/host.out")
clock=$(sed -n 's/^  clock    //p' "$work/host.out")
"$py" - "$json" "$bytes" "$down_seconds" "$up_seconds" "$segment" "$clock" "$cpu_before_down" "$cpu_after_down" \
    "$cpu_before_up" "$cpu_after_up" <<'PY'
import json, re, sys
path, n, down, up = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
segment, clock = sys.argv[5], sys.argv[6]

def parse(line):
    # "486dx2-66: interrupt_ns 1, deferred_ns 2, handlers_ns 3, protocols_ns 4, idle_ns 5"
    profile, _, rest = line.partition(": ")
    return profile, {k: int(v) for k, v in re.findall(r"(\w+)_ns (\d+)", rest)}

def load(before, after):
    profile, a = parse(before)
    _, b = parse(after)
    d = {k: b[k] - a[k] for k in a}
    total = sum(d.values()) or 1
    shares = {f"{k}_percent": round(100.0 * v / total, 1) for k, v in d.items()}
    shares["busy_percent"] = round(100.0 * (total - d["idle"]) / total, 1)
    return profile, shares

profile, down_cpu = load(sys.argv[7], sys.argv[8])
_, up_cpu = load(sys.argv[9], sys.argv[10])
rows = [
    {"direction": "host to kernel (curl GET /bytes/N)", "bytes": n, "seconds": down, "bytes_per_second": n / down,
     "cpu": down_cpu},
    {"direction": "kernel to host (discard, port 9)", "bytes": n, "seconds": up, "bytes_per_second": n / up,
     "cpu": up_cpu},
]
print(f"TCP goodput of the lwIP host over the driver against the Linux kernel through TAP (wall clock), "
      f"processor {profile}:")
print("| direction | bytes | seconds | bytes/s | CPU busy | interrupt | deferred | handlers | protocols |")
print("|---|---|---|---|---|---|---|---|---|")
for r in rows:
    c = r["cpu"]
    print(f"| {r['direction']} | {r['bytes']} | {r['seconds']:.3f} | {r['bytes_per_second']:.0f} | "
          f"{c['busy_percent']}% | {c['interrupt_percent']}% | {c['deferred_percent']}% | "
          f"{c['handlers_percent']}% | {c['protocols_percent']}% |")
print(f"segment: {segment}")
print(f"clock: {clock}")
with open(path, "w") as f:
    json.dump({"processor": profile, "tcp_goodput": rows, "segment": segment, "clock": clock}, f, indent=2)
    f.write("\n")
PY
echo "written to $json"
