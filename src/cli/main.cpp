/*
 * Hands the process arguments to marl_bridge::main and returns its exit status.
 */
#include "cli/run.h"

int main(int argc, char** argv) { return marl_bridge::main(argc, argv); }
