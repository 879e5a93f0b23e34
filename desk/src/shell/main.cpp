// quarnel-desk: the desktop application.
#include "shell/shell_main.h"

int main(int argc, char** argv) { quarnel::shell::shell_main(argc, argv); }
