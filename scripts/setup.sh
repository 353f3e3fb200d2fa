#!/usr/bin/env bash
# Installs what building and testing Folvane needs on Debian 12, then
# configures and builds. Quick when everything is in place already.
#   scripts/setup.sh [release|asan]...   (default: release)
set -euo pipefail
cd "$(dirname "$0")/.."

build_packages=(
  g++ cmake make pkg-config
  libboost1.81-dev nlohmann-json3-dev libqpdf-dev libminizip-dev
  libglib2.0-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  libcairo2-dev libfreetype-dev libharfbuzz-dev libfontconfig-dev libicu-dev
  fonts-dejavu-core
  libjpeg-dev libpng-dev libgif-dev libtiff-dev libwebp-dev libstb-dev zlib1g-dev
  nodejs npm
)
test_packages=(
  libgtest-dev libcpp-httplib-dev python3 python3-pytest qpdf poppler-utils fonts-dejavu-core
  fonts-noto-core fonts-wqy-zenhei
  chromium
  xvfb openbox x11-utils xdotool wmctrl imagemagick dbus python3-gi gir1.2-glib-2.0
  desktop-file-utils
  mupdf-tools time unzip ghostscript python3-pil img2pdf
)
run_packages=(xdg-utils zenity)

want=("${build_packages[@]}" "${run_packages[@]}")
if [[ "${FOLVANE_WITH_TESTS:-0}" == 1 ]]; then want+=("${test_packages[@]}"); fi

missing=()
for package in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
# Node and npm may come from elsewhere than Debian; take them as they are.
if command -v node >/dev/null && command -v npm >/dev/null; then
  kept=()
  for package in "${missing[@]}"; do
    [[ "$package" == nodejs || "$package" == npm ]] || kept+=("$package")
  done
  missing=("${kept[@]+"${kept[@]}"}")
fi
if ((${#missing[@]})); then
  sudo=()
  if [[ $(id -u) != 0 ]]; then sudo=(sudo); fi
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The page's PDF.js and the browser tests' playwright-core come from npm,
# pinned by the lock file.
stamp=node_modules/.folvane-lock
if [[ ! -f $stamp ]] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --omit=optional --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi

configs=("$@")
if ((${#configs[@]} == 0)); then configs=(release); fi
for config in "${configs[@]}"; do
  case "$config" in
    release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
    asan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DFOLVANE_SANITIZE=ON) ;;
    *) echo "unknown build: $config" >&2; exit 2 ;;
  esac
  tests=OFF
  if [[ "${FOLVANE_WITH_TESTS:-0}" == 1 ]]; then tests=ON; fi
  cmake -S . -B "build/$config" "${flags[@]}" -DFOLVANE_TESTS=$tests >/dev/null
  cmake --build "build/$config" -j "$(nproc)"
done
