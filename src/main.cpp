// The process entry: everything happens in cli::main.
#include "cli/dispatcher.h"

int main(int argc, char** argv) { return brakmor::cli::main(argc, argv); }
