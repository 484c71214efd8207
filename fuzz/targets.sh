# Shared by fuzz/smoke and fuzz/campaign. Sourced, not run.

# Every target, as fuzz/CMakeLists.txt builds them.
TV_FUZZ_TARGETS=(fuzz_tiff fuzz_psd fuzz_radiance fuzz_photo_metadata fuzz_jpeg fuzz_xmp_settings
    fuzz_ghost_mask fuzz_dng fuzz_raw_identify fuzz_photo fuzz_settings fuzz_icc)

# Sanitizer settings: stop at the first report; leaks are reported. The
# quarantine of freed memory is 16 MB instead of 256 MB: with the default,
# every run touched fresh pages, and their page faults took more than half of
# the processor time (the settings target: 2.2 + 1.5 s for 3,000 runs, 1.0 +
# 0.6 s with 16 MB). A use after free is still caught while the block has not
# left the quarantine: 16 MB is several runs of the largest buffers a target
# allocates (2 MB for a 256 K pixel image). Freed memory is not handed back
# to the system: the sanitizer's allocator gave it back every few seconds,
# then faulted it in again page by page (the RAW identification target: 543
# runs a second, 752 without the hand-back).
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1:allocator_may_return_null=1:quarantine_size_mb=16:allocator_release_to_os_interval_ms=-1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# tv_fuzz_run TARGET_BINARY ARTIFACT_PREFIX [libFuzzer arguments...]: one
# target on one core with the project's limits: inputs of at most 64 KiB,
# TV_FUZZ_TIMEOUT seconds (default 10) for one input, 2 GiB of memory; the
# readers' own messages (stdout, stderr) are closed, the sanitizers' and
# libFuzzer's reports still come through.
# libFuzzer's time-out counts wall time: a campaign at nice 19 on a loaded
# machine waited 14 s for a processor on a 0.1 s input and reported a
# time-out, so such a campaign sets a longer one.
# The target is told the time-out (TV_FUZZ_TIMEOUT in its environment): the
# second try of a RAW reader call starved by the load must end inside it
# (fuzz/fuzz_file.h).
tv_fuzz_run() {
    local bin=$1 prefix=$2
    shift 2
    TV_FUZZ_TIMEOUT="${TV_FUZZ_TIMEOUT:-10}" "$bin" -max_len=65536 -timeout="${TV_FUZZ_TIMEOUT:-10}" -rss_limit_mb=2048 -malloc_limit_mb=2048 -close_fd_mask=3 \
        -print_final_stats=1 -artifact_prefix="$prefix" "$@"
}

# The line a finding of the program's own code begins with in a target's
# log: the RAW reader's judge's (src/imageio/raw/judge/raw_reader_reports.cpp,
# kRawReaderFault) and an oracle's (fuzz/fuzz_finding.h). Each aborts the
# target after it.
TV_FUZZ_FINDING_LINE='^(RAW reader: .*: a fault of the program.s own code|finding: )'

# tv_fuzz_report LOG RC ARTIFACT_PREFIX STAMP: why one run of a target
# reported, on one line, or nothing when it did not. A run reports what the
# target's own process and its judge say: an exit other than 0 (libFuzzer
# ends the target on its crash, sanitizer report, leak, time-out or memory
# past its limit, and the judge and the oracles abort it with a finding), a
# crash-, leak-, timeout- or oom- file libFuzzer left at ARTIFACT_PREFIX
# since the file STAMP was made, or a finding's line in LOG. Never a
# sanitizer's words alone: the report of a RAW reader whose call the judge
# could not judge is printed beside the call's "not judged" line, in the
# log of a target that goes on and exits 0.
tv_fuzz_report() {
    local log=$1 rc=$2 prefix=$3 stamp=$4 kind file line pid written=()
    for kind in crash leak timeout oom; do
        for file in "$prefix$kind"-*; do
            [ -f "$file" ] && [ "$file" -nt "$stamp" ] && written+=("${file##*/}")
        done
    done
    line=$(grep -m1 -E "$TV_FUZZ_FINDING_LINE" "$log" 2>/dev/null)
    [ "$rc" = 0 ] && [ ${#written[@]} -eq 0 ] && [ -z "$line" ] && return 0
    # Else the first error line of the target's own process, the one
    # libFuzzer's own error line names.
    if [ -z "$line" ]; then
        pid=$(grep -m1 -oE '^==[0-9]+== ERROR: libFuzzer' "$log" 2>/dev/null | grep -oE '[0-9]+')
        [ -n "$pid" ] && line=$(grep -m1 -E "^==$pid== ?ERROR: " "$log")
    fi
    echo "exit $rc${written[*]:+; ${written[*]}}${line:+; $line}"
}
