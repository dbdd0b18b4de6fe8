#!/usr/bin/env bash
# Runs a command with this checkout mounted read-only (a bind mount in a private mount namespace,
# so nothing else sees it), to show that the command writes nothing into the tree. As root the
# namespace is the machine's own kind; otherwise a user namespace maps the caller to root in it.
#
# Usage: tools/readonly-checkout.sh COMMAND [ARG...]
set -euo pipefail
checkout=$(cd "$(dirname "$0")/.." && pwd)
[[ $# -gt 0 ]] || { echo "usage: tools/readonly-checkout.sh COMMAND [ARG...]" >&2; exit 2; }
if [[ $(id -u) -eq 0 ]]; then
  namespace=(unshare --mount --propagation private)
else
  namespace=(unshare --user --map-root-user --mount --propagation private)
fi
# shellcheck disable=SC2016
exec "${namespace[@]}" bash -c '
  set -e
  checkout=$1 cwd=$2; shift 2
  mount --bind "$checkout" "$checkout"
  mount -o remount,bind,ro "$checkout"
  cd "$cwd"  # again by its path: a folder opened before the mount is still the writable one
  if touch "$checkout/.readonly-probe" 2>/dev/null; then
    rm -f "$checkout/.readonly-probe"
    echo "readonly-checkout: $checkout is still writable; cannot show a read-only build" >&2
    exit 2
  fi
  exec "$@"' readonly-checkout "$checkout" "$PWD" "$@"
