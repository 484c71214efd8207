# The test programs are GoogleTest programs: a QtTest check in one (QVERIFY,
# QCOMPARE, the QTRY family, QFAIL, QSKIP, ...) reports to QtTest alone, and
# when it fails it returns from the test body, which then passes. Fails when
# a source below the folder uses one; waits on the event loop are the kit's
# (kit/event_wait.h).
#   -DTV_TESTS=<folder>: scans every source below it.
#   -DTV_PROBE=<scratch folder>: instead shows that the scan refuses each
#     check and accepts what is not one, in a probe tree made there.
include("${CMAKE_CURRENT_LIST_DIR}/include_scan.cmake")

set(tv_qtest_check "(^|[^A-Za-z0-9_])(QVERIFY|QVERIFY2|QCOMPARE|QTRY_[A-Z_]+|QFAIL|QSKIP|QEXPECT_FAIL|QVERIFY_THROWS_[A-Z_]+|QFETCH)[ \t]*\\(")

function(tv_qtest_offenders folder out)
    tv_source_files("${folder}" files)
    set(found "")
    foreach(rel IN LISTS files)
        file(STRINGS "${folder}/${rel}" hits REGEX "${tv_qtest_check}")
        foreach(hit IN LISTS hits)
            string(STRIP "${hit}" hit)
            list(APPEND found "${rel}: ${hit}")
        endforeach()
    endforeach()
    set(${out} ${found} PARENT_SCOPE)
endfunction()

if(TV_PROBE)
    file(REMOVE_RECURSE "${TV_PROBE}")
    file(WRITE "${TV_PROBE}/clean_test.cpp"
         "EXPECT_TRUE(tvkit::eventually([&] { return done; }));\nQTest::qWaitFor(f, 10);\nMY_QVERIFY(x);\n")
    tv_qtest_offenders("${TV_PROBE}" found)
    if(found)
        message(FATAL_ERROR "The scan refused what is no QtTest check:\n${found}")
    endif()
    foreach(check IN ITEMS "QVERIFY(a)" "QVERIFY2(a, \"why\")" "QCOMPARE(a, b)" "QTRY_VERIFY(a)"
                           "QTRY_COMPARE_WITH_TIMEOUT(a, b, 10)" "QFAIL(\"no\")" "QSKIP(\"later\")" "  QTRY_VERIFY (a)")
        file(WRITE "${TV_PROBE}/sub/bad_test.h" "int x;\n    ${check};\n")
        tv_qtest_offenders("${TV_PROBE}" found)
        list(LENGTH found n)
        if(NOT n EQUAL 1)
            message(FATAL_ERROR "The scan did not refuse ${check}")
        endif()
    endforeach()
    file(REMOVE_RECURSE "${TV_PROBE}")
    message(STATUS "The scan refuses every QtTest check it was shown.")
    return()
endif()

tv_qtest_offenders("${TV_TESTS}" found)
tv_fail_listing("QtTest checks in GoogleTest programs never fail their test (use GoogleTest's, and tvkit::eventually to wait)"
                ${found})
message(STATUS "No test uses a QtTest check.")
