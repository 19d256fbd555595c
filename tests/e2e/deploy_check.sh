#!/bin/sh
# Stages the install of a build with DESTDIR and checks what an operator
# gets: the binary (which prints its version), a unit that systemd accepts and that runs the installed
# binary with Restart=always, and a sudoers rule that sudo accepts and that
# allows exactly the service's restart.
#   deploy_check.sh CMAKE BUILD_DIR STAGE_DIR
set -eu
cmake=$1 build=$2 stage=$3
if ! command -v visudo >/dev/null || ! command -v systemd-analyze >/dev/null; then
  echo "skipped: visudo or systemd-analyze is not installed"
  exit 77
fi
fail() { echo "FAIL: $*"; exit 1; }

rm -rf "$stage"
DESTDIR="$stage" "$cmake" --install "$build" >/dev/null 2>&1 || fail "cmake --install failed"
binary=$(find "$stage" -path '*/bin/qx-zorvo' -type f)
unit=$(find "$stage" -name qx-zorvo.service -type f)
rule="$stage/etc/sudoers.d/qx-zorvo"
[ -x "$binary" ] || fail "no installed binary"
[ -f "$unit" ] || fail "no installed unit"
[ -f "$rule" ] || fail "no installed sudoers rule"
"$binary" -b | grep -Eqx '[0-9]{2}\.[0-9]{2}\.[0-9]{2}\.[0-9]{4}' || fail "the installed binary does not print its version"

grep -qx 'Restart=always' "$unit" || fail "the unit does not restart always"
grep -qx "ExecStart=${binary#"$stage"} run" "$unit" || fail "the unit does not run the installed binary"
grep -q '^NoNewPrivileges' "$unit" && fail "NoNewPrivileges would break the restart through sudo"
# systemd checks that ExecStart is executable: check a copy that names the staged binary.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sed "s|^ExecStart=[^ ]*|ExecStart=$binary|" "$unit" >"$tmp/qx-zorvo.service"
systemd-analyze verify "$tmp/qx-zorvo.service" || fail "systemd-analyze refused the unit"

[ "$(stat -c %a "$rule")" = 440 ] || fail "the sudoers rule is not mode 0440"
visudo -cf "$rule" >/dev/null || fail "visudo refused the rule"
rules=$(grep -v -e '^#' -e '^[[:space:]]*$' "$rule")
[ "$rules" = "qx-zorvo ALL=(root) NOPASSWD: /usr/bin/systemctl restart qx-zorvo" ] ||
  fail "the rule allows more or other than the restart: $rules"
echo "deploy files ok"
