#!/usr/bin/env bash
# Installs the built kernel into a temporary prefix, then builds against the installed files alone:
# the example host with find_package(qkkernel), a plug-in with the package's resource functions,
# and a host through pkg-config; runs both hosts.
# Usage: install_test.sh <build folder> <source folder> <C++ compiler> [compiler flags]
set -euo pipefail
build=$1 source=$2 cxx=$3 flags=${4:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
export QK_REGISTRY_DIR=$tmp/registry
export PKG_CONFIG_PATH=

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libqkkernel.so -print -quit)")
test -e "$libdir/libqkkernel.LNG"
# Nothing of the build or source folders may leak into the installed package.
if grep -rlF -e "$build" -e "$source/src" "$prefix" --include='*.cmake' --include='*.pc'; then
  echo "the installed package refers to the build or source folder" >&2
  exit 1
fi

configure() {
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_CXX_FLAGS="$flags" >/dev/null
  cmake --build "$2" >/dev/null
}
# The two projects and the pkg-config host build side by side.
configure "$source/examples/host" "$tmp/host" &
host=$!
configure "$source/tests/install/plugin" "$tmp/plugin" &
plugin=$!
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046,SC2086
# The package's link flags alone: they carry the rpath that lets the host start from this prefix.
"$cxx" -std=c++20 -Wall -Wextra -Werror $flags -o "$tmp/pkgconfig_host" "$source/tests/install/pkgconfig_host.cpp" \
  $(pkg-config --cflags --libs qkkernel)
wait $host
wait $plugin
"$tmp/host/qkhost"
"$tmp/pkgconfig_host" "$tmp/plugin/libgreeting.so"
