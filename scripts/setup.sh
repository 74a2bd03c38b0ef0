#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
# With --build only those that configuring and building the tool and the
# service need (the README's first command); without it everything the test
# suite, the fuzz targets, the package check and the Windows leg use as well
# (CI), and a deb-src entry for Debian's package sources (the Windows build
# compiles libcurl from Debian's own curl source package with `apt-get source`).
set -euo pipefail

packages=(cmake g++ make binutils git libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
          libgtest-dev pkg-config scdoc)
full=0
if [ "${1:-}" != "--build" ]; then
  full=1
  packages+=(util-linux groff-base bash-completion zsh fish dpkg-dev file clang
             libclang-rt-14-dev ccache lintian
             # The Windows leg: MinGW-w64 cross compilers, Wine to run the programs
             # and their tests (its Schannel needs GnuTLS, only a recommendation of
             # Wine's), NSIS for the installer, unzip for the package check.
             g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 libgnutls30
             nsis unzip)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# A deb-src entry for every Debian "deb" source, same URIs and suites.
source_lists=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
need_deb_src=0
if [ "$full" -eq 1 ] && ! grep -Eqs '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' "${source_lists[@]}"; then
  need_deb_src=1
fi

if [ ${#missing[@]} -eq 0 ] && [ "$need_deb_src" -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  sudo=(sudo)
else
  [ ${#missing[@]} -eq 0 ] || echo "Missing packages: ${missing[*]}"
  [ "$need_deb_src" -eq 0 ] || echo "Missing: a deb-src entry for Debian's package sources (apt-get source)"
  echo "Run this script as root, or install them with: sudo apt-get update && sudo apt-get install -y ${missing[*]}"
  exit 1
fi

if [ "$need_deb_src" -eq 1 ]; then
  deb_src=""
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && grep -q 'debian' "$f" || continue
    deb_src+="$(sed -E 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb-src/' "$f")"$'\n\n'
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    deb_src+="$(sed -nE 's/^[[:space:]]*deb[[:space:]]+(.*debian.*)$/deb-src \1/p' "$f")"$'\n'
  done
  if ! grep -q 'deb-src' <<<"$deb_src"; then
    echo "No Debian package source found in /etc/apt to add a deb-src entry for" >&2
    exit 1
  fi
  if grep -q '^Types:' <<<"$deb_src"; then
    printf '%s' "$deb_src" | "${sudo[@]}" tee /etc/apt/sources.list.d/kivo-deb-src.sources >/dev/null
  else
    printf '%s' "$deb_src" | "${sudo[@]}" tee /etc/apt/sources.list.d/kivo-deb-src.list >/dev/null
  fi
fi

export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
if [ ${#missing[@]} -ne 0 ]; then
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
