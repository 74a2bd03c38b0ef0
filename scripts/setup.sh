#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
# With --build only those that configuring and building the tool and the
# service need (the README's first command); without it everything the test
# suite, the fuzz targets and the package check use as well (CI).
set -euo pipefail

packages=(cmake g++ make binutils git libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
          libgtest-dev pkg-config scdoc)
if [ "${1:-}" != "--build" ]; then
  packages+=(util-linux groff-base bash-completion zsh fish dpkg-dev file clang
             libclang-rt-14-dev ccache lintian)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  apt_get=(apt-get)
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  apt_get=(sudo apt-get)
else
  echo "Missing packages: ${missing[*]}"
  echo "Install them with: sudo apt-get update && sudo apt-get install -y ${missing[*]}"
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
"${apt_get[@]}" update -qq
"${apt_get[@]}" install -y -qq --no-install-recommends "${missing[@]}"
