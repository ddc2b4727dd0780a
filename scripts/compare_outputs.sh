#!/usr/bin/env bash
# Checks that a change leaves what the driver does on the bus and the wire
# exactly as it was: builds the vornix program at BASE (a commit; by default
# the merge-base of HEAD with main) in a worktree of its own, and compares
# with this tree's build, byte for byte: the four `vornix trace` outputs
# (bring-up, and a frame sent and received, 16- and 8-bit), every shipped
# scenario's capture (`vornix run --pcap`) and two demo captures.
#
#   scripts/compare_outputs.sh [--keep] [BASE]
#
# Both builds run on the ideal processor (VORNIX_CPU=ideal): on a period
# processor the driver's code costs time by the basic blocks it runs, so a
# change to the driver's code moves times even where its register
# sequences stay the same; ideal keeps the times the bus's and the
# pauses' alone. The base's build is kept in build/compare/SHA for the next
# run; --keep also keeps both sets of outputs and says where. Exit 0 when
# every output is the same, 1 when one differs (each listed), 2 on a
# failure to build or run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
keep=false
if [[ ${1:-} == --keep ]]; then
    keep=true
    shift
fi
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
    sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
fi
if [[ $# -gt 1 || ${1:-} == -* ]]; then
    echo "usage: $0 [--keep] [BASE] (--help says more)" >&2
    exit 2
fi
base=$(git -C "$root" rev-parse --verify --quiet "${1:-$(git -C "$root" merge-base HEAD main)}^{commit}") ||
    { echo "compare_outputs: no such commit: ${1:-merge-base of HEAD and main}" >&2; exit 2; }
export VORNIX_CPU=ideal

vornix="$root/build/tools/vornix/vornix"
cmake --build "$root/build" --target vornix >/dev/null ||
    { echo "compare_outputs: this tree's build failed (configure it with make configure)" >&2; exit 2; }

cache="$root/build/compare/$base"
base_vornix="$cache/build/tools/vornix/vornix"
if [[ ! -x $base_vornix ]]; then
    echo "compare_outputs: building ${base:0:12} in $cache" >&2
    rm -rf "$cache"
    git -C "$root" worktree prune
    git -C "$root" worktree add --detach "$cache" "$base" >/dev/null
    (cd "$cache" && cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
        cmake --build build --target vornix >/dev/null) ||
        { echo "compare_outputs: the build of ${base:0:12} failed" >&2; exit 2; }
fi

# The outputs of one tree's program into a folder; the scenarios are that
# tree's own (a change may add one: it is then compared only where both have it).
outputs() {
    local tree=$1 program=$2 out=$3
    mkdir -p "$out"
    "$program" trace >"$out/trace16.txt"
    "$program" trace --byte-wide >"$out/trace8.txt"
    "$program" trace --frame >"$out/trace16_frame.txt"
    "$program" trace --frame --byte-wide >"$out/trace8_frame.txt"
    local s
    for s in "$tree"/scenarios/*.toml; do
        # A scenario may fail on purpose (its expectations are its own);
        # the capture is compared all the same.
        (cd "$tree" && "$program" run "scenarios/$(basename "$s")" --pcap "$out/$(basename "$s" .toml).pcap" --pcap-time-zero \
            >/dev/null 2>&1) || true
    done
    "$program" demo -n 2000 --seed 7 --pcap "$out/demo.pcap" --pcap-time-zero -q >/dev/null
    "$program" demo -n 500 --byte-wide --seed 9 --pcap "$out/demo8.pcap" --pcap-time-zero -q >/dev/null
}

work=$(mktemp -d)
$keep || trap 'rm -rf "$work"' EXIT
outputs "$cache" "$base_vornix" "$work/base" || { echo "compare_outputs: the base's program failed" >&2; exit 2; }
outputs "$root" "$vornix" "$work/this" || { echo "compare_outputs: this tree's program failed" >&2; exit 2; }

status=0
echo "compare_outputs: $(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet HEAD || echo '+changes')" \
     "against ${base:0:12}"
for f in "$work"/base/*; do
    n=$(basename "$f")
    if [[ ! -e $work/this/$n ]]; then
        echo "gone  $n"
        status=1
    elif cmp -s "$f" "$work/this/$n"; then
        echo "same  $n"
    else
        echo "DIFF  $n"
        status=1
    fi
done
for f in "$work"/this/*; do
    [[ -e $work/base/$(basename "$f") ]] || echo "new   $(basename "$f")"
done
$keep && echo "compare_outputs: outputs kept in $work/base and $work/this"
exit $status
