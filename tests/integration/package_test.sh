#!/usr/bin/env bash
# The Debian packages as an integrator meets them.
#   package_test.sh build  SOURCE_DIR WORK_DIR   release build and cpack into WORK_DIR
#   package_test.sh layout SOURCE_DIR WORK_DIR   control fields, contents, a program run
#                                               from a scratch root
#   package_test.sh lintian SOURCE_DIR WORK_DIR  no errors, no hardening tag; every warning
#                                               listed in the README
#   package_test.sh unit WORK_DIR                systemd-analyze verify of the packaged units,
#                                               the service's exposure at most 3.0
#   package_test.sh man PAGE...                  each rendered page formats without a warning
# Exit 77 (a skip for CTest) with the reason when a tool is missing.
set -euo pipefail

# shellcheck source=script_lib.sh
. "$(dirname "$0")/script_lib.sh"
need() {
  command -v "$1" >/dev/null 2>&1 || skip "$1 is not installed ($2)"
}

mode=$1
shift
need dpkg-deb "Debian's dpkg"

debs() {
  local work=$1
  runtime=$(echo "$work"/libtech-cli1_*.deb)
  dev=$(echo "$work"/libtech-cli-dev_*.deb)
  tools=$(echo "$work"/tech-cli-tools_*.deb)
  for deb in "$runtime" "$dev" "$tools"; do
    [ -f "$deb" ] || fail "missing package $deb (the build step failed?)"
  done
}

# Unpacks the three packages into WORK/root, once.
scratch_root() {
  local work=$1
  root=$work/root-$mode
  rm -rf "$root"
  mkdir -p "$root"
  for deb in "$runtime" "$dev" "$tools"; do
    dpkg-deb -x "$deb" "$root"
  done
}

