#pragma once

namespace vq::cli {

// The program's main: dispatches the command line and returns the process exit code.
int main(int argc, char** argv);

}  // namespace vq::cli
