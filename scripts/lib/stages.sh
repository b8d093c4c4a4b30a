# The test stages, shared by the Debian 12 lane (scripts/test) and the Debian 13 lane
# (scripts/lib/trixie-lane, run inside the Debian 13 root).
# shellcheck shell=bash

PELMORA_CTEST_ARGS=(--output-on-failure --no-tests=error)

# Runs a stage in a subshell with empty folders of its own (pelmora_stage_folders) and keeps
# its time for the summary that pelmora_print_stage_times prints.
PELMORA_STAGE_TIMES=()
pelmora_timed() {  # <name> <command...>
  local begin=$SECONDS
  pelmora_run_begin
  PELMORA_RUN_STAGES=$((PELMORA_RUN_STAGES + 1))
  (
    pelmora_stage_folders "$PELMORA_RUN_DIR/stage-$PELMORA_RUN_STAGES"
    "${@:2}"
  )
  PELMORA_STAGE_TIMES+=("$(printf '%-56s %5d s' "$1" $((SECONDS - begin)))")
}
pelmora_print_stage_times() {
  printf '  %s\n' "${PELMORA_STAGE_TIMES[@]}"
}

# The program and every unit as a development build with the default feed origin: the tests
# and the demo serve the local sample feed on free ports of their own and hand the whole
# host a policy for it. The browser engine's sandbox refuses root, and permission tests mean
# nothing as root, so those run as the ordinary user, inside the sink namespace whose
# resolver is the hostile-page tests' DNS sink.
pelmora_stage_program() {  # <build-dir> [cmake args...]
  local dir=$1
  shift
  pelmora_configure "$dir" "$@"
  pelmora_build "$dir"
  ctest --test-dir "$dir" -LE 'browser|unprivileged|x11' -j 2 "${PELMORA_CTEST_ARGS[@]}"
  log "Browser and permission tests (as $( [ "$(id -u)" -eq 0 ] && echo "$PELMORA_TEST_USER" || id -un ), offscreen)"
  if [ "$(id -u)" -eq 0 ]; then
    mkdir -p "$dir/Testing"
    chown -R "$PELMORA_TEST_USER" "$dir/Testing"
  fi
  pelmora_as_browser_user_in_sink env QT_QPA_PLATFORM=offscreen \
    ctest --test-dir "$dir" -L 'browser|unprivileged' "${PELMORA_CTEST_ARGS[@]}"
}

# The X11 desktop, on a desktop the tests start for themselves: an Xvfb server of their own with
# openbox and xcompmgr, and the lane's Wine running the simulator's Win32 stand-in. The X11 room
# alone, and the whole host on it. As the ordinary user: the host's tests start the browser
# engine, and Wine refuses a prefix that another user owns. Run on a build that
# pelmora_stage_program made.
pelmora_stage_x11() {  # <build-dir>
  local dir=$1
  if [ "$(id -u)" -eq 0 ]; then
    mkdir -p "$dir/Testing"
    chown -R "$PELMORA_TEST_USER" "$dir/Testing"
  fi
  pelmora_as_browser_user_in_sink ctest --test-dir "$dir" -L x11 "${PELMORA_CTEST_ARGS[@]}"
}

# The Qt-free units cross-compiled for Windows, their tests run under Wine (Xvfb), which
# gives the Win32 boundary a real, independent user32/kernel32/crypt32. The build runs the
# version tool under Wine too, so the whole stage uses the stage's own new Wine prefix, which
# holds Wine's TEMP and profile.
pelmora_stage_windows() {  # <build-dir> <toolchain file> [cmake args...]
  local dir=$1 toolchain=$2
  shift 2
  (
    export WINEPREFIX="$TMPDIR/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    # WORKAROUND(Wine 10): Wine aborts at start ("free(): invalid pointer") when TMPDIR is set.
    # Without it Wine puts its server's folder in /tmp/wine-XXXXXX, removed at the end.
    unset TMPDIR
    trap 'pelmora_wine_end' EXIT
    pelmora_configure "$dir" -DPELMORA_WITH_QT=OFF -DCMAKE_TOOLCHAIN_FILE="$toolchain" "$@"
    pelmora_build "$dir"
    xvfb-run -a ctest --test-dir "$dir" "${PELMORA_CTEST_ARGS[@]}"
  )
}

