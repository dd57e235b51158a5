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

file(GLOB_RECURSE sources "${SOURCE_DIR}/src/*.h" "${SOURCE_DIR}/src/*.cpp")
foreach(file IN LISTS sources)
  file(RELATIVE_PATH relative "${SOURCE_DIR}/src" "${file}")
  get_filename_component(folder "${relative}" DIRECTORY)
  layer_of("${folder}" own_rank)
  if(own_rank EQUAL -1)
    string(APPEND failures "\n  src/${relative}: its folder src/${folder} has no place in the layers")
    continue()
  endif()
  file(STRINGS "${file}" includes REGEX "^#include \"")
  foreach(line IN LISTS includes)
    if(NOT line MATCHES "^#include \"([^\"]+)\"")
      continue()
    endif()
    set(included "${CMAKE_MATCH_1}")
    get_filename_component(included_folder "${included}" DIRECTORY)
    if(included_folder STREQUAL "" OR NOT IS_DIRECTORY "${SOURCE_DIR}/src/${included_folder}")
      continue()  # a generated header or one from outside src/
    endif()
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
  file(STRINGS "${SOURCE_DIR}/src/${included}" lines REGEX "^#include [\"<]")
  foreach(line IN LISTS lines)
    if(line MATCHES "^#include <(nlohmann/|boost/json)")
      string(APPEND failures "\n  src/${root} reaches JSON: src/${included}: ${line}")
    endif()
    if(NOT line MATCHES "^#include \"([^\"]+)\"")
      continue()
    endif()
    set(next "${CMAKE_MATCH_1}")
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
