#!/bin/sh
# Checks of the install and the Debian package, run by CTest (tests/packaging.cmake).
#   check_packaging.sh package BUILD_DIR OUT_DIR   build the .deb with cpack into OUT_DIR
#   check_packaging.sh contents OUT_DIR            the package holds what an install needs
#   check_packaging.sh unit OUT_DIR                systemd-analyze verify accepts the unit
#   check_packaging.sh lintian OUT_DIR             lintian finds no error in the package
#   check_packaging.sh manpage PAGE                the manual page renders without warnings
# Exit 0 pass, 1 fail, 77 skipped (a tool that the check needs is not installed).
set -u

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

need() {
  command -v "$1" >/dev/null 2>&1 && return 0
  echo "SKIP: $1 is not installed" >&2
  exit 77
}

the_deb() {
  set -- "$1"/vantorel_*.deb
  [ -f "$1" ] || fail "no vantorel_*.deb in the package directory"
  echo "$1"
}

cmd=${1:-}
case "$cmd" in
  package)
    build=$2
    out=$3
    need cpack
    need dpkg-deb
    rm -rf "$out"
    mkdir -p "$out" || fail "mkdir $out"
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
      { cat "$out/cpack.log"; fail "cpack did not build the package"; }
    deb=$(the_deb "$out") || exit 1
    echo "built $deb"
    ;;

  contents)
    out=$2
    need dpkg-deb
    deb=$(the_deb "$out") || exit 1
    list=$(dpkg-deb -c "$deb") || fail "dpkg-deb -c $deb"
    status=0
    for path in ./usr/bin/vantorel ./usr/share/man/man8/vantorel.8.gz \
      ./usr/share/doc/vantorel/examples/init.tnc ./usr/share/doc/vantorel/examples/restore.tnc \
      ./usr/share/doc/vantorel/examples/welcome.txt ./usr/share/doc/vantorel/examples/password.txt \
      ./usr/share/doc/vantorel/copyright ./usr/share/doc/vantorel/changelog.gz \
      ./usr/lib/systemd/system/vantorel.service ./etc/logrotate.d/vantorel \
      ./etc/vantorel/vantorel.toml ./etc/default/vantorel; do
      echo "$list" | awk -v p="$path" '$NF == p { found = 1 } END { exit !found }' ||
        { echo "missing from the package: $path" >&2; status=1; }
    done
    # The configuration and settings files can hold a password: never readable by others.
    for f in ./etc/vantorel/vantorel.toml ./etc/default/vantorel; do
      echo "$list" | awk -v p="$f" '$NF == p && $1 == "-rw-r-----" { ok = 1 }
        END { exit !ok }' || { echo "$f is not mode 0640" >&2; status=1; }
    done
    echo "$list" | awk '$NF == "./usr/bin/vantorel" && $1 ~ /^-rwxr-xr-x/ { ok = 1 }
      END { exit !ok }' || { echo "./usr/bin/vantorel is not mode 0755" >&2; status=1; }
    # Nothing may land outside the paths an installed Debian package uses.
    stray=$(echo "$list" | awk '{ p = $NF }
      p ~ /^\.\/((etc|usr|usr\/lib|usr\/lib\/systemd|usr\/share|usr\/share\/man|usr\/share\/doc)\/)?$/ { next }
      p ~ /^\.\/(usr\/bin\/|usr\/lib\/systemd\/system\/|usr\/share\/man\/man8\/|usr\/share\/doc\/vantorel\/|etc\/vantorel\/|etc\/default\/|etc\/logrotate\.d\/)/ { next }
      { print p }')
    [ -z "$stray" ] || { echo "unexpected paths in the package: $stray" >&2; status=1; }

    ctl=$(mktemp -d) || fail "mktemp"
    dpkg-deb -e "$deb" "$ctl" || fail "dpkg-deb -e $deb"
    for f in postinst prerm postrm; do
      [ -x "$ctl/$f" ] || { echo "maintainer script $f missing or not executable" >&2; status=1; }
    done
    for f in /etc/vantorel/vantorel.toml /etc/default/vantorel /etc/logrotate.d/vantorel; do
      grep -qx "$f" "$ctl/conffiles" 2>/dev/null || { echo "$f is not a conffile" >&2; status=1; }
    done
    grep -q '^Package: vantorel$' "$ctl/control" || { echo "package name is not vantorel" >&2; status=1; }
    grep -q '^Depends:.*adduser' "$ctl/control" || { echo "no dependency on adduser" >&2; status=1; }
    for f in postinst prerm postrm; do
      sh -n "$ctl/$f" || { echo "$f has a shell syntax error" >&2; status=1; }
    done
    rm -rf "$ctl"

    # The example configuration names every key, each in its table (commented where it is a
    # default), and turns on the APRS-IS port, the status page and the summary report.
    conf=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./etc/vantorel/vantorel.toml) ||
      fail "cannot read ./etc/vantorel/vantorel.toml"
    for key in tnc.device tnc.kiss tnc.baud clients.port clients.aprsis_port clients.listen \
      clients.max clients.max_per_address igate.call igate.passcode igate.server igate.filter igate.beacon \
      status.listen console.report console.timestamps login.user_default login.pass_default \
      log.packets; do
      echo "$conf" | awk -v table="${key%%.*}" -v name="${key#*.}" '
        /^\[/ { current = $0; gsub(/[][ ]/, "", current); next }
        current == table && $0 ~ "^(# )?" name " = " { found = 1 }
        END { exit !found }' || { echo "vantorel.toml lacks $key" >&2; status=1; }
    done
    for line in 'aprsis_port = 14580' 'max_per_address = 8' 'listen = "127.0.0.1:14501"' \
      'report = "summary"' 'packets = "/var/log/vantorel/packets.log"'; do
      echo "$conf" | grep -qx "$line" || { echo "vantorel.toml does not set $line" >&2; status=1; }
    done
    # The logrotate snippet rotates the activity log and the packet log.
    rotate=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./etc/logrotate.d/vantorel) ||
      fail "cannot read ./etc/logrotate.d/vantorel"
    for log in /var/lib/vantorel/Vantorel.log /var/log/vantorel/packets.log; do
      echo "$rotate" | grep -q "^$log {" || { echo "logrotate snippet lacks $log" >&2; status=1; }
    done
    [ $status -eq 0 ] || fail "package contents"
    echo "$list"
    ;;

  unit)
    out=$2
    need systemd-analyze
    need dpkg-deb
    deb=$(the_deb "$out") || exit 1
    root=$(mktemp -d) || fail "mktemp"
    trap 'rm -rf "$root"' EXIT
    dpkg-deb -x "$deb" "$root/pkg" || fail "dpkg-deb -x $deb"
    # Verify the unit as packaged, with its program and manual page taken from the unpacked
    # package instead of /usr (the package need not be installed on this machine).
    mkdir "$root/unit"
    sed "s#^ExecStart=/usr/bin/vantorel #ExecStart=$root/pkg/usr/bin/vantorel #" \
      "$root/pkg/usr/lib/systemd/system/vantorel.service" >"$root/unit/vantorel.service"
    grep -q "^ExecStart=$root/pkg/usr/bin/vantorel " "$root/unit/vantorel.service" ||
      fail "the unit does not start /usr/bin/vantorel"
    if command -v man >/dev/null 2>&1; then
      man_opt=--man=yes
    else
      man_opt=--man=no
    fi
    report=$(MANPATH="$root/pkg/usr/share/man" systemd-analyze verify "$man_opt" \
      "$root/unit/vantorel.service" 2>&1)
    rc=$?
    [ -z "$report" ] || echo "$report" >&2
    [ $rc -eq 0 ] && [ -z "$report" ] || fail "systemd-analyze verify vantorel.service"
    # The configuration file decides, readiness and the watchdog are on, and there is room for
    # many clients; the old settings give arguments only when /etc/default/vantorel sets them.
    unit="$root/pkg/usr/lib/systemd/system/vantorel.service"
    for line in 'Type=notify' 'WatchdogSec=60' 'LimitNOFILE=4096' 'LogsDirectory=vantorel' \
      'ExecStart=/usr/bin/vantorel --config /etc/vantorel/vantorel.toml $VANTOREL_DEVICE $VANTOREL_PORT'; do
      grep -qxF "$line" "$unit" || fail "the unit lacks $line"
    done
    ! grep -q '^Environment=.*VANTOREL_\(DEVICE\|PORT\)' "$unit" ||
      fail "the unit still sets a default for VANTOREL_DEVICE or VANTOREL_PORT"
    echo "vantorel.service verifies"
    ;;

  lintian)
    out=$2
    need lintian
    deb=$(the_deb "$out") || exit 1
    # Every tag is shown; only errors fail the check.
    lintian --tag-display-limit 0 --fail-on error "$deb"
    rc=$?
    [ $rc -eq 0 ] || fail "lintian reports errors in $deb"
    echo "lintian: no errors in $deb"
    ;;

  manpage)
    page=$2
    need groff
    [ -f "$page" ] || fail "no manual page $page"
    export LC_ALL=C.UTF-8
    report=$(groff -ww -man -Tutf8 -z "$page" 2>&1)
    [ -z "$report" ] || { echo "$report" >&2; fail "groff -ww -man warns on $page"; }
    if command -v man >/dev/null 2>&1; then
      for width in 80 60; do
        report=$(MANWIDTH=$width man --warnings -l "$page" 2>&1 >/dev/null)
        [ -z "$report" ] || { echo "$report" >&2; fail "man --warnings -l warns at width $width"; }
      done
    fi
    echo "$page renders without warnings"
    ;;

  *)
    echo "usage: $0 package BUILD_DIR OUT_DIR | contents OUT_DIR | unit OUT_DIR | lintian OUT_DIR |" \
      "manpage PAGE" >&2
    exit 2
    ;;
esac
exit 0
