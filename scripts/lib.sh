# Shared by scripts/test and scripts/demo: install what is missing, configure
# and build.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Debian packages the build, the tests and the simulators need.
PACKAGES=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libusb-1.0-0-dev libhidapi-dev libzmq3-dev libczmq-dev
  libcurl4-openssl-dev zlib1g-dev libcpp-httplib-dev nlohmann-json3-dev
  clang libclang-rt-14-dev
  umockdev libumockdev-dev
  iproute2 util-linux curl coreutils
  lpc21isp imx-usb-loader
  dpkg-dev lintian mandoc man-db udev
)

# The 64-bit Arm cross build (scripts/cross-arm64): Debian's cross toolchain,
# user-mode QEMU and the :arm64 libraries. czmq and umockdev come as run-time
# libraries only: their -dev packages cannot be installed for two
# architectures at once, so the cross build uses the native headers.
CROSS_PACKAGES=(
  crossbuild-essential-arm64 qemu-user
  libusb-1.0-0-dev:arm64 libhidapi-dev:arm64 libzmq3-dev:arm64 libczmq4:arm64
  libcurl4-openssl-dev:arm64 zlib1g-dev:arm64 libcpp-httplib-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64 libumockdev0:arm64 libglib2.0-dev:arm64
)

# ensure_packages [package...]: installs those of the packages (default: the
# build's) that are missing. Never removes a package to make room.
ensure_packages() {
  local missing=() wanted=("$@")
  ((${#wanted[@]})) || wanted=("${PACKAGES[@]}")
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "== installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    # Packages install, services do not start: udev is wanted for udevadm
    # only, and its daemon must not start (and replay the machine's device
    # events) where it is not running already.
    local policy=/usr/sbin/policy-rc.d own_policy=0
    if [ ! -e $policy ]; then
      printf '#!/bin/sh\nexit 101\n' | $sudo tee $policy >/dev/null
      $sudo chmod 755 $policy
      own_policy=1
    fi
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends --no-remove \
      "${missing[@]}" >/dev/null || { ((own_policy)) && $sudo rm -f $policy; return 1; }
    ((own_policy == 0)) || $sudo rm -f $policy
  fi
}

ensure_cross_packages() {
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo dpkg --add-architecture arm64
  fi
  ensure_packages "${CROSS_PACKAGES[@]}"
}

# configure_and_build <build dir> [cmake options...]
configure_and_build() {
  local dir=$1
  shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -- -j"$(nproc)"
}
