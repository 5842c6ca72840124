#!/usr/bin/env bash
# Shows complete updates in well under a minute, without a device, a firmware
# server or systemd: an HTTPS firmware server on loopback publishes six small
# fake builds, a sandbox folder is the install directory, and sudo/systemctl
# stand-ins take the host's place.
#
#   scripts/demo.sh                  installs what is missing, builds build-demo/
#                                    (a local test CA trusted), runs the demo
#   scripts/demo.sh --use-build DIR  runs it with an existing build that has a test
#                                    CA compiled in; installs and builds nothing
#
# Everything it creates lives in one temporary folder that it removes; every
# process it starts it stops by process id, also on Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

binaries=(task-engine nuvek-finder nuvek-navi-daemon map-daemon map-prefill trip-planner)
# Debian's python3-grpcio and python3-rich are installed for the system Python.
python=/usr/bin/python3
[[ -x $python ]] || python=python3

bold='' dim='' reset=''
if [[ -t 1 ]]; then bold=$'\e[1m' dim=$'\e[2m' reset=$'\e[0m'; fi

die() {
  printf 'demo: %s\n' "$*" >&2
  exit 1
}

# Processes this script started and has not stopped yet.
running_pids=()
tmp=''

stop_process() { # pid name
  local pid=$1 tries
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for ((tries = 0; tries < 50; tries++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    ((tries < 50)) || kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
  printf 'Stopped the %s (pid %s).\n' "$2" "$pid"
  local kept=() entry
  for entry in "${running_pids[@]}"; do
    [[ $entry == "$pid:"* ]] || kept+=("$entry")
  done
  running_pids=("${kept[@]}")
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  printf '\n'
  local entry
  for entry in "${running_pids[@]}"; do
    stop_process "${entry%%:*}" "${entry#*:}"
  done
  if [[ -n $tmp ]]; then
    rm -rf -- "$tmp"
    printf 'Removed %s; nothing of the demo is left running.\n' "$tmp"
  fi
  exit "$status"
}

# A scene: one numbered sentence that says what comes, then the command as typed.
scenes_shown=0
scene() {
  scenes_shown=$((scenes_shown + 1))
  printf '\n%s%s. %s%s\n' "$bold" "$scenes_shown" "$*" "$reset"
}
show_command() { printf '%s$ %s%s\n' "$dim" "$*" "$reset"; }

prepare_build() {
  if [[ -z $build_dir ]]; then
    build_dir=$root/build-demo
    printf 'Building the demo variant in build-demo/ (it also trusts a local test CA; the first build takes a few minutes)\n'
    "$root/scripts/install-deps.sh"
    "$root/scripts/make-test-pki.sh" "$build_dir/test-pki"
    "$root/scripts/build.sh" "$build_dir" -DBUILD_TESTING=OFF -DNUVEK_EXTRA_ROOTS_PEM="$build_dir/test-pki/ca.pem"
  fi
  updater=$build_dir/nuvek-edge-updater
  [[ -x $updater ]] || die "no program at $updater"
  local roots
  roots=$(sed -n 's/^NUVEK_EXTRA_ROOTS_PEM:FILEPATH=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)
  [[ -n $roots ]] || die "$build_dir trusts no test CA (configure it with -DNUVEK_EXTRA_ROOTS_PEM)"
  pki=$(dirname "$roots")
  [[ -f $pki/server.pem && -f $pki/server.key ]] || die "no server certificate beside $roots (scripts/make-test-pki.sh makes one)"
  "$python" -c 'import grpc, grpc_tools, rich' 2>/dev/null ||
    die "the example HMI client needs python3-grpcio, python3-grpc-tools and python3-rich (scripts/install-deps.sh installs them)"
}

# The fake build that the firmware server publishes as version $2 of binary $1:
# the ELF signature the updater checks, then one line that names the build.
fake_build() { printf '\177ELF\nfake %s build %s\n' "$1" "$2"; }

# Publishes version $1 of every binary; binary $2, if given, as a corrupt object.
publish_builds() {
  local version=$1 corrupt=${2-} binary body routes=''
  for binary in "${binaries[@]}"; do
    # fake_build in JSON: \u007f is the first byte of the ELF signature.
    body="\\u007fELF\\nfake $binary build $version\\n"
    [[ $binary == "$corrupt" ]] && body="\\u0000\\u0000\\u0000\\u0000 corrupted $binary build $version\\n"
    routes+="${routes:+,}\"/Nuvek/$binary-latest.firmware\":{\"body_latin1\":\"$body\"}"
  done
  # The server reads its routes on every request: replace the file in one step.
  printf '{%s}\n' "$routes" >"$firmware_dir/routes.json.new"
  mv "$firmware_dir/routes.json.new" "$firmware_dir/routes.json"
}

create_device() {
  install_dir=$tmp/device/bin
  standin_state=$tmp/device/stand-in-state
  mkdir -p "$install_dir" "$standin_state"
  local binary
  for binary in "${binaries[@]}"; do
    fake_build "$binary" 1.0.0 >"$install_dir/$binary"
    chmod 0755 "$install_dir/$binary"
  done
  # The systemctl stand-in logs what systemd would ("Stopped map-daemon.service.") here.
  : >"$standin_state/journal.log"
  journal_shown=0
  export DRAVIX_BIN_DIR=$install_dir
  export NUVEK_STANDIN_STATE=$standin_state
  export PATH=$root/tests/support/stand-ins:$PATH
  unset NUVEK_EDGE_UPDATER_PROGRESS_JSONL NUVEK_EDGE_UPDATER_GRPC_ADDR
}

start_firmware_server() {
  firmware_dir=$tmp/firmware-server
  mkdir -p "$firmware_dir"
  mkfifo "$firmware_dir/stdin" "$firmware_dir/stdout"
  "$python" "$root/tests/support/https_server.py" --cert "$pki/server.pem" --key "$pki/server.key" \
    --state "$firmware_dir" <"$firmware_dir/stdin" >"$firmware_dir/stdout" &
  running_pids+=("$!:firmware server")
  local pid=$!
  # The server runs until its standard input ends: holding the other end
  # means it also ends when this script is killed outright.
  exec {firmware_stdin}>"$firmware_dir/stdin"
  exec {firmware_stdout}<"$firmware_dir/stdout"
  read -r -t 10 -u "$firmware_stdout" firmware_port || die "the firmware server did not start"
  publish_builds 1.1.0
  export NUVEK_FIRMWARE_BASE_URL=https://127.0.0.1:$firmware_port/Nuvek/
  printf '  firmware server   %s (pid %s), publishing six fake builds\n' "$NUVEK_FIRMWARE_BASE_URL" "$pid"
}

free_loopback_port() {
  "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start_updater_server() {
  mkfifo "$tmp/updater-server.stdout"
  local attempts pid
  for ((attempts = 0; attempts < 3; attempts++)); do
    grpc_address=127.0.0.1:$(free_loopback_port)
    NUVEK_EDGE_UPDATER_GRPC_ADDR=$grpc_address "$updater" >"$tmp/updater-server.stdout" {firmware_stdin}>&- &
    pid=$!
    running_pids+=("$pid:updater's gRPC server")
    exec {updater_stdout}<"$tmp/updater-server.stdout"
    # The banner comes once the port is open.
    if read -r -t 10 -u "$updater_stdout" banner; then
      updater_server_pid=$pid
      printf '%s (pid %s)\n' "$banner" "$pid"
      return
    fi
    exec {updater_stdout}<&-
    stop_process "$pid" "updater's gRPC server" # lost the port to another program: try another
  done
  die "the updater's gRPC server did not start"
}

# Prints the install directory: mode and build of each binary, and anything else in it.
show_install_dir() {
  local binary file
  printf '  %-18s %-5s %s\n' binary mode build
  for binary in "${binaries[@]}"; do
    file=$install_dir/$binary
    printf '  %-18s 0%-4s %s\n' "$binary" "$(stat -c %a "$file")" "$(sed -n '2s/.* build //p' "$file")"
  done
  for file in "$install_dir"/*; do
    [[ " ${binaries[*]} " == *" ${file##*/} "* ]] || printf '  left over: %s\n' "${file##*/}"
  done
}

# Succeeds when every binary is build $1 with mode 0755 and nothing else is in the install directory.
all_at_build() {
  local binary file
  for binary in "${binaries[@]}"; do
    file=$install_dir/$binary
    [[ $(stat -c %a "$file") == 755 && $(sed -n 2p "$file") == "fake $binary build $1" ]] || return 1
  done
  for file in "$install_dir"/*; do
    [[ " ${binaries[*]} " == *" ${file##*/} "* ]] || return 1
  done
}

# Prints what the stand-in systemd logged since the last call.
show_journal() {
  local lines=() i
  mapfile -t lines <"$standin_state/journal.log"
  ((${#lines[@]} > journal_shown)) || return 0
  printf 'The device journal meanwhile:\n'
  for ((i = journal_shown; i < ${#lines[@]}; i++)); do printf '  %s\n' "${lines[i]}"; done
  journal_shown=${#lines[@]}
}

scene_text_progress() {
  scene "A one-shot update of all six binaries, for automation: one progress line per event, then the exit status."
  show_command "nuvek-edge-updater --all"
  local status=0
  "$updater" --all || status=$?
  printf 'exit status %s\n' "$status"
  show_journal
  show_install_dir
}

scene_json_progress() {
  publish_builds 1.2.0
  scene "The same with NUVEK_EDGE_UPDATER_PROGRESS_JSONL=1: each event as one JSON line, for a program to read."
  show_command "NUVEK_EDGE_UPDATER_PROGRESS_JSONL=1 nuvek-edge-updater --all"
  local status=0
  NUVEK_EDGE_UPDATER_PROGRESS_JSONL=1 "$updater" --all || status=$?
  printf 'exit status %s\n' "$status"
  show_journal
}

scene_failing_update() {
  publish_builds 1.3.0 map-prefill
  scene "The server now hands out a corrupt map-prefill: the updater refuses it before touching the installed file and exits with status 1; map-daemon, updated before it, stays updated."
  show_command "nuvek-edge-updater --binary map-daemon,map-prefill"
  local status=0
  "$updater" --binary map-daemon,map-prefill || status=$?
  printf 'exit status %s\n' "$status"
  show_journal
  show_install_dir
}

# Adds the detached signature file $2 to the routes, as $1 followed by ".sig".
publish_signature() {
  "$python" - "$firmware_dir/routes.json" "/Nuvek/$1-latest.firmware.sig" "$2" <<'PY'
import json, os, sys
path, route, signature = sys.argv[1:]
with open(path, encoding="utf-8") as f:
    routes = json.load(f)
with open(signature, "rb") as f:
    routes[route] = {"body_latin1": f.read().decode("latin-1")}
with open(path + ".new", "w", encoding="utf-8") as f:
    json.dump(routes, f)
os.replace(path + ".new", path)
PY
}

# Signed firmware: a signed build installed and an unsigned one refused, each
# with its exit status.
scene_signed_update() {
  local keys=$tmp/signing status
  mkdir -p "$keys"
  publish_builds 1.3.1
  scene "Signed firmware: with NUVEK_FIRMWARE_PUBKEY naming a public key, the updater fetches each build's .sig first and installs only what verifies. The new map-daemon is signed and installs; the new map-prefill has no signature and is refused before anything is touched."
  show_command "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out firmware.key"
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$keys/firmware.key" 2>/dev/null
  show_command "openssl pkey -in firmware.key -pubout -out firmware.pub"
  openssl pkey -in "$keys/firmware.key" -pubout -out "$keys/firmware.pub"
  show_command "openssl dgst -sha256 -sign firmware.key -out map-daemon-latest.firmware.sig map-daemon-latest.firmware"
  fake_build map-daemon 1.3.1 >"$keys/map-daemon-latest.firmware"
  openssl dgst -sha256 -sign "$keys/firmware.key" -out "$keys/map-daemon-latest.firmware.sig" \
    "$keys/map-daemon-latest.firmware"
  publish_signature map-daemon "$keys/map-daemon-latest.firmware.sig"

  show_command "NUVEK_FIRMWARE_PUBKEY=firmware.pub nuvek-edge-updater --binary map-daemon"
  status=0
  NUVEK_FIRMWARE_PUBKEY=$keys/firmware.pub "$updater" --binary map-daemon || status=$?
  printf 'exit status %s\n' "$status"
  show_command "NUVEK_FIRMWARE_PUBKEY=firmware.pub nuvek-edge-updater --binary map-prefill"
  status=0
  NUVEK_FIRMWARE_PUBKEY=$keys/firmware.pub "$updater" --binary map-prefill || status=$?
  printf 'exit status %s\n' "$status"
  show_journal
  show_install_dir
}

scene_server_mode() {
  publish_builds 1.4.0
  scene "Server mode, as on a device: the updater serves gRPC for the HMI, and the example HMI client (examples/hmi-client/) checks its health, starts an update of all six binaries and draws the stream live."
  show_command "NUVEK_EDGE_UPDATER_GRPC_ADDR=127.0.0.1:<port> nuvek-edge-updater &"
  start_updater_server
  show_command "examples/hmi-client/hmi_client.py --device $grpc_address --binary all"
  local status=0
  PYTHONDONTWRITEBYTECODE=1 "$python" "$root/examples/hmi-client/hmi_client.py" --device "$grpc_address" --binary all ||
    status=$?
  printf 'exit status %s\n' "$status"
  show_journal
  exec {updater_stdout}<&-
  stop_process "$updater_server_pid" "updater's gRPC server"
}

main() {
  build_dir=''
  while (($#)); do
    case $1 in
      --use-build) build_dir=$(cd "${2:?--use-build needs a folder}" && pwd); shift 2 ;;
      -h | --help) sed -n '2,13s/^# \{0,1\}//p' "$0"; exit 0 ;;
      *) die "unknown argument $1 (see --help)" ;;
    esac
  done
  prepare_build

  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/nuvek-demo.XXXXXX")
  local started=$SECONDS

  printf '%snuvek-edge-updater demo%s (everything below lives in %s)\n' "$bold" "$reset" "$tmp"
  create_device
  printf '  install directory %s (DRAVIX_BIN_DIR), six fake builds 1.0.0\n' "$install_dir"
  printf '  sudo, systemctl   stand-ins first on PATH; they log to a journal instead of touching systemd\n'
  start_firmware_server

  scene_text_progress
  scene_json_progress
  scene_failing_update
  scene_signed_update
  scene_server_mode

  if ! all_at_build 1.4.0; then
    printf '\n%sNot every binary was updated:%s\n' "$bold" "$reset"
    show_install_dir
    exit 1
  fi
  printf '\n%sEvery binary now runs build 1.4.0 with mode 0755, and no staging file is left:%s\n' "$bold" "$reset"
  show_install_dir
  printf 'The demo took %s s.\n' "$((SECONDS - started))"
}

main "$@"
