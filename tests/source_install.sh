#!/usr/bin/env bash
# The install from source as the README gives it, on a machine that has no test framework: a
# fresh clone of this repository's HEAD is built with "make build" and installed with
# "cmake --install build" in a mount namespace of its own, where GoogleTest is hidden (its
# library, headers, CMake files and Debian's source folders), the network is down so nothing can
# be downloaded instead, and /usr/local is an empty tmpfs that the install fills. Then the
# program, the driver and the manual pages are used from the PATH, and what the install manifest
# lists is removed again. Root only (mount namespaces); else exit 77, a skip.
#   bash tests/source_install.sh
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# What runs inside the namespace, with CLONE, HIDE_FOLDERS and HIDE_FILES set.
inside() {
  : >"$HOME/empty"
  for folder in $HIDE_FOLDERS; do
    if [ -d "$folder" ]; then mount -t tmpfs none "$folder"; fi
  done
  for file in $HIDE_FILES; do
    mount --bind "$HOME/empty" "$file"
  done
  mount -t tmpfs none /usr/local

  # The setup holds: CMake finds no GoogleTest and no source folder of it, and nothing is reached
  # over the network.
  mkdir "$HOME/probe"
  cat >"$HOME/probe/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.24)
project(probe NONE)
find_package(GTest)
if(GTest_FOUND)
  message(FATAL_ERROR "GoogleTest found")
endif()
EOF
  cmake -S "$HOME/probe" -B "$HOME/probe/build" >/dev/null 2>&1 ||
    fail "GoogleTest is still found inside the namespace"
  [ ! -e /usr/src/googletest/CMakeLists.txt ] || fail "Debian's GoogleTest sources are still there"
  ! getent hosts github.com >/dev/null 2>&1 || fail "the network is up inside the namespace"
  [ -z "$(ls -A /usr/local)" ] || fail "/usr/local is not empty"

  # The README's two commands, as a user runs them in the clone.
  cd "$CLONE"
  make build JOBS="$JOBS" >"$HOME/build.log" 2>&1 ||
    { tail -n 30 "$HOME/build.log" >&2; fail "make build"; }
  ! grep -qi "gtest\|googletest" build/CMakeCache.txt || fail "the build looked for GoogleTest"
  cmake --install build >"$HOME/install.log" 2>&1 ||
    { cat "$HOME/install.log" >&2; fail "cmake --install build"; }

  export PATH=/usr/local/bin:$PATH MANPATH=/usr/local/share/man:
  for file in bin/quorvane bin/quorvane-parallel share/man/man1/quorvane.1 \
    share/man/man1/quorvane-parallel.1 share/quorvane/quorvane_parallel/__init__.py; do
    [ -e "/usr/local/$file" ] || fail "not installed: /usr/local/$file"
  done
  [ "$(command -v quorvane)" = /usr/local/bin/quorvane ] || fail "quorvane is not found on the PATH"
  printf "1 300\n" | quorvane | LC_ALL=C grep -a -q "220.*284" ||
    fail "quorvane over 1 300 found no (220, 284)"
  [ "$(cd / && quorvane-parallel --plain 1 300 2>/dev/null | head -n 1)" = "220 284" ] ||
    fail "quorvane-parallel over 1 300 did not write 220 284 first"
  [ "$(man -w quorvane)" = /usr/local/share/man/man1/quorvane.1 ] ||
    fail "man -w quorvane: $(man -w quorvane 2>&1)"
  [ "$(man -w quorvane-parallel)" = /usr/local/share/man/man1/quorvane-parallel.1 ] ||
    fail "man -w quorvane-parallel: $(man -w quorvane-parallel 2>&1)"
  echo "installed from a clone with no GoogleTest: $(find /usr/local -type f | wc -l) files;" \
    "quorvane, quorvane-parallel and both manual pages work from the PATH"

  # And removed again by the manifest, as the README says.
  xargs rm -f <build/install_manifest.txt
  left=$(find /usr/local -type f)
  [ -z "$left" ] || fail "left after the removal: $left"
  echo "removed by build/install_manifest.txt: no file left under /usr/local"
}

if [ "${1:-}" = --inside ]; then
  inside
  exit
fi

cd "$(dirname "$0")/.."
repo=$PWD

if [ "$(id -u)" -ne 0 ]; then
  echo "tests/source_install.sh: skipped: mount namespaces need root" >&2
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone --quiet --no-hardlinks "$repo" "$work/clone"

# Everything of GoogleTest that a build could find, each hidden inside the namespace alone.
hidden_folders=(/usr/src/googletest /usr/src/gtest /usr/include/gtest /usr/include/gmock)
for folder in /usr/lib/*/cmake/GTest /usr/lib/*/cmake/GMock; do
  [ -d "$folder" ] && hidden_folders+=("$folder")
done
hidden_files=()
for file in /usr/lib/*/libgtest* /usr/lib/*/libgmock* /usr/lib/*/pkgconfig/gtest* \
  /usr/lib/*/pkgconfig/gmock*; do
  [ -e "$file" ] && hidden_files+=("$file")
done

unshare --mount --net --propagation private env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin \
  HOME="$work" LANG=C.UTF-8 JOBS="${JOBS:-$(nproc)}" CLONE="$work/clone" \
  HIDE_FOLDERS="${hidden_folders[*]}" HIDE_FILES="${hidden_files[*]}" \
  bash "$repo/tests/source_install.sh" --inside
