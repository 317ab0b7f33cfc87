#!/usr/bin/env bash
# Consumes an installed gridmesh as an outside project would.
#   consume_install.sh install BUILD PREFIX      cmake --install BUILD into PREFIX
#   consume_install.sh c-host PREFIX             C host: ABI header + dlopen, found by pkg-config
#   consume_install.sh cxx-host PREFIX WORK      C++ host: find_package(gridmesh), host API
#   consume_install.sh command PREFIX BUILD      installed gridmesh finds ../lib/gridmesh itself,
#                                                and no installed binary names the build tree
#   consume_install.sh deb BUILD WORK            cpack -G DEB; install it (root with dpkg
#                                                only, else skip), run both hosts and the
#                                                command from /usr, remove it again
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
skip=77

pc_dir() { dirname "$(find "$1" -name gridmesh.pc -print -quit)"; }

c_host() {  # PREFIX-or-empty (empty: the system's pkg-config path) OUT
    local out=$2
    if [ -n "$1" ]; then export PKG_CONFIG_PATH; PKG_CONFIG_PATH=$(pc_dir "$1"); fi
    # shellcheck disable=SC2046
    "${CC:-cc}" -std=c11 -Wall -Wextra -Werror $(pkg-config --cflags gridmesh) \
        "$here/c_host/c_host.c" -ldl -o "$out"
    "$out" "$(pkg-config --variable=joblibrary gridmesh)"
}

cxx_host() {  # PREFIX-or-empty WORK
    local args=(-S "$here/cxx_host" -B "$2" -DCMAKE_BUILD_TYPE=Release)
    [ -z "${CXX:-}" ] || args+=(-DCMAKE_CXX_COMPILER="$CXX")
    [ -z "$1" ] || args+=(-DCMAKE_PREFIX_PATH="$1")
    cmake "${args[@]}" >"$2.log" 2>&1 || { cat "$2.log"; return 1; }
    cmake --build "$2" >>"$2.log" 2>&1 || { cat "$2.log"; return 1; }
    "$2/cxx_host"
}

command_run() {  # BIN-DIR WORK: run from elsewhere, with no GRIDMESH_LIBRARY
    local bin
    bin=$(cd "$1" && pwd)
    (cd "$2" && env -u GRIDMESH_LIBRARY "$bin/gridmesh" -o grid.obj --quiet)
    [ -s "$2/grid.obj" ] || { echo "no grid.obj written"; return 1; }
    echo "command: installed gridmesh found its job library and wrote grid.obj"
}

case $1 in
install)
    rm -rf "$3"
    cmake --install "$2" --prefix "$3" --strip >/dev/null
    ;;
c-host)
    c_host "$2" "$2/../c_host"
    ;;
cxx-host)
    rm -rf "$3"
    cxx_host "$2" "$3"
    ;;
command)
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    command_run "$2/bin" "$work"
    build=$(cd "$3" && pwd -P)
    for binary in "$2/bin/gridmesh" "$2"/lib/gridmesh/libgridmesh.so "$2"/lib*/libgridmesh_host.so; do
        if grep -qF "$build" "$binary"; then
            echo "$binary names the build tree $build"
            exit 1
        fi
    done
    ;;
deb)
    build=$2 work=$3
    rm -rf "$work" && mkdir -p "$work"
    (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" >cpack.log 2>&1) ||
        { cat "$work/cpack.log"; exit 1; }
    deb=$(find "$work" -maxdepth 1 -name 'gridmesh_*.deb' -print -quit)
    [ -n "$deb" ] || { echo "cpack made no .deb"; exit 1; }
    contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
    for path in ./usr/bin/gridmesh ./usr/lib/gridmesh/libgridmesh.so \
                ./usr/include/gridmesh/job_abi.h ./usr/lib/pkgconfig/gridmesh.pc; do
        grep -qxF "$path" <<<"$contents" || { echo "$deb lacks $path"; exit 1; }
    done
    echo "deb: $(basename "$deb") holds the command, the job library, the headers and gridmesh.pc"
    if [ "$(id -u)" -ne 0 ] || ! command -v dpkg >/dev/null; then
        echo "deb: not installed (needs root and dpkg): skipped"
        exit $skip
    fi
    if dpkg-query -W -f='${Status}' gridmesh 2>/dev/null | grep -q 'ok installed'; then
        echo "deb: a gridmesh package is installed already; left alone: skipped"
        exit $skip
    fi
    trap 'dpkg --purge gridmesh >/dev/null 2>&1 || true' EXIT
    dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; exit 1; }
    command_run /usr/bin "$work"
    c_host "" "$work/c_host"
    cxx_host "" "$work/cxx"
    ;;
*)
    echo "usage: see the head of $0" >&2
    exit 2
    ;;
esac
