# Shared by fuzz/smoke and fuzz/campaign. Sourced, not run.

# Every target, as fuzz/CMakeLists.txt builds them.
TV_FUZZ_TARGETS=(fuzz_tiff fuzz_psd fuzz_radiance fuzz_photo_metadata fuzz_jpeg fuzz_xmp_settings
    fuzz_ghost_mask fuzz_dng fuzz_raw_identify fuzz_photo)

# Sanitizer settings: stop at the first report; leaks are reported.
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# tv_fuzz_run TARGET_BINARY ARTIFACT_PREFIX [libFuzzer arguments...]: one
# target on one core with the project's limits: inputs of at most 64 KiB, 10 s
# for one input, 2 GiB of memory; the readers' own messages (stdout, stderr)
# are closed, the sanitizers' and libFuzzer's reports still come through.
tv_fuzz_run() {
    local bin=$1 prefix=$2
    shift 2
    "$bin" -max_len=65536 -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048 -close_fd_mask=3 \
        -print_final_stats=1 -artifact_prefix="$prefix" "$@"
}
