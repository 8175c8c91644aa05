// Drives `vantorque mcp` (the organisation server) through the official MCP SDK's stdio client
// (drive.mjs) with the client name and version given and prints one JSON document of what came
// back. When the server ends before answering (its start-up gate), the failure and its standard
// error are reported.
//
//   node org-client.mjs SPEC_JSON
//   SPEC_JSON: {"command", "args": [...], "env": {...}, "client": {"name", "version"},
//               "calls": [{"name", "arguments"}]}
import { drive, finish } from './drive.mjs';

const spec = JSON.parse(process.argv[2] ?? 'null');
if (!spec?.command) {
  console.error('usage: node org-client.mjs SPEC_JSON');
  process.exit(2);
}
finish(
  await drive({
    server: { command: spec.command, args: spec.args ?? [], env: spec.env ?? {} },
    client: spec.client,
    calls: spec.calls ?? [],
  }),
);
