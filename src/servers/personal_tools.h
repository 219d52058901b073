// The MCP tools on the per-user sessions database: the personal context block for an
// agent tab, and contributions to and searches of the shared team memory (the
// `synced_memories` hub table).
//
// Each call opens the database for itself and drops it at the end; none of them uses
// the bound project. Failures to open the database are the tool's -32603 message;
// problems described in the answer text are ordinary, audited answers.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "servers/mcp_tools.h"

namespace tavrin::servers {

// Records the tab when a topic or model is given (a failure there is only a warning),
// then answers with the tab's context-injection block.
Result<ToolAnswer> get_user_context(const GetUserContextArgs& args);
// Stores the contribution with its title and content redacted; response_bytes is the byte
// length of the redacted content. A failed insert is described in the answer.
Result<ToolAnswer> push_to_master_brain(const PushToMasterBrainArgs& args);
// Contributions whose title or content holds the query (case folded on both sides,
// "%" and "_" acting as wildcards), newest first, at most `limit` (default 5).
// Each is a "### <title>" heading, its author, time and id on field lines, and its
// content quoted line by line ("> "); every text is shown through store/shown.h.
Result<ToolAnswer> query_master_brain(const QueryMasterBrainArgs& args);

// The text with every letter mapped to its simple Unicode lower case; invalid UTF-8
// sequences become U+FFFD.
std::string unicode_lower(std::string_view text);

}  // namespace tavrin::servers
