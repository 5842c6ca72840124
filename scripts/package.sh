#!/usr/bin/env bash
# Builds the Debian packages nuvek-edge-updater_<version>_{amd64,arm64}.deb,
# installing what is missing first. Usage:
#   package.sh [amd64] [arm64]      production builds (build/, build-arm64/),
#                                   packages in build-packages/ (default: both)
#   package.sh --program FILE --arch ARCH --out DIR
#                                   one package around an already built
#                                   program, installing nothing (the install
#                                   test packs its test build)
# dpkg-deb rather than CPack: the package is a handful of files with exact
# owners, modes, conffiles and maintainer scripts, which a short script shows
# whole, and dpkg-shlibdeps runs on it for either architecture the same way.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

package_tools=(
  dpkg-dev    # dpkg-shlibdeps
  sudo        # visudo checks the sudoers rule before it is packed
  lintian     # the tests check both packages with it
)

# Packs PROGRAM (built for ARCH) into OUT_DIR/nuvek-edge-updater_<version>_<arch>.deb.
make_package() {
  local program=$1 arch=$2 out_dir=$3
  local version triplet
  version=$(sed -n 's/^project(nuvek-edge-updater VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
  [[ -n "$version" ]] || { echo "package: no version in CMakeLists.txt" >&2; return 1; }
  if ! head -1 "$root/packaging/changelog" | grep -qF "nuvek-edge-updater ($version)"; then
    echo "package: packaging/changelog does not start with version $version" >&2
    return 1
  fi
  case $arch in
    amd64) triplet=x86_64-linux-gnu ;;
    arm64) triplet=aarch64-linux-gnu ;;
    *) echo "package: unknown architecture $arch" >&2; return 1 ;;
  esac

  local sudoers="$root/deploy/systemd/nuvek-edge-updater.sudoers"
  local settings="$root/deploy/default/nuvek-edge-updater"
  local verdict
  if ! verdict=$(visudo -cf "$sudoers" 2>&1); then
    echo "package: visudo rejects $sudoers:" >&2
    echo "$verdict" >&2
    return 1
  fi

  local work
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  local pkg=$work/pkg doc=$work/pkg/usr/share/doc/nuvek-edge-updater
  install -d -m 0755 "$pkg/DEBIAN" "$pkg/usr/bin" "$pkg/lib/systemd/system" "$pkg/etc/sudoers.d" \
    "$doc" "$pkg/usr/share/man/man1" "$pkg/usr/share/lintian/overrides"
  install -m 0755 "$program" "$pkg/usr/bin/nuvek-edge-updater"
  "$triplet-strip" --remove-section=.comment --remove-section=.note --strip-unneeded "$pkg/usr/bin/nuvek-edge-updater"
  install -m 0644 "$root/deploy/systemd/nuvek-edge-updater.service" "$pkg/lib/systemd/system/"
  install -m 0440 "$sudoers" "$pkg/etc/sudoers.d/nuvek-edge-updater"
  printf '/etc/sudoers.d/nuvek-edge-updater\n' >"$pkg/DEBIAN/conffiles"
  if [[ -f "$settings" ]]; then
    install -d -m 0755 "$pkg/etc/default"
    install -m 0644 "$settings" "$pkg/etc/default/nuvek-edge-updater"
    printf '/etc/default/nuvek-edge-updater\n' >>"$pkg/DEBIAN/conffiles"
  fi
  install -m 0644 "$root/packaging/copyright" "$doc/copyright"
  gzip -9n <"$root/packaging/changelog" >"$doc/changelog.gz"
  gzip -9n <"$root/packaging/nuvek-edge-updater.1" >"$pkg/usr/share/man/man1/nuvek-edge-updater.1.gz"
  install -m 0644 "$root/packaging/lintian-overrides" "$pkg/usr/share/lintian/overrides/nuvek-edge-updater"
  chmod 0644 "$doc/changelog.gz" "$pkg/usr/share/man/man1/nuvek-edge-updater.1.gz"

  # The preinst carries the sudoers rule so that it can check it with the
  # device's own visudo before dpkg unpacks anything.
  sed -e "/^@SUDOERS_RULE@\$/{r $sudoers" -e 'd}' "$root/packaging/preinst.in" >"$pkg/DEBIAN/preinst"
  install -m 0755 "$root/packaging/postinst" "$root/packaging/prerm" "$root/packaging/postrm" "$pkg/DEBIAN/"
  chmod 0755 "$pkg/DEBIAN/preinst"

  # Depends from the program's shared libraries (arm64: the :arm64 libraries
  # that multi-arch installed for the cross build).
  mkdir -p "$work/debian"
  printf 'Source: nuvek-edge-updater\n\nPackage: nuvek-edge-updater\nArchitecture: any\n' >"$work/debian/control"
  local shlibs
  shlibs=$(cd "$work" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -O "pkg/usr/bin/nuvek-edge-updater" 2>"$work/shlibdeps.err") ||
    { cat "$work/shlibdeps.err" >&2; return 1; }
  shlibs=${shlibs#shlibs:Depends=}

  local installed_size
  installed_size=$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)
  sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$installed_size/" \
    -e "s/@SHLIBS@/$shlibs/" "$root/packaging/control.in" >"$pkg/DEBIAN/control"
  (cd "$pkg" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum) \
    >"$pkg/DEBIAN/md5sums"
  chmod 0644 "$pkg/DEBIAN/control" "$pkg/DEBIAN/conffiles" "$pkg/DEBIAN/md5sums"

  mkdir -p "$out_dir"
  local deb="$out_dir/nuvek-edge-updater_${version}_${arch}.deb"
  dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb" >/dev/null
  echo "$deb"
}

if [[ "${1:-}" == --program ]]; then
  program= arch= out=
  while (($#)); do
    case $1 in
      --program) program=$2 ;;
      --arch) arch=$2 ;;
      --out) out=$2 ;;
      *) echo "package: unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2
  done
  [[ -n "$program" && -n "$arch" && -n "$out" ]] || { echo "usage: package.sh --program FILE --arch ARCH --out DIR" >&2; exit 2; }
  make_package "$program" "$arch" "$out"
  exit 0
fi

arches=("$@")
((${#arches[@]})) || arches=(amd64 arm64)
"$root/scripts/install-deps.sh" "${package_tools[@]}"
for arch in "${arches[@]}"; do
  case $arch in
    amd64)
      mapfile -t hardening < <("$root/scripts/hardening-flags.sh" amd64)
      "$root/scripts/build.sh" "$root/build" -DBUILD_TESTING=OFF "${hardening[@]}" >&2
      make_package "$root/build/nuvek-edge-updater" amd64 "$root/build-packages"
      ;;
    arm64)
      "$root/scripts/build-arm64.sh" >&2
      make_package "$root/build-arm64/nuvek-edge-updater" arm64 "$root/build-packages"
      ;;
    *) echo "package: unknown architecture $arch (amd64, arm64)" >&2; exit 2 ;;
  esac
done
