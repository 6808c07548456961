#!/bin/sh
# Runs every fuzz target in turn: run.sh BUILD_DIR [SECONDS]
set -e
build=${1:?build directory}
seconds=${2:-180}
here=$(cd "$(dirname "$0")" && pwd)
work=$build/fuzz-work
python3 "$here/make_seeds.py" "$work/seeds"
for target in pattern camera description video_config image detect; do
    exe=$build/tests/fuzz/fuzz_$target
    [ -x "$exe" ] || continue
    mkdir -p "$work/corpus/$target" "$work/artifacts/$target"
    "$exe" -max_total_time="$seconds" -close_fd_mask=2 -rss_limit_mb=4096 -timeout=10 \
        -artifact_prefix="$work/artifacts/$target/" \
        "$work/corpus/$target" "$work/seeds/$target" > "$work/$target.log" 2>&1 || true
    echo "$target: $(grep -E 'Done|ERROR|SUMMARY' "$work/$target.log" | tail -2 | tr '\n' ' ')"
done
