# talvor_pch_only_where_used(<source>...)
#
# The precompiled header holds the JSON library; loading it costs about 2 s
# of CPU in every translation unit, and saves about 1.5 s only in one that
# includes the library. Marks the sources whose includes, followed through
# the headers of src/, never reach <nlohmann/...> to be compiled without it.
# Decided at configure time: a source that starts using the library later
# still compiles, only without the head start, until CMake runs again.
function(talvor_pch_only_where_used)
  foreach(source IN LISTS ARGN)
    set(queue "${source}")
    set(seen "")
    set(uses FALSE)
    while(queue AND NOT uses)
      list(POP_FRONT queue file)
      if(file IN_LIST seen OR NOT EXISTS "${file}")
        continue()
      endif()
      list(APPEND seen "${file}")
      file(STRINGS "${file}" lines REGEX "^#include [<\"]")
      foreach(line IN LISTS lines)
        if(line MATCHES "^#include <nlohmann/")
          set(uses TRUE)
          break()
        elseif(line MATCHES "^#include \"([^\"]+)\"")
          list(APPEND queue "${PROJECT_SOURCE_DIR}/src/${CMAKE_MATCH_1}")
        endif()
      endforeach()
    endwhile()
    if(NOT uses)
      set_source_files_properties("${source}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()
