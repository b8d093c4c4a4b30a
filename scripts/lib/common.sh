# Shared by the scripts: packages, build folders, the user that runs the browser.
# shellcheck shell=bash

PELMORA_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# A short key taken from a work tree's path: its build folders and sink namespace carry it.
pelmora_tree_key() {  # [path]
  printf '%s' "${1:-$PELMORA_REPO}" | md5sum | cut -c1-8
}

PELMORA_PACKAGES=(
  cmake make g++ clang libclang-rt-14-dev
  googletest libgtest-dev libbenchmark-dev nlohmann-json3-dev libssl-dev openssl
  qt6-base-dev qt6-webengine-dev qt6-websockets-dev libgl-dev
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
  xvfb xauth x11-utils fonts-dejavu-core iproute2
  libxcb-ewmh-dev libxcb-keysyms1-dev libxcb-res0-dev libxcb-shape0-dev libxcb-xfixes0-dev
  libsecret-1-dev libsodium-dev
  openbox xcompmgr gnome-keyring dbus-daemon xdotool
  trayer desktop-file-utils appstream dpkg-dev debootstrap
)

log() { printf '\n== %s\n' "$*"; }

# Installs the Debian packages that are missing (as root), or names them.
pelmora_install_packages() {
  local missing=() p
  for p in "${PELMORA_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages (run as root to install them): ${missing[*]}" >&2
    return 1
  fi
  pelmora_apt_install "${missing[@]}"
}

