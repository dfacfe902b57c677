#!/bin/sh
# Installs the Debian packages the build and the tests need, when any is missing.
# Safe to run again: it does nothing when everything is there.
set -e
packages="cmake ninja-build make g++ g++-multilib gcc-arm-none-eabi binutils-arm-none-eabi
 libnewlib-arm-none-eabi python3 xz-utils liblzma-dev googletest device-tree-compiler qemu-system-arm qemu-efi-arm
 u-boot-qemu gdb-multiarch mtools dosfstools swtpm swtpm-tools pev sbsigntool openssl
 clang libclang-rt-14-dev"
missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

echo "Installing:$missing"
if [ "$(id -u)" -eq 0 ]; then
  as_root=""
elif command -v sudo >/dev/null 2>&1; then
  as_root="sudo"
else
  echo "Missing packages:$missing; run this as root or install sudo." >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
$as_root apt-get -o DPkg::Lock::Timeout=600 update
# shellcheck disable=SC2086
$as_root apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends $missing
