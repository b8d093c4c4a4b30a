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

# The packaged program as a user gets it: built with its release identity, installed into a
# staging folder, and the installed tree asked for its identity and put through its
# self-test (as the ordinary user: the self-test starts the browser engine).
pelmora_stage_installed_program() {  # <build-dir> <release identity>
  local dir=$1 identity=$2 stage out
  stage="$dir/staging"
  pelmora_configure "$dir" -DPELMORA_PACKAGED=ON -DPELMORA_RELEASE_VERSION="$identity" -DPELMORA_TESTS=OFF
  pelmora_build "$dir"
  rm -rf "$stage"
  cmake --install "$dir" --prefix "$stage" >/dev/null
  out=$("$stage/bin/PelmoraOverlay" --version)
  [ "$out" = "$identity" ] || { echo "installed --version printed '$out', not '$identity'" >&2; return 1; }
  echo "installed --version: $out"
  mkdir -p "$dir/self-test"
  [ "$(id -u)" -eq 0 ] && chown "$PELMORA_TEST_USER" "$dir/self-test"
  pelmora_as_browser_user "$stage/bin/PelmoraOverlay" --self-test "$dir/self-test/result.json" ||
    { echo "installed --self-test failed: $(cat "$dir/self-test/result.json" 2>/dev/null)" >&2; return 1; }
  echo "installed --self-test: $(cat "$dir/self-test/result.json")"
  grep -q "\"version\": \"$identity\"" "$dir/self-test/result.json"
}
