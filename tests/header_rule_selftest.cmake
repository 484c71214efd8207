# Shows that header_rule.cmake fails on a bad include: builds a small probe
# tree (two areas with umbrella headers), checks that the rule accepts it,
# then adds one bad include at a time (a library, bench/, a test of another
# library, the application; quoted and bracketed) and checks that the rule
# refuses each.
# Run with -DTV_RULE=<header_rule.cmake> -DTV_PROBE=<scratch folder>.
file(REMOVE_RECURSE "${TV_PROBE}")
file(WRITE "${TV_PROBE}/src/imageio/imageio.h" "#include \"imageio/formats/jpeg_io.h\"\n")
file(WRITE "${TV_PROBE}/src/imageio/formats/jpeg_io.h" "#pragma once\n")
file(WRITE "${TV_PROBE}/src/merge/merge.h" "#include \"imageio/imageio.h\"\n#include \"merge/blend.h\"\n")
file(WRITE "${TV_PROBE}/src/merge/blend.h" "#pragma once\n")
file(WRITE "${TV_PROBE}/src/app/window.cpp" "#include \"merge/merge.h\"\n#include \"app/window.h\"\n")
file(WRITE "${TV_PROBE}/tests/imageio/jpeg_test.cpp" "#include \"imageio/formats/jpeg_io.h\"\n")
file(WRITE "${TV_PROBE}/bench/merge_bench.cpp" "#include \"merge/merge.h\"\n#include \"kit/kit.h\"\n")

function(run_rule expect_success what)
    execute_process(COMMAND "${CMAKE_COMMAND}" -DTV_ROOT=${TV_PROBE} -P "${TV_RULE}"
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(expect_success AND NOT rc EQUAL 0)
        message(FATAL_ERROR "The rule refused ${what}:\n${err}")
    elseif(NOT expect_success AND rc EQUAL 0)
        message(FATAL_ERROR "The rule accepted ${what}")
    endif()
endfunction()

run_rule(TRUE "a tree that keeps it")
foreach(bad IN ITEMS "src/merge/bad.cpp" "bench/bad_bench.cpp" "tests/merge/bad_test.cpp" "src/app/bad.cpp")
    file(WRITE "${TV_PROBE}/${bad}" "#include \"imageio/formats/jpeg_io.h\"\n")
    run_rule(FALSE "${bad} including imageio/formats/jpeg_io.h")
    file(REMOVE "${TV_PROBE}/${bad}")
endforeach()
file(WRITE "${TV_PROBE}/src/app/bad.cpp" "#include <imageio/formats/jpeg_io.h>\n")
run_rule(FALSE "src/app/bad.cpp including <imageio/formats/jpeg_io.h>")
file(REMOVE_RECURSE "${TV_PROBE}")
message(STATUS "The header rule refuses every bad include it was shown.")
