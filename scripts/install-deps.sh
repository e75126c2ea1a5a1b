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

# Another program installing packages (another make, the system's own
# updates) holds the package system's locks: each step waits for them,
# KORVENDAL_PACKAGE_LOCK_WAIT seconds at most (default half an hour).
LOCK_WAIT="${KORVENDAL_PACKAGE_LOCK_WAIT:-1800}"
case "$LOCK_WAIT" in
  '' | *[!0-9]*)
    echo "install-deps: KORVENDAL_PACKAGE_LOCK_WAIT must be a whole number of seconds, not '$LOCK_WAIT'" >&2
    exit 2
    ;;
esac
APT_WAIT=(-o "DPkg::Lock::Timeout=$LOCK_WAIT")

# Runs a package command; while it fails because another program holds a
# lock of the package system (dpkg's, apt's lists or archives), runs it
# again, until the wait is over.
with_package_lock() {
  local deadline=$((SECONDS + LOCK_WAIT)) said="" out
  while :; do
    if out="$("$@" 2>&1 >/dev/null)"; then
      return 0
    fi
    if ! grep -qiE 'could not get lock|unable to lock|lock(-frontend)? (is|was) locked|is locked by another' <<<"$out"; then
      printf '%s\n' "$out" >&2
      return 1
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      printf '%s\n' "$out" >&2
      echo "install-deps: another program still holds the package system's lock after $LOCK_WAIT s;" \
        "run this again once it is done (KORVENDAL_PACKAGE_LOCK_WAIT sets the wait)" >&2
      return 1
    fi
    if [ -z "$said" ]; then
      echo "install-deps: another program holds the package system's lock; waiting for it (up to $LOCK_WAIT s)" >&2
      said=1
    fi
    sleep 2
  done
}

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
  with_package_lock $SUDO dpkg -i "$stub/korvendal-pythran-stub.deb"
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
with_package_lock $SUDO apt-get "${APT_WAIT[@]}" update -qq
with_package_lock $SUDO apt-get "${APT_WAIT[@]}" install -y -qq --no-install-recommends "${missing[@]}"
