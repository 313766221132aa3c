# The Node.js that the page's tools run on. When the machine's own is older than they need
# (Debian 12's is 18), scripts/setup installs a current one into build/node: that one comes first.
set(LAUNCHER_NODE_DIR ${PROJECT_SOURCE_DIR}/build/node CACHE PATH
  "Node.js that scripts/setup installed, used before the machine's own")
# Looked for at every configure: scripts/setup may have installed one, or build/node may be gone.
unset(NODE CACHE)
find_program(NODE node HINTS ${LAUNCHER_NODE_DIR}/bin NO_DEFAULT_PATH)
find_program(NODE node)
find_program(NPM npm)
if(NODE)
  execute_process(COMMAND ${NODE} --version OUTPUT_VARIABLE node_version OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX REPLACE "^v" "" node_version "${node_version}")
  if(node_version VERSION_LESS 20.19)
    message(FATAL_ERROR "${NODE} is Node.js ${node_version}; the page's tools need 20.19 or later: run scripts/setup")
  endif()
  # Every command of the page's tools runs with this Node.js first on PATH, so npm and the tools'
  # own scripts (#!/usr/bin/env node) take it too.
  get_filename_component(node_bin ${NODE} DIRECTORY)
  set(NODE_PATH_ENV "PATH=${node_bin}:$ENV{PATH}")
endif()
