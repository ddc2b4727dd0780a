#!/usr/bin/env bash
# Builds every file under driver/ as freestanding kernel code for x86-64 and
# i386, links each set into one relocatable object, and fails when that
# object needs a symbol that is not a platform routine declared in
# driver/platform/. Lists the symbols placed in the INIT section.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cxx=${CXX:-g++}
out=${1:-$(mktemp -d)}
mkdir -p "$out"

# Function names declared in the platform headers: "TYPE Name(" at line start.
grep -hE '^[A-Z_][A-Za-z_0-9 ]*[ *]([A-Za-z_][A-Za-z_0-9]*)\(' "$root"/driver/platform/*.h \
  | grep -v '^typedef' | sed -E 's/^.*[ *]([A-Za-z_][A-Za-z_0-9]*)\(.*/\1/' | sort -u >"$out/platform.txt"

flags=(-std=c++20 -O2 -ffreestanding -fno-exceptions -fno-rtti -nostdlib -fno-stack-protector
       -fno-asynchronous-unwind-tables -fno-threadsafe-statics -fno-pic -fno-pie -Wall -Wextra -Werror)
status=0
for arch in 64 32; do
  dir="$out/m$arch"; rm -rf "$dir"; mkdir -p "$dir"
  emu=elf_x86_64; [ "$arch" = 32 ] && emu=elf_i386
  objs=()
  while IFS= read -r src; do
    obj="$dir/$(echo "${src#$root/driver/}" | tr / _).o"
    "$cxx" "${flags[@]}" -m$arch -c "$src" -o "$obj"
    objs+=("$obj")
  done < <(find "$root/driver" -name '*.cpp' | sort)
  ld -r -m "$emu" -o "$dir/vornix.o" "${objs[@]}"
  nm -u "$dir/vornix.o" | awk '{print $2}' | sort -u >"$dir/undefined.txt"
  extra=$(comm -23 "$dir/undefined.txt" "$out/platform.txt" || true)
  echo "== x86 $arch-bit: $(wc -l <"$dir/undefined.txt") undefined symbols, all platform routines unless listed below"
  if [ -n "$extra" ]; then
    echo "symbols outside the platform:"; echo "$extra"; status=1
  fi
  echo "INIT section:"
  objdump -h "$dir/vornix.o" | grep -q '[[:space:]]INIT[[:space:]]' || { echo "  (no INIT section)"; status=1; }
  objdump -t "$dir/vornix.o" | grep -E '[[:space:]]INIT[[:space:]]' | awk '$NF != "INIT" {print $NF}' | c++filt | sed 's/^/  /' | sort -u || true
done
exit $status