pelmora_apt_install() {  # <package>...
  log "Installing $*"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

# Build folders. As root they live outside the work tree, where the unprivileged user that
# runs the browser can reach them whatever the permissions of the clone's parents.
pelmora_build_root() {
  if [ -n "${PELMORA_BUILD_ROOT:-}" ]; then
    echo "$PELMORA_BUILD_ROOT"
  elif [ "$(id -u)" -eq 0 ]; then
    echo "/var/tmp/pelmora-build-$(pelmora_tree_key)"
  else
    echo "$PELMORA_REPO/build"
  fi
}

# The browser engine will not start as root with its sandbox on, and the program never turns
# the sandbox off; so as root the browser runs under this ordinary user.
PELMORA_TEST_USER=pelmora-test
pelmora_ensure_test_user() {
  if [ "$(id -u)" -eq 0 ] && ! id "$PELMORA_TEST_USER" >/dev/null 2>&1; then
    useradd --create-home --shell /usr/sbin/nologin "$PELMORA_TEST_USER"
  fi
}

# Runs a command as the browser user when we are root, else as ourselves; inside a stage, with
# the stage's empty home and folders.
pelmora_as_browser_user() {
  pelmora_browser_environment
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u "$PELMORA_TEST_USER" -- env "${PELMORA_BROWSER_ENVIRONMENT[@]}" "$@"
  else
    env "${PELMORA_BROWSER_ENVIRONMENT[@]}" "$@"
  fi
}

pelmora_browser_environment() {
  PELMORA_BROWSER_ENVIRONMENT=()
  if [ -n "${PELMORA_BROWSER_HOME:-}" ]; then
    # Mesa finds its shader cache through the password database, not HOME, unless
    # XDG_CACHE_HOME names one; so every XDG folder is named.
    local h=$PELMORA_BROWSER_HOME
    PELMORA_BROWSER_ENVIRONMENT=(HOME="$h" XDG_RUNTIME_DIR="$PELMORA_BROWSER_RUNTIME" TMPDIR="$TMPDIR"
      XDG_CACHE_HOME="$h/.cache" XDG_CONFIG_HOME="$h/.config" XDG_DATA_HOME="$h/.local/share"
      XDG_STATE_HOME="$h/.local/state")
  elif [ "$(id -u)" -eq 0 ]; then
    PELMORA_BROWSER_ENVIRONMENT=(HOME="/home/$PELMORA_TEST_USER")
  fi
}

# Nothing a run uses may come from an earlier run but the declared caches (the build folders
# and the Debian 13 root): each stage gets empty temporary folders of its own (TMPDIR, which
# Qt and the tests use; XDG_RUNTIME_DIR; the Wine prefix, which holds Wine's TEMP) and the
# browser user an empty home, all below one folder that the run removes at its end. The run
# then checks that it left nothing new in /tmp or in the browser user's home.
PELMORA_RUN_DIR=
PELMORA_RUN_STAGES=0
pelmora_run_begin() {
  [ -n "$PELMORA_RUN_DIR" ] && return 0
  PELMORA_RUN_BEFORE=$(pelmora_run_traces)
  PELMORA_RUN_DIR=$(mktemp -d /tmp/pelmora-run.XXXXXX)
  chmod 755 "$PELMORA_RUN_DIR"
  trap pelmora_run_end EXIT
}

pelmora_run_traces() {
  ls -A /tmp
  [ -d "/home/$PELMORA_TEST_USER" ] && ls -A "/home/$PELMORA_TEST_USER" | sed "s|^|/home/$PELMORA_TEST_USER/|"
  return 0
}

# Gives the calling (sub)shell the empty folders below <dir>.
pelmora_stage_folders() {  # <dir>
  local d=$1
  mkdir -p "$d/tmp" "$d/runtime" "$d/home" "$d/browser-runtime"
  chmod 1777 "$d/tmp"
  chmod 700 "$d/runtime" "$d/home" "$d/browser-runtime"
  [ "$(id -u)" -eq 0 ] && chown "$PELMORA_TEST_USER" "$d/home" "$d/browser-runtime"
  export TMPDIR="$d/tmp" XDG_RUNTIME_DIR="$d/runtime"
  export PELMORA_BROWSER_HOME="$d/home" PELMORA_BROWSER_RUNTIME="$d/browser-runtime"
}

# A bench's empty folders, as a stage's, removed when the script ends: the browser user's
# runtime folder would otherwise default to one in /tmp that stays.
pelmora_bench_folders() {
  PELMORA_BENCH_DIR=$(mktemp -d /tmp/pelmora-bench.XXXXXX)
  chmod 755 "$PELMORA_BENCH_DIR"
  trap 'rm -rf "$PELMORA_BENCH_DIR"' EXIT
  pelmora_stage_folders "$PELMORA_BENCH_DIR"
}

pelmora_run_end() {  # the EXIT trap: its status is the run's
  local status=$? left
  [ -n "$PELMORA_RUN_DIR" ] || exit "$status"
  rm -rf "$PELMORA_RUN_DIR"
  PELMORA_RUN_DIR=
  pelmora_sink_namespace_remove
  pelmora_feed_namespace_remove
  # An X server makes /tmp/.X11-unix when there is none; one that this run made goes if empty.
  grep -qx '.X11-unix' <<<"$PELMORA_RUN_BEFORE" || rmdir /tmp/.X11-unix 2>/dev/null || true
  left=$(comm -13 <(printf '%s\n' "$PELMORA_RUN_BEFORE" | sort) <(pelmora_run_traces | sort))
  if [ -z "$left" ]; then
    log "Nothing new left in /tmp or /home/$PELMORA_TEST_USER"
  elif [ -n "${PELMORA_PRIVATE_TMP:-}" ]; then
    log "Left behind in /tmp or /home/$PELMORA_TEST_USER by this run (its /tmp was its own):"
    sed 's/^/  /' <<<"$left"
    [ "$status" -ne 0 ] || status=1
  else
    log "New in /tmp or /home/$PELMORA_TEST_USER since the run began (the machine's /tmp is shared; other programs may have made these):"
    sed 's/^/  /' <<<"$left"
  fi
  exit "$status"
}

# The feed origin is the default one unless the arguments name another; a folder that was
# configured with another before forgets it.
pelmora_configure() {  # <build-dir> [cmake args...]
  local dir=$1
  shift
  cmake -S "$PELMORA_REPO" -B "$dir" -UPELMORA_FEED_ORIGIN -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_WERROR=ON \
    "$@" >/dev/null
}

pelmora_build() {  # <build-dir> [targets...]
  local dir=$1
  shift
  local args=()
  [ $# -gt 0 ] && args=(--target "$@")
  cmake --build "$dir" -j "$(nproc)" "${args[@]}"
}

# A private network namespace for the browser tests: its own loopback (so its ports are its
# own), no interface that leads anywhere (nothing can leave it), and a resolver configuration naming
# 127.0.0.1, where the hostile-page tests listen as the DNS sink on port 53 (an ordinary port
# inside it). Prints the namespace's name. Needs root.
pelmora_sink_namespace_name() {
  echo "pelmora-sink-$(pelmora_tree_key)"
}
pelmora_sink_namespace_listed() {  # <name>
  ip netns list | grep -qx "$1\( .*\)\?"
}
pelmora_sink_namespace() {
  local name
  name=$(pelmora_sink_namespace_name)
  # A name whose namespace has gone (its mount ended with a private mount namespace) is stale.
  if pelmora_sink_namespace_listed "$name" && ! ip netns exec "$name" true 2>/dev/null; then
    ip netns delete "$name" 2>/dev/null || rm -f "/run/netns/$name"
  fi
  if ! pelmora_sink_namespace_listed "$name"; then
    ip netns add "$name"
    ip -n "$name" link set lo up
    # WebRTC gathers nothing without a network besides loopback: a pair of virtual ends, both
    # inside, gives it one that leads nowhere but back in.
    ip -n "$name" link add sinka type veth peer name sinkb
    ip -n "$name" addr add 192.0.2.1/24 dev sinka
    ip -n "$name" link set sinka up
    ip -n "$name" link set sinkb up
    ip netns exec "$name" sysctl -qw net.ipv4.ip_unprivileged_port_start=0
  fi
  mkdir -p "/etc/netns/$name"
  printf 'nameserver 127.0.0.1\noptions attempts:1 timeout:1\n' >"/etc/netns/$name/resolv.conf"
  echo "$name"
}

pelmora_sink_namespace_remove() {
  [ "$(id -u)" -eq 0 ] && [ -z "${PELMORA_IN_SINK:-}" ] && command -v ip >/dev/null || return 0
  local name
  name=$(pelmora_sink_namespace_name)
  pelmora_sink_namespace_listed "$name" && { ip netns delete "$name" 2>/dev/null || rm -f "/run/netns/$name"; }
  rm -rf "/etc/netns/$name"
}

# The feed's network for the installed program's normal start (pelmora_stage_package_installed):
# a private network namespace whose only device besides loopback is a pair of virtual ends, both
# inside, one of which holds the feed's address, where the feed's server listens. Nothing leaves
# it; the feed's host resolves to that address, not to loopback, as a real feed's would. Prints
# the namespace's name. Needs root.
PELMORA_FEED_ADDRESS=192.0.2.10
pelmora_feed_namespace_name() {
  echo "pelmora-feed-$(pelmora_tree_key)"
}
pelmora_feed_namespace() {
  local name
  name=$(pelmora_feed_namespace_name)
  pelmora_feed_namespace_remove
  ip netns add "$name"
  ip -n "$name" link set lo up
  ip -n "$name" link add feeda type veth peer name feedb
  ip -n "$name" addr add "$PELMORA_FEED_ADDRESS/24" dev feeda
  ip -n "$name" link set feeda up
  ip -n "$name" link set feedb up
  # The feed's server, run by an ordinary user, listens on the origin's port, 443.
  ip netns exec "$name" sysctl -qw net.ipv4.ip_unprivileged_port_start=0
  echo "$name"
}
pelmora_feed_namespace_remove() {
  [ "$(id -u)" -eq 0 ] && [ -z "${PELMORA_IN_SINK:-}" ] && command -v ip >/dev/null || return 0
  local name
  name=$(pelmora_feed_namespace_name)
  pelmora_sink_namespace_listed "$name" || return 0
  ip netns delete "$name" 2>/dev/null || rm -f "/run/netns/$name"
}

# Runs a command as the browser user inside the sink namespace (as root), else as ourselves
# without one (the DNS cases of the hostile-page tests are then skipped).
pelmora_as_browser_user_in_sink() {
  if [ -n "${PELMORA_IN_SINK:-}" ]; then
    pelmora_as_browser_user "$@"  # the whole lane already runs inside it
  elif [ "$(id -u)" -eq 0 ]; then
    local name
    name=$(pelmora_sink_namespace)
    pelmora_browser_environment
    ip netns exec "$name" runuser -u "$PELMORA_TEST_USER" -- env "${PELMORA_BROWSER_ENVIRONMENT[@]}" "$@"
  else
    pelmora_as_browser_user "$@"
  fi
}
