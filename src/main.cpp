#include "app/run.hpp"
#include "common/standard_descriptors.hpp"

namespace {

// Before the constructors of every library the shell links (GLib, GTK, the engine, libcurl,
// libcups), which may open descriptors of their own: none of them may take 0, 1 or 2.
void before_libraries(int, char**, char**) { kurlo::open_standard_descriptors(); }

[[gnu::used, gnu::section(".preinit_array")]] void (*preinit)(int, char**, char**) = before_libraries;

}  // namespace

int main() { return kurlo::app::run(); }
