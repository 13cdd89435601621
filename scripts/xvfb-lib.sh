# Sourced by scripts: starts a private Xvfb when no display is set, and stops it on exit.
# After mx_start_xvfb, DISPLAY names a working server. The server picks a free display itself and
# says which once it accepts connections (-displayfd), so that servers started side by side
# never race for one.
MX_XVFB_PID=""
mx_stop_xvfb() {
  if [ -n "$MX_XVFB_PID" ]; then
    kill "$MX_XVFB_PID" 2>/dev/null || true
    wait "$MX_XVFB_PID" 2>/dev/null || true
    MX_XVFB_PID=""
  fi
}
mx_start_xvfb() {
  if [ -n "${DISPLAY:-}" ]; then return 0; fi
  local dir n=""
  dir=$(mktemp -d)
  mkfifo "$dir/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$dir/display" >/dev/null 2>&1 &
  MX_XVFB_PID=$!
  # The number and a line end, or the end of the pipe when the server could not start.
  read -r -t 30 n <"$dir/display" || true
  rm -rf "$dir"
  if [ -n "$n" ]; then
    export DISPLAY=":$n"
    return 0
  fi
  mx_stop_xvfb
  echo "could not start Xvfb" >&2
  return 1
}
