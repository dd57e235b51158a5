# Fails when a source includes a header from a layer above its own. Every
# folder under src/ is one layer, ranked below from the top down: a file may
# include its own folder and folders ranked below it, never one above, so the
# folder list is the picture of the layers. The link graph cannot see this
# inside one library; this check reads the includes themselves. Run as
# `cmake -DSOURCE_DIR=... -P`.
set(layers
  cli                # the commands and main.cpp
  agent_bridge       # the Agent Bridge integration
  bridge/ownership   # which process serves the bridge: the claim
  bridge/startup     # the start-up, its ports, the discovery file, the reclaim thread
  bridge/http/transport  # the HTTP server itself: connections, requests read, answers sent
  bridge/http        # the application it serves: the routes, their state and the browser page's files
  bridge/registry    # the document registry and its store
  bridge/system      # other programs: open in the desktop app, the port's holder
  bridge/secrets     # secrets, hashes and document tokens
  bridge/runtime     # who owns a bridge, and the clock of its time stamps
  file_kinds         # which file names are documents
  json               # JSON values and records
  common             # files, paths, text, sockets, processes
  shared             # data compiled into the program: the file-kind list
)
# Side by side: the Agent Bridge integration and the loopback bridge never
# include each other, except for the bridge's owner description, the one type
# both describe a bridge with. A folder, the prefix its files may not
# include, and the prefix that is allowed after all.
set(apart
  "agent_bridge|bridge/|bridge/runtime/"
)

set(failures "")

function(layer_of folder out)
  list(FIND layers "${folder}" rank)
  set(${out} ${rank} PARENT_SCOPE)
endfunction()

cmake_path(SET src_dir NORMALIZE "${SOURCE_DIR}/src")
# Every include line as the preprocessor reads it: quotes or angle brackets,
# blanks before and after the `#`.
set(include_line "^[ \t]*#[ \t]*include[ \t]*([\"<])([^\">]+)[\">]")

