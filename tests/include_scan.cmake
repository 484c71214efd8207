# What the include checks share (include_check.cmake, header_rule.cmake): the
# source files below a folder, the headers a file includes, and one failure
# that lists every offender. Included by those scripts, not run.

# tv_source_files(DIR OUT): every C and C++ source and header below DIR, as
# paths relative to it.
function(tv_source_files dir out)
    file(GLOB_RECURSE files RELATIVE "${dir}" "${dir}/*.h" "${dir}/*.hpp" "${dir}/*.cpp" "${dir}/*.c")
    set(${out} ${files} PARENT_SCOPE)
endfunction()

# tv_included_headers(FILE OUT): the header names FILE includes, "quoted" and
# <bracketed> alike, in order.
function(tv_included_headers file out)
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    set(names "")
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*" "\\1" name "${line}")
        list(APPEND names "${name}")
    endforeach()
    set(${out} ${names} PARENT_SCOPE)
endfunction()

# tv_fail_listing(MESSAGE OFFENDERS...): fails with the message and one
# offender a line; does nothing when there is none.
function(tv_fail_listing message)
    if(ARGN)
        string(REPLACE ";" "\n" listed "${ARGN}")
        message(FATAL_ERROR "${message}:\n${listed}")
    endif()
endfunction()
