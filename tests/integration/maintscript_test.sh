#!/usr/bin/env bash
# The maintainer scripts of tech-cli-tools, run as dpkg runs them:
#   maintscript_test.sh WORK_DIR     (WORK_DIR holds the built packages)
# Stand-ins for deb-systemd-helper, deb-systemd-invoke and systemctl record
# their calls; each script runs with DPKG_ROOT set to a scratch root that
# holds the unpacked package, where run/systemd/system says whether
# systemd runs. Then, as root, dpkg itself
# installs, upgrades, removes and purges the package in a scratch root of
# its own (its scripts run outside it, with the same stand-ins).
# Exit 77 (a skip for CTest) with the reason when a tool is missing.
set -euo pipefail

# shellcheck source=script_lib.sh
. "$(dirname "$0")/script_lib.sh"
command -v dpkg-deb >/dev/null 2>&1 || skip "dpkg-deb is not installed"

work=$1
tools=$(echo "$work"/tech-cli-tools_*.deb)
[ -f "$tools" ] || fail "missing package $tools (the build step failed?)"
scratch=$work/maintscripts
rm -rf "$scratch"
mkdir -p "$scratch/bin"
control=$scratch/control
dpkg-deb -e "$tools" "$control"
for script in postinst prerm postrm; do
  [ -x "$control/$script" ] || fail "tech-cli-tools has no executable $script"
done

# The stand-ins: each call is one line in $CALLS; `was-enabled` answers
# with $WAS_ENABLED (0: it was), every other call with $STANDIN_STATUS.
for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
  cat >"$scratch/bin/$tool" <<EOF
#!/bin/sh
echo "$tool \$*" >>"\$CALLS"
case "\$*" in
*was-enabled*) exit \${WAS_ENABLED:-0} ;;
esac
exit \${STANDIN_STATUS:-0}
EOF
  chmod +x "$scratch/bin/$tool"
done
export PATH=$scratch/bin:$PATH
calls=$scratch/calls
export CALLS=$calls

# run SYSTEMD(yes|no) SCRIPT ARGS...: the script's calls, one a line
# (the script's PATH is $SCRIPT_PATH when set).
run() {
  local systemd=$1 script=$2
  shift 2
  local root=$scratch/root
  rm -rf "$root" "$calls"
  mkdir -p "$root"
  dpkg-deb -x "$tools" "$root"  # as dpkg has unpacked it before postinst
  [ "$systemd" = no ] || mkdir -p "$root/run/systemd/system"
  : >"$calls"
  PATH=${SCRIPT_PATH:-$PATH} DPKG_ROOT=$root "$control/$script" "$@" ||
    fail "$script $* exited $?"
  cat "$calls"
}
expect() {  # what, got, want
  [ "$2" = "$3" ] || fail "$1: the calls were
$2
and should be
$3"
}

service=tech-collector.service
units="tech-collector.service tech-collector.socket"
stop="deb-systemd-invoke stop tech-collector.socket $service"  # the socket would start it again
enable="deb-systemd-helper unmask $service
deb-systemd-helper --quiet was-enabled $service
deb-systemd-helper enable $service"
expect "first installation" "$(run yes postinst configure)" "$enable
systemctl --system daemon-reload
deb-systemd-invoke start $service"
# The tmpfiles entry made the working root in the scratch root.
if command -v systemd-tmpfiles >/dev/null 2>&1; then
  [ -d "$scratch/root/run/tech-cli" ] || fail "postinst made no run/tech-cli in DPKG_ROOT"
fi
expect "upgrade" "$(WAS_ENABLED=1 run yes postinst configure 1.0.0-1)" \
  "deb-systemd-helper unmask $service
deb-systemd-helper --quiet was-enabled $service
deb-systemd-helper update-state $service
systemctl --system daemon-reload
deb-systemd-invoke restart $service"
expect "installation without systemd" "$(run no postinst configure)" "$enable"
expect "failing helpers" "$(STANDIN_STATUS=1 run yes postinst configure)" "$enable
systemctl --system daemon-reload
deb-systemd-invoke start $service"
expect "prerm remove" "$(run yes prerm remove)" "$stop"
expect "prerm upgrade" "$(run yes prerm upgrade 1.0.0-2)" ""
expect "prerm remove without systemd" "$(run no prerm remove)" ""
expect "postrm remove" "$(run yes postrm remove)" "systemctl --system daemon-reload
deb-systemd-helper mask $units"
expect "postrm purge" "$(run yes postrm purge)" "deb-systemd-helper purge $units
deb-systemd-helper unmask $units"
expect "postrm upgrade" "$(run yes postrm upgrade 1.0.0-2)" ""
# Without Debian's helpers (nor systemd-tmpfiles) the scripts still
# succeed: they need nothing but the shell.
for script in "postinst configure" "prerm remove" "postrm remove" "postrm purge"; do
  # shellcheck disable=SC2086
  got=$(SCRIPT_PATH=$scratch/none run no $script)
  expect "$script without any helper" "$got" ""
done

# dpkg itself, in a scratch root with a database of its own: the scripts
# run outside it (DPKG_ROOT set) with the stand-ins above.
if [ "$(id -u)" -ne 0 ]; then
  echo "not root: dpkg -i/-r/-P are not run"
  echo "maintainer scripts ok"
  exit 0
fi
root=$scratch/dpkg-root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers" "$root/run/systemd/system"
: >"$admin/status"
: >"$admin/available"
dpkg_root() {
  : >"$calls"
  dpkg --root="$root" --force-script-chrootless --force-depends --force-not-root \
    --log=/dev/null "$@" >"$scratch/dpkg.out" 2>&1 || fail "dpkg $*: $(cat "$scratch/dpkg.out")"
  cat "$calls"
}
expect "dpkg -i" "$(dpkg_root -i "$tools")" "$enable
systemctl --system daemon-reload
deb-systemd-invoke start $service"
[ -x "$root/usr/bin/tech-collector" ] || fail "dpkg -i installed no tech-collector"
expect "dpkg -i again (an upgrade)" "$(dpkg_root -i "$tools")" "$enable
systemctl --system daemon-reload
deb-systemd-invoke restart $service"
expect "dpkg -r" "$(dpkg_root -r tech-cli-tools)" "$stop
systemctl --system daemon-reload
deb-systemd-helper mask $units"
[ ! -e "$root/usr/bin/tech-collector" ] || fail "dpkg -r left tech-collector"
expect "dpkg -P" "$(dpkg_root -P tech-cli-tools)" "deb-systemd-helper purge $units
deb-systemd-helper unmask $units"
status=$(dpkg --root="$root" -s tech-cli-tools 2>&1 || true)
grep -q 'is not installed' <<<"$status" || fail "after dpkg -P: $status"
echo "maintainer scripts ok (and dpkg -i, -r, -P in a scratch root)"