# The includes of `file` (a path under src/): in `out_lines` each include
# line, and at the same place in `out_paths` the file of src/ it reaches,
# relative to src/, or "-" when it reaches none (the system's headers, a
# generated one). The name is resolved as the compiler does: a quoted name
# beside the including file first, then from src/, with every "..". A header
# of src/ that does not exist (yet) counts by its folder.
function(includes_of file out_lines out_paths)
  set(lines_found "")
  set(paths_found "")
  get_filename_component(file_dir "${file}" DIRECTORY)
  file(STRINGS "${file}" lines REGEX "${include_line}")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "${include_line}")
      continue()
    endif()
    set(quote "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    set(found "")
    if(quote STREQUAL "\"")
      cmake_path(ABSOLUTE_PATH name BASE_DIRECTORY "${file_dir}" NORMALIZE OUTPUT_VARIABLE beside)
      if(EXISTS "${beside}" AND NOT IS_DIRECTORY "${beside}")
        set(found "${beside}")
      endif()
    endif()
    if(NOT found)
      cmake_path(ABSOLUTE_PATH name BASE_DIRECTORY "${src_dir}" NORMALIZE OUTPUT_VARIABLE from_src)
      get_filename_component(from_src_dir "${from_src}" DIRECTORY)
      if(EXISTS "${from_src}" OR (IS_DIRECTORY "${from_src_dir}" AND NOT from_src_dir STREQUAL "${src_dir}"))
        set(found "${from_src}")
      endif()
    endif()
    set(relative "-")
    if(found)
      file(RELATIVE_PATH relative "${src_dir}" "${found}")
      if(relative MATCHES "^\\.\\./" OR IS_ABSOLUTE "${relative}")
        set(relative "-")  # outside src/
      endif()
    endif()
    list(APPEND lines_found "${line}")
    list(APPEND paths_found "${relative}")
  endforeach()
  set(${out_lines} "${lines_found}" PARENT_SCOPE)
  set(${out_paths} "${paths_found}" PARENT_SCOPE)
endfunction()

# Every file under src/, not only the sources: a folder of data files has
# its place too.
file(GLOB_RECURSE files_of_src "${SOURCE_DIR}/src/*")
foreach(file IN LISTS files_of_src)
  file(RELATIVE_PATH relative "${SOURCE_DIR}/src" "${file}")
  get_filename_component(folder "${relative}" DIRECTORY)
  layer_of("${folder}" own_rank)
  if(own_rank EQUAL -1)
    string(APPEND failures "\n  src/${relative}: its folder src/${folder} has no place in the layers")
    continue()
  endif()
  if(NOT file MATCHES "\\.(h|cpp)$")
    continue()
  endif()
  includes_of("${file}" include_lines include_paths)
  foreach(line included IN ZIP_LISTS include_lines include_paths)
    if(included STREQUAL "-")
      continue()
    endif()
    get_filename_component(included_folder "${included}" DIRECTORY)
    layer_of("${included_folder}" included_rank)
    if(included_rank EQUAL -1)
      string(APPEND failures "\n  src/${relative}: ${line} (src/${included_folder} has no place in the layers)")
    elseif(included_rank LESS own_rank)
      string(APPEND failures "\n  src/${relative}: ${line} (${included_folder} is above ${folder})")
    endif()
    foreach(rule IN LISTS apart)
      string(REPLACE "|" ";" parts "${rule}")
      list(GET parts 0 apart_folder)
      list(GET parts 1 forbidden)
      list(GET parts 2 allowed)
      string(FIND "${relative}" "${apart_folder}/" in_folder)
      string(FIND "${included}" "${forbidden}" forbidden_at)
      string(FIND "${included}" "${allowed}" allowed_at)
      if(in_folder EQUAL 0 AND forbidden_at EQUAL 0 AND NOT allowed_at EQUAL 0)
        string(APPEND failures "\n  src/${relative}: ${line} (${apart_folder} reaches ${forbidden} only through ${allowed})")
      endif()
    endforeach()
  endforeach()
endforeach()

# The HTTP transport (accepting connections, reading requests, sending
# answers), every file of src/bridge/http/transport/, knows the application
# behind it only through bridge/http/application.h: none of its files
# reaches the router, the handlers' requests, answers and state, the
# registry, the browser page's assets or JSON, directly or through what it
# includes.
file(GLOB_RECURSE transport_paths "${SOURCE_DIR}/src/bridge/http/transport/*.h"
     "${SOURCE_DIR}/src/bridge/http/transport/*.cpp")
set(transport_files "")
foreach(path IN LISTS transport_paths)
  file(RELATIVE_PATH relative "${SOURCE_DIR}/src" "${path}")
  list(APPEND transport_files "${relative}")
endforeach()
if(NOT transport_files)
  string(APPEND failures "\n  src/bridge/http/transport/ holds no files: the transport's check covers nothing")
endif()
set(transport_forbidden
  "bridge/http/router." "bridge/http/routed_application." "bridge/http/request." "bridge/http/response."
  "bridge/http/handlers." "bridge/http/state." "bridge/registry/" "bridge/http/assets." "bridge/runtime/" "json/")
set(seen "")
set(pending "")
foreach(root IN LISTS transport_files)
  list(APPEND pending "${root}|${root}")
endforeach()
while(pending)
  list(POP_FRONT pending entry)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 included)
  list(GET parts 1 root)
  list(FIND seen "${included}" seen_at)
  if(seen_at GREATER -1 OR NOT EXISTS "${SOURCE_DIR}/src/${included}")
    continue()  # reached before, or a header from outside src/
  endif()
  list(APPEND seen "${included}")
  includes_of("${SOURCE_DIR}/src/${included}" include_lines include_paths)
  foreach(line next IN ZIP_LISTS include_lines include_paths)
    if(line MATCHES "${include_line}" AND CMAKE_MATCH_2 MATCHES "^(nlohmann/|boost/json)")
      string(APPEND failures "\n  src/${root} reaches JSON: src/${included}: ${line}")
    endif()
    if(next STREQUAL "-")
      continue()
    endif()
    foreach(prefix IN LISTS transport_forbidden)
      string(FIND "${next}" "${prefix}" at)
      if(at EQUAL 0)
        string(APPEND failures "\n  src/${root} reaches the application: src/${included}: ${line}")
      endif()
    endforeach()
    list(APPEND pending "${next}|${root}")
  endforeach()
endwhile()

if(failures)
  message(FATAL_ERROR "Includes against the direction of the layers:${failures}")
endif()
