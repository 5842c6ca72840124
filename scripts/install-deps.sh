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
)

packages+=("$@")

# With a foreign architecture added (build-arm64.sh), a library may be
# installed once per architecture: a name without ":arch" means this machine's.
native=$(dpkg --print-architecture)
missing=()
for package in "${packages[@]}"; do
  wanted="($native|all) install ok installed"
  [[ "$package" == *:* ]] && wanted="[^ ]+ install ok installed"
  installed=$(dpkg-query -W -f='${Architecture} ${Status}\n' "$package" 2>/dev/null || true)
  grep -Eqx "$wanted" <<<"$installed" || missing+=("$package")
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
