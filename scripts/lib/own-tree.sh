# Sourced first thing by scripts/test and scripts/run: the script runs again
# as a child of this shell, and a SIGTERM, SIGINT or SIGHUP to this shell ends
# every process under it (builds, compilers, node, X servers, Morvo) before it
# exits. A shell told to end while a command runs in the foreground acts only
# once that command is done, and one killed outright leaves its children
# running; waiting on a child in the background it can act at once.

# Every process under PID $1, from one snapshot of the process table, less
# this function's own subshell and what it runs (ps).
own_tree_under() {
  local table
  table=$(ps -e -o pid=,ppid=)
  awk -v root="$1" -v self="$BASHPID" '{ parent[$1] = $2 }
    END {
      for (p in parent) {
        q = p
        while ((q in parent) && q != root && q != self && q > 1) q = parent[q]
        if (q == root && p != root) print p
      }
    }' <<<"$table"
}

# TERM to all of them, again for any that a dying parent left to start, then
# KILL to what is left after 5 s.
own_tree_end() {
  trap '' TERM INT HUP
  local pids deadline=$((SECONDS + 5))
  while pids=$(own_tree_under $$) && [ -n "$pids" ]; do
    # shellcheck disable=SC2086
    if ((SECONDS >= deadline)); then kill -KILL $pids 2>/dev/null; else kill -TERM $pids 2>/dev/null; fi
    sleep 0.2
  done
}

if [ "${MORVO_OWN_TREE:-}" != "$PPID" ]; then
  export MORVO_OWN_TREE=$$
  # A job started with & has SIGINT and SIGQUIT ignored; the script gets each
  # back unless this shell was started with it ignored (then it stays so, for
  # Morvo too).
  ignored=0x$(sed -n 's/^SigIgn:\t*//p' /proc/$$/status)
  restore=()
  if (( !((ignored >> 1) & 1) )); then restore+=(--default-signal=INT); fi
  if (( !((ignored >> 2) & 1) )); then restore+=(--default-signal=QUIT); fi
  env "${restore[@]}" "$BASH" "$0" "$@" &
  own_tree_run=$!
  trap 'own_tree_end; exit 143' TERM
  trap 'own_tree_end; exit 130' INT
  trap 'own_tree_end; exit 129' HUP
  wait "$own_tree_run"
  exit $?
fi
unset MORVO_OWN_TREE
