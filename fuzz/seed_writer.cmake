# tv_fuzz_seeds: the seeds written by our own writers (make_seeds.cpp),
# built by the fuzz build for fuzz/seeds, and by the tests, which check that
# the seeds reach the roads they are made for. Included from both.
if(NOT TARGET tv_fuzz_seeds)
    find_package(TIFF REQUIRED)
    add_executable(tv_fuzz_seeds ${PROJECT_SOURCE_DIR}/fuzz/make_seeds.cpp
        ${PROJECT_SOURCE_DIR}/tests/kit/icc_kinds.cpp)
    target_compile_options(tv_fuzz_seeds PRIVATE ${TV_WARNINGS})
    target_link_libraries(tv_fuzz_seeds PRIVATE imageio TIFF::TIFF)
    # The colour profiles of every kind a photo may embed, as the profile
    # tests make them (Little CMS comes with imageio).
    target_include_directories(tv_fuzz_seeds PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    # Where fuzz/seeds runs it, whichever folder defined it.
    set_target_properties(tv_fuzz_seeds PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endif()
