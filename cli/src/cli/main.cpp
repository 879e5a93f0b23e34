// quarnel: the command-line client of the Quarnel firewall.
#include "cli/run.h"

int main(int argc, char** argv) { return quarnel::cli::run_cli(argc, argv); }
