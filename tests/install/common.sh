# Shared by scripts/check-install and scripts/check-package: the README's
# examples and the runs of a host against the simulated adapter.

# readme_example FILE [HEADING [LANG]]: writes the first LANG block (cpp) under
# the README's heading that begins with HEADING (the Win32 host example's) to
# FILE. readme_c_example FILE: the C interface's example.
readme_example() {
  local heading=${2:-## Using the class from a Win32 host} lang=${3:-cpp}
  awk -v heading="$heading" -v fence="\`\`\`$lang" '
       index($0, heading) == 1 {on = 1; next}
       on && /^## / {exit}
       on && $0 == fence {code = 1; next}
       code && /^```$/ {exit}
       code {print}' "$root/README.md" >"$1"
  grep -qi 'main(' "$1" || { echo "no $lang example under '$heading' in README.md" >&2; return 1; }
}

readme_c_example() { readme_example "$1" "## Using the C interface" c; }

# What a host prints when it has talked to the adapter: its version, the
# frame it sent, and (for hosts that wait for it) the frame looped back.
talked() { grep -q '^version 1\.0$' "$1" && grep -q '^sent 123#11AB$' "$1"; }
talked_and_heard() { talked "$1" && grep -q '^123: 2 bytes$' "$1"; }
tool_talked() { grep -q '^version: 1\.0$' "$1"; }

# run_against_sim SIM CHECK HOST ARG...: starts the simulated adapter SIM
# (looping frames back) on a new pseudo-terminal and runs HOST with ARGs, in
# which @TTY@ is the adapter's tty and @COM@ is COM40 of $WINEPREFIX, linked
# to it. CHECK (talked, talked_and_heard, tool_talked) judges the output.
run_against_sim() {
  local sim=$1 check=$2; shift 2
  local out tty="" pid rc=0 args=() a link=""
  out=$(mktemp)
  : >"$out.sim"  # the first look may come before the background job has opened it
  "$sim" --echo --seconds 120 >"$out.sim" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    tty=$(sed -n 's/^tovrel-sim: adapter on //p' "$out.sim")
    [ -n "$tty" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ -z "$tty" ]; then
    echo "tovrel-sim did not start: $(cat "$out.sim")" >&2
    rc=1
  else
    for a in "$@"; do
      case $a in
        @TTY@) args+=("$tty") ;;
        @COM@) link=$WINEPREFIX/dosdevices/com40; ln -sfn "$tty" "$link"; args+=(40) ;;
        *) args+=("$a") ;;
      esac
    done
    timeout 120 "${args[@]}" >"$out" 2>&1 || rc=$?
    sed -i 's/\r$//' "$out"  # Windows programs end their lines with CR LF
    if [ $rc != 0 ] || ! "$check" "$out"; then
      echo "${args[*]} (exit $rc) did not talk to the adapter as it should:" >&2; cat "$out" >&2; rc=1
    fi
  fi
  [ -n "$link" ] && rm -f "$link"
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  rm -f "$out" "$out.sim"
  return $rc
}

# fails_with_reason PATTERN HOST ARG...: the host on a line that is not there
# exits 1 and prints a line matching PATTERN.
fails_with_reason() {
  local pattern=$1; shift
  local out rc=0
  out=$(timeout 120 "$@" 2>&1) || rc=$?
  out=${out//$'\r'/}
  if [ "$rc" != 1 ] || ! grep -q "$pattern" <<<"$out"; then
    echo "$* on a missing line: exit $rc, said: $out" >&2
    return 1
  fi
}

# readme_commands HEADING FILE: the first sh block under the README's
# heading HEADING, up to the next heading, to FILE.
readme_commands() {
  awk -v heading="$1" '
       $0 == heading {on = 1; next}
       on && /^#/ {exit}
       on && $0 == "```sh" {code = 1; next}
       code && /^```$/ {exit}
       code {print}' "$root/README.md" >"$2"
  [ -s "$2" ] || { echo "no sh block under '$1' in README.md" >&2; return 1; }
}

# start_sim SIM ARG...: a simulated adapter of its own in the background
# ($sim_pid), its tty in $sim_tty. stop_sim ends it.
start_sim() {
  local sim=$1; shift
  sim_tty=""
  sim_log=$(mktemp)
  "$sim" "$@" --seconds 120 >"$sim_log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 100); do
    sim_tty=$(sed -n 's/^tovrel-sim: adapter on //p' "$sim_log")
    [ -n "$sim_tty" ] && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$sim_tty" ] || { echo "tovrel-sim did not start: $(cat "$sim_log")" >&2; return 1; }
}
stop_sim() { kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; rm -f "$sim_log"; }

# run_readme_commands FILE DIR SIM: runs the commands of FILE as a bash
# script in DIR, against a fresh simulated adapter (looping frames back)
# whose tty stands for /dev/ttyUSB0; their output goes to FILE.out.
run_readme_commands() {
  local file=$1 dir=$2 sim=$3 rc=0
  start_sim "$sim" --echo || return 1
  sed "s|/dev/ttyUSB0|$sim_tty|g" "$file" >"$file.run"
  (cd "$dir" && timeout 300 bash -euo pipefail "$file.run") >"$file.out" 2>&1 || rc=$?
  stop_sim
  if [ $rc != 0 ]; then echo "the README's commands failed (exit $rc):" >&2; cat "$file.run" "$file.out" >&2; fi
  return $rc
}
