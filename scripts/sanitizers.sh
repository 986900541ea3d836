#!/usr/bin/env bash
# Runs the core and engine tests built with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/), then the threaded parts (the job
# thread, the worker pools, the writer threads, the decoder running ahead)
# built with ThreadSanitizer (build-tsan/). The first report ends its test
# program, and any failure fails the run. The widget, web view and page
# tests are left to the main run.
# Usage: scripts/sanitizers.sh [asan|tsan]... (both when none is named).
# Expects the packages of scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
export QT_QPA_PLATFORM=offscreen
# The precompiled headers would make every compile uncacheable for ccache.
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"

# program, then gtest arguments ("" for all its cases).
ASAN_RUNS=(
  "core_tests|" "commands_tests|" "scenario_tests|" "jobs_tests|" "media_tests|" "image_tests|"
  "encode_brand_tests|" "interpolate_tests|" "encode_merge_tests|" "openpose_tests|"
  "duplicate_speed_up_tests|" "trim_clip_tests|" "organizer_tests|" "cropper_tests|"
  "comfyui_tests|" "runner_tests|"
)
FUZZ_REPLAYS=(settings cli scenario engines)
# program, gtest arguments, then ThreadSanitizer options of its own: the
# programs that start ffmpeg through QProcess need die_after_fork=0 (in these
# runs tests/support/sanitizer_spawn.cpp turns Qt's vfork-like start into a
# fork, whose child runs Qt's start-up code in a process of many threads);
# core_tests forks children that run our code without exec, which the
# default keeps safe.
TSAN_RUNS=(
  "jobs_tests||die_after_fork=0"
  "core_tests|--gtest_filter=Settings.*:Logging.*"
  "runner_tests|--gtest_filter=Autosave.*"
  "image_tests|--gtest_filter=EffectBatch*"
  "organizer_tests|--gtest_filter=ListingWorkers*:Organizer.IndexUpdatesFromManyThreadsAreAllKept|die_after_fork=0"
  "cropper_tests|--gtest_filter=CropFiles.DecodeAhead*"
  "interpolate_tests|--gtest_filter=Retiming.AFailureWhileSeveralRun*:Retiming.SeveralAtOnce*|die_after_fork=0"
  "encode_merge_tests|--gtest_filter=EncodeMerge.ParallelEncodes*:EncodeMerge.AFailedEncodeStopsTheOthers*|die_after_fork=0"
)

# configure <folder> <sanitizer flags>
configure()
{
  local folder="$1" flags="$2"
  if [ ! -f "$folder/build.ninja" ]; then
    # Warnings are the main build's concern; -O1 keeps the reports readable
    # and the runs fast.
    cmake -S . -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" \
      -DCMAKE_CXX_FLAGS="$flags -fno-omit-frame-pointer" \
      -DQMR_BUILD_UI=OFF -DQMR_BUILD_BENCH=OFF -DQMR_WERROR=OFF -DQMR_O3_PIXEL_LOOPS=OFF >/dev/null
  fi
}

# run_one <folder> <program|arguments[|tsan options]>: one test program, its
# output in <folder>/sanitizer-logs/, shown only when it fails.
run_one()
{
  local folder="$1" program="${2%%|*}" rest="${2#*|}"
  local arguments="${rest%%|*}" own_options=""
  [ "$rest" = "$arguments" ] || own_options="${rest#*|}"
  local log="$folder/sanitizer-logs/$program.log"
  # shellcheck disable=SC2086
  if (cd "$folder/tests" && TSAN_OPTIONS="${TSAN_OPTIONS:-}${own_options:+:$own_options}" \
    "$folder/$program" $arguments --gtest_brief=1) >"$log" 2>&1; then
    echo "  passed: $program $arguments"
  else
    echo "  FAILED: $program $arguments"
    tail -n 200 "$log"
    return 1
  fi
}

# run_all <folder> <entries>...: two programs at a time.
run_all()
{
  local folder="$1"
  shift
  mkdir -p "$folder/sanitizer-logs"
  export -f run_one
  printf '%s\n' "$@" | xargs -d '\n' -P "$(nproc)" -I{} bash -c 'run_one "$0" "$1"' "$folder" {}
}

programs_of()
{
  local entry
  for entry in "$@"; do echo "${entry%%|*}"; done | sort -u
}

asan()
{
  local start=$SECONDS
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer (build-asan)"
  configure build-asan "-fsanitize=address,undefined -fno-sanitize-recover=all"
  local fuzz_targets=()
  for corpus in "${FUZZ_REPLAYS[@]}"; do fuzz_targets+=("${corpus}_fuzz_replay"); done
  # shellcheck disable=SC2046
  cmake --build build-asan -j "$(nproc)" --target $(programs_of "${ASAN_RUNS[@]}") "${fuzz_targets[@]}" || return 1
  echo "  built in $((SECONDS - start)) s"
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_init_order=1:detect_stack_use_after_return=0"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  local run_start=$SECONDS failed=0
  for corpus in "${FUZZ_REPLAYS[@]}"; do
    if build-asan/"${corpus}_fuzz_replay" "fuzz/corpus/$corpus" >"build-asan/fuzz-$corpus.log" 2>&1; then
      echo "  passed: ${corpus}_fuzz_replay"
    else
      echo "  FAILED: ${corpus}_fuzz_replay"
      tail -n 200 "build-asan/fuzz-$corpus.log"
      failed=1
    fi
  done
  run_all "$root/build-asan" "${ASAN_RUNS[@]}" || failed=1
  unset ASAN_OPTIONS UBSAN_OPTIONS
  echo "  ran in $((SECONDS - run_start)) s"
  return $failed
}

tsan()
{
  local start=$SECONDS
  echo "== ThreadSanitizer (build-tsan)"
  configure build-tsan "-fsanitize=thread"
  # shellcheck disable=SC2046
  cmake --build build-tsan -j "$(nproc)" --target $(programs_of "${TSAN_RUNS[@]}") || return 1
  echo "  built in $((SECONDS - start)) s"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=7:suppressions=$root/tests/support/tsan.supp"
  local run_start=$SECONDS failed=0
  run_all "$root/build-tsan" "${TSAN_RUNS[@]}" || failed=1
  unset TSAN_OPTIONS
  echo "  ran in $((SECONDS - run_start)) s"
  return $failed
}

wanted=("$@")
[ ${#wanted[@]} -gt 0 ] || wanted=(asan tsan)
status=0
for which in "${wanted[@]}"; do
  case "$which" in
    asan) asan || status=1 ;;
    tsan) tsan || status=1 ;;
    *) echo "unknown run: $which (asan, tsan)" >&2; exit 2 ;;
  esac
done
exit $status
