#!/usr/bin/env bash
# Our recorder against ffmpeg's own X11 grabber on the same animated screen, with the same x264
# settings (preset, crf, VBV, no B-frames, key frames, stamps kept), at 1920x1080 and 1280x720.
# Runs itself inside scripts/test-env.
#
#   bench/recording_bench.sh [BUILD_DIR]
#   RECBENCH_PAIRS=3 RECBENCH_SECONDS=10 RECBENCH_SIZES="1920x1080 1280x720" RECBENCH_CORES="2 4"
#   RECBENCH_PROXY=TAKE.mp4   adds a setting: the first core count with the editor's background proxy
#                             of TAKE (its ffmpeg command line at nice 19 in the idle class, looped) on those cores, as
#                             when the previous take's proxy is still being made
#
# Settings: N cores for N in RECBENCH_CORES, taken from the cores this script may run on (its
# affinity as the caller gave it), both recorders pinned to the same ones; and the first of them
# again with a busy loop on each of its cores. Each setting runs RECBENCH_PAIRS alternating pairs
# (grabber then ours, ours then grabber, ...) and prints the medians.
#
# Per recorder: the file's length against the recorded time; frames in the file and distinct
# pictures (frames that differ from the one before) as shares of the slots (60 a second); of the
# painter's pictures that stayed on screen for 1.25 slots or more, which any 60 Hz recorder keeps
# whatever its phase, how many the file lacks (the painter shares the cores and is late now and
# then: the pictures after a late one are shown for less than a slot, and some of them no recorder
# can keep); skipped
# (the painter's counter jumped); our dropped slots; processor time (user + system of the whole
# process tree) beside wall time, per recorded second, and its ratio to the grabber's; the peak
# of the summed resident memory of the recorder's processes; for ours, the time from the
# start_record answer to the first recorded picture; and the processor time of each thread name
# per recorded second (our threads are named: screen-grab, live-encode, x264-worker). The load
# average is printed with each setting: the machine may be shared.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
if [ -z "${MORVIX_TEST_ENV:-}" ]; then
  exec "$ROOT/scripts/test-env" "$0" "$BUILD"
fi
HELPER=$BUILD/bench/recording_bench
INVOKE=$BUILD/tools/morvix-invoke
PAIRS=${RECBENCH_PAIRS:-3}
SECONDS_WANTED=${RECBENCH_SECONDS:-10}
SIZES=${RECBENCH_SIZES:-1920x1080 1280x720}
CORE_COUNTS=${RECBENCH_CORES:-2 4}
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
MONITOR=$(xrandr --listmonitors | awk 'NR==2 {print $NF}')

# The cores the caller lets us use, one a line.
ALLOWED=()
for part in $(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status | tr ',' ' '); do
  if [[ $part == *-* ]]; then
    for c in $(seq "${part%-*}" "${part#*-}"); do ALLOWED+=("$c"); done
  else
    ALLOWED+=("$part")
  fi
done
# cores N: the first N allowed cores as a taskset list.
cores() { local IFS=,; echo "${ALLOWED[*]:0:$1}"; }

start_load() {
  for c in $(echo "$1" | tr ',' ' '); do
    taskset -c "$c" sh -c 'while :; do :; done' &
    LOAD+=($!)
  done
}

# The background proxy's encode (as the editor runs it: nice 19, idle class), looped over RECBENCH_PROXY.
start_proxy() {
  taskset -c "$1" chrt --idle 0 nice -n 19 ffmpeg -v error -stream_loop -1 -f mov -i "$RECBENCH_PROXY" \
    -vf fps=30,scale=1280:-2:flags=fast_bilinear -c:v libx264 -preset veryfast -crf 26 -g 15 \
    -pix_fmt yuv420p -an -f null - &
  LOAD+=($!)
}

# measure TAG CPUS CMD...: runs CMD pinned to CPUS under GNU time, sampling its processes'
# memory; leaves "cpu wall peak_kib" in $WORK/TAG.t.
measure() {
  local tag=$1 cpus=$2
  shift 2
  taskset -c "$cpus" /usr/bin/time -f "%U %S %e" -o "$WORK/$tag.time" "$@" &
  local pid=$!
  local peak
  peak=$("$HELPER" watch "$pid" "$WORK/$tag.threads")
  wait "$pid"
  awk -v p="$peak" '{print $1 + $2, $3, p}' "$WORK/$tag.time" > "$WORK/$tag.t"
}

