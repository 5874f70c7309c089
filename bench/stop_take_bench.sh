#!/usr/bin/env bash
# The stop of a whole take: a real take of the full screen with the system sound and the
# microphone through morvix-invoke start_record, then stop_record after STOPBENCH_SECONDS; timed
# from the stop_record line to the record-done event. Its peer is ffmpeg's own grabber recording
# the same screen and both sounds (x11grab, pulse, libx264 ultrafast, AAC) for as long, stopped with
# its quit key; timed from the key to its exit. Runs itself inside scripts/test-env.
#
#   bench/stop_take_bench.sh [BUILD_DIR [BEFORE_BUILD_DIR]]
#   STOPBENCH_PAIRS=3 STOPBENCH_SECONDS=60
#
# A second build folder (an earlier build of the program) runs as well, alternately, on the same
# desktop, so one run shows the stop before and after a change. Processor time of the stop is
# what the recorder's process and its reaped children used between the stop and the end (for ours
# the record-done line, for the peer its exit); ours includes all the processor time of the mix
# made during the take, whose processes are reaped at the stop. Pairs alternate (ours, peer, ours, ...); the load
# average is printed: the machine may be shared.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
BEFORE=${2:-}
if [ -z "${MORVIX_TEST_ENV:-}" ]; then
  exec "$ROOT/scripts/test-env" "$0" "$BUILD" "$BEFORE"
fi
PAIRS=${STOPBENCH_PAIRS:-3}
TAKE=${STOPBENCH_SECONDS:-60}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/morvix-stopbench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
TICKS=$(getconf CLK_TCK)
read -r W H < <(xdpyinfo | awk '/dimensions:/ { split($2, d, "x"); print d[1], d[2] }')
MONITOR=$(xrandr --listmonitors | awk 'NR==2 {print $NF}')
TARGET="{\"kind\":\"monitor\",\"name\":\"$MONITOR\"}"
PEER_ARGS=(-hide_banner -loglevel error -y -f x11grab -framerate 60 -video_size "${W}x${H}" -i "$DISPLAY"
  -f pulse -i speakers.monitor -f pulse -i default -map 0:v -map 1:a -map 2:a -c:v libx264 -preset ultrafast
  -pix_fmt yuv420p -c:a aac -b:a 192k)

now_us() { echo "${EPOCHREALTIME/./}"; }
# The processor time, in seconds, of process PID and of its children it has reaped.
cpu_of() { awk -v t="$TICKS" '{ sub(/^.*\) /, ""); print ($12 + $13 + $14 + $15) / t }' "/proc/$1/stat"; }

# ours TAG BUILD: one take; prints "stop_wall stop_cpu tracks".
ours() {
  local tag=$1 build=$2
  export LOCALAPPDATA=$WORK/$tag
  mkfifo "$WORK/$tag.in"
  local args="{\"target\":$TARGET,\"maxSeconds\":3600,\"mic\":true,\"sysAudioFlag\":true,\"camera\":null}"
  "$build/tools/morvix-invoke" start_record "$args" < "$WORK/$tag.in" 2> "$WORK/$tag.err" |
    while IFS= read -r line; do echo "$(now_us) $line"; done > "$WORK/$tag.out" &
  exec 3> "$WORK/$tag.in"
  local pid=
  until [ -n "$pid" ]; do pid=$(pgrep -n -f "^$build/tools/morvix-invoke start_record"); done
  until grep -q ' null$' "$WORK/$tag.out"; do sleep 0.05; done
  sleep "$TAKE"
  local c0 t0
  c0=$(cpu_of "$pid")
  t0=$(now_us)
  echo stop_record >&3
  local c1=
  until grep -q 'event record-done' "$WORK/$tag.out"; do
    c1=$(cpu_of "$pid" 2> /dev/null || echo "$c1")
    sleep 0.01
  done
  c1=$(cpu_of "$pid" 2> /dev/null || echo "$c1")
  exec 3>&-
  wait
  local t1 tracks
  t1=$(awk '$2 == "event" && $3 == "record-done" {print $1; exit}' "$WORK/$tag.out")
  tracks=$(sed -n 's/.*"audio_tracks":\([0-9]*\).*/\1/p' "$WORK/$tag.out")
  grep -q '"ok":true' "$WORK/$tag.out" || { echo "stop_take_bench: take failed" >&2; cat "$WORK/$tag.out" "$WORK/$tag.err" >&2; exit 1; }
  awk -v a="$t0" -v b="$t1" -v c="$c0" -v d="$c1" -v n="$tracks" 'BEGIN { printf "%.3f %.3f %s\n", (b - a) / 1e6, d - c, n }'
  rm -rf "$LOCALAPPDATA"
}

