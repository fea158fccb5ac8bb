# talvor_soname(<var> <library file or imported library target>)
#
# Sets <var> to the name the dynamic loader knows a shared library by (its
# ELF SONAME, read with readelf), so code that loads the library on first use
# asks for exactly the version it was compiled against. Without readelf or a
# SONAME, falls back to the file name the link symlink resolves to, with a
# warning: that name is right for this machine only.
function(talvor_soname var library)
  if(TARGET "${library}")
    get_target_property(library "${library}" LOCATION)
  endif()
  if(NOT EXISTS "${library}")
    message(FATAL_ERROR "talvor_soname: ${library} does not exist")
  endif()
  if(NOT CMAKE_READELF)
    find_program(CMAKE_READELF readelf)
  endif()
  set(soname "")
  if(CMAKE_READELF)
    execute_process(COMMAND "${CMAKE_READELF}" -d "${library}" OUTPUT_VARIABLE dynamic ERROR_QUIET
                    RESULT_VARIABLE rc)
    if(rc EQUAL 0 AND dynamic MATCHES "\\(SONAME\\)[^\n]*\\[([^]\n]+)\\]")
      set(soname "${CMAKE_MATCH_1}")
    endif()
  endif()
  if(soname STREQUAL "")
    file(REAL_PATH "${library}" resolved)
    get_filename_component(soname "${resolved}" NAME)
    message(WARNING "No SONAME found for ${library}; loading it as ${soname}")
  endif()
  message(STATUS "Loaded on first use: ${soname}")
  set(${var} "${soname}" PARENT_SCOPE)
endfunction()
