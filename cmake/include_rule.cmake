# The pybind11 include rule. src/module/prelude.hpp changes the macro through which pybind11's
# handles drop their references, so it must be the first header of every translation unit and the
# one place that includes pybind11: a pybind11 header read before it would compile those handles
# with the interpreter's own macro (two definitions of one inline function, and a crash-prone
# exit), and one read after it would use the interpreter's macro in that header's code.
#
# corvane_prelude_first(<target> <prelude> <source dir> [EXCLUDE <dir>]) enforces both halves
# for <target>:
# - the compiler reads <prelude> before anything else of every translation unit (-include);
#   the prelude itself stops with #error when pybind11 came before it anyway;
# - before <target> compiles, every C++ file below <source dir> (except below <dir>, a folder of
#   another target with a prelude of its own) is scanned, and an `#include <pybind11/...>` (or
#   "pybind11/...") outside <prelude> fails the build, naming the file, the line and what to
#   include instead.
# Run as a script (cmake -P) it is that scan, with -DPRELUDE=, -DSOURCE_DIR=, -DSTAMP= and
# optionally -DEXCLUDE=.

set(_corvane_rule_patterns *.cpp *.cc *.cxx *.hpp *.hh *.hxx *.h *.inl)

function(_corvane_rule_files out source_dir)
  set(globs)
  foreach(pattern IN LISTS _corvane_rule_patterns)
    list(APPEND globs "${source_dir}/${pattern}")
  endforeach()
  file(GLOB_RECURSE files ${ARGN} ${globs})
  set(${out} ${files} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  _corvane_rule_files(files "${SOURCE_DIR}")
  get_filename_component(prelude "${PRELUDE}" REALPATH)
  # Named as the sources name it: its folder and its file.
  get_filename_component(prelude_folder "${prelude}" DIRECTORY)
  get_filename_component(prelude_folder "${prelude_folder}" NAME)
  get_filename_component(prelude_file "${prelude}" NAME)
  if(DEFINED EXCLUDE AND NOT EXCLUDE STREQUAL "")
    get_filename_component(exclude "${EXCLUDE}" REALPATH)
  endif()
  set(faults 0)
  foreach(file IN LISTS files)
    get_filename_component(real "${file}" REALPATH)
    if(real STREQUAL prelude)
      continue()
    endif()
    if(DEFINED exclude AND real MATCHES "^${exclude}/")
      continue()
    endif()
    file(READ "${file}" text)
    # Directives only: an include named in a comment or a string is not one.
    string(REGEX MATCHALL "(^|\n)[ \t]*#[ \t]*include[ \t]*[<\"]pybind11/[^\n]*" found "${text}")
    if(NOT found)
      continue()
    endif()
    # The line of the first one: one more than the newlines before it.
    list(GET found 0 first)
    string(FIND "${text}" "${first}" at)
    if(first MATCHES "^\n")
      math(EXPR at "${at} + 1")
      string(SUBSTRING "${first}" 1 -1 first)
    endif()
    string(SUBSTRING "${text}" 0 ${at} before)
    string(REGEX MATCHALL "\n" newlines "${before}")
    list(LENGTH newlines line)
    math(EXPR line "${line} + 1")
    string(STRIP "${first}" directive)
    message(NOTICE "corvane build: ${file}:${line}: `${directive}`: only "
            "${prelude_folder}/${prelude_file} includes pybind11; include the prelude (or a header that "
            "includes it) instead, and add any further pybind11 header inside the prelude")
    math(EXPR faults "${faults} + 1")
  endforeach()
  if(faults GREATER 0)
    message(FATAL_ERROR "corvane build: ${faults} file(s) break the pybind11 include rule "
            "(README, Layout)")
  endif()
  file(TOUCH "${STAMP}")
  return()
endif()

function(corvane_prelude_first target prelude source_dir)
  cmake_parse_arguments(PARSE_ARGV 3 rule "" "EXCLUDE" "")
  get_filename_component(prelude "${prelude}" ABSOLUTE)
  get_filename_component(source_dir "${source_dir}" ABSOLUTE)
  set(exclude "")
  if(rule_EXCLUDE)
    get_filename_component(exclude "${rule_EXCLUDE}" ABSOLUTE)
  endif()
  target_compile_options(${target} PRIVATE "SHELL:-include \"${prelude}\"")
  _corvane_rule_files(files "${source_dir}" CONFIGURE_DEPENDS)
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}-include-rule.stamp")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" "-DPRELUDE=${prelude}" "-DSOURCE_DIR=${source_dir}"
            "-DSTAMP=${stamp}" "-DEXCLUDE=${exclude}" -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    DEPENDS ${files} "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    COMMENT "Checking that only the prelude includes pybind11"
    VERBATIM)
  add_custom_target(${target}_include_rule DEPENDS "${stamp}")
  add_dependencies(${target} ${target}_include_rule)
endfunction()
