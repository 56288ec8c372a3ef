#!/bin/sh
# Runs the model-file fuzzer for a bounded time, seeded with the micro models.
#   run_fuzz.sh FUZZER MODELS_DIR WORK_DIR SECONDS
set -eu
fuzzer=$1 models=$2 work=$3 seconds=$4
rm -rf "$work" && mkdir -p "$work/corpus" "$work/artifacts"
for m in micro.en-q4_0 micro.en-q5_0 micro.en-q8_0 micro.en-f16; do
  cp "$models/$m.bin" "$work/corpus/"
done
exec "$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus"
