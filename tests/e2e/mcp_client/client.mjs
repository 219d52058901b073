// An MCP client built on the official TypeScript SDK: starts `tavrin start-mcp` in a
// project folder over stdio, pings it, lists the tools and calls every code-memory tool.
// Prints one JSON object with what it saw; exits 1 on any error.
//
//   node client.mjs <tavrin binary> <project folder>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [, , tavrin, projectDir] = process.argv;

const calls = [
  ["get_project_context", {}],
  ["search_symbols", { query: "parse_config" }],
  ["get_impact_graph", { symbol: "parse_config" }],
  ["get_symbol_info", { name: "parse_config" }],
  ["get_file_content", { path: "config" }],
];

async function main() {
  const transport = new StdioClientTransport({
    command: tavrin,
    args: ["start-mcp"],
    cwd: projectDir,
    env: process.env,
    stderr: "pipe",
  });
  let serverStderr = "";
  transport.stderr?.on("data", (chunk) => (serverStderr += chunk));
  const client = new Client({ name: "tavrin-e2e", version: "1.0.0" });
  try {
    await client.connect(transport);
    // The SDK checks that the reply is an empty result.
    await client.ping();
    const { tools } = await client.listTools();
    const results = {};
    for (const [name, args] of calls) {
      const result = await client.callTool({ name, arguments: args });
      if (result.isError) throw new Error(`${name} reported an error: ${JSON.stringify(result)}`);
      results[name] = result.content.map((c) => c.text).join("");
    }
    console.log(
      JSON.stringify({
        server: client.getServerVersion(),
        pinged: true,
        tools: tools.map((t) => t.name),
        results,
      }),
    );
  } catch (err) {
    console.error(`MCP client failed: ${err?.stack ?? err}`);
    console.error(`server stderr:\n${serverStderr}`);
    process.exitCode = 1;
  } finally {
    await client.close();
  }
}

await main();
