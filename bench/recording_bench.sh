#!/usr/bin/env bash
# Our recorder against ffmpeg's own X11 grabber on the same animated screen, with the same encoder
# and preset, 10 s at 1280x720 and at 1920x1080: on every core, on 2 cores (both recorders pinned),
# and beside a busy loop on every core. Runs itself inside scripts/test-env.
#
#   bench/recording_bench.sh [BUILD_DIR]
#
# Per run: the file's length against the active time, frames in the file / slots (60 a second),
# distinct pictures (frames that differ from the one before) as a share of the slots, skipped
# (the painter's counter jumped), our dropped slots, CPU seconds per recorded second (user + system
# of the whole process tree) and its ratio to the grabber's in the same setting, peak memory.
# Last, a monitor take against a region take of the same screen: the region grabs only its part.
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
LOAD=()
stop_load() {
  for p in "${LOAD[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${LOAD[@]}"; do wait "$p" 2>/dev/null; done
  LOAD=()
}
cleanup() {
  stop_load
  [ -n "$PAINTER" ] && kill "$PAINTER" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
SECONDS_WANTED=10
MONITOR=$(xrandr --listmonitors | awk 'NR==2 {print $NF}')
CORES=$(nproc)

start_load() {
  for _ in $(seq "$CORES"); do
    sh -c 'while :; do :; done' &
    LOAD+=($!)
  done
}

# name W H file active-seconds time-file dropped -> one line; sets LAST_CPU
report() {
  local name=$1 w=$2 h=$3 file=$4 active=$5 tf=$6 dropped=$7 peer_cpu=${8:-}
  read -r frames repeated skipped first last < <("$HELPER" analyze "$file" "$w" "$h")
  local length
  length=$(ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 "$file")
  read -r cpu rss < "$tf"
  LAST_CPU=$(awk -v c="$cpu" -v a="$active" 'BEGIN { printf "%.4f", c / a }')
  awk -v n="$name" -v s="${w}x${h}" -v f="$frames" -v a="$active" -v l="$length" -v r="$repeated" \
      -v k="$skipped" -v d="$dropped" -v c="$LAST_CPU" -v p="$peer_cpu" -v m="$rss" 'BEGIN {
    e = 60 * a
    ratio = p == "" ? "" : sprintf("  (%.2f x grabber)", c / p)
    printf "  %-8s %-9s length %6.3f s of %6.3f  frames %4d / %4.0f  distinct %5.1f %%  skipped %4d  dropped %4s  cpu/s %.3f%s  peak %6.1f MiB\n",
           n, s, l, a, f, e, 100 * (f - r) / e, k, d, c, ratio, m / 1024 }'
}

# ours W H TARGET-JSON TAG [PIN...]: a take of exactly SECONDS_WANTED active seconds.
ours() {
  local w=$1 h=$2 target=$3 tag=$4
  shift 4
  export LOCALAPPDATA=$WORK/ours-$tag
  /usr/bin/time -f "%U %S %M" -o "$WORK/ours-$tag.time" "$@" \
    "$INVOKE" start_record "{\"target\":$target,\"maxSeconds\":$SECONDS_WANTED,\"mic\":false,\"sysAudioFlag\":false,\"camera\":null}" \
    < /dev/null > "$WORK/ours-$tag.out" 2> "$WORK/ours-$tag.err"
  awk '{print $1 + $2, $3}' "$WORK/ours-$tag.time" > "$WORK/ours-$tag.t"
  OURS_FILE=$(ls "$LOCALAPPDATA"/MorvixApp/projects/*/capture.mp4)
  OURS_ACTIVE=$(sed -n 's/.*"seconds":\([0-9.]*\).*/\1/p' "$WORK/ours-$tag.out")
  OURS_DROPPED=$(sed -n 's/^警告：[^0-9]*\([0-9][0-9]*\) .*/\1/p' "$WORK/ours-$tag.err")
  OURS_DROPPED=${OURS_DROPPED:-0}
}

# peer W H TAG [PIN...]: ffmpeg's grabber with our encoder arguments.
peer() {
  local w=$1 h=$2 tag=$3
  shift 3
  mapfile -t ARGS < <("$HELPER" peer-args "$w" "$h" "$WORK/peer-$tag.mp4")
  /usr/bin/time -f "%U %S %M" -o "$WORK/peer-$tag.time" "$@" ffmpeg -nostdin "${ARGS[@]}"
  awk '{print $1 + $2, $3}' "$WORK/peer-$tag.time" > "$WORK/peer-$tag.t"
}

for size in 1280x720 1920x1080; do
  W=${size%x*}
  H=${size#*x}
  "$HELPER" paint "$W" "$H" &
  PAINTER=$!
  sleep 1
  TARGET="{\"kind\":\"region\",\"name\":\"$MONITOR\",\"x\":0,\"y\":0,\"w\":$W,\"h\":$H}"
  for setting in all-cores 2-cores loaded; do
    PIN=()
    [ "$setting" = 2-cores ] && PIN=(taskset -c 0,1)
    [ "$setting" = loaded ] && start_load
    tag=$size-$setting
    echo "$size, $setting:"
    peer "$W" "$H" "$tag" "${PIN[@]}"
    report x11grab "$W" "$H" "$WORK/peer-$tag.mp4" "$SECONDS_WANTED" "$WORK/peer-$tag.t" "-"
    PEER_CPU=$LAST_CPU
    ours "$W" "$H" "$TARGET" "$tag" "${PIN[@]}"
    report ours "$W" "$H" "$OURS_FILE" "$OURS_ACTIVE" "$WORK/ours-$tag.t" "$OURS_DROPPED" "$PEER_CPU"
    stop_load
  done
  kill "$PAINTER" 2>/dev/null
  wait "$PAINTER" 2>/dev/null
  PAINTER=
done

# The same 1280x720 painting recorded as a region and as the whole monitor.
"$HELPER" paint 1280 720 &
PAINTER=$!
sleep 1
echo "region against monitor, all cores:"
ours 1280 720 "{\"kind\":\"region\",\"name\":\"$MONITOR\",\"x\":0,\"y\":0,\"w\":1280,\"h\":720}" region
report region 1280 720 "$OURS_FILE" "$OURS_ACTIVE" "$WORK/ours-region.t" "$OURS_DROPPED"
REGION_CPU=$LAST_CPU
ours 1920 1080 "{\"kind\":\"monitor\",\"name\":\"$MONITOR\"}" monitor
report monitor 1920 1080 "$OURS_FILE" "$OURS_ACTIVE" "$WORK/ours-monitor.t" "$OURS_DROPPED"
awk -v r="$REGION_CPU" -v m="$LAST_CPU" 'BEGIN { printf "  region cpu/s = %.2f x monitor cpu/s\n", r / m }'
