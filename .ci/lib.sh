# Helpers of the CI scripts, sourced by them. A script sets ci_name, the word that starts each of
# its step lines, before it calls step.

# Runs a command with its output in a log file, which is shown only when the command fails.
quiet() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    return 1
  fi
}

# Runs a command and then prints its wall and CPU time (user+sys) under the step's name.
step() {
  local name=$1
  shift
  local TIMEFORMAT="$ci_name: $name: %R s wall, CPU %U s user + %S s sys"
  time "$@"
}
