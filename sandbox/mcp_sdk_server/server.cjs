// An MCP server over standard input and output built on the official TypeScript SDK
// (@modelcontextprotocol/sdk), standing in for the platform's server when tests probe the
// tools an agent session would be given. It serves the tools named in MCP_SDK_TOOLS
// (comma-separated; empty or unset: none) and answers every call with a short text.
//
//   NODE_PATH=build-asan/mcp-sdk/node_modules MCP_SDK_TOOLS=search_cards,set_board_loop \
//     node sandbox/mcp_sdk_server/server.cjs
//
// scripts/install-mcp-sdk.sh installs the SDK; NODE_PATH points require() at it.
"use strict";

const { Server } = require("@modelcontextprotocol/sdk/server/index.js");
const { StdioServerTransport } = require("@modelcontextprotocol/sdk/server/stdio.js");
const {
  ListToolsRequestSchema,
  CallToolRequestSchema,
} = require("@modelcontextprotocol/sdk/types.js");

const names = (process.env.MCP_SDK_TOOLS || "")
  .split(",")
  .map((n) => n.trim())
  .filter((n) => n.length > 0);

const server = new Server(
  { name: "keldra-sdk-stand-in", version: "1.0.0" },
  { capabilities: { tools: {} } },
);

server.setRequestHandler(ListToolsRequestSchema, async () => ({
  tools: names.map((name) => ({
    name,
    description: `stand-in for the platform tool ${name}`,
    inputSchema: { type: "object", properties: {} },
  })),
}));

server.setRequestHandler(CallToolRequestSchema, async (request) => ({
  content: [{ type: "text", text: `called ${request.params.name}` }],
}));

server.connect(new StdioServerTransport()).catch((err) => {
  process.stderr.write(`mcp sdk stand-in: ${err}\n`);
  process.exit(1);
});
