#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo (--demo) need;
# with --build only what a release build of the programs needs (no tests, no
# benchmarks: the images' build stages), or with --only PACKAGE... just those.
# Idempotent: does nothing when every package is already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libfmt-dev libcpp-httplib-dev uuid-dev libssl-dev zlib1g-dev libsystemd-dev
  libgoogle-perftools-dev google-perftools
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev lld
  prometheus lintian
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav
  gstreamer1.0-x libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev xvfb
  python3 procps iproute2 curl
  socat gnuplot-nox
)
# A release build of the programs (tests and benchmarks off): compilers,
# the libraries' headers, git for the build's identity, python3 for the man
# pages and the changelog.
BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config git python3
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libfmt-dev libcpp-httplib-dev uuid-dev libssl-dev zlib1g-dev libsystemd-dev
  libgoogle-perftools-dev libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
)
if [[ "${1:-}" == "--build" ]]; then
  PACKAGES=("${BUILD_PACKAGES[@]}")
elif [[ "${1:-}" == "--demo" ]]; then
  PACKAGES+=(xvfb xserver-xorg-core xserver-xorg-video-dummy chromium fonts-dejavu-core gstreamer1.0-x ffmpeg)
elif [[ "${1:-}" == "--only" ]]; then  # --only PACKAGE...: just these
  shift
  PACKAGES=("$@")
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "installing: ${missing[*]}"
SUDO=""
[[ $(id -u) -ne 0 ]] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
$SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
