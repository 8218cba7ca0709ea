# Sourced by the scripts that start long-lived programs: each child runs in a process group of its
# own, and the script ends them all, with whatever they started, when it exits and when it gets
# SIGINT (Ctrl-C), SIGTERM or SIGHUP, whether sent to its own PID or to its process group. A child
# gets SIGTERM, then SIGKILL if anything of it is still there after 5 s; the last started goes first.
#   spawn <command> [args...]   starts it in the background; $! names it, for `wait`
# Wait for children with `wait`, never in the foreground: bash runs a trap only once the foreground
# command is over, and a background child of a script ignores SIGINT, so it is sent SIGTERM instead.

# Started in the background of another script, this one ignores SIGINT, and bash cannot trap a
# signal ignored on entry: start it again with SIGINT restored (same PID). Source this file before
# any `cd`, so that $0 still names the script.
if (($(printf '%d' "0x$(sed -n 's/^SigIgn:\s*//p' "/proc/$$/status")") & 2)); then
  exec env --default-signal=INT "$0" "$@"
fi

children=()

spawn() {
  setsid "$@" &
  children+=("$!")
}

end_children() {
  local i pid
  # A second Ctrl-C must not cut the clean-up short.
  trap '' INT TERM HUP
  for ((i = ${#children[@]} - 1; i >= 0; i--)); do
    pid=${children[i]}
    kill -TERM -- "-$pid" 2>/dev/null || continue
    for _ in {1..50}; do
      kill -0 -- "-$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  children=()
}

trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
trap end_children EXIT
