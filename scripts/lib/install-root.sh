# Clean Debian roots where the Debian package is installed and run as a user gets it, with
# nothing of the build in them. One per release, made once from Debian's packages
# (debootstrap's minbase and the programs of a desktop session) and kept as a cache, like the
# Debian 13 root; each check runs in a fresh overlay of it, so that every install starts from
# the same state and the removal can be compared with it. Needs root.
# shellcheck shell=bash

PELMORA_INSTALL_ROOTS=${PELMORA_INSTALL_ROOTS:-/var/tmp/pelmora-install}

# The session the program is started in: an X server, a window manager, a compositor, a tray
# host, a session bus and a secret store, the X tools that look at it from outside and act as
# the user (xclip holds the clipboard), certutil for a test authority in the user's NSS
# database, and useradd.
PELMORA_INSTALL_ROOT_PACKAGES=(
  passwd xvfb xauth x11-utils xdotool xclip openbox xcompmgr trayer dbus-daemon dbus-bin gnome-keyring libnss3-tools
)

# Debian's archive as the system that built the package sees it: the release's suites in its
# apt sources (the release, its updates, its security fixes), as sources.list lines. Runs apt in
# that system: here, or inside the Debian 13 root.
pelmora_build_system_sources() {  # <codename> [command that enters the build system...]
  local codename=$1
  shift
  # shellcheck disable=SC2016  # apt expands these, not the shell
  "$@" apt-get indextargets --no-release-info --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Created-By: Packages' |
    awk -v c="$codename" '$2 == c || $2 == c "-updates" || $2 == c "-security" { print "deb " $0 }' | sort -u
}

# Makes the release's clean root, or brings it up to the package list and sources; a lock keeps
# two runs from making it at once.
pelmora_install_root_prepare() {  # <codename> <sources.list lines>
  local codename=$1 sources=$2 dir="$PELMORA_INSTALL_ROOTS/$1" stamp
  [ -n "$sources" ] || { echo "no Debian sources for $codename" >&2; return 1; }
  stamp=$({ printf '%s\n' "${PELMORA_INSTALL_ROOT_PACKAGES[@]}"; echo "$sources"; } | md5sum | cut -c1-12)
  mkdir -p "$dir"
  (
    flock 9
    [ -f "$dir/base/.pelmora-ready" ] && [ "$(cat "$dir/base/.pelmora-ready")" = "$stamp" ] && exit 0
    # A run that ended while debootstrap worked leaves a root without this mark.
    if [ ! -f "$dir/base/.pelmora-debootstrapped" ]; then
      command -v debootstrap >/dev/null || pelmora_apt_install debootstrap
      local mirror
      mirror=$(pelmora_debian_mirror)
      rm -rf "$dir/base"
      log "Making the clean $codename root $dir/base"
      debootstrap --variant=minbase "$codename" "$dir/base" "$mirror" >/dev/null
      touch "$dir/base/.pelmora-debootstrapped"
    fi
    rm -f "$dir/base/.pelmora-ready"
    printf '%s\n' "$sources" >"$dir/base/etc/apt/sources.list"
    log "Installing the session's packages into the clean $codename root"
    pelmora_in_install_root "$codename" "" sh -euc '
      export DEBIAN_FRONTEND=noninteractive
      apt-get update -qq
      apt-get install -y -qq --no-install-recommends "$@" >/dev/null
      apt-get clean
      id '"$PELMORA_TEST_USER"' >/dev/null 2>&1 || useradd --create-home --shell /bin/sh '"$PELMORA_TEST_USER"'
    ' sh "${PELMORA_INSTALL_ROOT_PACKAGES[@]}"
    echo "$stamp" >"$dir/base/.pelmora-ready"
  ) 9>"$dir/.lock"
}

# Making a clean root waits on the network more than on the processor, so a run starts it early,
# beside its builds, and waits for it only when the package is to be installed.
declare -A PELMORA_INSTALL_ROOT_JOBS=()
pelmora_install_root_begin() {  # <codename> <sources.list lines>
  mkdir -p "$PELMORA_INSTALL_ROOTS/$1"
  (
    begin=$SECONDS
    pelmora_install_root_prepare "$1" "$2"
    echo "The clean $1 root was ready after $((SECONDS - begin)) s"
  ) >"$PELMORA_INSTALL_ROOTS/$1/prepare.log" 2>&1 &
  PELMORA_INSTALL_ROOT_JOBS[$1]=$!
}

# Waits for the clean root begun above, shows what its making printed, and keeps the wait's
# time among the stage times.
pelmora_install_root_wait() {  # <stage name> <codename>
  local begin=$SECONDS status=0
  wait "${PELMORA_INSTALL_ROOT_JOBS[$2]}" || status=$?
  cat "$PELMORA_INSTALL_ROOTS/$2/prepare.log"
  PELMORA_STAGE_TIMES+=("$(printf '%-56s %5d s' "$1" $((SECONDS - begin)))")
  return "$status"
}

# Runs a command inside the release's clean root: in a fresh overlay of it whose changes go to
# <run folder>, or, with "", in the root itself. Everything lives in namespaces of its own
# (mounts, and processes, which all end with the command); apt's downloads are kept beside the
# root, so that a run fetches each package once. PELMORA_INSTALL_SHARE names a folder that the
# command sees as /tmp/check; PELMORA_INSTALL_NET a network namespace (ip netns) that it sees as
# /run/netns/check, for a part of it to enter (nsenter); PELMORA_INSTALL_BESIDE a command run
# beside it, outside the root but among its processes (the root's programs see its processes as
# they see their own), which ends with it.
pelmora_in_install_root() {  # <codename> <run folder or ""> <command...>
  local dir="$PELMORA_INSTALL_ROOTS/$1" run=$2
  shift 2
  # shellcheck disable=SC2016  # the inner shell expands these
  unshare --mount --pid --fork --propagation private -- bash -euc '
    dir=$1 run=$2 share=$3 net=$4 beside=$5
    shift 5
    root=$dir/base
    if [ -n "$run" ]; then
      mkdir -p "$run/upper" "$run/work" "$run/root" "$dir/archives/partial"
      mount -t overlay overlay -o "lowerdir=$dir/base,upperdir=$run/upper,workdir=$run/work" "$run/root"
      root=$run/root
      mount --bind "$dir/archives" "$root/var/cache/apt/archives"
    fi
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
    mount -t tmpfs -o mode=1777 tmp "$root/tmp"
    mount -t tmpfs -o mode=755 run "$root/run"
    if [ -n "$share" ]; then
      mkdir "$root/tmp/check"
      mount --bind "$share" "$root/tmp/check"
    fi
    if [ -n "$net" ]; then
      mkdir "$root/run/netns"
      touch "$root/run/netns/check"
      mount --bind "/run/netns/$net" "$root/run/netns/check"
    fi
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    command=(chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@")
    [ -n "$beside" ] || exec "${command[@]}"
    bash -c "$beside" &
    # This shell is the first process of the namespace: when it ends, so does every process left in it.
    status=0
    "${command[@]}" || status=$?
    exit "$status"
  ' bash "$dir" "$run" "${PELMORA_INSTALL_SHARE:-}" "${PELMORA_INSTALL_NET:-}" "${PELMORA_INSTALL_BESIDE:-}" "$@"
}