case $mode in
build)
  src=$1
  work=$2
  need cpack "CMake"
  rm -rf "$work"
  mkdir -p "$work"
  log=$work/build.log
  # The release preset, as `make package` uses it, in a tree of its own,
  # building only what the packages hold (a file missing from that target
  # is missing from the packages).
  if ! { cmake -S "$src" --preset release -B "$work/build" -DTECH_CLI_TESTS=OFF &&
    cmake --build "$work/build" -j 4 --target tech_cli_packaged &&
    (cd "$work/build" && cpack -G DEB -B "$work"); } >"$log" 2>&1; then
    cat "$log" >&2
    fail "release build or cpack failed"
  fi
  ls "$work"/*.deb
  ;;

layout)
  src_include=$1/include
  work=$2
  debs "$work"
  version=$(dpkg-deb -f "$runtime" Version)
  upstream=${version%-*}
  [ "$(dpkg-deb -f "$runtime" Package)" = libtech-cli1 ] || fail "runtime package name"
  [ "$(dpkg-deb -f "$dev" Package)" = libtech-cli-dev ] || fail "dev package name"
  [ "$(dpkg-deb -f "$tools" Package)" = tech-cli-tools ] || fail "tools package name"
  # The library needs libc alone; the others need this very release of it.
  depends=$(dpkg-deb -f "$runtime" Depends)
  [[ $depends =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] || fail "libtech-cli1 depends on: $depends"
  [ "$(dpkg-deb -f "$dev" Depends)" = "libtech-cli1 (= $version)" ] ||
    fail "libtech-cli-dev depends on: $(dpkg-deb -f "$dev" Depends)"
  depends=$(dpkg-deb -f "$tools" Depends)
  for dep in "libtech-cli1 (= $version)" "libc6 (>=" "libgcc-s1" "libstdc++6"; do
    [[ $depends == *"$dep"* ]] || fail "tech-cli-tools lacks '$dep' in: $depends"
  done
  for deb in "$runtime" "$dev" "$tools"; do
    desc=$(dpkg-deb -f "$deb" Description)
    [ "$(printf '%s\n' "$desc" | wc -l)" -ge 4 ] || fail "$deb has no extended description"
  done
  # The shared-library control files.
  # (Listings are read whole before grep -q, which would end a pipe early.)
  control=$(dpkg-deb --ctrl-tarfile "$runtime" | tar -t)
  grep -qx './shlibs' <<<"$control" || fail "no shlibs"
  grep -qx './triggers' <<<"$control" || fail "no triggers"
  grep -qx 'activate-noawait ldconfig' <<<"$(dpkg-deb -I "$runtime" triggers)" ||
    fail "no ldconfig trigger"

  arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
  libdir=usr/lib/$arch
  expect() {  # package, then paths that must be in it
    local deb=$1
    shift
    local list
    list=$(dpkg-deb -c "$deb" | awk '{print $6}')
    for path in "$@"; do
      grep -qxF "./$path" <<<"$list" || fail "$(basename "$deb") lacks $path; it holds:
$list"
    done
    ! grep -qi hostsim <<<"$list" || fail "$(basename "$deb") holds the stand-in engine"
  }
  docs() { echo "usr/share/doc/$1/copyright usr/share/doc/$1/changelog.Debian.gz"; }
  # shellcheck disable=SC2046
  expect "$runtime" "$libdir/libtech_cli.so.$upstream" "$libdir/libtech_cli.so.1" $(docs libtech-cli1)
  # shellcheck disable=SC2046
  expect "$dev" "$libdir/libtech_cli.so" usr/include/tech_cli.h usr/include/tech_cli_version.h \
    "$libdir/pkgconfig/tech_cli.pc" "$libdir/cmake/tech_cli/tech_cliConfig.cmake" \
    "$libdir/cmake/tech_cli/tech_cliTargets.cmake" usr/share/man/man3/libtech_cli.3.gz \
    $(docs libtech-cli-dev)
  for header in "$src_include"/*.h; do
    [ -e "$header" ] || continue
    expect "$dev" "usr/include/$(basename "$header")"
  done
  # shellcheck disable=SC2046
  expect "$tools" usr/bin/tech-collector usr/bin/tech-reg usr/bin/techsh \
    usr/lib/systemd/system/tech-collector.service usr/lib/systemd/system/tech-collector.socket \
    usr/lib/tmpfiles.d/tech-cli.conf \
    usr/share/man/man1/tech-reg.1.gz \
    usr/share/man/man1/techsh.1.gz usr/share/man/man8/tech-collector.8.gz \
    usr/share/doc/tech-cli-tools/changelog.gz $(docs tech-cli-tools)
  # The bundle program, where the source tree has it.
  if [ -d "$src_include/../tools/bundle" ]; then
    expect "$tools" usr/bin/tech-bundle usr/share/man/man1/tech-bundle.1.gz
  fi
  # Nothing but the library in the runtime package.
  extra=$(dpkg-deb -c "$runtime" | awk '{print $6}' | grep -v '/$' |
    grep -v -e "^./$libdir/libtech_cli.so" -e '^./usr/share/doc/libtech-cli1/' || true)
  [ -z "$extra" ] || fail "libtech-cli1 holds more than the library: $extra"

  scratch_root "$work"
  # The copyright file carries the MIT notice.
  grep -q '^License: Expat' "$root/usr/share/doc/libtech-cli1/copyright" || fail "copyright"
  grep -q 'Copyright: 2026 The tech-cli developers' "$root/usr/share/doc/libtech-cli1/copyright" ||
    fail "copyright holder"
  changelog=$(gzip -dc "$root/usr/share/doc/libtech-cli1/changelog.Debian.gz")
  [[ $changelog == "tech-cli ($version) "* ]] || fail "changelog.Debian version: $changelog"
  # The history it points at is installed under that name.
  for doc in $(grep -o '/usr/share/doc/[^ )]*' <<<"$changelog"); do
    [ -f "$root$doc" ] || fail "changelog.Debian points at $doc, which no package installs"
  done
  # pkg-config sees the real prefix, not one relative to the file.
  pc=$root/$libdir/pkgconfig/tech_cli.pc
  grep -qx 'prefix=/usr' "$pc" || fail "tech_cli.pc: $(grep '^prefix=' "$pc")"
  # The README's table of packages names exactly what each depends on.
  for deb in "$runtime" "$dev" "$tools"; do
    name=$(dpkg-deb -f "$deb" Package)
    row=$(grep -F "| \`$name\` (" "$src_include/../README.md" | head -1)
    [ -n "$row" ] || fail "README.md has no row for $name"
    listed=$(awk -F'|' '{ print $4 }' <<<"$row" | grep -o '`[^`]*`' | tr -d '`' |
      awk '{ print $1 }' | sort -u | tr '\n' ' ')
    actual=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | awk '{ print $1 }' | sort -u | tr '\n' ' ')
    [ "$listed" = "$actual" ] || fail "README.md says $name depends on: $listed; it depends on: $actual"
  done
  # Stripped: no symbol table or debug sections left.
  for elf in "$root/$libdir/libtech_cli.so.$upstream" "$root"/usr/bin/*; do
    sections=$(readelf -S "$elf")
    if grep -qE '\.symtab|\.debug_' <<<"$sections"; then
      fail "$elf is not stripped"
    fi
  done
  # The functions a host or a daemon calls have section-3 pages in the
  # development package, each name of a family a page or a link to one.
  for fn in tech_reg_diagnostic_cmd tech_reg_dump_file tech_reg_cmdlist tech_unreg_cmdlist \
    tech_client_add_cmd tech_client_regcmd tech_client_find_cmd tech_cli_construct_cmd \
    tech_client_execute_cmd tech_client_execute_cmd_lumo_thread tech_client_show_result \
    tech_client_show_result_lumo_thread tech_client_init tech_lib_cmd_init \
    tech_reg_status_func tech_show_current_command g_tech_show_current_hb; do
    page=$root/usr/share/man/man3/$fn.3.gz
    [ -e "$page" ] || fail "no manual page $fn(3) in libtech-cli-dev"
    names=$(gzip -dc "$page" | sed -n '/^\.SH NAME/,/^\.SH SYNOPSIS/p')
    grep -qw -- "$fn" <<<"$names" ||
      fail "$fn(3) leads to a page whose NAME does not name it: $(readlink "$page")"
  done
  # The programs run from the root with its library.
  export LD_LIBRARY_PATH=$root/$libdir
  for prog in tech-reg tech-collector techsh; do
    out=$("$root/usr/bin/$prog" --version)
    [ "$out" = "$prog $upstream" ] || fail "$prog --version said: $out"
  done
  if [ -x "$root/usr/bin/tech-bundle" ]; then
    out=$("$root/usr/bin/tech-bundle" --version)
    [[ $out == *"$upstream"* ]] || fail "tech-bundle --version said: $out"
  fi
  needed=$(ldd "$root/usr/bin/techsh")
  if grep -q hostsim <<<"$needed"; then
    fail "techsh needs the stand-in engine library"
  fi
  TMPDIR=$work/run
  export TMPDIR
  mkdir -p "$TMPDIR"
  "$root/usr/bin/tech-reg" cmd "show clock"
  [ "$(cat "$TMPDIR/mng/tech_support/.tech_cmd.txt")" = "show clock" ] || fail "tech-reg did not spool"
  out=$("$root/usr/bin/techsh" -c "show version")
  [[ $out == *"tech-cli library version $upstream"* ]] || fail "techsh -c said: $out"
  echo "layout ok: $(basename "$runtime") $(basename "$dev") $(basename "$tools")"
  ;;

lintian)
  src=$1
  work=$2
  need lintian "Debian's lintian"
  debs "$work"
  status=0
  for deb in "$runtime" "$dev" "$tools"; do
    # Exit 1: an error tag; 2 and above: lintian itself failed.
    rc=0
    out=$(lintian --fail-on error --display-info --tag-display-limit 0 "$deb" \
      2>"$work/lintian.err") || rc=$?
    printf '%s\n' "$out" | sed '/^$/d'
    if [ $rc -gt 1 ]; then
      cat "$work/lintian.err" >&2
      fail "lintian did not run on $(basename "$deb") (status $rc)"
    fi
    if [ $rc -eq 1 ] || grep -q '^E: ' <<<"$out"; then
      echo "lintian errors in $(basename "$deb")" >&2
      status=1
    fi
    # The binaries are built with Debian's hardening flags.
    if grep -E '^[EWI]: .* hardening-' <<<"$out"; then
      echo "$(basename "$deb") lacks build hardening" >&2
      status=1
    fi
    # Every warning kept must be listed with its reason in the README.
    for tag in $(sed -n 's/^W: [^:]*: \([a-z0-9-]*\).*/\1/p' <<<"$out" | sort -u); do
      if ! grep -q "\`$tag\`" "$src/README.md"; then
        echo "lintian warning $tag of $(basename "$deb") is not listed in README.md" >&2
        status=1
      fi
    done
  done
  exit $status
  ;;

