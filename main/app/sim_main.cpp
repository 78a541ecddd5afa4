// sharecap-sim: sharecap on the simulated capture service.
#include "app/entry.h"
#include "platform/sim/environment_service.h"

int main(int argc, char** argv) {
  sharecap::app::runProgram(argc, argv, &sharecap::platform::sim::environmentService);
}
