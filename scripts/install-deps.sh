#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Idempotent: when everything is present it only checks and exits.
# Arguments name further packages that one script needs on top (build-arm64.sh, package.sh).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgrpc++-dev protobuf-compiler-grpc protobuf-compiler libprotobuf-dev
  libcurl4-openssl-dev libssl-dev ca-certificates
  libcli11-dev nlohmann-json3-dev libidn2-dev
  libgtest-dev libgmock-dev
  coreutils sudo openssl python3 curl
  python3-grpcio python3-grpc-tools python3-rich  # examples/hmi-client/, also run by scripts/demo.sh
  ansible-core  # runs the fleet rollout playbook in its test (deploy/ansible)
  clang-19 libclang-rt-19-dev  # libFuzzer and sanitizers for scripts/fuzz.sh (older clang rejects <expected>)
)

packages+=("$@")

# A package counts as present when it is installed for the architecture asked
# for ("name:arm64"), or else for this machine's own or for "all". A plain
# name can be installed for several architectures at once (multi-arch -dev
# packages), so each installed instance is looked at on its own line.
native=$(dpkg --print-architecture)
is_installed() {
  local name=${1%%:*} wanted="$native all"
  [[ $1 == *:* ]] && wanted=${1#*:}
  dpkg-query -W -f='${db:Status-Status} ${Architecture}\n' "$name" 2>/dev/null |
    awk -v wanted="$wanted" '$1 == "installed" && index(" " wanted " ", " " $2 " ") { found = 1 } END { exit !found }'
}

missing=()
for package in "${packages[@]}"; do
  is_installed "$package" || missing+=("$package")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "install-deps: installing ${missing[*]}" >&2
sudo_cmd=()
if ((EUID != 0)); then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
