# Helpers shared by the load drivers; sourced, not run.

# Installs wrk (and the other Debian packages named) when missing.
ensure_packages() {  # $@: command=package pairs
  local missing=()
  for pair in "$@"; do
    local cmd=${pair%%=*} pkg=${pair#*=}
    command -v "$cmd" >/dev/null || [ -x "/usr/sbin/$cmd" ] || missing+=("$pkg")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "port $1 did not open" >&2
  return 1
}
