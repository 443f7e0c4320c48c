#!/usr/bin/env bash
# Runs the dependency check on small trees: each case is a package `a` (whose
# library is a.cc) beside a package `b`, with the DEPS of `a` and the include line
# of a.cc, and whether the check must pass. A failing case must name package a.
set -u
cmake=$1
check=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

failures=0
run_case() {
  local name=$1 deps=$2 include=$3 want=$4
  local root=$tmp/$name
  mkdir -p "$root/internal/a" "$root/internal/b"
  echo "kv_package(b)" > "$root/internal/b/CMakeLists.txt"
  echo "int b();" > "$root/internal/b/b.h"
  echo "kv_package(a DEPS $deps)" > "$root/internal/a/CMakeLists.txt"
  printf '%s\nint a() { return 0; }\n' "$include" > "$root/internal/a/a.cc"
  local out
  out=$("$cmake" -DSOURCE_DIR="$root" -P "$check" 2>&1)
  local rc=$?
  if [ "$want" = pass ] && [ $rc -ne 0 ]; then
    echo "FAIL $name: the check refused a matching list: $out"
    failures=$((failures + 1))
  elif [ "$want" = fail ] && { [ $rc -eq 0 ] || ! grep -q "internal/a" <<<"$out"; }; then
    echo "FAIL $name: the check let it pass or did not name the package: $out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

run_case matching-package       "kv_b"                        '#include "internal/b/b.h"'  pass
run_case package-not-declared   ""                            '#include "internal/b/b.h"'  fail
run_case package-not-used       "kv_b"                        ''                           fail
run_case facility-matching      "PkgConfig::SMBCLIENT"        '#include <libsmbclient.h>'  pass
run_case facility-not-declared  ""                            '#include <libsmbclient.h>'  fail
run_case facility-not-used      "PkgConfig::SMBCLIENT"        ''                           fail
run_case x11-not-declared       "Threads::Threads"            '#include <X11/Xlib.h>'      fail
run_case other-library-ignored  "Threads::Threads"            '#include <thread>'          pass

exit $((failures > 0))
