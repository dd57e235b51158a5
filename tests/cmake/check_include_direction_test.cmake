# The include check itself, on small trees of its own: a clean tree passes,
# and each way of including a layer from below is caught, whatever form the
# include line takes. Run as `cmake -DSOURCE_DIR=... -DWORK_DIR=... -P`.
cmake_minimum_required(VERSION 3.25)
set(check "${SOURCE_DIR}/cmake/check_include_direction.cmake")
set(failures "")

# A tree with a file in the top and the bottom layer and one in the
# transport (whose own check needs files to look at), plus `extra`, a list
# of "path|content" files.
function(check_tree name extra out_result out_output)
  set(root "${WORK_DIR}/${name}")
  file(REMOVE_RECURSE "${root}")
  file(WRITE "${root}/src/cli/run.h" "#pragma once\n#include \"common/ok.h\"\n")
  file(WRITE "${root}/src/common/ok.h" "#pragma once\n#include <string>\n")
  file(WRITE "${root}/src/bridge/http/transport/server.h" "#pragma once\n")
  file(WRITE "${root}/src/shared/fileKinds.json" "{}\n")
  foreach(entry IN LISTS extra)
    string(FIND "${entry}" "|" bar)
    string(SUBSTRING "${entry}" 0 ${bar} path)
    math(EXPR content_at "${bar} + 1")
    string(SUBSTRING "${entry}" ${content_at} -1 content)
    file(WRITE "${root}/${path}" "${content}\n")
  endforeach()
  execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${root} -P "${check}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out_result} "${result}" PARENT_SCOPE)
  set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

check_tree(clean "" result output)
if(NOT result EQUAL 0)
  string(APPEND failures "\n  a clean tree fails the check:\n${output}")
endif()

# Each case: a name, the file that breaks the layers, and its content.
set(cases
  "quoted|src/common/bad.cpp|#include \"cli/run.h\""
  "angle brackets|src/common/bad.cpp|#include <cli/run.h>"
  "relative path|src/common/bad.cpp|#include \"../cli/run.h\""
  "blanks around the hash|src/common/bad.cpp|  #  include \"cli/run.h\""
  "header not there yet|src/common/bad.cpp|#include <cli/not_yet.h>"
  "beside the includer|src/bridge/http/bad.cpp|#include \"transport/server.h\""
  "folder without a place|src/extra/data.json|{}"
)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 name)
  list(GET parts 1 path)
  list(GET parts 2 content)
  string(MAKE_C_IDENTIFIER "${name}" dir_name)
  check_tree("${dir_name}" "${path}|${content}" result output)
  if(result EQUAL 0)
    string(APPEND failures "\n  ${name}: `${content}` in ${path} passes the check")
  elseif(NOT output MATCHES "${path}")
    string(APPEND failures "\n  ${name}: the check fails without naming ${path}:\n${output}")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
if(failures)
  message(FATAL_ERROR "The include check misses:${failures}")
endif()
