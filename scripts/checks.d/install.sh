#!/usr/bin/env bash
# Installs into a staging prefix, moves the tree elsewhere (the install must
# be relocatable), checks that every header the installed headers and the
# README name is installed and that the README's examples compile and link
# against it, builds out-of-tree host programs against it with pkg-config
# and with find_package, in both ways a host uses the library (with
# libptzhost; with its own host services), and runs them. Then builds the
# Debian packages and checks their contents and dependencies.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$root/${BUILD_DIR:-build}" && pwd)
work=$(mktemp -d /tmp/ptzinstall.XXXXXX)
pgdir=$(mktemp -d /tmp/ptzpg.XXXXXX)
cleanup() {
  "$root/scripts/pg_cluster.sh" stop "$pgdir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "install check: $*" >&2; exit 1; }

# 1. Staged install, then moved: nothing may point back at the first prefix
# but the systemd unit, which starts the service where it was installed.
cmake --install "$build" --prefix "$work/first" >/dev/null
mv "$work/first" "$work/prefix"
prefix="$work/prefix"
unit=lib/systemd/system/ptzpatrold.service
leaks=$(grep -rIl "$work/first" "$prefix" | grep -v "/$unit\$" || true)
[ -z "$leaks" ] || fail "installed files name the install prefix: $leaks"
grep -q "^ExecStart=$work/first/sbin/ptzpatrold " "$prefix/$unit" ||
  fail "the unit does not start the service of this install: $(grep ExecStart "$prefix/$unit")"
[ -f "$prefix/share/ptzpatrol/ptzpatrold.default" ] || fail "no example of /etc/default/ptzpatrold"
libdir=$(dirname "$(find "$prefix" -name 'libptzpatrol.so' | head -n 1)")
export PKG_CONFIG_PATH="$libdir/pkgconfig" LD_LIBRARY_PATH="$libdir"
src="$root/tests/install/consumer"

"$root/scripts/pg_cluster.sh" start "$pgdir" >/dev/null
export PGHOST="$pgdir" PGUSER=ptz PGDATABASE=ptztest

# 2. What the installed headers and the README name is installed (a system
# header counts when the compiler finds it), and the README's C++ examples,
# their statements put in a function, compile and link against the install.
inc="$prefix/include/ptzpatrol"
named() { grep -oE '[A-Za-z0-9_./-]*[A-Za-z0-9_]\.h\b' "$1" | sed 's#^\./##' | sort -u; }
installed() {  # installed DIR NAME: NAME beside DIR (under the include root) or from the root
  [ -e "$inc/$1/$2" ] || [ -e "$inc/$2" ] ||
    echo "#include <$2>" | g++ -std=c++17 -fsyntax-only -x c++ - 2>/dev/null
}
while read -r h; do
  dir=$(dirname "${h#"$inc"/}")
  for t in $(named "$h"); do installed "$dir" "$t" || fail "${h#"$inc"/} names $t, which is not installed"; done
done < <(find "$inc" -name '*.h')
for t in $(named "$root/README.md" | grep / | grep -vE '^(tests|tool|service|protocol|camsim|bench|scripts)/'); do
  installed . "$t" || fail "README.md names $t, which is not installed"
done
mkdir -p "$work/readme"
awk -v dir="$work/readme" '/^```cpp$/ {n++; on=1; next} /^```$/ {on=0} on {print > (dir "/" n ".txt")}' "$root/README.md"
examples=0
for block in "$work/readme"/*.txt; do
  [ -e "$block" ] || fail "README.md has no C++ example"
  { grep '^#include' "$block"; echo 'void Example() {'; grep -v '^#include' "$block"; echo '}'
    echo 'int main() { return 0; }'; } >"${block%.txt}.cpp"
  # shellcheck disable=SC2046
  g++ -std=c++17 -o "${block%.txt}" "${block%.txt}.cpp" $(pkg-config --cflags --libs ptzhost) ||
    fail "README.md's example $(basename "$block" .txt) does not build against the install"
  examples=$((examples + 1))
done
[ "$examples" -ge 2 ] || fail "README.md's examples not found ($examples)"

# 3. pkg-config, both ways.
mkdir -p "$work/pc"
# shellcheck disable=SC2046
g++ -std=c++17 -o "$work/pc/with_ptzhost" "$src/with_ptzhost.cpp" $(pkg-config --cflags --libs ptzhost)
# shellcheck disable=SC2046
g++ -std=c++17 -o "$work/pc/own_host" "$src/own_host.cpp" $(pkg-config --cflags --libs ptzpatrol)
readelf -d "$work/pc/own_host" | grep -q 'libptzhost' && fail "own_host links libptzhost"
"$work/pc/with_ptzhost"
"$work/pc/own_host"

# 4. find_package, both ways.
cmake -S "$src" -B "$work/cm" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cm" -j"${JOBS:-2}" >/dev/null
readelf -d "$work/cm/own_host" | grep -q 'libptzhost' && fail "own_host links libptzhost (CMake)"
"$work/cm/with_ptzhost"
"$work/cm/own_host"

# 5. Debian packages: contents and dependencies.
PACKAGE_BUILD_DIR="${BUILD_DIR:-build}-deb" "$root/scripts/package.sh" "$work/deb" >/dev/null
deb() { find "$work/deb" -maxdepth 1 -name "$1_*.deb" | head -n 1; }
runtime=$(deb libptzpatrol0) dev=$(deb libptzpatrol-dev) tools=$(deb ptzpatrol)
[ -n "$runtime" ] && [ -n "$dev" ] && [ -n "$tools" ] || fail "missing packages: $(ls "$work/deb")"
for p in "$runtime" "$dev" "$tools"; do dpkg-deb -x "$p" "$work/root"; done
has() { [ -e "$work/root/$1" ] || fail "no $1 in the packages"; }
ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
has "usr/lib/$ma/libptzpatrol.so.0"
has "usr/lib/$ma/libptzhost.so.0"
has "usr/lib/$ma/libptzpatrol.so"
has "usr/lib/$ma/pkgconfig/ptzpatrol.pc"
has "usr/lib/$ma/pkgconfig/ptzhost.pc"
has "usr/lib/$ma/cmake/ptzpatrol/ptzpatrolConfig.cmake"
has "usr/include/ptzpatrol/patrol/patrol.h"
has "usr/include/ptzpatrol/host/database.h"
has "usr/include/ptzpatrol/host/event_status.h"
has "usr/share/ptzpatrol/schema.sql"
has "usr/include/ptzpatrol/hostlib/camera/onvif_events.h"
has "usr/include/ptzpatrol/hostlib/db/guard_schedule.h"
# The service and its systemd unit come with the tool, in the ptzpatrol package.
listing=$(dpkg-deb -c "$tools")
# The unit's environment file: the package's own (kept when edited), private.
grep -Eq '^-rw------- .* \./etc/default/ptzpatrold$' <<<"$listing" ||
  fail "no /etc/default/ptzpatrold of mode 600 in the ptzpatrol package"
[ "$(dpkg-deb -I "$tools" conffiles)" = /etc/default/ptzpatrold ] ||
  fail "/etc/default/ptzpatrold is not a conffile of the ptzpatrol package"
for f in usr/bin/ptzpatrol usr/sbin/ptzpatrold usr/lib/systemd/system/ptzpatrold.service; do
  grep -q " \./$f\$" <<<"$listing" || fail "no $f in the ptzpatrol package"
done
unit="$work/root/usr/lib/systemd/system/ptzpatrold.service"
grep -q '^ExecStart=/usr/sbin/ptzpatrold ' "$unit" || fail "the unit does not start /usr/sbin/ptzpatrold"
grep -q '^Restart=on-failure$' "$unit" || fail "the unit does not restart the service on failure"
LD_LIBRARY_PATH="$work/root/usr/lib/$ma" "$work/root/usr/sbin/ptzpatrold" --help >/dev/null ||
  fail "the packaged ptzpatrold does not run"
if command -v systemd-analyze >/dev/null; then
  # The unit's own syntax (the binary it names is checked above).
  sed "s#/usr/sbin/ptzpatrold#$work/root/usr/sbin/ptzpatrold#" "$unit" >"$work/ptzpatrold.service"
  verify=$(systemd-analyze verify "$work/ptzpatrold.service" 2>&1) || fail "systemd-analyze verify: $verify"
  [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
fi
dpkg-deb -c "$runtime" | grep -q '\.h$' && fail "headers in the runtime package"
dpkg-deb -c "$runtime" | grep -q 'libptzpatrol.so$' && fail "the development link in the runtime package"
depends() { dpkg-deb -f "$1" Depends; }
for want in libc6 'libstdc\+\+6' libpq5 libcurl4 libpugixml1v5 libssl3; do
  depends "$runtime" | grep -Eq "(^|, )$want( |,|$)" || fail "runtime package does not depend on $want: $(depends "$runtime")"
done
depends "$dev" | grep -q 'libptzpatrol0 (= ' || fail "dev package does not depend on the runtime: $(depends "$dev")"
# pkg-config --cflags ptzhost reads the .pc files of its Requires.private.
for want in libpq-dev libcurl4-openssl-dev libpugixml-dev libssl-dev; do
  depends "$dev" | grep -Eq "(^|, |\| )$want( |,|$)" || fail "dev package does not depend on $want: $(depends "$dev")"
done
depends "$tools" | grep -q 'libptzpatrol0' || fail "tools package does not depend on the runtime: $(depends "$tools")"
# The packaged libraries are complete: a host links them from the scratch root.
g++ -std=c++17 -o "$work/deb_host" "$src/with_ptzhost.cpp" -I"$work/root/usr/include/ptzpatrol" \
  -L"$work/root/usr/lib/$ma" -lptzpatrol -lptzhost
LD_LIBRARY_PATH="$work/root/usr/lib/$ma" "$work/deb_host"
echo "install check: passed"
