# The Debian 13 lane: a root made from Debian's packages that holds the product's target Qt
# (6.8), GCC 14, the UCRT mingw-w64 and Wine 10. Shared by scripts/test and the scripts that
# want to build or run something there.
# shellcheck shell=bash

PELMORA_TRIXIE_ROOT=${PELMORA_TRIXIE_ROOT:-/var/tmp/pelmora-trixie}

PELMORA_TRIXIE_PACKAGES=(
  cmake make g++ passwd
  googletest libgtest-dev nlohmann-json3-dev libssl-dev openssl
  qt6-base-dev qt6-webengine-dev qt6-websockets-dev libgl-dev
  g++-mingw-w64-ucrt64 binutils-mingw-w64-ucrt64 wine wine64
  xvfb xauth x11-utils fonts-dejavu-core
  libxcb-ewmh-dev libxcb-keysyms1-dev libxcb-res0-dev libxcb-shape0-dev libxcb-xfixes0-dev
  libsecret-1-dev libsodium-dev
  openbox xcompmgr gnome-keyring dbus-daemon xdotool
  trayer desktop-file-utils appstream dpkg-dev
)

# The Debian archive that this machine's apt already uses (its sources list), unless
# PELMORA_DEBIAN_MIRROR names another.
pelmora_debian_mirror() {
  if [ -n "${PELMORA_DEBIAN_MIRROR:-}" ]; then
    echo "$PELMORA_DEBIAN_MIRROR"
    return 0
  fi
  local codename mirror
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  # shellcheck disable=SC2016  # apt expands these, not the shell
  mirror=$(apt-get indextargets --no-release-info --format '$(REPO_URI) $(RELEASE)' |
    awk -v suite="$codename" '$2 == suite { print $1; exit }')
  if [ -z "$mirror" ]; then
    echo "apt's sources list names no Debian archive for '$codename'; set PELMORA_DEBIAN_MIRROR" >&2
    return 1
  fi
  echo "$mirror"
}

# Makes the root, or brings an existing one up to the package list. Needs root.
pelmora_trixie_prepare() {
  local root=$PELMORA_TRIXIE_ROOT stamp
  stamp=$(printf '%s\n' "${PELMORA_TRIXIE_PACKAGES[@]}" | md5sum | cut -c1-12)
  if [ -f "$root/.pelmora-ready" ] && [ "$(cat "$root/.pelmora-ready")" = "$stamp" ]; then
    return 0
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "The Debian 13 root $root is missing or out of date; run as root to make it." >&2
    return 1
  fi
  if [ ! -x "$root/usr/bin/apt-get" ]; then
    command -v debootstrap >/dev/null || pelmora_apt_install debootstrap
    local mirror
    mirror=$(pelmora_debian_mirror)
    rm -rf "$root"
    log "Making the Debian 13 root $root"
    debootstrap --variant=minbase trixie "$root" "$mirror" >/dev/null
  fi
  log "Installing the Debian 13 packages"
  pelmora_in_trixie env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  pelmora_in_trixie env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${PELMORA_TRIXIE_PACKAGES[@]}" >/dev/null
  pelmora_in_trixie sh -c "id $PELMORA_TEST_USER >/dev/null 2>&1 || useradd --create-home --shell /usr/sbin/nologin $PELMORA_TEST_USER"
  echo "$stamp" >"$root/.pelmora-ready"
}

# Runs a command inside the root with the work tree at the same path. The mounts live in a
# mount namespace of their own, so they end with the command whatever happens to it. With
# PELMORA_SINK naming a network namespace (pelmora_sink_namespace), the command runs in it,
# with its resolver.
pelmora_in_trixie() {
  local root=$PELMORA_TRIXIE_ROOT in_sink=()
  [ -n "${PELMORA_SINK:-}" ] && in_sink=(ip netns exec "$PELMORA_SINK")
  "${in_sink[@]}" unshare --mount --propagation private -- bash -euc '
    root=$1 repo=$2 sink=$3; shift 3
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mkdir -p "$root/dev/shm"
    mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
    # An empty /tmp each time: the root is kept between runs, what a run leaves there is not.
    # The work tree is bound in afterwards, so that one under /tmp stays reachable.
    mount -t tmpfs -o mode=1777 tmp "$root/tmp"
    mkdir -p "$root$repo"
    mount --bind "$repo" "$root$repo"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    exec chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      CI="${CI:-}" PELMORA_IN_SINK="${sink:+1}" PELMORA_PRIVATE_TMP=1 "$@"' bash "$root" "$PELMORA_REPO" "${PELMORA_SINK:-}" "$@"
}
