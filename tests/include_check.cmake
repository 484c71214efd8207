# Fails when a source file below one of the folders includes a header whose
# name matches a pattern, or (with TV_BUILD_PATTERN) when a CMakeLists.txt
# below them names a matching library.
#   -DTV_SRC=<src folder> -DTV_FOLDERS=<folders below it, comma-separated>
#   -DTV_INCLUDE_PATTERN=<regex of header names> -DTV_WHAT=<what must not be reached>
#   [-DTV_BUILD_PATTERN=<regex of CMakeLists.txt lines>]
set(offenders "")
string(REPLACE "," ";" folders "${TV_FOLDERS}")
foreach(folder IN LISTS folders)
    file(GLOB_RECURSE files "${TV_SRC}/${folder}/*.h" "${TV_SRC}/${folder}/*.hpp" "${TV_SRC}/${folder}/*.cpp"
         "${TV_SRC}/${folder}/*.c")
    foreach(f IN LISTS files)
        file(STRINGS "${f}" hits REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](${TV_INCLUDE_PATTERN})")
        if(hits)
            list(APPEND offenders "${f}: ${hits}")
        endif()
    endforeach()
    if(TV_BUILD_PATTERN)
        file(GLOB_RECURSE builds "${TV_SRC}/${folder}/CMakeLists.txt")
        foreach(f IN LISTS builds)
            file(STRINGS "${f}" hits REGEX "${TV_BUILD_PATTERN}")
            if(hits)
                list(APPEND offenders "${f}: ${hits}")
            endif()
        endforeach()
    endif()
endforeach()
if(offenders)
    string(REPLACE ";" "\n" msg "${offenders}")
    message(FATAL_ERROR "Sources reach ${TV_WHAT}:\n${msg}")
endif()
message(STATUS "No source reaches ${TV_WHAT}.")
