// Drives `vantorque mcp` (the organisation server) through the official MCP SDK's stdio client:
// connects with the client name and version given, lists the tools, makes the calls given in
// order and prints one JSON document of what came back on standard output. When the server
// ends before answering (its start-up gate), the failure and its standard error are reported.
//
//   node org-client.mjs SPEC_JSON
//   SPEC_JSON: {"command", "args": [...], "env": {...}, "client": {"name", "version"},
//               "calls": [{"name", "arguments"}]}
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const spec = JSON.parse(process.argv[2] ?? 'null');
if (!spec?.command) {
  console.error('usage: node org-client.mjs SPEC_JSON');
  process.exit(2);
}

const transport = new StdioClientTransport({
  command: spec.command,
  args: spec.args ?? [],
  env: spec.env ?? {},
  stderr: 'pipe',
});
let serverStderr = '';
transport.stderr?.on('data', (chunk) => {
  serverStderr += chunk.toString();
});

const client = new Client(spec.client ?? { name: 'vantorque-e2e', version: '1.0.0' });
const transportErrors = [];
client.onerror = (error) => transportErrors.push(String(error?.message ?? error));

const report = { calls: [] };
try {
  await client.connect(transport);
  report.server = client.getServerVersion();
  report.instructions = client.getInstructions();
  report.capabilities = client.getServerCapabilities();
  report.tools = (await client.listTools()).tools;
  for (const call of spec.calls ?? []) {
    const result = await client.callTool({ name: call.name, arguments: call.arguments ?? {} });
    report.calls.push({
      name: call.name,
      isError: result.isError,
      content: result.content,
      structuredContent: result.structuredContent,
    });
  }
} catch (error) {
  report.failure = String(error?.message ?? error);
} finally {
  await client.close().catch(() => {});
}
report.transportErrors = transportErrors;
report.stderr = serverStderr;
process.stdout.write(JSON.stringify(report) + '\n');
process.exit(report.failure ? 1 : 0);
