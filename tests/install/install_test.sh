#!/usr/bin/env bash
# Installs the built kernel into a temporary prefix, then builds against the installed files alone:
# the example host with find_package(qkkernel) and with the package's pkg-config flags, a plug-in
# with the package's resource functions, a host through pkg-config, the host that the README's
# "Using the library from a host" gives (taken from the README) both ways, and a host that only
# creates a control by class name both ways under --as-needed; runs the hosts.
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

# The README's host: the indented block after each of its markers "<!-- host: <file> -->".
mkdir "$tmp/readme"
awk -v dir="$tmp/readme" '
  /^<!-- host: / { file = dir "/" $3; next }
  file != "" && /^    / { print substr($0, 5) > file; next }
  file != "" && /^$/ { print "" > file; next }
  { file = "" }
' "$source/README.md"
test -s "$tmp/readme/CMakeLists.txt" && test -s "$tmp/readme/main.cpp"
# The class-name host joins it in the CMake build, linked with --as-needed (g++'s default on
# Debian; clang and the sanitizers' links do not pass it).
cp "$source/tests/install/classname_host.cpp" "$tmp/readme/"
cat >>"$tmp/readme/CMakeLists.txt" <<'CMAKE'
add_executable(classname_host classname_host.cpp)
target_link_libraries(classname_host PRIVATE qkkernel::qkkernel)
target_link_options(classname_host PRIVATE -Wl,--as-needed)
CMAKE

configure() {
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_CXX_FLAGS="$flags" >/dev/null
  cmake --build "$2" >/dev/null
}
# The three projects and the pkg-config hosts build side by side.
pids=()
configure "$source/examples/host" "$tmp/host" &
pids+=($!)
configure "$source/tests/install/plugin" "$tmp/plugin" &
pids+=($!)
configure "$tmp/readme" "$tmp/readme-cmake" &
pids+=($!)
export PKG_CONFIG_PATH=$libdir/pkgconfig
# The package's flags alone: they carry the rpath that lets the hosts start from this prefix.
pc() {
  local out=$1
  shift
  # shellcheck disable=SC2046,SC2086
  "$cxx" -std=c++20 -Wall -Wextra -Werror $flags -o "$tmp/$out" "$@" $(pkg-config --cflags --libs qkkernel)
}
pc pkgconfig_host "$source/tests/install/pkgconfig_host.cpp" &
pids+=($!)
pc readme_host "$tmp/readme/main.cpp" &
pids+=($!)
pc classname_host "$source/tests/install/classname_host.cpp" -Wl,--as-needed &
pids+=($!)
# The example host loads the kernel (it does not link it): no type checks of the kernel's classes.
pc qkhost "$source/examples/host/main.cpp" -fno-sanitize=vptr &
pids+=($!)
for pid in "${pids[@]}"; do wait "$pid"; done

"$tmp/host/qkhost"
"$tmp/qkhost"
"$tmp/pkgconfig_host" "$tmp/plugin/libgreeting.so"
"$tmp/classname_host"
"$tmp/readme-cmake/classname_host"

# The README's host plays a tenth of a second of two quiet sines through the mixer into a WAV sink.
python3 - "$tmp/in.wav" <<'PY'
import math, struct, sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(48000)
    w.writeframes(b"".join(struct.pack("<hh", round(8000 * math.sin(i / 10)), round(8000 * math.sin(i / 15)))
                           for i in range(4800)))
PY
printf '[waveout.0]\nname=Sink\nbackend=wav:out.wav\n' >"$tmp/devices.ini"
for host in "$tmp/readme_host" "$tmp/readme-cmake/host"; do
  rm -f "$tmp/out.wav"
  QK_MM_CONFIG=$tmp/devices.ini "$host" "$tmp/in.wav"
  # The sink holds the input's frames (and the silence the devices played after them).
  python3 - "$tmp/in.wav" "$tmp/out.wav" <<'PY'
import sys, wave
with wave.open(sys.argv[1]) as a, wave.open(sys.argv[2]) as b:
    want, got = a.readframes(a.getnframes()), b.readframes(b.getnframes())
if want not in got:
    sys.exit(f"the mix of {sys.argv[1]} is not in {sys.argv[2]} ({len(got)} bytes)")
PY
done
