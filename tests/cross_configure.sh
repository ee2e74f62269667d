#!/bin/sh
# SPDX-License-Identifier: MIT
# A build for Windows that finds no libdeflate stops at configure, saying
# how to fetch it, rather than make programs without compression; asked
# for, a build without it configures. Run on a copy of the sources without
# build-tools/. Status 77: skipped (no mingw-w64 here).
set -eu
source_dir="$1"
compiler=x86_64-w64-mingw32-g++-posix
command -v "$compiler" >/dev/null || { echo "skipped: no $compiler (tools/install-deps --cross installs it)"; exit 77; }
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
(cd "$source_dir" && tar cf - --exclude='./build*' --exclude=./.git .) | (cd "$scratch" && tar xf -)
if cmake -S "$scratch" -B "$scratch/out" -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_CXX_COMPILER="$compiler" \
    -DBUILD_TESTING=OFF >"$scratch/said" 2>&1; then
    echo "configured without libdeflate"; exit 1
fi
# CMake wraps its messages: compared with the blanks and line ends as one.
tr -s " \n" "  " <"$scratch/said" | grep -q "is not there: run tools/install-deps --cross and configure again" || { cat "$scratch/said"; exit 1; }
rm -rf "$scratch/out"
cmake -S "$scratch" -B "$scratch/out" -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_CXX_COMPILER="$compiler" \
    -DBUILD_TESTING=OFF -DVELTRA_WITHOUT_COMPRESSION=ON >"$scratch/said" 2>&1 || { cat "$scratch/said"; exit 1; }
echo "stopped without libdeflate; configured without compression where asked"