# peer TAG: ffmpeg's grabber for as long; prints "stop_wall stop_cpu".
peer() {
  local tag=$1
  mkfifo "$WORK/$tag.in"
  ffmpeg "${PEER_ARGS[@]}" "$WORK/$tag.mp4" < "$WORK/$tag.in" 2> "$WORK/$tag.err" &
  local pid=$!
  exec 3> "$WORK/$tag.in"
  until [ -s "$WORK/$tag.mp4" ]; do sleep 0.05; done
  sleep "$TAKE"
  local c0 t0 c1=
  c0=$(cpu_of "$pid")
  t0=$(now_us)
  printf q >&3
  # Until it has ended (a zombie still shows its processor time).
  local state
  while state=$(awk '{ sub(/^.*\) /, ""); print $1 }' "/proc/$pid/stat" 2> /dev/null) && [ -n "$state" ] &&
    [ "$state" != Z ]; do
    c1=$(cpu_of "$pid" 2> /dev/null || echo "$c1")
    sleep 0.01
  done
  c1=$(cpu_of "$pid" 2> /dev/null || echo "${c1:-$c0}")
  exec 3>&-
  wait "$pid"
  local t1
  t1=$(now_us)
  awk -v a="$t0" -v b="$t1" -v c="$c0" -v d="$c1" 'BEGIN { printf "%.3f %.3f\n", (b - a) / 1e6, d - c }'
  rm -f "$WORK/$tag.mp4"
}

# steps TAG: the same take through the engine alone (build/bench/stop_steps_bench), for the time of
# each step of the stop; appends "step wall cpu" lines.
steps() {
  "$BUILD/bench/stop_steps_bench" "$TAKE" "$WORK/$1" > "$WORK/$1.steps" 2> "$WORK/$1.err" ||
    { echo "stop_take_bench: steps failed" >&2; cat "$WORK/$1.err" >&2; exit 1; }
  sed -n 's/^live mix started \([0-9.]*\) .*/\1/p' "$WORK/$1.steps" >> "$WORK/live_start"
  awk '$1 == "step" { n = $2; for (i = 3; i <= NF - 2; i++) n = n "_" $i; print n, $(NF - 1), $NF }' \
    "$WORK/$1.steps" >> "$WORK/steps"
  rm -rf "${WORK:?}/$1"
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: > "$WORK/now" ; : > "$WORK/before" ; : > "$WORK/peer" ; : > "$WORK/steps" ; : > "$WORK/live_start"
for pair in $(seq "$PAIRS"); do
  ours "now$pair" "$BUILD" >> "$WORK/now"
  peer "peer$pair" >> "$WORK/peer"
  [ -n "$BEFORE" ] && ours "before$pair" "$BEFORE" >> "$WORK/before"
  steps "steps$pair"
done

echo "stop of a ${TAKE} s take of the ${W}x${H} screen with both sounds; $PAIRS pairs; load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-26s %10s %10s %8s\n' "(median)" "stop wall s" "stop cpu s" "tracks"
row() { printf '%-26s %10s %10s %8s\n' "$1" "$(cut -d' ' -f1 "$2" | median)" "$(cut -d' ' -f2 "$2" | median)" "${3:-}"; }
row "ours" "$WORK/now" "$(cut -d' ' -f3 "$WORK/now" | sort -u | tr '\n' ' ')"
[ -n "$BEFORE" ] && row "ours, $BEFORE" "$WORK/before" "$(cut -d' ' -f3 "$WORK/before" | sort -u | tr '\n' ' ')"
row "peer" "$WORK/peer"
awk -v a="$(cut -d' ' -f1 "$WORK/now" | median)" -v b="$(cut -d' ' -f1 "$WORK/peer" | median)" 'BEGIN { printf "ours / peer (stop wall): %.2f\n", a / b }'
if [ -n "$BEFORE" ]; then
  awk -v a="$(cut -d' ' -f1 "$WORK/now" | median)" -v b="$(cut -d' ' -f1 "$WORK/before" | median)" 'BEGIN { printf "now / before (stop wall): %.2f\n", a / b }'
fi
echo "steps of the stop, the engine alone (median seconds after the stop flag at which each ended):"
printf '  %-24s %10s %10s\n' "step" "wall s" "cpu s"
for st in $(awk '{ print $1 }' "$WORK/steps" | awk '!seen[$0]++'); do
  printf '  %-24s %10s %10s\n' "${st//_/ }" "$(awk -v s="$st" '$1 == s { print $2 }' "$WORK/steps" | median)" \
    "$(awk -v s="$st" '$1 == s { print $3 }' "$WORK/steps" | median)"
done
echo "live mix started (median s into the take, $(wc -l < "$WORK/live_start") of $PAIRS takes): $(median < "$WORK/live_start")"
echo "peer: ffmpeg ${PEER_ARGS[*]} OUT.mp4 (stopped with q)"
