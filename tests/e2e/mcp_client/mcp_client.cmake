# The MCP TypeScript SDK for the end-to-end test that drives `tavrin start-mcp` with a real
# client. Pinned by package.json and its integrity-checked package-lock.json; installed with
# `npm ci --ignore-scripts` into the build tree at configure time (never into the source tree),
# again only when the lock changes. Without node the test skips itself; with node but a failed
# install it fails, naming the folder.

set(TAVRIN_MCP_CLIENT_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TAVRIN_MCP_CLIENT_DIR ${CMAKE_BINARY_DIR}/tests/mcp_client)

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${TAVRIN_MCP_CLIENT_SOURCE_DIR}/package.json ${TAVRIN_MCP_CLIENT_SOURCE_DIR}/package-lock.json)

find_program(TAVRIN_NODE node)
find_program(TAVRIN_NPM npm)
if(TAVRIN_NODE AND TAVRIN_NPM)
  file(SHA256 ${TAVRIN_MCP_CLIENT_SOURCE_DIR}/package-lock.json _tavrin_mcp_lock_hash)
  set(_tavrin_mcp_stamp ${TAVRIN_MCP_CLIENT_DIR}/npm-ci.stamp)
  set(_tavrin_mcp_current FALSE)
  if(EXISTS ${_tavrin_mcp_stamp} AND EXISTS ${TAVRIN_MCP_CLIENT_DIR}/node_modules/@modelcontextprotocol/sdk)
    file(READ ${_tavrin_mcp_stamp} _tavrin_mcp_old)
    if(_tavrin_mcp_old STREQUAL _tavrin_mcp_lock_hash)
      set(_tavrin_mcp_current TRUE)
    endif()
  endif()
  if(NOT _tavrin_mcp_current)
    file(MAKE_DIRECTORY ${TAVRIN_MCP_CLIENT_DIR})
    file(REMOVE ${_tavrin_mcp_stamp})
    file(COPY ${TAVRIN_MCP_CLIENT_SOURCE_DIR}/package.json
              ${TAVRIN_MCP_CLIENT_SOURCE_DIR}/package-lock.json
         DESTINATION ${TAVRIN_MCP_CLIENT_DIR})
    message(STATUS "Fetching the MCP client SDK for tests (npm ci --ignore-scripts)")
    execute_process(
      COMMAND ${TAVRIN_NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
      WORKING_DIRECTORY ${TAVRIN_MCP_CLIENT_DIR}
      RESULT_VARIABLE _tavrin_mcp_npm_result
      OUTPUT_VARIABLE _tavrin_mcp_npm_output
      ERROR_VARIABLE _tavrin_mcp_npm_output)
    if(_tavrin_mcp_npm_result EQUAL 0)
      file(WRITE ${_tavrin_mcp_stamp} ${_tavrin_mcp_lock_hash})
    else()
      message(WARNING "npm ci for the MCP client test failed:\n${_tavrin_mcp_npm_output}")
    endif()
  endif()
  # The script runs from the install folder so that node finds its packages.
  configure_file(${TAVRIN_MCP_CLIENT_SOURCE_DIR}/client.mjs ${TAVRIN_MCP_CLIENT_DIR}/client.mjs
                 COPYONLY)
endif()

if(TARGET e2e_tests)
  target_compile_definitions(e2e_tests PRIVATE
    TAVRIN_MCP_CLIENT_DIR="${TAVRIN_MCP_CLIENT_DIR}"
    TAVRIN_NODE="${TAVRIN_NODE}")
endif()
