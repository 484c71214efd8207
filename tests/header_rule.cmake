# The header rule: a file of one area includes, of every other engine area,
# only that area's umbrella header (ImagingLibs/Zuzuzeve/zuzuzeve.h,
# pyramid/pyramid.h, imageio/imageio.h, merge/merge.h, ...). An engine area
# is a folder of src/ other than the application's (app, screens); folders
# under src/ImagingLibs are areas of their own. Files of src/<area>,
# tests/<area> and bench/ (an area of its own) are checked; a file may
# include any header of its own area, and tests of a library may include
# that library's private headers.
# Run with -DTV_ROOT=<project folder>; fails listing every offending include.
if(NOT TV_ROOT)
    message(FATAL_ERROR "header_rule.cmake needs -DTV_ROOT=<project folder>")
endif()
include("${CMAKE_CURRENT_LIST_DIR}/include_scan.cmake")

# Engine areas and their umbrella headers.
set(areas "")
file(GLOB tops RELATIVE "${TV_ROOT}/src" "${TV_ROOT}/src/*")
foreach(top IN LISTS tops)
    if(NOT IS_DIRECTORY "${TV_ROOT}/src/${top}" OR top STREQUAL "app" OR top STREQUAL "screens")
        continue()
    endif()
    if(top STREQUAL "ImagingLibs")
        file(GLOB subs RELATIVE "${TV_ROOT}/src" "${TV_ROOT}/src/ImagingLibs/*")
        foreach(sub IN LISTS subs)
            if(IS_DIRECTORY "${TV_ROOT}/src/${sub}")
                list(APPEND areas "${sub}")
            endif()
        endforeach()
    else()
        list(APPEND areas "${top}")
    endif()
endforeach()

# The area a header path (as written in an include) belongs to, or "".
function(area_of path out)
    set(found "")
    foreach(a IN LISTS areas)
        string(LENGTH "${a}/" n)
        string(SUBSTRING "${path}" 0 ${n} head)
        if(head STREQUAL "${a}/")
            set(found "${a}")
        endif()
    endforeach()
    set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(umbrella_of area out)
    get_filename_component(leaf "${area}" NAME)
    string(TOLOWER "${leaf}" leaf)
    set(${out} "${area}/${leaf}.h" PARENT_SCOPE)
endfunction()

set(offenders "")
foreach(root src tests bench)
    tv_source_files("${TV_ROOT}/${root}" files)
    foreach(rel IN LISTS files)
        if(root STREQUAL "bench")
            set(own "bench")
        else()
            area_of("${rel}" own)
            if(own STREQUAL "")
                string(REGEX REPLACE "/.*" "" own "${rel}")
            endif()
        endif()
        tv_included_headers("${TV_ROOT}/${root}/${rel}" headers)
        foreach(inc IN LISTS headers)
            area_of("${inc}" theirs)
            if(theirs STREQUAL "" OR theirs STREQUAL own)
                continue()
            endif()
            umbrella_of("${theirs}" umbrella)
            if(NOT inc STREQUAL umbrella)
                list(APPEND offenders "${root}/${rel}: \"${inc}\" (use \"${umbrella}\")")
            endif()
        endforeach()
    endforeach()
endforeach()

tv_fail_listing("Headers below another area's umbrella header are included" ${offenders})
list(JOIN areas ", " names)
message(STATUS "Every area includes only the umbrella headers of the others (${names}).")
