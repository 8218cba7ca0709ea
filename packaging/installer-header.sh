#!/bin/sh
# Self-contained installer of kurlo-pos-terminal @KURLO_VERSION@ for linux-x86_64: this script
# followed by a gzip tar of the installed tree.
#
#   installer [--mode passive|quiet] [--prefix DIR] [--no-start]
#
# Without --mode it asks before installing. "passive" shows progress and asks nothing, "quiet"
# shows nothing; both start the installed version at the end (unless --no-start).
set -eu

version='@KURLO_VERSION@'
prefix='@KURLO_DEFAULT_PREFIX@'
mode=interactive
start=1

usage() { echo "usage: $0 [--mode passive|quiet] [--prefix DIR] [--no-start]"; }
while [ $# -gt 0 ]; do
  case "$1" in
    --mode) [ $# -ge 2 ] || { usage >&2; exit 2; }; mode=$2; shift 2 ;;
    --mode=*) mode=${1#--mode=}; shift ;;
    --prefix) [ $# -ge 2 ] || { usage >&2; exit 2; }; prefix=$2; shift 2 ;;
    --prefix=*) prefix=${1#--prefix=}; shift ;;
    --no-start) start=0; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
case "$mode" in
  passive|quiet|interactive) ;;
  *) echo "unknown install mode: $mode" >&2; exit 2 ;;
esac
case "$prefix" in
  /*) ;;
  *) echo "the installation folder must be an absolute path: $prefix" >&2; exit 2 ;;
esac
prefix=${prefix%/}
[ -n "$prefix" ] || { echo "the installation folder cannot be the root folder" >&2; exit 2; }

say() { [ "$mode" = quiet ] || echo "$@"; }

# The folder is replaced whole: only an installation of this product (marked, or older with its
# executable at the top) or an empty folder may be there, never a folder of someone's files.
if [ -e "$prefix" ]; then
  if [ ! -d "$prefix" ] || { [ ! -f "$prefix/.kurlo-installation" ] &&
    [ ! -f "$prefix/kurlo-pos-terminal" ] && [ -n "$(ls -A "$prefix")" ]; }; then
    echo "$prefix is not an installation of kurlo-pos-terminal; nothing installed" >&2
    exit 1
  fi
fi

if [ "$mode" = interactive ]; then
  printf 'Install kurlo-pos-terminal %s into %s? [y/N] ' "$version" "$prefix"
  read -r answer || answer=
  case "$answer" in y|Y|yes|s|S|si|sí) ;; *) echo "Nothing installed."; exit 1 ;; esac
fi

# Started by the shell it replaces: let that process end before its files change.
if [ "$(basename "$(readlink "/proc/$PPID/exe" 2>/dev/null || true)")" = kurlo-pos-terminal ]; then
  i=0
  while [ "$i" -lt 100 ] && kill -0 "$PPID" 2>/dev/null; do sleep 0.1; i=$((i + 1)); done
fi

say "Installing kurlo-pos-terminal $version into $prefix"
parent=$(dirname "$prefix")
mkdir -p "$parent"
stage=$(mktemp -d "$parent/.kurlo-pos-terminal-install.XXXXXX")
trap 'rm -rf "$stage"' EXIT
payload=$(awk '/^__KURLO_PAYLOAD_BELOW__$/ { print NR + 1; exit 0 }' "$0")
tail -n +"$payload" "$0" | tar -xzf - -C "$stage"
chmod 755 "$stage"
# Tells the installed shell that this folder is its installation, which its updates replace.
echo kurlo-pos-terminal >"$stage/.kurlo-installation"

# Terminals are switched off at the wall: the new tree must be on disk before a rename can make it
# the installation, or a power cut could leave the new names over empty files. Each file and
# folder of the tree is flushed by itself; flushing the whole file system would also wait for
# everything else that is being written to the disk.
find "$stage" ! -type l -exec sync -- {} +

# Swaps two names in one step (renameat2 with RENAME_EXCHANGE), so that the installation folder
# is never missing, not even between two renames. perl-base is on every Debian system; without it,
# or on a file system that cannot exchange, the caller falls back to two renames.
exchange() {
  [ "$(uname -m)" = x86_64 ] && command -v perl >/dev/null 2>&1 &&
    perl -e 'exit(syscall(316, -100, $ARGV[0], -100, $ARGV[1], 2) == 0 ? 0 : 1)' -- "$1" "$2"
}

# The new tree takes the old one's place on the same file system; the old tree goes only once the
# swap itself is on disk.
old=
if [ ! -e "$prefix" ]; then
  mv "$stage" "$prefix"
elif exchange "$stage" "$prefix"; then
  old=$stage
else
  old="$parent/.kurlo-pos-terminal-old.$$"
  mv "$prefix" "$old"
  # Never leave the installation folder missing: the old tree goes back if the new one cannot come.
  mv "$stage" "$prefix" || { mv "$old" "$prefix"; exit 1; }
fi
trap - EXIT
sync -- "$parent"
[ -z "$old" ] || rm -rf "$old"
say "Installed kurlo-pos-terminal $version"

# A copy written by the shell's updater (kurlo-update-XXXXXX) is not needed any more.
case "$(basename "$0")" in
  kurlo-update-??????) rm -f "$0" ;;
esac

if [ "$start" = 1 ] && [ "$mode" != interactive ]; then
  say "Starting kurlo-pos-terminal $version"
  setsid "$prefix/kurlo-pos-terminal" </dev/null >/dev/null 2>&1 &
fi
exit 0
__KURLO_PAYLOAD_BELOW__
