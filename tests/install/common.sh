# Shared by scripts/check-install and scripts/check-package: the README's
# host example and the runs of a host against the simulated adapter.

# readme_example FILE: writes the README's Win32 host example to FILE.
readme_example() {
  awk '/^## Using the class from a Win32 host/ {on = 1}
       on && /^```cpp$/ {code = 1; next}
       code && /^```$/ {exit}
       code {print}' "$root/README.md" >"$1"
  grep -q 'ComPortInit' "$1" || { echo "no host example found in README.md" >&2; return 1; }
}

# run_against_sim SIM HOST...: starts the simulated adapter SIM on a new
# pseudo-terminal, runs HOST PORT DEVICE against it and checks that it read
# the adapter's version and sent its frame.
run_against_sim() {
  local sim=$1; shift
  local out
  out=$(mktemp)
  "$sim" --seconds 60 >"$out.sim" 2>&1 &
  local simpid=$!
  local dev=""
  for _ in $(seq 100); do
    dev=$(sed -n 's/^tovrel-sim: adapter on //p' "$out.sim")
    [ -n "$dev" ] && break
    kill -0 "$simpid" 2>/dev/null || break
    sleep 0.05
  done
  local rc=1
  if [ -z "$dev" ]; then
    echo "tovrel-sim did not start: $(cat "$out.sim")" >&2
  else
    timeout 30 "$@" 5 "$dev" >"$out" 2>&1 && rc=0
    if [ $rc = 0 ] && grep -q '^version 1\.0$' "$out" && grep -q '^sent 123#11AB$' "$out"; then
      rc=0
    else
      echo "$* 5 $dev did not talk to the adapter:" >&2; cat "$out" >&2; rc=1
    fi
  fi
  kill "$simpid" 2>/dev/null; wait "$simpid" 2>/dev/null
  rm -f "$out" "$out.sim"
  return $rc
}

# fails_with_reason HOST...: the host on a line that is not there exits 1
# and says which port and why.
fails_with_reason() {
  local out rc=0
  out=$("$@" 5 /dev/tovrel-no-such-line 2>&1) || rc=$?
  if [ "$rc" != 1 ] || ! grep -q '^cannot open COM5: no such port (error 2)$' <<<"$out"; then
    echo "$* on a missing line: exit $rc, said: $out" >&2
    return 1
  fi
}
