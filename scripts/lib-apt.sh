# Sourced by the project's scripts: installs Debian packages that are missing.
# ensure_packages PKG...   installs each PKG not yet installed (apt-get update first)
# ensure_i386              enables the i386 architecture for multi-arch packages

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

_apt_updated=
apt_update_once() {
  if [ -z "$_apt_updated" ]; then
    as_root apt-get -o DPkg::Lock::Timeout=600 update -qq
    _apt_updated=1
  fi
}

ensure_packages() {
  local missing=() p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing ${missing[*]}" >&2
  apt_update_once
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" >&2
}

ensure_i386() {
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386
    _apt_updated=
  fi
}

# Real pictures the tests decode and compare: Debian's artwork and a set of icons.
TEST_PICTURE_PACKAGES=(desktop-base tango-icon-theme)

# What the native build and its tests need (zlib: the PNG writer's deflate).
NATIVE_PACKAGES=(build-essential cmake pkg-config libluajit-5.1-dev zlib1g-dev libstb-dev libgtest-dev
                 libbenchmark-dev valgrind "${TEST_PICTURE_PACKAGES[@]}")

# Installs the native build's packages, configures and builds the native preset.
build_native() {
  ensure_packages "${NATIVE_PACKAGES[@]}"
  cmake --preset native >/dev/null
  cmake --build --preset native -j "$(nproc)"
}
