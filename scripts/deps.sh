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
  libssl-dev openssl libxxhash-dev libsodium-dev libsecret-1-dev
  libpoppler-cpp-dev libzip-dev libexpat1-dev libfreexl-dev libgumbo-dev
  libopencc-dev libopencc-data libstemmer-dev python3-jieba libhnswlib-dev
  gringo
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev
  clang-16 libclang-rt-16-dev
  xvfb xauth x11-utils dbus-x11 dbus-daemon
  libbrotli-dev webkit2gtk-driver python3 python3-selenium xdotool openbox python3-gi gir1.2-gtk-3.0
)
# Node.js and npm build the front end; Debian's are installed only where none is present.
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
SUDO=""
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "deps.sh: these Debian packages are missing and this is not root, nor is sudo installed." >&2
      echo "deps.sh: install them as root, then run this again:" >&2
      echo "  apt-get install ${missing[*]}" >&2
      exit 1
    fi
    SUDO="sudo"
  fi
  echo "deps.sh: ${#missing[@]} Debian packages to install: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  echo "deps.sh: step 1 of 2: updating the package lists (apt-get update)" >&2
  $SUDO apt-get update
  echo "deps.sh: step 2 of 2: installing (this takes a few minutes on a fresh machine)" >&2
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
  echo "deps.sh: done" >&2
fi

# The front end's packages, exactly as package-lock.json pins them; `npm ci` runs again only
# when the lock file changed since the last install.
web="$(cd "$(dirname "$0")/.." && pwd)/frontend"
stamp="$web/node_modules/.nusk-lock-hash"
hash="$(sha256sum "$web/package-lock.json" | cut -d' ' -f1)"
if [ "$(cat "$stamp" 2>/dev/null)" != "$hash" ]; then
  echo "deps.sh: installing the front end's packages (npm ci)" >&2
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  echo "$hash" > "$stamp"
fi
