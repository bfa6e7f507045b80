// Funkwart with simulated USB adapters, for showing the port list without
// hardware. FUNKWART_DEMO_ADAPTERS lists them ("LINK|LABEL|IDENTITY;...");
// each is plugged in while a funkwart-sim with --link LINK runs.
#include <cstdlib>

#include "app/QtEntry.h"
#include "tools/demo/DemoAdapters.h"

int main(int argc, char** argv) {
  const char* spec = std::getenv("FUNKWART_DEMO_ADAPTERS");
  fw::demo::DemoAdapters devices(fw::demo::ParseDemoAdapters(spec != nullptr ? spec : ""),
                                 fw::platform::SystemSerialDevices());
  return fw::app::RunQtProgram(argc, argv, devices);
}
