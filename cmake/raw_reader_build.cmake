# Writes raw_reader_build.h: the identity of a build of the RAW reader's
# protocol and code, a digest of the sources that make them and the
# project's version, which the program and its reader compare on every call
# (imageio/raw/wire/raw_reader_records.h). The same sources give the same digest
# in every checkout; any change to them gives another.
#   cmake -DOUT=<header> -DVERSION=<version> -DSOURCES=<a;b;...> -P raw_reader_build.cmake
set(text "${VERSION}\n")
list(SORT SOURCES)
foreach(source IN LISTS SOURCES)
    get_filename_component(name "${source}" NAME)
    file(READ "${source}" content)
    string(APPEND text "${name}\n${content}\n")
endforeach()
string(SHA256 digest "${text}")
string(SUBSTRING "${digest}" 0 32 digest)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${digest}")
set(header "// Made by cmake/raw_reader_build.cmake; do not edit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tv::rawreader {

inline constexpr size_t kReaderBuildBytes = 16;
inline constexpr uint8_t kReaderBuild[kReaderBuildBytes] = {${bytes}};

} // namespace tv::rawreader
")
# Rewritten only when it changes, so that what includes it is rebuilt only then.
if(EXISTS "${OUT}")
    file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL header)
    file(WRITE "${OUT}" "${header}")
endif()