# result LINE-FILE RECORDER FILE ACTIVE TIMEFILE DROPPED LATENCY: appends one run's numbers.
result() {
  local out=$1 who=$2 file=$3 active=$4 tf=$5 dropped=$6 latency=$7
  read -r frames repeated skipped first last long missed < <("$HELPER" analyze "$file" "$W" "$H" "$PAINT_LOG")
  local length
  length=$(ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 "$file")
  read -r cpu wall peak < "$tf"
  echo "$who $length $active $frames $repeated $skipped $dropped $cpu $wall $peak $latency ${long:-0} ${missed:-0}" >> "$out"
  # The processor time of each thread name, per recorded second.
  awk -v w="$who" -v a="$active" -v run="$tf" '{ printf "%s %s %s %.4f\n", w, run, $1, $1 ~ /^rss:/ ? $2 : $2 / a }' "${tf%.t}.threads" >> "$out.threads"
}

# peer TAG CPUS: ffmpeg's grabber with our encoder's arguments.
peer() {
  local tag=$1 cpus=$2
  mapfile -t ARGS < <("$HELPER" peer-args "$W" "$H" "$WORK/$tag.mp4" "$SECONDS_WANTED")
  PEER_CMD="ffmpeg -nostdin ${ARGS[*]}"
  measure "$tag" "$cpus" ffmpeg -nostdin "${ARGS[@]}" 2> "$WORK/$tag.err"
  result "$RUNS" x11grab "$WORK/$tag.mp4" "$SECONDS_WANTED" "$WORK/$tag.t" - -
}

# ours TAG CPUS: a take of SECONDS_WANTED active seconds; the answer's wall-clock time is stamped
# as morvix-invoke prints it, by a reader outside the measured processes (through a FIFO), so
# that the bench's own shell counts in neither the processor time nor the memory.
ours() {
  local tag=$1 cpus=$2
  export LOCALAPPDATA=$WORK/$tag
  local args="{\"target\":$TARGET,\"maxSeconds\":$SECONDS_WANTED,\"mic\":false,\"sysAudioFlag\":false,\"camera\":null}"
  mkfifo "$WORK/$tag.fifo"
  while IFS= read -r line; do echo "${EPOCHREALTIME/./} $line"; done < "$WORK/$tag.fifo" > "$WORK/$tag.out" &
  local stamper=$!
  measure "$tag" "$cpus" "$INVOKE" start_record "$args" < /dev/null > "$WORK/$tag.fifo" 2> "$WORK/$tag.err"
  wait "$stamper"
  local file active dropped answered first latency
  file=$(ls "$LOCALAPPDATA"/MorvixApp/projects/*/capture.mp4)
  active=$(sed -n 's/.*"seconds":\([0-9.]*\).*/\1/p' "$WORK/$tag.out")
  dropped=$(sed -n 's/^警告：[^0-9]*\([0-9][0-9]*\) .*/\1/p' "$WORK/$tag.err")
  # The first picture's counter, and when the painter showed it (both in microseconds).
  answered=$(awk '$2 == "null" {print $1; exit}' "$WORK/$tag.out")
  read -r _ _ _ first _ < <("$HELPER" analyze "$file" "$W" "$H")
  # The blocks hold 16 bits of the counter: it comes round every 18 minutes, so the match is the
  # first one less than 2 s before the answer.
  latency=$(awk -v n="$first" -v a="$answered" '$1 % 65536 == n && $2 / 1000 >= a - 2e6 { printf "%.3f", ($2 / 1000 - a) / 1e6; found = 1; exit }
      END { if (!found) print "-" }' "$PAINT_LOG")
  result "$RUNS" ours "$file" "$active" "$WORK/$tag.t" "${dropped:-0}" "$latency"
}

median() { sort -g | awk '{v[NR] = $1} END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# summary RUNS-FILE: the medians of each recorder and our ratios to the grabber's.
summary() {
  local runs=$1 who
  for who in x11grab ours; do
    local col n
    declare -A med=()
    for col in length active slots distinct long missed skipped dropped cpus wall mem latency; do
      case $col in
        length) n='$2' ;; active) n='$3' ;;
        slots) n='100 * $4 / (60 * $3)' ;; distinct) n='100 * ($4 - $5) / (60 * $3)' ;;
        long) n='$12' ;; missed) n='$13' ;;
        skipped) n='$6' ;; dropped) n='$7' ;; cpus) n='$8 / $3' ;; wall) n='$9' ;;
        mem) n='$10 / 1024' ;; latency) n='$11' ;;
      esac
      med[$col]=$(awk -v w="$who" "\$1 == w && \$11 != \"\" { if (\"$col\" == \"latency\" && \$11 == \"-\") next; if (\"$col\" == \"dropped\" && \$7 == \"-\") next; print $n }" "$runs" | median)
    done
    printf '  %-8s length %6.3f s of %6.3f  slots %5.1f %%  distinct %5.1f %% (missed %s of %s shown 1.25 slots)  skipped %4s  dropped %4s  cpu %.3f s per s (wall %.2f s)  memory %6.1f MiB' \
      "$who" "${med[length]}" "${med[active]}" "${med[slots]}" "${med[distinct]}" "${med[missed]}" "${med[long]}" "${med[skipped]}" "${med[dropped]}" \
      "${med[cpus]}" "${med[wall]}" "${med[mem]}"
    [ "$who" = ours ] && printf '  answer to first picture %s s' "${med[latency]}"
    printf '\n'
    # Per thread name, the median over the runs (a run without that name counts as 0).
    local names name line=""
    names=$(awk -v w="$who" '$1 == w {print $3}' "$runs.threads" | sort -u)
    for name in $names; do
      local v
      v=$(awk -v w="$who" -v n="$name" '$1 == w { runs[$2] = 1; if ($3 == n) s[$2] += $4 }
          END { for (r in runs) print s[r] + 0 }' "$runs.threads" | median)
      line+=$(printf ' %s %.3f' "$name" "$v")
    done
    printf '           cpu-s per recorded s by thread, then MiB by process at the memory peak (rss:):%s\n' "$line"
    [ "$who" = x11grab ] && { PEER_CPU=${med[cpus]}; PEER_MEM=${med[mem]}; PEER_SLOTS=${med[slots]}; PEER_DISTINCT=${med[distinct]}; }
    [ "$who" = ours ] && awk -v c="${med[cpus]}" -v m="${med[mem]}" -v pc="$PEER_CPU" -v pm="$PEER_MEM" \
      -v s="${med[slots]}" -v d="${med[distinct]}" -v ps="$PEER_SLOTS" -v pd="$PEER_DISTINCT" 'BEGIN {
        printf "  ours / x11grab: cpu per recorded second %.2f x (per distinct picture %.2f x), memory %.2f x, slots %.3f x, distinct %.3f x\n", c / pc, (c / d) / (pc / pd), m / pm, s / ps, d / pd }'
    unset med
  done
}

