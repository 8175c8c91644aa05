#include "cli/main.hpp"

int main(int argc, char** argv) { return vq::cli::main(argc, argv); }
