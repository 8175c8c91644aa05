// Drives `vantorque mcp --session ID --home HOME` through the official MCP SDK's stdio client:
// connects (initialize and the initialized notification), lists the tools, calls the named tools
// in order (all three when none is named; `submit` with confirm = true) and prints one JSON
// document of what came back on standard output. Anything the server writes to its standard
// output that is not a protocol message makes the SDK report an error, which is printed too.
//
//   node session-client.mjs VANTORQUE SESSION HOME [TOOL ...]
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [vantorque, session, home, ...named] = process.argv.slice(2);
if (!vantorque || !session || !home) {
  console.error('usage: node session-client.mjs VANTORQUE SESSION HOME [TOOL ...]');
  process.exit(2);
}
const tools = named.length > 0 ? named : ['read_brief', 'session_status', 'submit'];

const transport = new StdioClientTransport({
  command: vantorque,
  args: ['mcp', '--session', session, '--home', home],
  stderr: 'pipe',
});
let serverStderr = '';
transport.stderr?.on('data', (chunk) => {
  serverStderr += chunk.toString();
});

const client = new Client({ name: 'vantorque-e2e', version: '1.0.0' });
const transportErrors = [];
client.onerror = (error) => transportErrors.push(String(error?.message ?? error));

const report = { calls: [] };
try {
  await client.connect(transport);
  report.server = client.getServerVersion();
  report.instructions = client.getInstructions();
  report.capabilities = client.getServerCapabilities();
  report.tools = (await client.listTools()).tools;
  for (const name of tools) {
    const args = name === 'submit' ? { confirm: true } : {};
    // A submit waits for the recorder's whole finish.
    const result = await client.callTool({ name, arguments: args }, undefined, {
      timeout: 600_000,
    });
    report.calls.push({ name, isError: result.isError, content: result.content });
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
