#include "app/run.hpp"
#include "common/standard_descriptors.hpp"

namespace {

// Runs before the constructors of the libraries the shell links (GLib, GTK, the engine, libcurl,
// libcups), which open files and start threads of their own: a shell started without 0, 1 or 2
// holds them before anything else can take their numbers.
void before_libraries(int, char**, char**) { kurlo::open_standard_descriptors(); }

[[gnu::used, gnu::section(".preinit_array")]] void (*preinit)(int, char**, char**) = before_libraries;

}  // namespace

int main() { return kurlo::app::run(); }
