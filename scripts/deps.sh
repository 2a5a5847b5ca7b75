#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and `make run` need.
# Idempotent: asks apt only for what is missing, and prints nothing when all is there.
set -euo pipefail

PACKAGES=(
  cmake ninja-build ccache g++ make pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  librocksdb-dev liblz4-dev libzstd-dev libsnappy-dev libbz2-dev zlib1g-dev
  libsqlite3-dev sqlite3
  nlohmann-json3-dev libtomlplusplus-dev
  libboost-dev libcurl4-openssl-dev
  libspdlog-dev libfmt-dev
  libre2-dev libicu-dev libtbb-dev
  libhowardhinnant-date-dev tzdata
  libssl-dev libxxhash-dev libsodium-dev libsecret-1-dev
  libpoppler-cpp-dev libzip-dev libpugixml-dev libfreexl-dev libgumbo-dev
  libopencc-dev libopencc-data libstemmer-dev python3-jieba
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  xvfb xauth x11-utils dbus-x11
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "deps.sh: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
