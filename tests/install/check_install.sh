#!/usr/bin/env bash
# check_install.sh BUILD_FOLDER WITH_SPYGLASS(1|0)
# Installs the build into a staging root (DESTDIR), once with the prefix /usr and once
# with another, and checks what a PC needs: the service unit where systemd finds it,
# its ExecStart naming the installed vigil, the links on the command path reaching
# the programs, and beside the programs what they look up there (helm's icon file,
# the browser link). Ends with "install checked" on success.
set -euo pipefail
build=$1
with_spyglass=${2:-1}
stage=$(mktemp -d)
# cmake --install writes the build's install_manifest.txt; a real installation's
# list is put back afterwards.
manifest=$build/install_manifest.txt
[[ -f $manifest ]] && cp -p "$manifest" "$stage/manifest.saved"
restore() {
  if [[ -f $stage/manifest.saved ]]; then cp -p "$stage/manifest.saved" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$stage"
}
trap restore EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

check_prefix() {
  local prefix=$1 unit_dir=$2
  local root=$stage/root
  rm -rf "$root"
  DESTDIR=$root cmake --install "$build" --prefix "$prefix" >"$stage/install.log" ||
    { cat "$stage/install.log" >&2; fail "cmake --install --prefix $prefix"; }

  local unit=$root$unit_dir/KelvoraScheduler.service
  [[ -f $unit ]] || fail "no unit at $unit_dir/KelvoraScheduler.service (prefix $prefix)"
  local exec_start
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  [[ $exec_start == "$prefix/lib/kelvora/vigil" ]] ||
    fail "ExecStart is '$exec_start', not $prefix/lib/kelvora/vigil"
  [[ -f $root$exec_start && -x $root$exec_start ]] || fail "ExecStart $exec_start is not installed"
  grep -qx 'Type=notify' "$unit" || fail "the unit lost Type=notify"
  grep -qx 'WantedBy=multi-user.target' "$unit" || fail "the unit cannot be enabled"

  local lib=$root$prefix/lib/kelvora programs=(helm anvil)
  [[ $with_spyglass == 1 ]] && programs+=(spyglass)
  for p in "${programs[@]}"; do
    local link=$root$prefix/bin/$p
    [[ -L $link ]] || fail "$prefix/bin/$p is not a link"
    [[ $(readlink -f "$link") == "$(readlink -f "$lib/$p")" ]] ||
      fail "$prefix/bin/$p does not lead to $prefix/lib/kelvora/$p"
    [[ -x $lib/$p ]] || fail "$prefix/lib/kelvora/$p is not installed"
  done
  # helm sets its window icon from the icon file beside the program it runs as.
  cmp -s "$lib/helm.ico" "$(dirname "$0")/../../cmd/helm/helm.ico" ||
    fail "$prefix/lib/kelvora/helm.ico is missing or differs"
  # The app windows start the browser beside the programs first.
  [[ $(readlink "$lib/Browser/Supermium/chrome") == /usr/bin/chromium ]] ||
    fail "$prefix/lib/kelvora/Browser/Supermium/chrome does not lead to /usr/bin/chromium"
  # Every installed file is in the manifest, so that an uninstall finds it.
  for f in "$exec_start" "$unit_dir/KelvoraScheduler.service" "$prefix/bin/helm" \
           "$prefix/lib/kelvora/Browser/Supermium/chrome"; do
    grep -qxF "$f" "$manifest" || fail "$f is not in install_manifest.txt"
  done
  # The installed programs run through their links.
  "$root$prefix/bin/anvil" -h >/dev/null 2>&1 || fail "$prefix/bin/anvil -h failed"
  set +e
  "$root$prefix/bin/helm" -no-such-flag >/dev/null 2>&1
  local code=$?
  set -e
  [[ $code == 2 ]] || fail "$prefix/bin/helm with a bad flag exited $code, not 2"
  rm -rf "$root"
}

check_prefix /usr /lib/systemd/system
check_prefix /opt/kelvora /opt/kelvora/lib/systemd/system
echo "install checked"
