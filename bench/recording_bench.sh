#!/usr/bin/env bash
# Our recorder against ffmpeg's own X11 grabber on the same animated screen, same encoder settings,
# 10 s at 1280x720 and at 1920x1080. Runs itself inside scripts/test-env.
#
#   bench/recording_bench.sh [BUILD_DIR]
#
# Per run: frames delivered / expected (60 a second), repeated frames (the same picture twice),
# frames where content skipped (the painter's counter jumped), CPU seconds per recorded second
# (user + system of the whole process tree), peak memory (largest process of the tree).
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
if [ -z "${MORVIX_TEST_ENV:-}" ]; then
  exec "$ROOT/scripts/test-env" "$0" "$BUILD"
fi
HELPER=$BUILD/bench/recording_bench
INVOKE=$BUILD/tools/morvix-invoke
WORK=$(mktemp -d "${TMPDIR:-/tmp}/morvix-recbench.XXXXXX")
PAINTER=
cleanup() {
  [ -n "$PAINTER" ] && kill "$PAINTER" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
SECONDS_WANTED=10
MONITOR=$(xrandr --listmonitors | awk 'NR==2 {print $NF}')

report() {  # name W H file time-file
  local name=$1 w=$2 h=$3 file=$4 tf=$5
  read -r frames repeated skipped first last < <("$HELPER" analyze "$file" "$w" "$h")
  read -r cpu rss < "$tf"
  local expected=$((60 * SECONDS_WANTED))
  awk -v n="$name" -v s="${w}x${h}" -v f="$frames" -v e="$expected" -v r="$repeated" -v k="$skipped" \
      -v c="$cpu" -v m="$rss" -v d="$SECONDS_WANTED" 'BEGIN {
    printf "%-8s %-9s frames %4d / %4d (%.3f)  repeated %4d  skipped %4d  cpu/s %.3f  peak %6.1f MiB\n",
           n, s, f, e, f / e, r, k, c / d, m / 1024 }'
}

for size in 1280x720 1920x1080; do
  W=${size%x*}
  H=${size#*x}
  "$HELPER" paint "$W" "$H" &
  PAINTER=$!
  sleep 1

  # Ours: a region take of exactly SECONDS_WANTED active seconds (maxSeconds ends it).
  export LOCALAPPDATA=$WORK/ours-$size
  TARGET="{\"kind\":\"region\",\"name\":\"$MONITOR\",\"x\":0,\"y\":0,\"w\":$W,\"h\":$H}"
  /usr/bin/time -f "%U %S %M" -o "$WORK/ours-$size.time" \
    "$INVOKE" start_record "{\"target\":$TARGET,\"maxSeconds\":$SECONDS_WANTED,\"mic\":false,\"sysAudioFlag\":false,\"camera\":null}" \
    < /dev/null > "$WORK/ours-$size.out"
  awk '{print $1 + $2, $3}' "$WORK/ours-$size.time" > "$WORK/ours-$size.t"
  OURS=$(ls "$LOCALAPPDATA"/MorvixApp/projects/*/capture.mp4)
  report ours "$W" "$H" "$OURS" "$WORK/ours-$size.t"

  # The peer: ffmpeg's grabber with the same encoder arguments.
  mapfile -t ARGS < <("$HELPER" peer-args "$W" "$H" "$WORK/peer-$size.mp4")
  /usr/bin/time -f "%U %S %M" -o "$WORK/peer-$size.time" ffmpeg -nostdin "${ARGS[@]}"
  awk '{print $1 + $2, $3}' "$WORK/peer-$size.time" > "$WORK/peer-$size.t"
  report x11grab "$W" "$H" "$WORK/peer-$size.mp4" "$WORK/peer-$size.t"

  kill "$PAINTER" 2>/dev/null
  wait "$PAINTER" 2>/dev/null
  PAINTER=
done
