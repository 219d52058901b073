# Installs the pinned MCP client SDK (cmake -P, from mcp_client.cmake at build time).
# A failed install is a warning, not a build failure: the MCP client test then fails
# and names the folder. The stamp is written only on success, so the next build tries again.
file(MAKE_DIRECTORY ${INSTALL_DIR})
file(REMOVE ${STAMP})
file(COPY ${SOURCE_DIR}/package.json ${SOURCE_DIR}/package-lock.json DESTINATION ${INSTALL_DIR})
execute_process(
  COMMAND ${NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY ${INSTALL_DIR}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(result EQUAL 0 AND EXISTS ${INSTALL_DIR}/node_modules/@modelcontextprotocol/sdk)
  file(WRITE ${STAMP} "installed\n")
else()
  message(WARNING "npm ci for the MCP client test failed (${result}):\n${output}")
endif()
