// Drives `vantorque mcp --session ID --home HOME` through the official MCP SDK's stdio client
// (drive.mjs): connects, lists the tools, calls the named tools in order (all three when none is
// named; `submit` with confirm = true) and prints one JSON document of what came back on
// standard output.
//
//   node session-client.mjs VANTORQUE SESSION HOME [TOOL ...]
import { drive, finish } from './drive.mjs';

const [vantorque, session, home, ...named] = process.argv.slice(2);
if (!vantorque || !session || !home) {
  console.error('usage: node session-client.mjs VANTORQUE SESSION HOME [TOOL ...]');
  process.exit(2);
}
const tools = named.length > 0 ? named : ['read_brief', 'session_status', 'submit'];

finish(
  await drive({
    server: { command: vantorque, args: ['mcp', '--session', session, '--home', home] },
    calls: tools.map((name) => ({ name, arguments: name === 'submit' ? { confirm: true } : {} })),
    // A submit waits for the recorder's whole finish.
    timeout: 600_000,
  }),
);
