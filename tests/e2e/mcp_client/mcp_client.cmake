# The MCP TypeScript SDK for the end-to-end test that drives `tavrin start-mcp` with a real
# client. Pinned by package.json and its integrity-checked package-lock.json; installed with
# `npm ci --ignore-scripts` into the build tree (never into the source tree) when the tests are
# built, not at configure time: building the program alone (`./tavrin`) fetches nothing for the
# tests. It runs again only when the lock changes. Without node the test skips itself; with node
# but a failed install it fails, naming the folder.

set(TAVRIN_MCP_CLIENT_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TAVRIN_MCP_CLIENT_DIR ${CMAKE_BINARY_DIR}/tests/mcp_client)

find_program(TAVRIN_NODE node)
find_program(TAVRIN_NPM npm)
if(TAVRIN_NODE AND TAVRIN_NPM)
  set(_tavrin_mcp_stamp ${TAVRIN_MCP_CLIENT_DIR}/npm-ci.stamp)
  add_custom_command(
    OUTPUT ${_tavrin_mcp_stamp}
    COMMAND ${CMAKE_COMMAND} -DNPM=${TAVRIN_NPM} -DSOURCE_DIR=${TAVRIN_MCP_CLIENT_SOURCE_DIR}
            -DINSTALL_DIR=${TAVRIN_MCP_CLIENT_DIR} -DSTAMP=${_tavrin_mcp_stamp}
            -DCHECK=@modelcontextprotocol/sdk -P ${CMAKE_SOURCE_DIR}/cmake/npm_ci.cmake
    DEPENDS ${TAVRIN_MCP_CLIENT_SOURCE_DIR}/package.json
            ${TAVRIN_MCP_CLIENT_SOURCE_DIR}/package-lock.json
            ${CMAKE_SOURCE_DIR}/cmake/npm_ci.cmake ${CMAKE_SOURCE_DIR}/cmake/npm_ci_command.cmake
    COMMENT "Fetching the MCP client SDK for tests (npm ci --ignore-scripts)"
    VERBATIM)
  add_custom_target(tavrin_mcp_client ALL DEPENDS ${_tavrin_mcp_stamp})
  # The script runs from the install folder so that node finds its packages.
  configure_file(${TAVRIN_MCP_CLIENT_SOURCE_DIR}/client.mjs ${TAVRIN_MCP_CLIENT_DIR}/client.mjs
                 COPYONLY)
endif()

if(TARGET e2e_tests)
  target_compile_definitions(e2e_tests PRIVATE
    TAVRIN_MCP_CLIENT_DIR="${TAVRIN_MCP_CLIENT_DIR}"
    TAVRIN_NODE="${TAVRIN_NODE}")
  if(TARGET tavrin_mcp_client)
    add_dependencies(e2e_tests tavrin_mcp_client)
  endif()
endif()
