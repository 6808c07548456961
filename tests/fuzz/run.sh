#!/bin/sh
# Runs every fuzz target in turn: run.sh BUILD_DIR [SECONDS] [SEED]
# Exits 1 when a target found a crash, a leak, a timeout or ran out of memory
# (its input is kept under BUILD_DIR/fuzz-work/artifacts/ and printed in
# base64, its first 16 KB, with the report, so a run on another machine can be replayed), and
# when a target is missing. The seed is fixed (1) unless given, so a run
# repeats what an earlier one tried; 0 picks a new one each time.
set -e
build=${1:?build directory}
seconds=${2:-180}
seed=${3:-1}
here=$(cd "$(dirname "$0")" && pwd)
work=$build/fuzz-work
python3 "$here/make_seeds.py" "$work/seeds"
failed=0
# The world targets draw when there is an X display: give them Xvfb when
# there is none and it is installed.
xvfb=0
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run > /dev/null; then xvfb=1; fi
display_for() {
    case $1 in
    world*) [ "$xvfb" -eq 1 ] && echo yes ;;
    esac
}
for target in pattern camera camera_json description world world_drawn video_config image detect opencv_calibration; do
    exe=$build/tests/fuzz/fuzz_$target
    if [ ! -x "$exe" ]; then
        echo "$target: not built"
        failed=1
        continue
    fi
    mkdir -p "$work/corpus/$target" "$work/artifacts/$target"
    status=0
    set -- "$exe"
    if [ -n "$(display_for "$target")" ]; then set -- xvfb-run -a -s "-screen 0 640x480x24" "$exe"; fi
    "$@" -seed="$seed" -max_total_time="$seconds" -close_fd_mask=2 -rss_limit_mb=4096 -timeout=10 \
        -artifact_prefix="$work/artifacts/$target/" \
        "$work/corpus/$target" "$work/seeds/$target" > "$work/$target.log" 2>&1 || status=$?
    echo "$target: $(grep -E 'Done|ERROR|SUMMARY' "$work/$target.log" | tail -2 | tr '\n' ' ')"
    if [ "$status" -ne 0 ]; then
        echo "$target: FAILED (status $status); log $work/$target.log" >&2
        sed -n '/ERROR: /,/^SUMMARY/p' "$work/$target.log" | head -60 >&2 || true
        for unit in "$work/artifacts/$target"/*; do
            [ -f "$unit" ] || continue
            echo "$unit ($(wc -c < "$unit") bytes), base64:" >&2
            head -c 16384 "$unit" | base64 -w0 >&2
            echo >&2
        done
        failed=1
    fi
done
exit $failed
