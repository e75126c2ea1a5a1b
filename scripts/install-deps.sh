#!/usr/bin/env bash
# Installs every Debian package korvendal needs to build, test and benchmark.
# Idempotent and quiet; runs as root or through sudo.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  nlohmann-json3-dev libyaml-cpp-dev libcpp-httplib-dev libcli11-dev
  libspdlog-dev libfmt-dev libeigen3-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  pybind11-dev python3-dev python3 libexpat1-dev zlib1g-dev
  liblzma-dev libssh-dev libzip-dev libpugixml-dev libxlsxwriter-dev python3-networkx
  libboost1.81-dev libfftw3-dev libsqlite3-dev libgoogle-perftools-dev libgsl-dev libplplot-dev plplot-driver-cairo libcairo2-dev libpng-dev fonts-dejavu-core
  python3-numpy python3-scipy python3-matplotlib
  openssh-server openssh-client xz-utils
  nodejs npm
  sudo file unicode-data
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

# Debian's python3-scipy depends on the Pythran compiler, whose libboost-dev
# (1.74) conflicts with libboost1.81-dev. SciPy never runs Pythran (its
# extensions come compiled), so a local stub package that provides
# python3-pythran satisfies the dependency and keeps apt consistent.
if ! dpkg-query -W -f='${Status}' python3-pythran 2>/dev/null | grep -q "ok installed" &&
   ! dpkg-query -W -f='${Status}' korvendal-pythran-stub 2>/dev/null | grep -q "ok installed"; then
  stub=$(mktemp -d)
  mkdir -p "$stub/pkg/DEBIAN"
  cat > "$stub/pkg/DEBIAN/control" <<'CONTROL'
Package: korvendal-pythran-stub
Version: 1.0
Architecture: all
Maintainer: korvendal developers <korvendal@localhost>
Provides: python3-pythran
Description: stands in for python3-pythran, which SciPy never runs
 Lets python3-scipy install beside libboost1.81-dev.
CONTROL
  dpkg-deb --build "$stub/pkg" "$stub/korvendal-pythran-stub.deb" >/dev/null
  $SUDO dpkg -i "$stub/korvendal-pythran-stub.deb" >/dev/null
  rm -rf "$stub"
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

# node and npm may come from outside Debian on some machines; only ask apt for
# them when the commands are absent.
filtered=()
for p in "${missing[@]}"; do
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 || filtered+=("$p") ;;
    npm) command -v npm >/dev/null 2>&1 || filtered+=("$p") ;;
    *) filtered+=("$p") ;;
  esac
done
missing=("${filtered[@]}")

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
echo "Installing: ${missing[*]}" >&2
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
