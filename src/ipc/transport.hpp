// The session pipe: how the program's processes hand one-line messages (envelopes, control
// requests) to the session's running recorder. Its protocol is in ipc/protocol.hpp; its parts
// are the endpoint, the client, the line queue and the server, each in a file of its own.
#pragma once

#include "ipc/client.hpp"
#include "ipc/endpoint.hpp"
#include "ipc/line_queue.hpp"
#include "ipc/protocol.hpp"
#include "ipc/server.hpp"