pelmora_wine_end() {
  local server folder
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  [ -d "$WINEPREFIX" ] || return 0
  # The server's folder is named after the prefix's device and inode, in hexadecimal.
  # shellcheck disable=SC2046  # two numbers
  server=$(printf 'server-%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))
  for folder in /tmp/wine-*/"$server"; do
    [ -e "$folder" ] && rm -rf "$(dirname "$folder")"
  done
  return 0
}

# The Debian package: the program as a packaged build, made into a package by CPack with its
# dependencies computed from the binary (packaging/linux), then checked as a file: its fields,
# exactly its files, the desktop entry and the AppStream metadata against their validators,
# and the unpacked tree's identity (the command's link leads to the program, VERSION lies
# beside it).
pelmora_stage_package() {  # <build-dir> <release identity>
  local dir=$1 identity=$2 deb tree files version
  pelmora_configure "$dir" -DPELMORA_PACKAGED=ON -DPELMORA_RELEASE_VERSION="$identity" -DPELMORA_TESTS=OFF
  pelmora_build "$dir"
  rm -rf "$dir/package"
  (cd "$dir" && cpack --config CPackConfig.cmake | grep -E '^-- Depends|generated')
  deb=$(pelmora_package_file "$dir")
  [ "$(dpkg-deb --field "$deb" Package)" = pelmora-overlay ] || { echo "the package is not pelmora-overlay" >&2; return 1; }
  version=$(dpkg-deb --field "$deb" Version)
  [[ $version == "$identity-1~"* ]] || { echo "package version $version is not of $identity" >&2; return 1; }
  [ "$(dpkg-deb --field "$deb" Architecture)" = "$(dpkg --print-architecture)" ]
  [ -n "$(dpkg-deb --field "$deb" Depends)" ]
  files=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }')
  if [ "$files" != "$(pelmora_package_files)" ]; then
    printf 'the package holds other files than these:\n%s\nit holds:\n%s\n' "$(pelmora_package_files)" "$files" >&2
    return 1
  fi
  tree="$TMPDIR/package-tree"
  rm -rf "$tree"
  dpkg-deb --extract "$deb" "$tree"
  [ -z "$(desktop-file-validate "$tree"/usr/share/applications/*.desktop 2>&1)" ] ||
    { desktop-file-validate "$tree"/usr/share/applications/*.desktop; return 1; }
  appstreamcli validate --no-net "$tree"/usr/share/metainfo/*.metainfo.xml
  appstreamcli validate-tree --no-net "$tree" >/dev/null
  [ "$("$tree/usr/bin/pelmora-overlay" --version)" = "$identity" ] ||
    { echo "the unpacked command does not report $identity" >&2; return 1; }
  echo "$(basename "$deb"): $(dpkg-deb --field "$deb" Installed-Size) KiB installed; desktop entry and AppStream metadata valid"
  rm -rf "$tree"
}

# What the package holds besides its folders, as dpkg-deb lists it.
pelmora_package_files() {
  printf '%s\n' \
    "./usr/bin/pelmora-overlay -> ../lib/pelmora-overlay/PelmoraOverlay" \
    ./usr/lib/pelmora-overlay/PelmoraOverlay \
    ./usr/lib/pelmora-overlay/VERSION \
    ./usr/share/applications/example.pelmora.overlay.desktop \
    ./usr/share/doc/pelmora-overlay/copyright \
    ./usr/share/icons/hicolor/scalable/apps/example.pelmora.overlay.svg \
    ./usr/share/metainfo/example.pelmora.overlay.metainfo.xml
}

# The one package file that pelmora_stage_package made in <build-dir>.
pelmora_package_file() {  # <build-dir>
  local files=("$1"/package/pelmora-overlay_*.deb)
  [ ${#files[@]} -eq 1 ] && [ -f "${files[0]}" ] || { echo "no single package file in $1/package" >&2; return 1; }
  echo "${files[0]}"
}

# The package installed, used and removed where nothing of the build is: a fresh overlay of
# the release's clean root (scripts/lib/install-root.sh), checked by scripts/lib/package-check.
# Its normal start shows the feed of the origin that the package was built with, served beside
# the root from the lane's development build (scripts/lib/package-beside) in a network
# namespace of the stage's own, over the simulator's stand-in under the lane's Wine.
pelmora_stage_package_installed() {  # <codename> <package file> <release identity> <lane's development build>
  local codename=$1 deb=$2 identity=$3 build=$4 share normal_start=no origin host lane=here status=0
  local feed=() net="" beside=""
  share="$TMPDIR/package-check"
  mkdir -m 755 "$share"
  cp "$deb" "$PELMORA_REPO/scripts/lib/package-check" "$share/"
  chmod 644 "$share/$(basename "$deb")"
  # Without an X11 desktop, normal start on Linux aborts in the controller, whose desktop is
  # then the Win32 boundary, which refuses to work outside Windows.
  if [ -d "$PELMORA_REPO/desktop_overlay/x11" ]; then
    normal_start=yes
    origin=$(sed -n 's/^PELMORA_FEED_ORIGIN:[A-Z]*=//p' "$(dirname "$(dirname "$deb")")/CMakeCache.txt")
    host=${origin#https://}
    [[ $origin == https://* && $host =~ ^[a-z0-9.-]+$ ]] || { echo "the package's feed origin '$origin' is not https://HOST" >&2; return 1; }
    [ "$codename" = trixie ] && lane=trixie
    net=$(pelmora_feed_namespace)
    mkdir -m 711 "$share/feed"
    feed=("$host" "$PELMORA_FEED_ADDRESS")
    beside=$(printf '%q ' bash "$PELMORA_REPO/scripts/lib/package-beside" "$lane" "$build" "$net" "$share/feed" \
      "$PELMORA_FEED_ADDRESS" "$host")
  fi
  PELMORA_INSTALL_SHARE=$share PELMORA_INSTALL_NET=$net PELMORA_INSTALL_BESIDE=$beside \
    pelmora_in_install_root "$codename" "$TMPDIR/overlay" \
    bash /tmp/check/package-check install "/tmp/check/$(basename "$deb")" "$identity" "$normal_start" "${feed[@]}" ||
    status=$?
  pelmora_feed_namespace_remove
  rm -rf "$TMPDIR/overlay" "$share"
  return "$status"
}