unit)
  work=$1
  need systemd-analyze "Debian's systemd"
  debs "$work"
  scratch_root "$work"
  # Verified inside the scratch root, so that the unit's programs are the
  # packaged ones; the root gets the host's standard targets and kill(1).
  mkdir -p "$root/bin" "$root/lib/systemd/system"
  cp /bin/kill "$root/bin/"
  for target in /lib/systemd/system/*.target; do
    [ -e "$root/lib/systemd/system/$(basename "$target")" ] || cp "$target" "$root/lib/systemd/system/"
  done
  unit=/usr/lib/systemd/system/tech-collector.service
  out=$(systemd-analyze --root="$root" verify --man=no "$unit" 2>&1) ||
    fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify warns: $out"
  socket=/usr/lib/systemd/system/tech-collector.socket
  out=$(systemd-analyze --root="$root" verify --man=no "$socket" 2>&1) ||
    fail "systemd-analyze verify of the socket: $out"
  [ -z "$out" ] || fail "systemd-analyze verify warns of the socket: $out"
  unit=$root$unit
  for line in Type=notify Environment=TMPDIR=/run/tech-cli Restart=on-failure \
    'ExecReload=/bin/kill -USR1 $MAINPID' ExecStart=/usr/bin/tech-collector; do
    grep -qxF "$line" "$unit" || fail "the unit lacks $line"
  done
  # The socket is the collector's own name in that working root.
  grep -qxF ListenStream=/run/tech-cli/mng/tech_support/.tech_listen "$root$socket" ||
    fail "the socket unit listens elsewhere: $(grep ListenStream "$root$socket")"
  # How exposed the service is, as systemd rates its sandbox (0 to 10).
  out=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1) ||
    fail "systemd-analyze security: $out"
  exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$out")
  [ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level: $out"
  awk -v e="$exposure" 'BEGIN { exit !(e <= 3.0) }' ||
    fail "the unit's exposure is $exposure, above 3.0:
$out"
  echo "exposure $exposure"
  # The tmpfiles entry makes the unit's working root at boot.
  if command -v systemd-tmpfiles >/dev/null 2>&1; then
    out=$(systemd-tmpfiles --root="$root" --create tech-cli.conf 2>&1) ||
      fail "systemd-tmpfiles: $out"
    [ -d "$root/run/tech-cli" ] || fail "systemd-tmpfiles made no /run/tech-cli"
    mode=$(stat -c %a "$root/run/tech-cli")
    [ "$mode" = 755 ] || fail "/run/tech-cli has mode $mode"
  else
    echo "systemd-tmpfiles is not installed: the tmpfiles entry is not checked"
  fi
  echo "unit ok"
  ;;
man)
  need man "Debian's man-db"
  need groff "Debian's groff-base"
  [ $# -gt 0 ] || fail "no manual pages given"
  for page in "$@"; do
    [ -s "$page" ] || fail "$page is missing or empty (scdoc not installed?)"
    # man-db's own check, and groff's with every warning on.
    out=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man -l $page: $out"
    [ -z "$out" ] || fail "man --warnings -l $page: $out"
    out=$(groff -ww -man -z "$page" 2>&1) || fail "groff $page: $out"
    [ -z "$out" ] || fail "groff -ww $page: $out"
    # The page has its name section, so whatis and apropos find it.
    grep -q '^\.SH NAME' "$page" || fail "$page has no NAME section"
  done
  echo "man pages ok: $*"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
