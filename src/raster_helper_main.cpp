// The rasterising helper that the shell starts beside itself for each document it prints.
#include "printer/document/raster_protocol.hpp"

int main(int argc, char** argv) { return kurlo::printer::raster::run_helper(argc, argv); }