echo "cores this run may use: ${ALLOWED[*]}; runs per recorder and setting: $PAIRS; $SECONDS_WANTED s each"
first_count=${CORE_COUNTS%% *}
for size in $SIZES; do
  W=${size%x*}
  H=${size#*x}
  PAINT_LOG=$WORK/paint-$size.log
  "$HELPER" paint "$W" "$H" "$PAINT_LOG" &
  PAINTER=$!
  sleep 1
  TARGET="{\"kind\":\"region\",\"name\":\"$MONITOR\",\"x\":0,\"y\":0,\"w\":$W,\"h\":$H}"
  settings=()
  for n in $CORE_COUNTS; do
    [ "$n" -le "${#ALLOWED[@]}" ] && settings+=("$n")
  done
  [ "$first_count" -le "${#ALLOWED[@]}" ] && settings+=("$first_count+busy")
  [ -n "${RECBENCH_PROXY:-}" ] && [ "$first_count" -le "${#ALLOWED[@]}" ] && settings+=("$first_count+proxy")
  for setting in "${settings[@]}"; do
    n=${setting%+*}
    cpus=$(cores "$n")
    case $setting in
      *+busy) start_load "$cpus" ;;
      *+proxy) start_proxy "$cpus" ;;
    esac
    RUNS=$WORK/runs-$size-$setting
    : > "$RUNS"
    : > "$RUNS.threads"
    for i in $(seq "$PAIRS"); do
      if [ $((i % 2)) = 1 ]; then
        peer "peer-$size-$setting-$i" "$cpus"
        ours "ours-$size-$setting-$i" "$cpus"
      else
        ours "ours-$size-$setting-$i" "$cpus"
        peer "peer-$size-$setting-$i" "$cpus"
      fi
    done
    stop_load
    case $setting in
      *+busy) extra=', a busy loop on each' ;;
      *+proxy) extra=', a background proxy (nice 19, idle class) on them' ;;
      *) extra= ;;
    esac
    echo "$size, $n cores ($cpus)$extra, load average $(cut -d' ' -f1-3 /proc/loadavg):"
    summary "$RUNS"
  done
  kill "$PAINTER" 2>/dev/null
  wait "$PAINTER" 2>/dev/null
  PAINTER=
done
echo "grabber's command line (last run): $PEER_CMD"
