// quarnel-desk: the desktop application.
#include "interception/windivert_loader.h"
#include "shell/asset_table.h"
#include "shell/shell_main.h"
#include "shell/shipped_divert.h"

int main(int argc, char** argv) {
  // Before anything can load the divert library: the build shipped beside
  // the program is the one it accepts.
  quarnel::interception::trust_windivert_digest_for_testing(quarnel::shell::kShippedDivertSha256);
  quarnel::shell::shell_main(argc, argv, quarnel::shell::embedded_asset_table());
}
