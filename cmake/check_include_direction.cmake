# Fails when a source includes a header from a layer above its own, so that
# the folders keep the direction the link graph cannot see inside one
# library: within the bridge, ownership (the claim, the binding of ports and
# the reclaim thread) sits on top of the start-up, the start-up on the HTTP
# server, and the HTTP server on the document registry; the loopback bridge and the agent-bridge
# integration never include each other. Run as `cmake -DSOURCE_DIR=... -P`.

# A folder under src/ and the include prefixes none of its files may use.
set(rules
  "common|bridge/|agent_bridge/|cli/"
  "json|bridge/|agent_bridge/|cli/"
  "file_kinds|bridge/|agent_bridge/|cli/"
  "agent_bridge|bridge/|cli/"
  "bridge|agent_bridge/|cli/"
  "bridge/registry|bridge/http/|bridge/ownership/|bridge/bridge.h"
  "bridge/http|bridge/ownership/|bridge/bridge.h"
)
# The files directly in src/bridge/ are shared by its folders (start-up
# aside), so they include none of them; start-up runs the HTTP server on the
# registry, and ownership sits on top of it.
set(shared_forbidden "bridge/http/;bridge/registry/;bridge/ownership/;bridge/bridge.h")
set(startup_forbidden "bridge/ownership/")

set(failures "")
function(check_file file forbidden)
  file(STRINGS "${file}" includes REGEX "^#include \"")
  foreach(line IN LISTS includes)
    foreach(prefix IN LISTS forbidden)
      string(FIND "${line}" "#include \"${prefix}" at)
      if(at EQUAL 0)
        file(RELATIVE_PATH shown "${SOURCE_DIR}" "${file}")
        string(APPEND failures "\n  ${shown}: ${line}")
      endif()
    endforeach()
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

foreach(rule IN LISTS rules)
  string(REPLACE "|" ";" parts "${rule}")
  list(GET parts 0 folder)
  list(SUBLIST parts 1 -1 forbidden)
  file(GLOB_RECURSE files "${SOURCE_DIR}/src/${folder}/*.h" "${SOURCE_DIR}/src/${folder}/*.cpp")
  foreach(file IN LISTS files)
    check_file("${file}" "${forbidden}")
  endforeach()
endforeach()

file(GLOB shared "${SOURCE_DIR}/src/bridge/*.h" "${SOURCE_DIR}/src/bridge/*.cpp")
foreach(file IN LISTS shared)
  if(file MATCHES "/bridge/bridge\\.(h|cpp)$")
    check_file("${file}" "${startup_forbidden}")
  else()
    check_file("${file}" "${shared_forbidden}")
  endif()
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
  "bridge/http/handlers." "bridge/http/state." "bridge/registry/" "bridge/assets." "bridge/runtime." "json/")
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
