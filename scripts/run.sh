#!/usr/bin/env bash
# The main end-to-end job: two Vornix adapters on one simulated segment,
# exchanging traffic through the whole stack, captured to a pcap file.
set -euo pipefail
build=${1:-build}
exec "$build/tools/vornix/vornix" demo --pcap "$build/demo.pcap"
