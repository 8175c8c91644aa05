// One connection of the official MCP SDK's stdio client to a vantorque MCP server: connects
// (initialize and the initialized notification), lists the tools, makes the calls in order and
// returns what came back. Anything the server writes to its standard output that is not a
// protocol message makes the SDK report an error, which the report keeps too.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

// server: {command, args, env (the SDK's default environment when absent)}; client: {name,
// version}; calls: [{name, arguments}]; timeout: the limit of each call in milliseconds.
export async function drive({ server, client: info, calls, timeout }) {
  const transport = new StdioClientTransport({ ...server, stderr: 'pipe' });
  let serverStderr = '';
  transport.stderr?.on('data', (chunk) => {
    serverStderr += chunk.toString();
  });

  const client = new Client(info ?? { name: 'vantorque-e2e', version: '1.0.0' });
  const transportErrors = [];
  client.onerror = (error) => transportErrors.push(String(error?.message ?? error));

  const report = { calls: [] };
  try {
    await client.connect(transport);
    report.server = client.getServerVersion();
    report.instructions = client.getInstructions();
    report.capabilities = client.getServerCapabilities();
    report.tools = (await client.listTools()).tools;
    for (const call of calls) {
      const result = await client.callTool(
        { name: call.name, arguments: call.arguments ?? {} },
        undefined,
        timeout ? { timeout } : undefined,
      );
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
  return report;
}

// Prints the report as one JSON document and exits 1 when the connection failed.
export function finish(report) {
  process.stdout.write(JSON.stringify(report) + '\n');
  process.exit(report.failure ? 1 : 0);
}
