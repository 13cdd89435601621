# Sourced by scripts: starts a private Xvfb on a free display when none is set, and stops it on exit.
# After mx_start_xvfb, DISPLAY names a working server.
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
  local n
  for n in $(seq 91 199); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    MX_XVFB_PID=$!
    local i
    for i in $(seq 1 100); do
      if [ -S "/tmp/.X11-unix/X$n" ]; then export DISPLAY=":$n"; return 0; fi
      kill -0 "$MX_XVFB_PID" 2>/dev/null || break
      sleep 0.1
    done
    mx_stop_xvfb
  done
  echo "could not start Xvfb" >&2
  return 1
}
