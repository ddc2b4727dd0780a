#!/usr/bin/python3
"""Writes the capture the replay test plays: directed frames of every size
from 60 to 1514 bytes, broadcast, multicast in and out of the list (one of
those outside it shares a hash bucket with a listed address, so that the
board lets it through and the wrapper's filter must stop it), frames for
another station, runts, oversize frames and one shorter than a header,
interleaved, one every --gap-us microseconds (a gap shorter than a frame's
wire time makes a burst that the replay must space out to wire timing).

    make_replay_capture.py OUT.pcap --station MAC --listed MAC[,MAC] --unlisted MAC[,MAC] --other MAC
                           [--gap-us N]
"""
import argparse
import zlib

from scapy.layers.l2 import Ether
from scapy.packet import Raw
from scapy.utils import RawPcapWriter

PEER = "02:00:00:00:00:77"
ETHERTYPE = 0x88B5
START_SECONDS = 1000


def mac_bytes(mac):
    return bytes.fromhex(mac.replace(":", ""))


def frame(destination, size, tag):
    """Exactly `size` bytes (no FCS): an Ethernet header, then a pattern."""
    if size < 14:
        return (mac_bytes(destination) + bytes(range(size)))[:size]
    body = bytes((tag * 31 + i * 7) & 0xFF for i in range(size - 14))
    return bytes(Ether(dst=destination, src=PEER, type=ETHERTYPE) / Raw(body))


def hash_bucket(mac):
    # The multicast hash takes six bits of the CRC register after the address.
    return zlib.crc32(mac_bytes(mac)) & 0x3F


def hash_neighbour(of, avoid):
    """A multicast address outside `avoid` in the same hash bucket as `of`."""
    for n in range(1, 1 << 16):
        mac = "01:00:5e:40:%02x:%02x" % (n >> 8, n & 0xFF)
        if mac not in avoid and hash_bucket(mac) == hash_bucket(of):
            return mac
    raise SystemExit("no address shares the bucket")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--station", required=True)
    parser.add_argument("--listed", required=True)
    parser.add_argument("--unlisted", required=True)
    parser.add_argument("--other", required=True)
    parser.add_argument("--gap-us", type=int, default=1500)
    args = parser.parse_args()
    listed = args.listed.split(",")
    unlisted = args.unlisted.split(",") + [hash_neighbour(listed[0], listed)]

    plan = []  # (destination, size)
    for size in range(60, 1515):
        plan.append((args.station, size))
        if size % 50 == 0:
            plan.append(("ff:ff:ff:ff:ff:ff", size))
        if size % 40 == 0:
            plan.append((listed[size // 40 % len(listed)], size))
        if size % 45 == 0:
            plan.append((unlisted[size // 45 % len(unlisted)], size))
        if size % 70 == 0:
            plan.append((args.other, size))
        if size % 100 == 0:
            plan.append((args.station, 14 + size % 46))   # runt
    for size in (1515, 1518, 1600):
        plan.append((args.station, size))               # longer than a frame may be
    plan.append((args.station, 10))                     # not even a header

    writer = RawPcapWriter(args.out, linktype=1)
    writer.write_header(None)
    for i, (destination, size) in enumerate(plan):
        usec = i * args.gap_us
        writer.write_packet(frame(destination, size, i), sec=START_SECONDS + usec // 1000000, usec=usec % 1000000)
    writer.close()


if __name__ == "__main__":
    main()
